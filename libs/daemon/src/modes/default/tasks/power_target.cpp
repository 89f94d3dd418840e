#include <brovand/modes/default/tasks/power_target.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

namespace brovand::daemon {

namespace {

namespace blog = brovand_common::log;
constexpr std::string_view TARGET = "brovand::daemon::power_target";

}  // namespace

std::uint32_t followed_power_target(const brovand_api::rest::PowerTargetSummary& summary, bool autotuner_runs) {
    if (!summary.active || !summary.source || !summary.target_watts) return 0;
    if (*summary.source == "home" || *summary.source == "schedule") return *summary.target_watts;
    // The power target the API and cgminer store for the autotuner: where no
    // autotuner runs nothing else would hold it, while the status routes
    // report it in force. A running autotuner tunes to it on its own. Watts
    // another mode left in the file, or watts with no mode (which the
    // autotuner reads as its efficiency mode), hold nothing.
    if (*summary.source == "autotuner" && summary.mode == "power" && !autotuner_runs) return *summary.target_watts;
    return 0;
}

bool autotuner_holds_target(const brovand_autotuner::telemetry::AutotunerStatus& status) {
    // The tuner holds its target once it has a profile to run: from a warm
    // start's or a finished search's verification on. Before that (Idle,
    // waiting for stable mining; Characterizing, the first search, which
    // runs the chips at whatever it measures) and once it failed, the cap
    // holds the target, so a cold start does not draw past it.
    return status.live_runtime && status.state != "Idle" && status.state != "Characterizing" &&
           status.state != "Failed";
}

brovand_api::rest::PowerTargetSummary follow_power_target_once(const PowerTargetInputs& in) {
    const auto mode = in.mode ? in.mode->get() : brovand_api_types::OperatingMode::Standard;
    // Only the target matters here, not the comparison with a measurement.
    brovand_api::rest::PowerTargetSummary summary =
        brovand_api::rest::active_schedule_target(in.root, *in.config, *in.clock, mode, brovand_api::rest::WallPowerReading{});
    const bool held = in.autotuner_holds_target && in.autotuner_holds_target();
    const std::uint32_t watts = followed_power_target(summary, held);
    const std::uint32_t before = in.target->exchange(watts);
    if (watts == before) return summary;
    if (watts == 0) {
        BROVAND_INFO(TARGET, "Power target cleared — the wall-power cap is the configured limit again",
                     blog::field("previous_target_watts", before));
    } else {
        BROVAND_INFO(TARGET, "Power target in force — the wall-power cap follows it", blog::field("target_watts", watts),
                     blog::text("source", *summary.source),
                     blog::text("label", summary.schedule_label.value_or(summary.preset.value_or(""))));
    }
    return summary;
}

brovand_common::runtime::Task<void> power_target_follower(PowerTargetInputs in,
                                                          brovand_common::sync::CancellationToken shutdown) {
    using brovand_common::runtime::select;
    auto ticks = brovand_common::clock::interval(*in.clock, POWER_TARGET_PERIOD);
    for (;;) {
        auto woke = co_await select(shutdown.cancelled(), ticks.tick());
        if (woke.index() == 0) co_return;
        auto job = [in] { (void)follow_power_target_once(in); };
        (void)co_await brovand_common::runtime::run_blocking(std::move(job));
    }
}

}  // namespace brovand::daemon
