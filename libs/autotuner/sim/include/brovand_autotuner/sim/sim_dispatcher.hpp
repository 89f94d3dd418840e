#pragma once
// A work dispatcher for tuning tests, standing on the silicon model: it takes
// the dispatcher's control messages with the dispatcher's semantics and reply
// texts (per-source ceilings, frequencies on the family's ladder, measurement
// windows, barrier, a voltage worker with its clamps and a read-back), sends
// each chain's statistics from the model every period, and writes every
// command with its virtual time into an audit log. Faults are switches.
//
// Run serve() and stats_loop() on one thread (the test's io_context): they
// share the dispatcher's state without locks, as the dispatcher task does.

#include <brovand_api_types/dispatcher.hpp>
#include <brovand_asic/sim/silicon_model.hpp>
#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/sync/mpsc.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brovand_autotuner::sim {

namespace dispatcher = brovand_api_types::dispatcher;

// What the chain's voltage controller accepts: a request above `max_mv` is
// applied as `max_mv`, one below `min_mv` is refused.
struct VoltageClamp {
    std::uint16_t min_mv = 0;
    std::uint16_t max_mv = 0xFFFF;
};

// PIC16 boards: nothing above 9400 mV (DAC 6) reaches the rail.
inline constexpr VoltageClamp PIC16_CLAMP{7000, 9400};
// dsPIC boards: above 14500 mV clamped, below 11940 mV out of the DAC range.
inline constexpr VoltageClamp DSPIC_CLAMP{11940, 14500};

struct SimChain {
    std::uint8_t chain_id = 0;
    // Index of the chain in the silicon model.
    std::uint8_t model_index = 0;
    VoltageClamp clamp;
    // False: a board without a runtime voltage controller.
    bool has_voltage_controller = true;
};

struct SimDispatcherFaults {
    // SetChipFreq answers the driver-failure text.
    bool refuse_chip_freq = false;
    // Acknowledgements of these command kinds (variant index of
    // DispatcherCommand) are dropped unanswered.
    std::array<bool, std::variant_size_v<dispatcher::DispatcherCommand>> drop_ack{};
    // Barriers are kept and never answered.
    bool hang_barrier = false;
    // serve() stops taking commands and drops its queue.
    bool close_commands = false;
    // BeginMeasurement answers none.
    bool refuse_measurement = false;
    // Before each snapshot, one of a chain that does not exist, and one of
    // the chain's previous window.
    bool foreign_snapshots = false;
    bool old_snapshots = false;
    // SetVoltage fails with `voltage_error` this many times before it
    // succeeds again.
    std::uint32_t voltage_failures = 0;
    std::string voltage_error = "i2c bus error: NACK";
    // SetVoltage and VerifyVoltage answer their 2-second timeout texts
    // after waiting 2 s.
    bool voltage_timeout = false;
    // VerifyVoltage reports no read-back.
    bool no_readback = false;
    // Every chip returns nothing.
    bool zero_nonces = false;
    // Snapshots carry no temperature.
    bool no_temperature = false;
    // Every chip with results also returns one duplicate per window.
    bool duplicates = false;
};

struct SimDispatcherOptions {
    // Snapshot period of an open window.
    brovand_common::clock::Duration stats_period = std::chrono::seconds(1);
    // Ticket difficulty of the counted results (low, so that a window of a
    // few seconds brings enough of them).
    std::uint32_t difficulty = 1;
    // Frequency every chip starts at, MHz.
    std::uint16_t initial_mhz = 0;
    // Snapshots carry the model's wall power, as a unit with a power meter
    // reports it.
    bool measured_wall_power = false;
};

// One handled command.
struct AuditEntry {
    brovand_common::clock::Instant at;
    std::string command;
    // "ok", "ok 650", the failure text, "dropped" or "hung".
    std::string outcome;
};

class SimDispatcher {
public:
    SimDispatcher(brovand_common::clock::Clock& clock, std::shared_ptr<brovand_asic::sim::SiliconModel> model,
                  std::vector<SimChain> chains, brovand_common::sync::mpsc::Sender<chip_stats::ChipStatsSnapshot> stats_tx,
                  SimDispatcherOptions options = {});

