#pragma once
// Hash-board power-down and re-enable, as the thermal task runs them: the
// emergency and fan-failure power-downs, the thermal restart and the
// curtailment sleep and wake steps. Boards with voltage controllers go
// through the voltage worker's queue, one controller at a time with a reply
// deadline; boards without controllers switch the supply's enable line.
//
// Every outcome is logged; nothing is returned to the caller but whether the
// step completed.

#include <brovand/modes/default/alerts.hpp>
#include <brovand/work_dispatcher/runtime_voltage.hpp>
#include <brovand_api/live_power.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api_types/dispatcher.hpp>
#include <brovand_asic/pic_type.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/fan.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/led.hpp>
#include <brovand_thermal/curtailment.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace brovand::daemon {

// The supply enable line of a board without voltage controllers. Both calls
// block (GPIO writes, PMBus writes and settle pauses): run them off the
// reactor.
class SupplySwitch {
public:
    virtual ~SupplySwitch() = default;
    [[nodiscard]] virtual brovand_hal::HalResult<void> disable() = 0;
    [[nodiscard]] virtual brovand_hal::HalResult<void> enable() = 0;
    // False for a switch that returns at once (called inline then).
    [[nodiscard]] virtual bool blocks() const { return true; }
};
// The Amlogic supply line (GPIO 437 and the APW enable writes).
[[nodiscard]] std::shared_ptr<SupplySwitch> amlogic_supply_switch(brovand_hal::HwEnv env);

using SharedCell32 = std::shared_ptr<std::atomic<std::uint32_t>>;
// The run's power reading, which the interfaces show.
using LivePowerSender = brovand_api::LivePowerSender;
using MinerStateSender = brovand_common::sync::watch::Sender<brovand_api::MinerState>;
// Reason and delay in seconds.
using RestartRequest = std::function<void(std::string_view, std::uint64_t)>;

// What the sequences act through; fixed when the thermal task starts.
struct ThermalActuators {
    // ---- hash-board power ----
    std::optional<work_dispatcher::RuntimeVoltageSender> voltage_requests;
    // One voltage controller per address, in this order.
    std::vector<std::uint8_t> controller_addresses;
    // Per controller address, where an applied voltage reaches the
    // dispatcher's record of the chain (what the API and the power model
    // show).
    std::vector<std::pair<std::uint8_t, SharedCell32>> applied_voltage_cells;
    // Per chain id, its controller's address.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> chain_controllers;
    std::uint16_t chip_id = 0;
    brovand_asic::PicType pic_type = brovand_asic::PicType::DsPic33EP;
    std::uint16_t restart_voltage_mv = 0;
    // NoPic boards; absent counts as a supply that cannot be switched.
    std::shared_ptr<SupplySwitch> supply;
    // Set while the boards are held off for heat; the voltage worker refuses
    // every SetVoltage while it is set.
    std::shared_ptr<std::atomic<bool>> thermal_emergency = std::make_shared<std::atomic<bool>>(false);

    // ---- curtailment ----
    brovand_thermal::SleepStateCell sleep;
    std::shared_ptr<std::atomic<bool>> curtailed = std::make_shared<std::atomic<bool>>(false);
    // Per chain position: board temperature (f32 bits) and its stamp.
    std::vector<SharedCell32> board_temperature_cells;
    std::vector<SharedCell32> board_temperature_times;

    // ---- outputs ----
    std::shared_ptr<const brovand_hal::fan::FanController> fans;
    std::optional<brovand_hal::led::LedCommandSender> leds;
    std::optional<AlertSender> alerts;
    std::optional<MinerStateSender> runtime;
    std::optional<LivePowerSender> live_power;
    std::vector<std::uint8_t> chain_ids;
    std::uint8_t fan_min_pwm = 0;
    std::uint8_t fan_max_pwm = 100;
    RestartRequest request_restart;

    // Time of reply deadlines and pauses; outlives the task. Required.
    brovand_common::clock::Clock* clock = nullptr;
};
using SharedActuators = std::shared_ptr<const ThermalActuators>;

// Reply deadlines and the pause between power-down attempts.
inline constexpr brovand_common::clock::Duration POWER_DOWN_REPLY_TIMEOUT = std::chrono::seconds(2);
inline constexpr brovand_common::clock::Duration CURTAILMENT_REPLY_TIMEOUT = std::chrono::seconds(3);
inline constexpr brovand_common::clock::Duration POWER_DOWN_RETRY_PAUSE = std::chrono::milliseconds(200);
inline constexpr std::uint32_t POWER_DOWN_ATTEMPTS = 3;
// The home fan cap after a confirmed power-down.
inline constexpr std::uint8_t HOME_FAN_CAP_PWM = 30;

