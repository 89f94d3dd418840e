/*
 * Seeds the limiter record a chip starts with and folds one statistics window into the tuner's
 * summary fields and the health tracker. The summaries are read from the limiter table as it
 * stands, so any limiter change for the window has to be made before update_chip_statistics is
 * called.
 */
#include <brovand_autotuner/tuner/limiters.hpp>

#include <brovand_autotuner/chip_health.hpp>
#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>

namespace brovand_autotuner::tuner {

ChipLimiterState fresh_limiter(std::uint8_t chain_id, std::uint8_t chip, std::uint16_t chip_family,
                               std::uint16_t profile_mhz) {
    ChipLimiterState s;
    s.chain_id = chain_id;
    s.chip = chip;
    s.chip_family = chip_family;
    s.profile_mhz = profile_mhz;
    s.base_mhz = profile_mhz;
    s.effective_mhz = profile_mhz;
    return s;
}

void update_chip_statistics(AutoTuner& tuner, const LimiterTable& limiters, chip_health::ChipHealthTracker& health,
                            const chip_stats::ChipStatsSnapshot& snapshot) {
    tuner.active_limiting_factor = chip_stats::limiter_reason(limiters);
    tuner.avg_frequency_mhz = chip_stats::average_effective_mhz(limiters);
    // Observed before the snapshot below is taken, so the list a reader gets already includes this
    // window.
    health.observe_window(snapshot);
    // A sender without receivers would drop the list: build it only for a reader.
    if (tuner.chip_health_tx && !tuner.chip_health_tx->is_closed()) {
        publish_chip_health(tuner.chip_health_tx, health.snapshot(), tuner.clock.get());
    }
}

}  // namespace brovand_autotuner::tuner
