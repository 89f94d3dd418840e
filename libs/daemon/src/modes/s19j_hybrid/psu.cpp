#include <brovand/modes/s19j_hybrid/psu.hpp>

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/log.hpp>

namespace blog = brovand_common::log;
using brovand_common::sync::CancellationToken;

namespace brovand::s19j_hybrid_mining {

// ---- HeartbeatThread ---------------------------------------------------------

brovand_common::Result<HeartbeatThread> HeartbeatThread::spawn(std::string name, const CancellationToken& run,
                                                               Body body, std::string_view spawn_context) {
    HeartbeatThread handle;
    handle.m_stop = run.child_token();
    handle.m_error = std::make_shared<ErrorSlot>();
    std::function<void(std::string)> record = [slot = handle.m_error](std::string text) {
        std::lock_guard lock(slot->mutex);
        slot->text = std::move(text);
    };
    try {
        handle.m_thread = std::thread([body = std::move(body), stop = *handle.m_stop, record = std::move(record),
                                       thread_name = name]() mutable {
            // The kernel keeps 15 characters of a thread name.
            (void)::pthread_setname_np(::pthread_self(), thread_name.substr(0, 15).c_str());
            body(stop, record);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(brovand_common::Error(e.what()).context(std::string(spawn_context)));
    }
    return handle;
}

HeartbeatThread& HeartbeatThread::operator=(HeartbeatThread&& other) noexcept {
    if (this == &other) return *this;
    release();
    m_stop = std::move(other.m_stop);
    other.m_stop.reset();
    m_error = std::move(other.m_error);
    m_thread = std::move(other.m_thread);
    return *this;
}

HeartbeatThread::~HeartbeatThread() { release(); }

void HeartbeatThread::release() {
    if (m_stop) m_stop->cancel();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

std::optional<std::string> HeartbeatThread::error() const {
    if (!m_error) return std::nullopt;
    std::lock_guard lock(m_error->mutex);
    return m_error->text;
}

// ---- PSU heartbeat -------------------------------------------------------------

std::chrono::milliseconds psu_heartbeat_interval(std::uint8_t heartbeat_hz) {
    return std::chrono::milliseconds(1000 / std::max<unsigned>(heartbeat_hz, 1));
}

void psu_heartbeat_thread(std::chrono::milliseconds interval, SharedPsuSession psu, CancellationToken cancel,
                          std::shared_ptr<brovand_hal::HwClock> clock) {
    std::uint64_t fails = 0;
    while (!cancel.is_cancelled()) {
        clock->sleep(interval);
        brovand_hal::HalResult<void> beat;
        {
            std::lock_guard lock(psu->mutex);
            beat = psu->psu.heartbeat();
        }
        if (beat) {
            if (fails > 0) BROVAND_INFO(TARGET, "PSU heartbeat recovered after {} fails", fails, blog::field("fails", fails));
            fails = 0;
            continue;
        }
        ++fails;
        if (fails <= 2) {
            BROVAND_WARN(TARGET, "PSU heartbeat fail: {}", beat.error().to_string(), blog::field("fails", fails));
        } else if (fails == 3) {
            BROVAND_ERROR(TARGET, "PSU heartbeat failing {} consecutive — PSU watchdog will cut in <30s", fails,
                          blog::field("fails", fails));
        } else if (fails == 25) {
            BROVAND_ERROR(TARGET, "PSU heartbeat dead for 25s — voltage likely already cut. Consider shutdown.",
                          blog::field("fails", fails));
        }
    }
    BROVAND_INFO(TARGET, "PSU heartbeat thread shutting down");
}

brovand_common::Result<HeartbeatThread> spawn_psu_heartbeat(std::string name, std::chrono::milliseconds interval,
                                                            SharedPsuSession psu, const CancellationToken& run,
                                                            std::shared_ptr<brovand_hal::HwClock> clock) {
    auto body = [interval, psu = std::move(psu), clock = std::move(clock)](CancellationToken stop,
                                                                         std::function<void(std::string)>) {
        psu_heartbeat_thread(interval, psu, std::move(stop), clock);
    };
    return HeartbeatThread::spawn(std::move(name), run, std::move(body), "Failed to spawn PSU heartbeat thread");
}

void shut_down_psu_after_pic_preflight_failure(const CancellationToken& cancel, const SharedPsuSession& psu,
                                               std::optional<HeartbeatThread>& heartbeat) {
    cancel.cancel();
    if (psu) {
        std::lock_guard lock(psu->mutex);
        if (auto off = psu->psu.write_0x81(); !off) {
            BROVAND_WARN(TARGET, "PSU watchdog disable failed after PIC preflight failure",
                         blog::text("error", off.error().to_string()));
        }
        if (auto min = psu->psu.set_voltage_min(); !min) {
            BROVAND_WARN(TARGET, "PSU set_voltage_min failed after PIC preflight failure",
                         blog::text("error", min.error().to_string()));
        }
    }
    if (heartbeat) {
        std::optional<HeartbeatThread> taken = std::move(heartbeat);
        heartbeat.reset();
        taken->release();
        BROVAND_INFO(TARGET, "PSU heartbeat thread joined after PIC preflight failure");
    }
}

}  // namespace brovand::s19j_hybrid_mining