// Fans and LEDs, each a no-op without its device or queue.
void set_fans(const ThermalActuators& a, std::uint8_t duty);
// 60 x the highest tachometer count; 0 without a controller or reading.
[[nodiscard]] std::uint32_t fan_speed_rpm(const ThermalActuators& a);
// The least duty a curtailment gives the fans: while a thermal emergency
// holds, the boards are cooling down from it and keep the stop's airflow
// (as after a confirmed power-down); otherwise 0.
[[nodiscard]] std::uint8_t curtailment_fan_floor(const ThermalActuators& a);
void send_led(const ThermalActuators& a, brovand_hal::led::LedPattern pattern);
void send_alert(const ThermalActuators& a, AlertEvent event);

// Zeroes the live figures while mining is suspended or resumed: both
// hashrates, every chain's hashrate and temperature (source cleared) with
// `status`, the fans' duty and speed; then the curtailment power record on
// the live power channel (dropped without a receiver).
void reset_runtime_state(const MinerStateSender& runtime, const std::optional<LivePowerSender>& live_power,
                         std::uint8_t fan_duty, std::uint32_t fan_rpm, std::string_view status,
                         std::size_t chain_count, brovand_common::clock::SystemTime wall_now);

// The stop reasons the runtime state shows while the boards are held off.
inline constexpr std::string_view STOP_REASON_DANGEROUS = "EMERGENCY THERMAL SHUTDOWN — dangerous temperature";
inline constexpr std::string_view STOP_REASON_FAN_FAILURE = "FAN FAILURE DETECTED — fan RPM reads zero";
// The fans read 0 RPM because the fan controller holds a 0 % duty this loop
// did not set: a remote fan command writes the block directly.
inline constexpr std::string_view STOP_REASON_FANS_STOPPED =
    "FANS STOPPED — the fan controller holds a 0 % duty the thermal loop did not set (a remote fan command) and "
    "the fans read zero RPM";
inline constexpr std::string_view STOP_REASON_SUPPLY_LOST =
    "PSU OUTPUT LOST — the supply reports its output off; mining stopped, no automatic restart";

// EmergencyShutdown: flag, banner, LED Error, boards off (three attempts),
// fans, alert. `die_temp_c` goes into the banner, `told` onto the alert
// queue; `reason` (STOP_REASON_DANGEROUS when empty) into the runtime state
// until a restart. Returns whether the boards were confirmed off.
[[nodiscard]] brovand_common::runtime::Task<bool> emergency_power_down(SharedActuators a, float die_temp_c,
                                                                       alert::EmergencyShutdown told,
                                                                       std::string reason = {});
// FanFailure: the same with its own texts, LED FanFailure and the fan
// failure alert carrying `fan_rpm`; `reason` (STOP_REASON_FAN_FAILURE when
// empty) into the runtime state.
[[nodiscard]] brovand_common::runtime::Task<bool> fan_failure_power_down(SharedActuators a, std::uint32_t fan_rpm,
                                                                         std::string reason = {});

// SupplyLost: flag, banner, LED Error, every controller told once to cut
// its output (they may already be dark with their supply), fans to the
// home cap, the runtime state zeroed with STOP_REASON_SUPPLY_LOST, the
// mining-stopped alert. The boards count as off whatever the controllers
// answer: the supply behind them is.
[[nodiscard]] brovand_common::runtime::Task<void> supply_loss_power_down(SharedActuators a);

enum class RestartOutcome : std::uint8_t {
    // The task goes on ticking (also after a failed pass).
    Continue,
    // A NoPic board: a daemon restart was requested and the task must end.
    EndTask,
};
// Clears the flag first, then re-enables every controller at the restart
// voltage (one pass), LED Mining and the thermal restart alert.
[[nodiscard]] brovand_common::runtime::Task<RestartOutcome> thermal_restart_sequence(SharedActuators a);

// One curtailment sleep attempt; true when the boards are off and the state
// moved to Sleeping.
[[nodiscard]] brovand_common::runtime::Task<bool> curtailment_sleep_step(SharedActuators a, std::uint8_t sleep_fan_duty);
// One curtailment wake attempt; true when the state moved to Active.
[[nodiscard]] brovand_common::runtime::Task<bool> curtailment_wake_step(SharedActuators a);

}  // namespace brovand::daemon
