/*
 * Decides, a few ticks after tuning, whether too many chips are erroring and, if so, puts chains
 * back on their backup profiles. The error share is only the first gate: on hardware where
 * accepted work is a usable signal, the energy spent per terahash before and after tuning can
 * still suppress or defer the rollback. The pre-tune figure therefore has to be recorded before
 * the check runs, while the post-tune one is refreshed just ahead of the verdict. The caller gets
 * the ids of the restored chains and must rebase its limiters for them.
 */
#include <brovand_autotuner/tuner/post_tune.hpp>

#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/run.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace brovand_autotuner::tuner {
namespace {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;
using brovand_common::text::display_f64;

constexpr std::string_view TARGET = "brovand_autotuner::tuner";
constexpr std::uint32_t CHECK_TICKS = 5;
// Above this share of erroring chips tuning looks harmful...
constexpr double ROLLBACK_FRACTION = 0.10;
// ...unless the machine already erred this much before it.
constexpr double UNHEALTHY_PRE_TUNE_FRACTION = 0.02;

// One share of difficulty 1 stands for 2^32 hashes.
constexpr double HASHES_PER_DIFFICULTY = 4294967296.0;
constexpr double JOULES_PER_KWH = 3.6e6;

// The post-tune cost from the work accepted since the monitor started.
void record_post_tune_work(AutoTuner& tuner) {
    if (!tuner.accepted_work) return;
    const std::optional<AcceptedWork> now = tuner.accepted_work();
    if (!now || !tuner.monitor.work_at_monitor_start) return;
    const std::optional<double> jth = accepted_work_jth(tuner.monitor.work_at_monitor_start, *now);
    // Without a usable figure the last recorded cost, if there is one, stays in place.
    if (!jth) return;
    if (!tuner.monitor.accepted_work_efficiency) tuner.monitor.accepted_work_efficiency.emplace();
    tuner.monitor.accepted_work_efficiency->post_tune_jth = jth;
}

}  // namespace

// Energy divided by the hashes the accepted difficulty stands for. A difficulty of 1,000,000 is
// about 4295 TH, and 0.1 kWh is 360,000 J, which gives roughly 83.8 J/TH. With no starting point
// the totals are taken as counted from zero.
std::optional<double> accepted_work_jth(const std::optional<AcceptedWork>& from, const AcceptedWork& to) {
    const double difficulty = to.difficulty_sum - (from ? from->difficulty_sum : 0.0);
    const double energy = to.energy_kwh - (from ? from->energy_kwh : 0.0);
    // Written as negated comparisons so that NaN is refused too. Totals that went backwards give a
    // negative difference and also yield no result.
    if (!(difficulty > 0.0) || !(energy > 0.0)) return std::nullopt;
    const double terahashes = difficulty * HASHES_PER_DIFFICULTY / 1e12;
    return energy * JOULES_PER_KWH / terahashes;
}

void record_pre_tune_work(AutoTuner& tuner) {
    if (!tuner.accepted_work) return;
    const std::optional<AcceptedWork> now = tuner.accepted_work();
    if (!now) return;
    // No baseline is passed, so the pre-tune cost covers everything the counters hold so far.
    const std::optional<double> jth = accepted_work_jth(std::nullopt, *now);
    if (!jth) return;
    if (!tuner.monitor.accepted_work_efficiency) tuner.monitor.accepted_work_efficiency.emplace();
    tuner.monitor.accepted_work_efficiency->pre_tune_jth = jth;
}

// Families or voltage controllers other than this pair, and mixed machines, get no say from the
// efficiency figures: for them the error share alone decides. Where the figures do count, lower
// J/TH is better and an equal cost passes as healthy.
std::uint8_t post_tune_efficiency_verdict(const AutoTuner& tuner) {
    if (tuner.capability_profile.family_key != "bm1387" || tuner.capability_profile.voltage_control != "pic16" ||
        mixed_chip_families(tuner)) {
        return VERDICT_ROLL_BACK;
    }
    const auto& record = tuner.monitor.accepted_work_efficiency;
    if (!record || !record->pre_tune_jth || !record->post_tune_jth) return VERDICT_NOT_CONCLUSIVE;
    return *record->post_tune_jth <= *record->pre_tune_jth ? VERDICT_HEALTHY : VERDICT_ROLL_BACK;
}

