#include <brovand/daemon/pic_heartbeat.hpp>

#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>

#include <pthread.h>

#include <exception>
#include <map>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace brovand::daemon {

namespace blog = brovand_common::log;
using brovand_asic::PicType;
namespace wd = brovand::work_dispatcher;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";

// What the service does not do (yet): it answers those requests with this.
constexpr std::string_view SET_REFUSED = "runtime voltage set is not available on this heartbeat service";
constexpr std::string_view VERIFY_REFUSED = "runtime voltage verify is not available on this heartbeat service";

void reply(std::optional<wd::RuntimeVoltageReplySender>& to, wd::RuntimeVoltageOutcome outcome) {
    if (to) (void)to->send(std::move(outcome));
}

// DisableVoltage: the one request the service executes.
void disable(const HeartbeatServiceParams& p, wd::voltage_request::Disable& request) {
    const std::uint8_t addr = request.pic_address;
    const std::optional<std::uint8_t> chain = request.chain_id;
    if (p.mode == PicType::Pic16F1704) {
        auto off = p.service.pic_voltage_off(addr);
        if (!off) {
            reply(request.reply, std::unexpected(off.error().to_string()));
            return;
        }
        BROVAND_INFO(TARGET, "Runtime voltage disable: PIC16 output disabled",
                     blog::text("pic_addr", fmt::format("0x{:02X}", addr)), blog::debug("chain_id", chain));
    } else {
        auto handle = brovand_asic::dspic::DspicHandle::create(p.service, p.clock, addr, std::nullopt);
        auto off = brovand_asic::dspic::disable_voltage(handle);
        if (!off) {
            reply(request.reply, std::unexpected(off.error().to_string()));
            return;
        }
        BROVAND_INFO(TARGET, "Runtime voltage disable: dsPIC output disabled",
                     blog::text("pic_addr", fmt::format("0x{:02X}", addr)), blog::debug("chain_id", chain));
    }
    reply(request.reply, wd::RuntimeVoltageReply{wd::voltage_reply::Disabled{}});
}

void execute(const HeartbeatServiceParams& p, wd::RuntimeVoltageRequest& request) {
    std::visit(
        [&p](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, wd::voltage_request::Disable>) {
                disable(p, r);
            } else if constexpr (std::is_same_v<R, wd::voltage_request::Set>) {
                reply(r.reply, std::unexpected(std::string(SET_REFUSED)));
            } else {
                reply(r.reply, std::unexpected(std::string(VERIFY_REFUSED)));
            }
        },
        request);
}

bool send_heartbeat(const HeartbeatServiceParams& p, std::uint8_t addr) {
    if (p.mode == PicType::Pic16F1704) return p.service.pic_heartbeat(addr).has_value();
    const auto handle = brovand_asic::dspic::DspicHandle::create(p.service, p.clock, addr, std::nullopt);
    return brovand_asic::dspic::write_frame_guarded(handle, DSPIC_HEARTBEAT_FRAME).has_value();
}

}  // namespace

void run_heartbeat_service(HeartbeatServiceParams params) {
    std::map<std::uint8_t, std::uint32_t> failures;
    std::uint64_t tick = 0;
    for (;;) {
        if (params.stop.is_cancelled()) {
            BROVAND_INFO(TARGET, "PIC heartbeat stopping — voltage controllers will auto-shutdown via PIC watchdog (~64s)");
            return;
        }
        ++tick;
        while (auto request = params.commands.try_recv()) execute(params, *request);
        for (const std::uint8_t addr : params.pic_addresses) {
            const auto started = params.clock->now();
            const bool ok = send_heartbeat(params, addr);
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(params.clock->now() - started).count();
            std::uint32_t& failed = failures[addr];
            if (ok) {
                failed = 0;
                continue;
            }
            ++failed;
            // This service never backs off: every controller stays Active.
            BROVAND_WARN(TARGET, "DIAG_HB: tick={} PIC=0x{:02X} FAIL us={} consecutive={} state={}", tick, addr, us,
                         failed, "Active");
        }
        params.clock->sleep(HEARTBEAT_TICK);
    }
}

std::string format_pic_addresses(std::span<const std::uint8_t> addresses) {
    std::string out;
    for (const std::uint8_t addr : addresses) {
        if (!out.empty()) out += ", ";
        out += fmt::format("0x{:02X}", addr);
    }
    return out;
}

bool stop_init_heartbeat(DaemonContext& ctx) {
    if (!ctx.bringup_threads.stop_and_join(INIT_HEARTBEAT_THREAD)) return false;
    BROVAND_INFO(TARGET, "Init heartbeat thread stopped");
    return true;
}

brovand_common::Status start_pic_heartbeat_service(DaemonContext& ctx, HeartbeatServiceStart start) {
    (void)stop_init_heartbeat(ctx);
    if (!ctx.i2c_service) return std::unexpected(brovand_common::Error(std::string(NO_I2C_SERVICE_ERROR)));
    if (!start.pic_addresses.empty()) {
        BROVAND_INFO(TARGET, "v0.11.0: PIC heartbeat via I2C service — {} PIC(s), channel-serialized, single fd",
                     start.pic_addresses.size(), blog::field("pic_count", start.pic_addresses.size()),
                     blog::text("addresses", format_pic_addresses(start.pic_addresses)),
                     blog::text("firmware", start.firmware.to_string()));
    }
    HeartbeatServiceParams params{
        .commands = std::move(start.commands),
        .service = *ctx.i2c_service,
        .clock = ctx.seams.hw.clock,
        .mode = start.kind,
        .pic_addresses = std::move(start.pic_addresses),
        .firmware = start.firmware,
        .chains = std::move(start.chains),
        .flags = std::move(start.flags),
        .seed_voltage_mv = ctx.config.mining.voltage_mv,
        .model = ctx.config.mining.model,
        .stop = ctx.heartbeat_stop.child_token(),
    };
    // The thread also ends when the context's thread list stops it (the
    // context going away), so that it can never outlive the run's state.
    std::jthread thread;
    try {
        thread = std::jthread([params = std::move(params)](std::stop_token halt) mutable {
            const brovand_common::sync::CancellationToken stop = params.stop;
            std::stop_callback on_halt(halt, [stop] { stop.cancel(); });
            pthread_setname_np(pthread_self(), "pic-heartbeat");
            run_heartbeat_service(std::move(params));
        });
    } catch (const std::system_error& e) {
        return std::unexpected(brovand_common::Error(fmt::format("failed to spawn PIC heartbeat thread: {}", e.what())));
    }
    ctx.bringup_threads.adopt(std::string(PIC_HEARTBEAT_THREAD), std::move(thread));
    return {};
}

}  // namespace brovand::daemon