    // Handles one command as the dispatcher task does.
    void handle(dispatcher::DispatcherCommand command);
    // Closes every chain's window since its last snapshot: draws the counts
    // from the model, moves the board temperatures on and sends the
    // snapshots (a full queue drops them with the dispatcher's warning).
    void emit_snapshots();

    // Takes commands until the queue closes or close_commands is set.
    [[nodiscard]] brovand_common::runtime::Task<void> serve(
        brovand_common::sync::mpsc::Receiver<dispatcher::DispatcherCommand> commands);
    // emit_snapshots() every period, until cancelled.
    [[nodiscard]] brovand_common::runtime::Task<void> stats_loop();

    // The statistics queue of a new run (a run closes its own when it ends).
    void set_stats_sender(brovand_common::sync::mpsc::Sender<chip_stats::ChipStatsSnapshot> stats_tx) {
        m_stats_tx = std::move(stats_tx);
    }

    [[nodiscard]] SimDispatcherFaults& faults() noexcept { return m_faults; }
    [[nodiscard]] brovand_asic::sim::SiliconModel& model() noexcept { return *m_model; }
    [[nodiscard]] const std::vector<AuditEntry>& audit() const noexcept { return m_audit; }
    [[nodiscard]] std::uint64_t dropped_snapshots() const noexcept { return m_dropped; }

    // By chain id; none for a chain it does not have.
    [[nodiscard]] std::optional<std::uint16_t> requested_mhz(std::uint8_t chain_id, std::uint8_t chip) const;
    [[nodiscard]] std::optional<std::uint16_t> effective_mhz(std::uint8_t chain_id, std::uint8_t chip) const;
    [[nodiscard]] std::optional<std::uint16_t> ceiling_mhz(std::uint8_t chain_id, std::uint8_t chip,
                                                           dispatcher::FrequencyLimitSource source) const;
    [[nodiscard]] std::optional<std::uint16_t> voltage_mv(std::uint8_t chain_id) const;
    [[nodiscard]] std::optional<std::uint64_t> window_id(std::uint8_t chain_id) const;
    [[nodiscard]] std::optional<std::uint16_t> work_time_min_mhz(std::uint8_t chain_id) const;
    // Every chain's effective frequencies, by model index.
    [[nodiscard]] std::vector<std::vector<std::uint16_t>> effective_by_model_chain() const;

private:
    struct ChipState {
        std::uint16_t requested = 0;
        std::uint16_t effective = 0;
        std::array<std::optional<std::uint16_t>, dispatcher::FREQUENCY_LIMIT_SOURCE_COUNT> ceilings{};
    };
    struct ChainState {
        SimChain setup;
        std::vector<ChipState> chips;
        std::uint64_t window = 0;
        brovand_common::clock::Instant last_snapshot;
        std::optional<std::uint16_t> work_time_min_mhz;
    };

    [[nodiscard]] ChainState* find(std::uint8_t chain_id);
    [[nodiscard]] const ChainState* find(std::uint8_t chain_id) const;
    void apply(ChipState& chip) const;
    void record(std::string command, std::string outcome);
    // The worker's answer to a SetVoltage: the applied voltage or a text.
    [[nodiscard]] dispatcher::AckResult<std::uint16_t> set_voltage(ChainState& chain, std::uint16_t mv);

    brovand_common::clock::Clock& m_clock;
    std::shared_ptr<brovand_asic::sim::SiliconModel> m_model;
    std::vector<ChainState> m_chains;
    brovand_common::sync::mpsc::Sender<chip_stats::ChipStatsSnapshot> m_stats_tx;
    SimDispatcherOptions m_options;
    SimDispatcherFaults m_faults;
    std::span<const std::uint16_t> m_ladder;
    std::vector<AuditEntry> m_audit;
    // Barrier acknowledgements held by hang_barrier.
    std::vector<brovand_common::sync::oneshot::Sender<dispatcher::Done>> m_hung;
    std::uint64_t m_dropped = 0;
};

}  // namespace brovand_autotuner::sim
