#include <brovand/work_dispatcher/stats.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/fpga_chain.hpp>

namespace brovand::work_dispatcher {

namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
using brovand_common::text::fixed_f64;

namespace {

constexpr std::string_view TARGET = "brovand::work_dispatcher";
constexpr double BTU_PER_WATT_HOUR = 3.412;
// The power model counts a multiplier this close to 1 as no calibration.
constexpr double CALIBRATED_TOLERANCE = 0.001;

std::string rate_text(double ghs) { return fmt::format("{} GH/s ({} TH/s)", fixed_f64(ghs, 2), fixed_f64(ghs / 1000.0, 3)); }

}  // namespace

void SmoothedHashrate::add(double sample_ths) {
    if (!std::isfinite(sample_ths) || sample_ths < 0.0) return;
    ths = ths ? *ths * (1.0 - FACTOR) + sample_ths * FACTOR : sample_ths;
    if (samples != UINT32_MAX) ++samples;
}

double SmoothedHashrate::efficiency_jth(double wall_watts) const {
    if (!ths || *ths == 0.0 || !std::isfinite(*ths)) return 0.0;
    return wall_watts / *ths;
}

DispatcherSnapshot build_dispatcher_snapshot(const brovand_autotuner::power_budget::PowerEstimate& estimate,
                                             std::optional<std::uint32_t> cap_watts,
                                             std::vector<ChainLimiterReport> limiters, SmoothedHashrate& smoothed,
                                             double hashrate_5s_ghs) {
    DispatcherSnapshot snap;
    snap.multiplier = estimate.calibration_multiplier.value_or(1.0);
    snap.board_watts = estimate.board_watts;
    snap.wall_watts = estimate.wall_watts;
    snap.btu_per_hour = estimate.wall_watts * BTU_PER_WATT_HOUR;
    snap.updated_at_ms = estimate.updated_at_ms;
    snap.chain_power_w = estimate.chain_watts;
    snap.source = estimate.source;
    if (cap_watts) {
        const double cap = *cap_watts;
        const double wall = estimate.wall_watts;
        snap.cap_watts = *cap_watts;
        snap.headroom_watts = std::max(cap - wall, 0.0);
        snap.overage_watts = std::max(wall - cap, 0.0);
        snap.utilization_pct = cap == 0.0 ? 0.0 : wall / cap * 100.0;
        snap.throttling = std::any_of(limiters.begin(), limiters.end(), [](const ChainLimiterReport& r) {
            return std::find(r.active_sources.begin(), r.active_sources.end(), "power_cap") != r.active_sources.end();
        });
    }
    snap.limiters = std::move(limiters);
    smoothed.add(hashrate_5s_ghs / 1000.0);
    snap.warming_up = smoothed.warming_up();
    snap.efficiency_jth = smoothed.efficiency_jth(estimate.wall_watts);
    return snap;
}

brovand_api::LivePowerState wall_power_reading(const DispatcherSnapshot& snapshot) {
    brovand_api::LivePowerState out;
    out.watts = snapshot.wall_watts;
    out.board_watts = snapshot.board_watts;
    out.source = snapshot.source;
    out.calibrated = std::fabs(snapshot.multiplier - 1.0) > CALIBRATED_TOLERANCE;
    if (out.calibrated) out.calibration_multiplier = snapshot.multiplier;
    if (snapshot.efficiency_jth > 0.0) out.efficiency_jth = snapshot.efficiency_jth;
    out.btu_h = snapshot.btu_per_hour;
    out.per_chain_watts = snapshot.chain_power_w;
    out.runtime_limits.reserve(snapshot.limiters.size());
    for (const ChainLimiterReport& limiter : snapshot.limiters) {
        out.runtime_limits.push_back(brovand_api::FrequencyCeilingEntry{
            .chain_id = limiter.chain_id,
            .effective_ceiling_mhz = limiter.effective_ceiling_mhz,
            .dominant_source = limiter.dominant_source,
            .active_sources = limiter.active_sources,
        });
    }
    return out;
}

std::uint32_t read_crc_errors(const DispatchChain& chain) {
    return chain.fpga.common().read32(fc::ERR_COUNTER);
}

std::vector<ChainFigures> chain_figures(std::span<const DispatchChain> chains, const HashrateTracker& tracker,
                                        bool hardware_paused) {
    std::vector<ChainFigures> out(chains.size());
    const auto& rates = tracker.chain_hashrate();
    for (std::size_t i = 0; i < chains.size(); ++i) {
        // The tracker counts active chains only, by their active index.
        const auto& k = chains[i].active_index;
        if (chains[i].active && k && *k < rates.size()) {
            out[i].hashrate_ghs = rates[*k];
            out[i].windows = brovand_api::HashrateWindows{
                .m1_ghs = tracker.chain_hashrate_1m()[*k],
                .m5_ghs = tracker.chain_hashrate_5m()[*k],
                .m15_ghs = tracker.chain_hashrate_15m()[*k],
                .mean_ghs = tracker.chain_hashrate_mean()[*k],
            };
        }
        if (!hardware_paused) out[i].crc_errors = read_crc_errors(chains[i]);
    }
    return out;
}

std::string freq_avgs(std::span<const DispatchChain> chains, std::span<const std::vector<std::uint16_t>> applied) {
    std::string out;
    const std::size_t n = std::min(chains.size(), applied.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!chains[i].active) continue;
        if (!out.empty()) out.push_back(',');
        const auto& list = applied[i];
        if (list.empty()) {
            out.push_back('0');
            continue;
        }
        const double sum = std::accumulate(list.begin(), list.end(), 0.0);
        out += fixed_f64(sum / static_cast<double>(list.size()), 0);
        out += "MHz";
    }
    return out;
}

