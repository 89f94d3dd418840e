// "pic-heartbeat-init": keeps the voltage controllers fed while bring-up
// brings the cold boards up, and the thread starts of both heartbeat threads.

#include <brovand/modes/default/pic_heartbeat.hpp>

#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/runtime.hpp>

#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

namespace brovand::daemon {

namespace blog = brovand_common::log;
using brovand_asic::PicType;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";

using brovand_common::hex2;

// One heartbeat; the error's display text on failure.
std::expected<void, std::string> init_heartbeat(const InitHeartbeatStart& start, std::uint8_t addr) {
    if (start.kind == PicType::DsPic33EP) {
        const auto handle = brovand_asic::dspic::DspicHandle::create(start.service, start.clock, addr, std::nullopt);
        auto sent = brovand_asic::dspic::write_frame_guarded(handle, DSPIC_HEARTBEAT_FRAME);
        if (!sent) return std::unexpected(sent.error().to_string());
        return {};
    }
    auto sent = start.service.pic_heartbeat(addr);
    if (!sent) return std::unexpected(sent.error().to_string());
    return {};
}

}  // namespace

std::expected<std::jthread, brovand_hal::OsError> start_os_thread(ThreadBody body) {
    try {
        return std::jthread(std::move(body));
    } catch (const std::system_error& e) {
        return std::unexpected(brovand_hal::OsError::from_errno(e.code().value()));
    }
}

void pic_heartbeat_init_thread(InitHeartbeatStart start, SharedFlag stop, SharedFlag pause) {
    BROVAND_INFO(TARGET, "Init heartbeat thread started — 500ms interval, dynamic PIC list, FPGA-pause aware",
                 blog::display("firmware", start.firmware.to_string()));
    const std::shared_ptr<brovand_hal::HwClock> clock = start.clock;
    while (!stop->load()) {
        if (pause->load()) {
            clock->sleep(INIT_HEARTBEAT_PAUSE_POLL);
            continue;
        }
        std::vector<std::uint8_t> pics;
        if (start.pics) {
            std::lock_guard lock(start.pics->mutex);
            pics = start.pics->addrs;
        }
        if (pics.empty()) {
            clock->sleep(INIT_HEARTBEAT_INTERVAL);
            continue;
        }
        for (std::size_t i = 0; i < pics.size(); ++i) {
            // Bring-up drives the FPGA or the bus itself: stay off it.
            if (pause->load()) break;
            if (i == 0 && start.kind != PicType::Pic16F1704) (void)start.service.set_default_timeout();
            const std::uint8_t addr = pics[i];
            const auto started = clock->now();
            const auto sent = init_heartbeat(start, addr);
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock->now() - started).count();
            if (sent) {
                BROVAND_INFO(TARGET, "INIT_HB_OK: PIC 0x{:02X} us={}", addr, us, blog::text("addr", hex2(addr)),
                             blog::field("us", us));
            } else {
                BROVAND_WARN(TARGET, "INIT_HB_FAIL: PIC 0x{:02X} us={}", addr, us, blog::text("addr", hex2(addr)),
                             blog::text("error", sent.error()), blog::field("us", us));
            }
        }
        clock->sleep(INIT_HEARTBEAT_INTERVAL);
    }
    BROVAND_INFO(TARGET, "Init heartbeat thread stopped");
}

std::expected<InitHeartbeatThread, brovand_hal::OsError> spawn_pic_heartbeat_init_thread(InitHeartbeatStart start) {
    SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
    SharedFlag pause = std::make_shared<std::atomic<bool>>(false);
    ThreadStarter starter = start.starter ? std::move(start.starter) : ThreadStarter(start_os_thread);
    start.starter = nullptr;
    auto thread = starter([start = std::move(start), stop, pause](std::stop_token halt) mutable {
        // Past the kernel's 15 characters a plain pthread_setname_np fails
        // and leaves the thread unnamed; this keeps the first 15.
        brovand_common::runtime::name_this_thread("pic-heartbeat-init");
        // A stop request on the thread (the context's registry) is the
        // owner's stop flag too.
        std::stop_callback on_halt(halt, [stop] { stop->store(true); });
        pic_heartbeat_init_thread(std::move(start), stop, pause);
    });
    if (!thread) return std::unexpected(std::move(thread.error()));
    return InitHeartbeatThread{std::move(*thread), std::move(stop), std::move(pause)};
}

bool stop_init_heartbeat(DaemonContext& ctx) {
    if (!ctx.bringup_threads.stop_and_join(INIT_HEARTBEAT_THREAD)) return false;
    BROVAND_INFO(TARGET, "Init heartbeat thread stopped");
    return true;
}

}  // namespace brovand::daemon
