#pragma once
// The heartbeats of the hash-board voltage controllers. Every controller
// switches its board's voltage off by itself when it hears no heartbeat for
// about a minute, so two threads keep them fed:
//
// - "pic-heartbeat-init" while bring-up brings cold boards up: every address
//   on the shared init PIC list about every 500 ms, off the bus while
//   bring-up raises its pause flag;
// - "pic-heartbeat" for the rest of the run: a heartbeat per controller each
//   tick (about a second) with back-off from controllers that stop
//   answering, and the run's voltage worker: the voltage requests of the
//   dispatcher and the graceful shutdown arrive on its queue and run between
//   heartbeat passes. On PIC16 boards it also lowers the chains bring-up left
//   at 9.40 V once the heartbeats are stable; on dsPIC boards it samples the
//   boards' temperature sensors every fifth tick.
//
// Both block on the hardware clock and reach the bus only through the I2C
// service thread.

#include <brovand/modes/default/context.hpp>
#include <brovand/modes/default/dispatcher_wiring.hpp>
#include <brovand/modes/default/miner_profile.hpp>
#include <brovand/work_dispatcher/runtime_voltage.hpp>

#include <brovand_asic/pic/pic.hpp>
#include <brovand_asic/pic_type.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/i2c/service.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brovand::daemon {

using PicFirmwareClass = brovand_asic::pic::Pic16Firmware;
using SharedFlag = work_dispatcher::SharedFlag;
using SharedCell = work_dispatcher::SharedCell;

// The queue the run creates for the voltage worker.
inline constexpr std::size_t VOLTAGE_QUEUE_CAPACITY = 64;
inline constexpr std::chrono::seconds HEARTBEAT_TICK{1};
// The dsPIC heartbeat frame.
inline constexpr std::array<std::uint8_t, 6> DSPIC_HEARTBEAT_FRAME{0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A};

// Name under which the run registers the thread in the context, and the
// name bring-up gives its init heartbeat.
inline constexpr std::string_view PIC_HEARTBEAT_THREAD = "pic-heartbeat";
inline constexpr std::string_view INIT_HEARTBEAT_THREAD = "pic-heartbeat-init";

inline constexpr std::string_view NO_I2C_SERVICE_ERROR =
    "I2C service not initialized — init() must spawn it before start_mining()";

// Consecutive answered ticks a SetVoltage (and the deferred reduction)
// waits for.
inline constexpr std::uint64_t STABLE_TICKS_REQUIRED = 5;
// Consecutive failures after which a controller is only re-probed.
inline constexpr std::uint32_t BACKOFF_FAILURES = 10;
inline constexpr std::uint64_t REPROBE_SECONDS = 30;

// ---- OS threads -------------------------------------------------------------------

using ThreadBody = std::move_only_function<void(std::stop_token)>;
// Starts an operating-system thread running `body`, or gives the system's
// refusal. Tests plug in one that refuses.
using ThreadStarter = std::function<std::expected<std::jthread, brovand_hal::OsError>(ThreadBody)>;
// std::jthread, its failure as the system error.
[[nodiscard]] std::expected<std::jthread, brovand_hal::OsError> start_os_thread(ThreadBody body);

// ---- init heartbeat ("pic-heartbeat-init") ------------------------------------------

inline constexpr std::chrono::milliseconds INIT_HEARTBEAT_INTERVAL{500};
inline constexpr std::chrono::milliseconds INIT_HEARTBEAT_PAUSE_POLL{100};

// The running init heartbeat. The owner keeps the flags: raising `pause`
// holds the thread off the bus (it gives up a sweep at the next address),
// raising `stop` ends it after its current sweep or sleep. A stop request on
// the jthread (the context's thread registry) raises `stop` too.
struct InitHeartbeatThread {
    std::jthread thread;
    SharedFlag stop;
    SharedFlag pause;
};

struct InitHeartbeatStart {
    // Shared with bring-up, which appends every controller it brings up.
    SharedInitPicList pics;
    // Shown in the start line.
    PicFirmwareClass firmware{};
    // PIC16 heartbeats on Pic16F1704; a bus reopen before each sweep and
    // dsPIC frames on DsPic33EP, PIC16 heartbeats on NoPic.
    brovand_asic::PicType kind = brovand_asic::PicType::Pic16F1704;
    brovand_hal::i2c::I2cServiceHandle service;
    std::shared_ptr<brovand_hal::HwClock> clock;
    // Null: start_os_thread.
    ThreadStarter starter{};
};

// Starts "pic-heartbeat-init" with both flags lowered. Never waits for the
// thread. On the system's refusal nothing is left running.
[[nodiscard]] std::expected<InitHeartbeatThread, brovand_hal::OsError> spawn_pic_heartbeat_init_thread(
    InitHeartbeatStart start);

// The thread's loop, for callers that run it on a thread of their own; ends
// when `stop` is raised.
void pic_heartbeat_init_thread(InitHeartbeatStart start, SharedFlag stop, SharedFlag pause);