double work_rate(std::uint64_t work_dispatched, double seconds_since_start) {
    if (seconds_since_start <= 0.0) return 0.0;
    return static_cast<double>(work_dispatched) / seconds_since_start;
}

void log_periodic_report(const PeriodicReport& r, const DispatcherCounters& c) {
    if (!blog::enabled(blog::Level::Info, TARGET)) return;
    const std::uint64_t local = c.local_validation_drops();
    const double ths = r.hashrate_5s_ghs / 1000.0;
    BROVAND_INFO(TARGET,
                 "Hashrate: {} TH/s | {} work/sec | sub:{} acc:{} rej:{} | drop dedup:{} stale:{} (ovr:{} empty:{}) "
                 "local:{} version:{} clean:{} | Power: {}W (wall: {}W) | {} J/TH | {} chains @ [{}]",
                 fixed_f64(ths, 2), fixed_f64(r.work_rate_per_sec, 0), c.shares_submitted, r.pool_accepted,
                 r.pool_rejected, c.dedup_discarded, c.stale_nonces, c.stale_overwrite_nonces,
                 c.stale_empty_slot_nonces, local, c.unsupported_version_drops, c.clean_job_flushes,
                 fixed_f64(r.board_watts, 0), fixed_f64(r.wall_watts, 0), fixed_f64(r.efficiency_jth, 1),
                 r.chains_mining, r.freq_avgs, blog::display("hashrate_5s", rate_text(r.hashrate_5s_ghs)),
                 blog::display("hashrate_avg", rate_text(r.hashrate_avg_ghs)),
                 blog::field("total_nonces", r.total_nonces), blog::field("work_dispatched", c.work_dispatched),
                 blog::field("work_rate_per_sec", r.work_rate_per_sec),
                 blog::field("shares_submitted", c.shares_submitted), blog::field("pool_accepted", r.pool_accepted),
                 blog::field("pool_rejected", r.pool_rejected), blog::field("dedup", c.dedup_discarded),
                 blog::field("hw_errors", c.hw_errors), blog::field("chain_errors", r.chain_errors),
                 blog::field("stale", c.stale_nonces), blog::field("stale_overwrite", c.stale_overwrite_nonces),
                 blog::field("stale_empty", c.stale_empty_slot_nonces),
                 blog::field("local_bm1398", c.local_header_rejects_bm1398),
                 blog::field("local_legacy", c.local_share_rejects_legacy),
                 blog::field("version_drops", c.unsupported_version_drops),
                 blog::field("clean_job_flushes", c.clean_job_flushes),
                 blog::display("pool_diff", fixed_f64(c.pool_difficulty, 0)),
                 blog::field("chains_mining", r.chains_mining), blog::text("freq_avgs", r.freq_avgs),
                 blog::display("power_w", fixed_f64(r.board_watts, 0)),
                 blog::display("wall_w", fixed_f64(r.wall_watts, 0)),
                 blog::display("efficiency", fixed_f64(r.efficiency_jth, 1) + " J/TH"),
                 blog::display("btu_h", fixed_f64(r.wall_watts * BTU_PER_WATT_HOUR, 0)));
}