Task<std::vector<std::uint8_t>> post_tune_check(AutoTuner& tuner, CommandSender commands,
                                                const LimiterTable& limiters) {
    std::vector<std::uint8_t> rolled_back;
    // The verdict falls on one tick only. Once the count reaches CHECK_TICKS later calls return at
    // once, so a deferred verdict is not taken up again while the count stands.
    if (!tuner.settings.auto_rollback_post_tune || tuner.monitor.post_tune_ticks >= CHECK_TICKS) {
        co_return rolled_back;
    }
    ++tuner.monitor.post_tune_ticks;
    std::uint64_t erroring = 0;
    std::uint64_t total = 0;
    for (const auto& [key, s] : limiters) {
        // Excluded and stopped chips count on neither side, so they cannot dilute the share of
        // erroring ones.
        if (s.excluded || s.effective_mhz == 0) continue;
        ++total;
        if (s.error_windows != 0) ++erroring;
    }
    if (tuner.monitor.post_tune_ticks < CHECK_TICKS || total == 0) co_return rolled_back;

    const double fraction = static_cast<double>(erroring) / static_cast<double>(total);
    // Scaled before dividing so a whole percentage prints as one (11, not
    // 11.000000000000002).
    const double pct = static_cast<double>(erroring) * 100.0 / static_cast<double>(total);
    const double pre_tune = tuner.monitor.pre_tune_error_fraction;
    // Exactly 10 of 100 chips passes and 11 of 100 goes on. A machine that already had 2% or more
    // erroring before tuning passes whatever the share is now, as tuning cannot clearly be blamed.
    if (fraction <= ROLLBACK_FRACTION || pre_tune >= UNHEALTHY_PRE_TUNE_FRACTION) {
        BROVAND_INFO(TARGET, "Post-tune check passed: {}% chips erroring (threshold 10%)", display_f64(pct),
                     blog::field("error_fraction", pct));
        co_return rolled_back;
    }
    // Must run before the verdict, which reads the figure stored here.
    record_post_tune_work(tuner);
    switch (post_tune_efficiency_verdict(tuner)) {
        case VERDICT_NOT_CONCLUSIVE:
            BROVAND_INFO(TARGET, "Post-tune rollback deferred — accepted work efficiency signal is not yet conclusive",
                         blog::field("error_fraction", pct));
            co_return rolled_back;
        case VERDICT_HEALTHY:
            BROVAND_INFO(TARGET, "Post-tune rollback suppressed — accepted work efficiency remains healthy",
                         blog::field("error_fraction", pct));
            co_return rolled_back;
        default:
            break;
    }
    BROVAND_WARN(TARGET,
                 "POST-TUNE ROLLBACK: {}% of chips erroring ({}/{}) vs {}% pre-tune. Reverting all chains to backup "
                 "profiles.",
                 display_f64(pct), erroring, total, display_f64(pre_tune * 100.0),
                 blog::field("erroring_chips", erroring), blog::field("total_chips", total),
                 blog::field("error_fraction", pct), blog::field("pre_tune", pre_tune * 100.0));
    // The ids are copied so that the loop, which awaits and replaces entries, does not iterate
    // over the profile map itself.
    std::vector<std::uint8_t> chains;
    for (const auto& [chain_id, p] : tuner.profiles) chains.push_back(chain_id);
    for (const std::uint8_t chain_id : chains) {
        // Only a backup this tuner saved: one left on disk by an older run
        // describes hardware that may since have changed.
        auto backup = own_backup_profile(tuner, chain_id);
        // A chain without such a backup keeps its tuned profile and is not reported as rolled
        // back.
        if (!backup) continue;
        if (auto applied = co_await apply_saved_profile(tuner, *backup, commands, chain_id); !applied) {
            BROVAND_WARN(TARGET, "Failed to apply backup profile during post-tune rollback",
                         blog::field("chain_id", chain_id), blog::display("error", applied.error()));
            continue;
        }
        // Replaced only after the hardware accepted the backup; a failed chain keeps the profile
        // it had, and the other chains are still tried.
        tuner.profiles.insert_or_assign(chain_id, std::move(*backup));
        rolled_back.push_back(chain_id);
    }
    co_return rolled_back;
}

}  // namespace brovand_autotuner::tuner
