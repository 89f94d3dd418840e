#pragma once
// The chain-health steps of the 5-second supervision tick: curtailment sleep
// and wake (shared with the dispatch tick, each with its own messages), the
// board-wide nonce stall alarm, the board temperature poll with its
// staleness rule, and the alarms for work that never brings a nonce back.
//
// A supervision tick runs, in order: curtailment_step (a sleeping tick then
// zeroes the runtime hashrates, publishes low_power_snapshot and ends); the
// tracker update; nonce_stall_check; poll_board_temperatures; the runtime
// state publication, with shown_temperature for every chain; then, with a
// positive 5-second hashrate, the statistics, else zero_nonce_checks.

#include <brovand/work_dispatcher/autotuner_stats.hpp>
#include <brovand/work_dispatcher/dispatch_chain.hpp>
#include <brovand/work_dispatcher/counters.hpp>
#include <brovand/work_dispatcher/work_ring.hpp>

#include <brovand_api_types/dispatcher.hpp>
#include <brovand_common/clock.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_asic::drivers {
class AsicDriver;
}
namespace brovand_autotuner::chip_stats {
class ChipStats;
}

namespace brovand::work_dispatcher {

inline constexpr std::string_view READ_ALL_CHAINS_PER_TICK_ENV = "BROVA_THERMAL_READ_ALL_CHAINS_PER_TICK";

// "1", or "true" in any letter case; anything else (absent included) is false.
[[nodiscard]] bool parse_read_all_chains_per_tick(const std::optional<std::string>& value);
[[nodiscard]] bool read_all_chains_per_tick_from_env();

// ---- curtailment ---------------------------------------------------------------------

// Which tick saw the flag: each logs the transition with its own message.
enum class CurtailmentTick : std::uint8_t { Dispatch, Supervision };

enum class CurtailmentChange : std::uint8_t {
    // Not curtailed and the flag is clear: the tick goes on.
    Running,
    // The flag was set just now: work flushed, now asleep.
    Slept,
    // Still asleep.
    Asleep,
    // The flag cleared just now: FIFOs flushed, tracker fresh; the tick goes on.
    Woke,
};

[[nodiscard]] constexpr bool is_asleep(CurtailmentChange change) noexcept {
    return change == CurtailmentChange::Slept || change == CurtailmentChange::Asleep;
}

struct CurtailmentContext {
    // Every chain of the board, in chain order; only active ones are flushed.
    std::span<const DispatchChain> chains;
    WorkRing& ring;
    // Per chain position; zeroed when sleep begins.
    std::span<const SharedCell> board_temperature_cells;
    std::span<const SharedCell> board_temperature_times;
    // Replaced by a fresh one (same chain count) on sleep and on wake.
    HashrateTracker& tracker;
    Instant now;
};

// Compares the curtailment flag with `curtailed` and performs the sleep or
// wake transition when they differ.
CurtailmentChange curtailment_step(bool flag, bool& curtailed, CurtailmentTick tick, CurtailmentContext& ctx);

// The source label of the standby figure the sleeping unit shows.
inline constexpr std::string_view STANDBY_POWER_SOURCE = "curtailment";

// The snapshot published on every supervision tick while asleep: 25 W board
// and wall, the cap figures when a cap is set, one 0.0 per active chain.
[[nodiscard]] brovand_api_types::dispatcher::DispatcherSnapshot low_power_snapshot(
    std::optional<std::uint32_t> cap_watts, std::size_t active_chains, brovand_common::clock::SystemTime wall_now);

// ---- nonce stall --------------------------------------------------------------------

inline constexpr std::chrono::seconds STALL_ALARM_AFTER{30};
inline constexpr std::chrono::seconds STALL_CLEAR_BELOW{5};

enum class StallChange : std::uint8_t { None, Raised, Cleared };

// The board-wide stall alarm: raised once when no chain has returned a nonce
// for 30 s (with a register dump per active chain), cleared by a nonce
// younger than 5 s. Nothing before the first nonce.
StallChange nonce_stall_check(bool& stall_alarm, std::optional<Instant> last_nonce_at, Instant now,
                              std::uint64_t nonces_received, std::span<const DispatchChain> chains);

// ---- board temperatures ---------------------------------------------------------------

struct TemperaturePoll {
    // None: nothing is polled.
    const brovand_asic::drivers::AsicDriver* driver = nullptr;
    bool skip_board_temperature = false;
    // Every chain in one tick instead of one per tick in turn.
    bool read_all_chains_per_tick = false;
    const std::atomic<bool>& hardware_pause;
    std::span<const DispatchChain> chains;
    std::span<const SharedCell> board_temperature_cells;
    std::span<const SharedCell> board_temperature_times;
    Instant daemon_start;
    Instant now;
    // Gets each chain's good sample; may be null.
    brovand_autotuner::chip_stats::ChipStats* stats = nullptr;
};

struct TemperatureReading {
    // Chain position.
    std::size_t position = 0;
    float temp_c = 0.0F;
    friend bool operator==(const TemperatureReading&, const TemperatureReading&) = default;
};

// Reads the board temperature of the active chains due this tick, stores
// each good sample in the shared cells (and the statistics block), and gives
// the samples the runtime state shows. A failed read keeps the last sample.
std::vector<TemperatureReading> poll_board_temperatures(std::uint32_t& rotor, const TemperaturePoll& poll);

// Whole seconds from `start` to `now`; 0 when `now` is earlier.
[[nodiscard]] std::uint64_t whole_seconds_since(Instant start, Instant now);
// A sample taken at `stamp` (whole seconds since daemon start, 0 = never) is
// stale at `now_s` from 31 seconds on.
[[nodiscard]] bool board_sample_stale(std::uint32_t stamp, std::uint64_t now_s);
// The temperature the runtime state shows for a chain: its current value, or
// none once the chain's sample is stale (an old reading is no reading).
[[nodiscard]] std::optional<float> shown_temperature(std::optional<float> current, std::uint32_t stamp,
                                                     std::uint64_t now_s);

// ---- zero nonces ----------------------------------------------------------------------

inline constexpr std::chrono::seconds ZERO_NONCE_ALARM_AFTER{60};

struct ZeroNonceCheck {
    bool has_job = false;
    std::uint64_t work_dispatched = 0;
    std::uint64_t nonces_received = 0;
    Instant mining_start;
    Instant now;
    std::span<const DispatchChain> chains;
};

enum class ZeroNonceChange : std::uint8_t { None, Warned, Alarmed };

// For a tick without hashrate: while work goes out and no nonce has ever come
// back, a warning with the FIFO state every tick and, once after a minute,
// the alarm.
ZeroNonceChange zero_nonce_checks(bool& zero_nonce_alarm, const ZeroNonceCheck& check);

// "ch{}: RX_DATA={}, TX_FULL={}" per active chain, joined by ", ".
[[nodiscard]] std::string fifo_state_text(std::span<const DispatchChain> chains);

}  // namespace brovand::work_dispatcher
