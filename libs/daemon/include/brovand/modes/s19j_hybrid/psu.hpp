#pragma once
// The PSU heartbeat of a hybrid run and the owning handle of the run's
// heartbeat threads.
//
// A heartbeat thread watches a child of the run's token, and the handle that
// owns it cancels that child and joins on every way out (release, move-over,
// destruction): a failure path that cancels nothing cannot leave a thread
// feeding the supply's or the dsPIC's watchdog after the run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/psu/apw12.hpp>

namespace brovand::s19j_hybrid_mining {

// The run's PSU session, shared by the run entry and the heartbeat; each
// user holds the mutex for one exchange.
struct SharedPsu {
    explicit SharedPsu(brovand_hal::psu::Apw121215a session) : psu(std::move(session)) {}
    std::mutex mutex;
    brovand_hal::psu::Apw121215a psu;
};
using SharedPsuSession = std::shared_ptr<SharedPsu>;

class HeartbeatThread {
public:
    // What the thread runs: its stop token (a child of the run's), and the
    // handle's error slot for a fatal text (the PIC death rule).
    using Body = std::function<void(brovand_common::sync::CancellationToken stop,
                                    std::function<void(std::string)> record_error)>;

    // Starts `body` on a thread named `name`; the OS refusing the thread is
    // the error (with `spawn_context` as its message).
    [[nodiscard]] static brovand_common::Result<HeartbeatThread> spawn(
        std::string name, const brovand_common::sync::CancellationToken& run, Body body,
        std::string_view spawn_context);

    HeartbeatThread() = default;
    HeartbeatThread(HeartbeatThread&& other) noexcept { *this = std::move(other); }
    HeartbeatThread& operator=(HeartbeatThread&& other) noexcept;
    HeartbeatThread(const HeartbeatThread&) = delete;
    HeartbeatThread& operator=(const HeartbeatThread&) = delete;
    ~HeartbeatThread();

    // Cancels the thread's token and joins it (at most one interval and one
    // exchange). Idempotent.
    void release();
    [[nodiscard]] bool running() const { return m_thread.joinable(); }
    // The ERROR text the thread recorded before it cancelled the run, if any.
    [[nodiscard]] std::optional<std::string> error() const;

private:
    struct ErrorSlot {
        mutable std::mutex mutex;
        std::optional<std::string> text;
    };
    std::optional<brovand_common::sync::CancellationToken> m_stop;
    std::shared_ptr<ErrorSlot> m_error;
    std::thread m_thread;
};

// 1000 / max(hz, 1) ms.
[[nodiscard]] std::chrono::milliseconds psu_heartbeat_interval(std::uint8_t heartbeat_hz);

// The thread body: one heartbeat per interval until `cancel`, failures
// counted and logged (under `log_target`, the running mode's) at 1, 2, 3
// and 25; it never stops on its own.
void psu_heartbeat_thread(std::chrono::milliseconds interval, SharedPsuSession psu,
                          brovand_common::sync::CancellationToken cancel, std::shared_ptr<brovand_hal::HwClock> clock,
                          std::string_view log_target = TARGET);
// "s19j-psu-hb", "s19j-psu-hb-lenient" or "s19j-psu-hb-lenient-bitbang".
[[nodiscard]] brovand_common::Result<HeartbeatThread> spawn_psu_heartbeat(
    std::string name, std::chrono::milliseconds interval, SharedPsuSession psu,
    const brovand_common::sync::CancellationToken& run, std::shared_ptr<brovand_hal::HwClock> clock);

// After a failed dsPIC preflight: cancel the run, then under one lock the
// watchdog disable 0x81 [00] and SetVoltage 0xFF, then join the heartbeat.
void shut_down_psu_after_pic_preflight_failure(const brovand_common::sync::CancellationToken& cancel,
                                               const SharedPsuSession& psu,
                                               std::optional<HeartbeatThread>& heartbeat);

// What the opportunistic bring-up of a PSU front end behind the bypass gate
// obtained. A heartbeat is only ever present with a session; a session
// without one is a rail nobody maintains, which the caller must refuse.
struct PsuBringUpOutcome {
    SharedPsuSession psu;
    std::optional<HeartbeatThread> heartbeat;
};

// Phase 0 (b) under the PSU override: reach the APW12-protocol front end (a
// 200 ms lenient probe on the I2C service, or the bit-banged Detect READ for
// "gpio_bitbang" exactly), run its cold boot and start its heartbeat.
// Nothing here is fatal: a failed cold boot still keeps the session fed.
[[nodiscard]] PsuBringUpOutcome psu_bring_up(const brovand_hal::HwEnv& env,
                                             const brovand_hal::i2c::I2cServiceHandle& i2c_service,
                                             std::uint8_t addr, double target_rail_v,
                                             std::chrono::milliseconds heartbeat_interval,
                                             const brovand_common::sync::CancellationToken& cancel,
                                             std::string_view transport);

}  // namespace brovand::s19j_hybrid_mining
