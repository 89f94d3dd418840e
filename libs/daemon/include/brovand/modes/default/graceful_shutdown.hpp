#pragma once
// The hardware-safe stop of the default mode: lock the heartbeat service out
// of voltage changes, drain the FPGA FIFOs, tell every chain's voltage
// controller to cut the hash-board voltage (through the voltage worker when
// it runs, else directly through the I2C service), stop the controllers'
// heartbeats and whatever bring-up left running, let the boards discharge,
// run the fans through a short cool-down down to a quiet idle, disarm a held
// watchdog, and say whether every chain was confirmed de-energised.
//
// Nothing in it aborts the sequence: each failure is logged and the next step
// runs. A chain whose voltage-off was not confirmed is cut by its controller's
// own heartbeat watchdog once the heartbeats stop. The sequence always
// succeeds; callers still treat an error result as a failed teardown.
//
// Every member of the context it reads is optional (a bring-up that failed
// early leaves most of them empty); an absent one only skips its step. All
// waits go through the context's clock.

#include <brovand/modes/default/context.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_asic/pic_type.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/watch.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand::daemon {

inline constexpr std::chrono::milliseconds SHUTDOWN_FIFO_DRAIN{500};
inline constexpr std::chrono::seconds SHUTDOWN_REPLY_TIMEOUT{3};
inline constexpr std::chrono::seconds SHUTDOWN_DISPATCHER_WAIT{2};
inline constexpr std::chrono::seconds SHUTDOWN_HEARTBEAT_STOP_WAIT{2};
inline constexpr std::chrono::seconds SHUTDOWN_DISCHARGE_WAIT{2};
inline constexpr std::chrono::seconds SHUTDOWN_COOLDOWN{5};
inline constexpr std::uint8_t SHUTDOWN_IDLE_PWM = 10;

// The chain id of chain position `position`: the row's chain-id entry, else
// 6, 7, 8 for positions 0 to 2 and 6 beyond.
[[nodiscard]] std::uint8_t shutdown_chain_id(const brovand_asic::drivers::ChipSpec* row, std::uint32_t position);

// The voltage controller address of chain position `position`: the PIC16
// addresses 0x50.. of the T17, S17+, T17+ and T17e for positions 0 to 2; the
// model's board-identity list (models outside the S17/T17 family); the row's
// list; else 0x55, 0x56, 0x57 (0x55 beyond).
[[nodiscard]] std::uint8_t shutdown_pic_address(const std::optional<std::string>& model,
                                                const brovand_asic::drivers::ChipSpec* row, std::uint32_t position);

// thermal.fan_max_pwm held to 30..=100, then to the controller's maximum.
[[nodiscard]] std::uint8_t shutdown_cooldown_duty(std::uint8_t fan_max_pwm, std::uint8_t controller_max);
// 10, lowered to the controller's maximum.
[[nodiscard]] std::uint8_t shutdown_idle_duty(std::uint8_t controller_max);

// Switches one controller's voltage off straight through the I2C service
// (blocks the calling thread), with the shutdown's own lines; true when the
// controller confirmed it. Used for a chain bring-up leaves off.
[[nodiscard]] bool power_off_chain_directly(const DaemonContext& ctx, std::uint8_t chain_id, std::uint8_t pic_addr,
                                            brovand_asic::PicType kind);

// The stop reason the runtime state shows once an orderly stop has begun
// (a stop the unit made on its own before keeps its reason).
inline constexpr std::string_view STOP_REASON_SHUTDOWN = "shutdown";

// Runs the sequence on `ctx` (the watchdog slot is emptied). Always success.
// It first ends the mining run (`ctx->mining_stop`). With the runtime state
// the API serves, it shows there the stop (its reason, no pool session), each
// chain off (no hashrate, 0 mV) as its controller confirms the voltage off,
// and the fan duty it commands at each fan step.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> graceful_shutdown(
    std::shared_ptr<DaemonContext> ctx,
    std::optional<brovand_common::sync::watch::Sender<brovand_api::MinerState>> shown = std::nullopt);

}  // namespace brovand::daemon
