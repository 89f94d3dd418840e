/*
 * Feeds board temperatures into the chip statistics, then takes snapshots from those statistics
 * and offers each one to the tuner's channel. A chain with a fresh board sample uses that sample;
 * an active chain without one gets the shared die temperature instead. Freshness is judged in
 * whole seconds since the daemon start. The temperatures have to be set before the snapshots are
 * taken, or the snapshots would go out without them.
 */
#include <brovand/work_dispatcher/autotuner_stats.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include <brovand_common/clock.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace brovand::work_dispatcher {

namespace blog = brovand_common::log;

namespace {

constexpr std::string_view TARGET = "brovand::work_dispatcher";

// The cell's value when it is a plausible temperature.
std::optional<float> usable_die_temp(const std::atomic<std::uint32_t>* cell) {
    if (cell == nullptr) return std::nullopt;
    const float x = std::bit_cast<float>(cell->load());
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // The bounds 0 and 125 are themselves refused.
    if (!(x > 0.0F && x < 125.0F)) return std::nullopt;
    return x;
}

// Whole seconds since daemon_start, the time base of the board samples.
std::uint64_t seconds_since_start(const AutotunerStatsTick& tick) {
    const auto now = tick.clock.now();
    // Clamped at zero because the result is unsigned: a clock reading before daemon_start would
    // otherwise become a huge number of seconds.
    const auto since_start = now > tick.daemon_start ? now - tick.daemon_start : std::chrono::nanoseconds(0);
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_start).count());
}

// The chain's last good board sample is under the freshness limit.
bool board_sample_fresh(const AutotunerStatsTick& tick, std::size_t pos, std::uint64_t now_s) {
    if (pos >= tick.board_temperature_times.size() || !tick.board_temperature_times[pos]) return false;
    const std::uint64_t t = tick.board_temperature_times[pos]->load();
    const std::uint64_t age = now_s > t ? now_s - t : 0;
    // A time of 0 means there is no sample yet, so it counts as stale even just after start, when
    // its age would be small. A sample time ahead of now_s has age 0.
    return t != 0 && age < DIE_TEMP_FRESH_LIMIT_S;
}

void apply_die_temp_fallback(const AutotunerStatsTick& tick, brovand_autotuner::chip_stats::ChipStats& stats,
                             float die_temp) {
    const std::uint64_t now_s = seconds_since_start(tick);
    for (std::size_t pos = 0; pos < tick.chains.size(); ++pos) {
        const DispatchChain& chain = tick.chains[pos];
        if (!chain.active) continue;
        if (board_sample_fresh(tick, pos, now_s)) continue;
        if (!chain.active_index) continue;
        // The statistics are addressed by active index, while the tick's arrays are addressed by
        // chain position; the two can differ.
        stats.set_board_temp(*chain.active_index, die_temp);
        BROVAND_DEBUG(TARGET, "Autotuner snapshot using XADC die-temp fallback", blog::field("chain_id", chain.chain_id),
                      blog::display("die_temp_c", brovand_common::text::fixed_f32(die_temp, 1)));
    }
}

// A fresh sample in a chain's cell, whoever wrote it, is the chain's board
// temperature for its window: without it the tuner reads the sensors as
// missing and holds every chip at its minimum.
void apply_board_cells(const AutotunerStatsTick& tick, brovand_autotuner::chip_stats::ChipStats& stats) {
    const std::uint64_t now_s = seconds_since_start(tick);
    const std::size_t n = std::min(tick.chains.size(), tick.board_temperature_cells.size());
    for (std::size_t pos = 0; pos < n; ++pos) {
        const DispatchChain& chain = tick.chains[pos];
        if (!chain.active || !chain.active_index || !board_sample_fresh(tick, pos, now_s)) continue;
        if (const auto temp = usable_die_temp(tick.board_temperature_cells[pos].get())) {
            stats.set_board_temp(*chain.active_index, *temp);
        }
    }
}

}  // namespace

std::size_t run_autotuner_stats_tick(const AutotunerStatsTick& tick, brovand_autotuner::chip_stats::ChipStats* stats,
                                     const ChainStatsSender* sender) {
    if (stats == nullptr || sender == nullptr) return 0;
    apply_board_cells(tick, *stats);
    // With no usable die temperature, chains without a fresh sample get no temperature from this
    // tick.
    if (const auto die_temp = usable_die_temp(tick.die_temp_fallback)) apply_die_temp_fallback(tick, *stats, *die_temp);

    std::size_t accepted = 0;
    for (auto& snapshot : stats->take_snapshots(tick.autotuner_snapshot_secs)) {
        if (tick.measured_wall_w) snapshot.measured_power_w = tick.measured_wall_w;
        auto sent = sender->try_send(std::move(snapshot));
        // Nothing is retried. A full channel is logged; a snapshot refused for another reason is
        // dropped without a message.
        if (sent) {
            ++accepted;
        } else if (sent.error().kind == brovand_common::sync::mpsc::TrySendError<ChainStatsSnapshot>::Kind::full) {
            BROVAND_WARN(TARGET, "Autotuner stats channel full — snapshot dropped (tuner may be behind)");
        }
    }
    return accepted;
}

}  // namespace brovand::work_dispatcher
