#pragma once
// The command arm: frequency, ceiling, work-time and voltage commands from
// the autotuner and the limiters, applied inside the dispatcher so they never
// race with work dispatch and nonce polling. Frequency changes call the chip
// driver (which blocks) and finish before the next input; a voltage change
// only hands a request to the voltage worker thread and returns a wait that
// the loop spawns. Each wait reports one result back on the voltage result
// channel, which the loop applies (arm 6).

#include <brovand/work_dispatcher/dispatch_chain.hpp>
#include <brovand/work_dispatcher/frequency.hpp>
#include <brovand/work_dispatcher/runtime_voltage.hpp>

#include <brovand_api_types/dispatcher.hpp>
#include <brovand_asic/pic_type.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/mpsc.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace brovand_asic::drivers {
class AsicDriver;
}
namespace brovand_autotuner::chip_stats {
class ChipStats;
}
namespace brovand_common::clock {
class Clock;
}

namespace brovand::work_dispatcher {

using brovand_api_types::dispatcher::Ack;
using brovand_api_types::dispatcher::AckResult;
using brovand_api_types::dispatcher::DispatcherCommand;
using brovand_api_types::dispatcher::Done;

// How long a voltage wait holds out for the worker's reply.
inline constexpr std::chrono::seconds VOLTAGE_REPLY_LIMIT{2};
// The chain_id that addresses every chain in SetChainFreq and SetFrequencyLimit.
inline constexpr std::uint8_t ALL_CHAINS = 255;
// Frequency commands refused while register access is paused get this.
inline constexpr std::string_view HARDWARE_BUSY_TEXT = "i2c_active: FPGA bus busy, retry";

// What a voltage change or check is about, carried from the command to its
// result.
struct VoltageTarget {
    std::uint8_t chain_id = 0;
    std::uint8_t pic_address = 0;
    brovand_asic::PicType pic_type = brovand_asic::PicType::NoPic;
    // Requested (set) or target (verify) millivolts.
    std::uint16_t millivolts = 0;
};

// One accepted SetVoltage or VerifyVoltage, waiting for the worker's reply.
struct PendingVoltageSet {
    VoltageTarget target;
    RuntimeVoltageReplyReceiver reply;
    Ack<AckResult<std::uint16_t>> ack_tx;
};
struct PendingVoltageVerify {
    VoltageTarget target;
    RuntimeVoltageReplyReceiver reply;
    Ack<AckResult<std::optional<std::uint16_t>>> ack_tx;
};
using PendingVoltage = std::variant<PendingVoltageSet, PendingVoltageVerify>;

// What a voltage wait sends back to the dispatcher: exactly one per accepted
// request.
struct VoltageSetResult {
    VoltageTarget target;
    bool timed_out = false;
    // The applied millivolts, or an error text.
    std::expected<std::uint16_t, std::string> outcome;
    Ack<AckResult<std::uint16_t>> ack_tx;
};
struct VoltageVerifyResult {
    VoltageTarget target;
    bool timed_out = false;
    // The measured millivolts (none when the controller cannot measure), or
    // an error text.
    std::expected<std::optional<std::uint16_t>, std::string> outcome;
    Ack<AckResult<std::optional<std::uint16_t>>> ack_tx;
};
using VoltageResult = std::variant<VoltageSetResult, VoltageVerifyResult>;
using VoltageResultSender = brovand_common::sync::mpsc::UnboundedSender<VoltageResult>;
using VoltageResultReceiver = brovand_common::sync::mpsc::UnboundedReceiver<VoltageResult>;

// What the command arm reads and writes of the dispatcher's state.
struct CommandContext {
    // None: every command is dropped and its acknowledgement closed.
    const brovand_asic::drivers::AsicDriver* driver = nullptr;
    FrequencyTables& tables;
    // Every chain of the board, in chain order.
    std::span<DispatchChain> chains;
    const std::atomic<bool>& hardware_pause;
    // The voltage worker's queue; none when the daemon runs without one.
    const RuntimeVoltageSender* voltage_requests = nullptr;
    // The statistics block, present only when the autotuner takes statistics.
    brovand_autotuner::chip_stats::ChipStats* stats = nullptr;
};

// Applies one command completely and acknowledges it. An accepted voltage
// request comes back as the wait the caller spawns (await_runtime_voltage).
[[nodiscard]] std::optional<PendingVoltage> apply_command(DispatcherCommand command, CommandContext& ctx);

// The smallest non-zero applied chip frequency of the chain at `position`;
// its frequency_mhz when there is none; 200 outside the chain list.
[[nodiscard]] std::uint16_t reference_frequency(const FrequencyTables& tables, std::span<const DispatchChain> chains,
                                                std::size_t position);

// The voltage waits: the worker's reply within `limit`, turned into one
// result on `results` (dropped when the dispatcher is gone). `clock` outlives
// the wait.
[[nodiscard]] brovand_common::runtime::Task<void> await_runtime_voltage_ack(
    PendingVoltageSet pending, brovand_common::clock::Clock* clock, VoltageResultSender results,
    std::chrono::nanoseconds limit = VOLTAGE_REPLY_LIMIT);
[[nodiscard]] brovand_common::runtime::Task<void> await_runtime_voltage_verification(
    PendingVoltageVerify pending, brovand_common::clock::Clock* clock, VoltageResultSender results,
    std::chrono::nanoseconds limit = VOLTAGE_REPLY_LIMIT);
// Either of the two, by kind.
[[nodiscard]] brovand_common::runtime::Task<void> await_runtime_voltage(
    PendingVoltage pending, brovand_common::clock::Clock* clock, VoltageResultSender results,
    std::chrono::nanoseconds limit = VOLTAGE_REPLY_LIMIT);

// Arm 6: forwards the outcome to the command's acknowledgement and updates
// the chain's software voltage.
void apply_voltage_result(VoltageResult result, std::span<DispatchChain> chains);

}  // namespace brovand::work_dispatcher