void log_chain_hashrates(std::span<const DispatchChain> chains, std::span<const ChainFigures> figures) {
    const std::size_t n = std::min(chains.size(), figures.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!chains[i].active || !figures[i].hashrate_ghs) continue;
        const double ghs = *figures[i].hashrate_ghs;
        const std::uint32_t crc = figures[i].crc_errors.value_or(0);
        BROVAND_DEBUG(TARGET, "  Chain {}: {} GH/s, {} CRC errors", chains[i].chain_id, fixed_f64(ghs, 2), crc,
                      blog::field("chain_id", chains[i].chain_id), blog::field("hashrate_ghs", ghs),
                      blog::field("hashrate_ths", ghs / 1000.0), blog::field("crc_errors", crc));
    }
}

double hw_error_pct(std::uint64_t hw_errors, std::uint64_t total_nonces) {
    return static_cast<double>(hw_errors) / static_cast<double>(std::max<std::uint64_t>(total_nonces, 1)) * 100.0;
}

void log_final_report(const DispatcherCounters& c, std::uint64_t total_nonces) {
    BROVAND_INFO(TARGET, "=== MINING SESSION SUMMARY ===");
    BROVAND_INFO(TARGET,
                 "Work dispatcher stopped — {} nonces found, {} shares submitted, {} discarded (bm1398-local:{} "
                 "legacy-local:{} version:{}), {} duplicates suppressed, {} stale (overwrite:{} empty:{}), {} "
                 "clean-job flushes, {} HW errors",
                 total_nonces, c.shares_submitted, c.discarded, c.local_header_rejects_bm1398,
                 c.local_share_rejects_legacy, c.unsupported_version_drops, c.dedup_discarded, c.stale_nonces,
                 c.stale_overwrite_nonces, c.stale_empty_slot_nonces, c.clean_job_flushes, c.hw_errors,
                 blog::field("total_nonces", total_nonces), blog::field("shares_submitted", c.shares_submitted),
                 blog::field("discarded", c.discarded), blog::field("dedup_discarded", c.dedup_discarded),
                 blog::field("hw_errors", c.hw_errors), blog::field("stale_nonces", c.stale_nonces),
                 blog::field("stale_overwrite_nonces", c.stale_overwrite_nonces),
                 blog::field("stale_empty_slot_nonces", c.stale_empty_slot_nonces),
                 blog::field("local_header_rejects_bm1398", c.local_header_rejects_bm1398),
                 blog::field("local_share_rejects_legacy", c.local_share_rejects_legacy),
                 blog::field("unsupported_version_drops", c.unsupported_version_drops),
                 blog::field("clean_job_flushes", c.clean_job_flushes));
    if (c.hw_errors == 0) return;
    const double pct = hw_error_pct(c.hw_errors, total_nonces);
    if (pct > 1.0) {
        BROVAND_WARN(TARGET,
                     "Hardware error rate {}% is above 1% — this may indicate: overclocking too high, voltage too "
                     "low, bad ASIC chip, or signal integrity issues on the UART chain",
                     fixed_f64(pct, 1), blog::field("hw_error_pct", pct));
    }
}

}  // namespace brovand::work_dispatcher