// Stops the init heartbeat thread bring-up left running (joins it and logs
// "Init heartbeat thread stopped"); false when there was none.
bool stop_init_heartbeat(DaemonContext& ctx);

// ---- runtime heartbeat ("pic-heartbeat") ----------------------------------------------

enum class HeartbeatState : std::uint8_t { Active, BackingOff, Dead };
// "Active", "BackingOff", "Dead".
[[nodiscard]] std::string_view to_string(HeartbeatState state);

// The PIC16 code of a target voltage: round(1608.420446 − 170.423497 × V),
// halves away from zero, limited to 0..=255 (a lower code is a higher
// voltage).
[[nodiscard]] std::uint8_t pic16_code_for_mv(std::uint16_t millivolts);
// Millivolts of a PIC16 code, truncated (code 6: 9402).
[[nodiscard]] std::uint16_t pic16_mv_for_code(std::uint8_t code);

struct HeartbeatServiceParams {
    work_dispatcher::RuntimeVoltageReceiver commands;
    brovand_hal::i2c::I2cServiceHandle service;
    // The thread's sleeps, heartbeat timings and "now".
    std::shared_ptr<brovand_hal::HwClock> clock;
    // Fixes the thread's mode: PIC16 on Pic16F1704, general otherwise.
    brovand_asic::PicType mode = brovand_asic::PicType::Pic16F1704;
    // The controllers fed, in this order.
    std::vector<std::uint8_t> pic_addresses{};
    // Chain-slot index of each controller address (temperature cells).
    std::map<std::uint8_t, std::uint32_t> slot_of_pic{};
    // PIC16 chains bring-up left at 9.40 V.
    std::vector<DeferredVoltageReduction> deferred_reductions{};
    // Configured chain voltage, mV (the deferred reduction's target).
    std::uint16_t chain_voltage_mv = 0;
    PicFirmwareClass firmware{};
    // Per chain slot: the board temperature (bits of a float, °C) and when
    // it was stored (whole seconds since `reference`, at least 1).
    std::vector<SharedCell> board_temperature_cells{};
    std::vector<SharedCell> board_temperature_times{};
    // The daemon's reference clock and instant (freshness time base).
    std::shared_ptr<brovand_common::clock::Clock> reference_clock{};
    brovand_common::clock::Instant reference{};
    // Set while a tick's bus work runs, cleared during the sleep between.
    SharedFlag tick_active = std::make_shared<std::atomic<bool>>(false);
    // Raised by thermal protection; refuses every SetVoltage while set.
    SharedFlag thermal_emergency = std::make_shared<std::atomic<bool>>(false);
    // Raised from a curtailment sleep's start until its wake completed:
    // only the wake's own re-enable may switch a controller on meanwhile.
    SharedFlag curtailed = std::make_shared<std::atomic<bool>>(false);
    // The context's heartbeat stop token.
    brovand_common::sync::CancellationToken stop;
    // Once cancelled (the daemon is shutting down) the thread changes no
    // voltage: the deferred reductions and every later SetVoltage are
    // dropped with a log line, while heartbeats, DisableVoltage and
    // VerifyVoltage go on until `stop`.
    brovand_common::sync::CancellationToken voltage_lockout{};
};

// The thread body: ends only when `params.stop` is cancelled ("PIC
// heartbeat stopping — ..."), dropping any request still queued.
void run_heartbeat_service(HeartbeatServiceParams params);

// "0x20, 0x21, 0x22".
[[nodiscard]] std::string format_pic_addresses(std::span<const std::uint8_t> addresses);

struct HeartbeatServiceStart {
    brovand_asic::PicType kind = brovand_asic::PicType::Pic16F1704;
    std::vector<std::uint8_t> pic_addresses{};
    PicFirmwareClass firmware{};
    // The context's chain slots (the controller of each slot).
    std::vector<FpgaChainSlot> chains{};
    // Not read by the service; kept with the other shared run state.
    ChainRunFlags flags{};
    work_dispatcher::RuntimeVoltageReceiver commands;
    // Shared with the dispatcher; empty: nothing published.
    std::vector<SharedCell> board_temperature_cells{};
    std::vector<SharedCell> board_temperature_times{};
    // The daemon's start (freshness time base); none: now on the context's
    // clock.
    std::optional<brovand_common::clock::Instant> daemon_start{};
    // Null: a flag nobody raises.
    SharedFlag thermal_emergency{};
    // The dispatcher's curtailment flag; null: a flag nobody raises.
    SharedFlag curtailed{};
    SharedFlag tick_active{};
    // Null: start_os_thread.
    ThreadStarter starter{};
};

// Stops the init heartbeat, logs the controller inventory (when there is at
// least one address) and starts the "pic-heartbeat" thread on a clone of the
// context's I2C service, registered in the context's thread list so that the
// graceful shutdown (or the context's end) joins it. The deferred PIC16
// reductions, the chain voltage and the voltage lockout come from the
// context. Fails without an I2C service or when the thread cannot be
// created.
[[nodiscard]] brovand_common::Status start_pic_heartbeat_service(DaemonContext& ctx, HeartbeatServiceStart start);

}  // namespace brovand::daemon
