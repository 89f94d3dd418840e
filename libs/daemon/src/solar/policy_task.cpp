// The solar policy task: every 5 s one provider sample becomes a frequency
// ceiling for every chain and, where the site must not mine blind, a
// curtailment sleep or wake request.

#include <brovand/modes/default/tasks/thermal_tasks.hpp>
#include <brovand/work_dispatcher/supervision.hpp>

#include "runtime/unix_time.hpp"

#include <brovand_api/runtime_status.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace brovand::daemon {

namespace dsp = brovand_api_types::dispatcher;
namespace rest = brovand_api::rest;
using brovand_common::runtime::Task;
using brovand_common::sync::CancellationToken;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";
constexpr auto SOLAR_TICK = std::chrono::seconds(5);

std::uint16_t round_mhz(double v, std::uint16_t lo, std::uint16_t hi) {
    const double r = std::clamp(std::round(v), 0.0, 65535.0);
    return std::clamp(static_cast<std::uint16_t>(r), lo, std::max(lo, hi));
}

// A wake needs this much more than the budget a sleep is decided on, so that
// a surplus that hovers at the budget does not cycle the boards' rails.
constexpr double WAKE_MARGIN = 0.10;

struct PolicyState {
    SolarTaskInputs in;
    std::uint32_t consecutive_failures = 0;
    std::optional<std::uint64_t> last_success_ms;
    std::optional<std::uint64_t> last_update_ms;
    bool holding_sleep = false;
    // The unit's draw at the mining ceiling, learnt on a steady awake tick;
    // kept through a sleep, so that the budget a wake is decided on is the
    // one the sleep was.
    std::optional<double> ceiling_watts;
    // The chains' running frequency at the last awake tick.
    std::optional<std::uint16_t> last_running_mhz;
};

// The mean frequency of the chains that mine; none when no chain does.
std::optional<std::uint16_t> running_mhz(const SolarTaskInputs& in) {
    if (!in.miner) return std::nullopt;
    const auto state = in.miner->borrow();
    double sum = 0.0;
    std::size_t n = 0;
    for (const brovand_api::ChainState& c : state->chains) {
        if ((c.status != brovand_api::CHAIN_ACTIVE && c.status != brovand_api::CHAIN_MINING) || c.frequency_mhz == 0)
            continue;
        sum += c.frequency_mhz;
        ++n;
    }
    if (n == 0) return std::nullopt;
    return static_cast<std::uint16_t>(std::lround(sum / static_cast<double>(n)));
}

// Learns the draw at the ceiling from the present draw and the frequency the
// chains run. After the first figure, only once that frequency has held for
// a tick: the power figure of a fresh ceiling lags it. A sleeping unit's
// reading says nothing of its mining draw.
void learn_ceiling_watts(PolicyState& st, const rest::MinerLoad& load, bool asleep) {
    const std::optional<std::uint16_t> running = asleep ? std::nullopt : running_mhz(st.in);
    const bool mining_reading = load.live && load.watts > 0 && load.source != work_dispatcher::STANDBY_POWER_SOURCE;
    if (running && mining_reading && (!st.ceiling_watts || running == st.last_running_mhz))
        st.ceiling_watts = static_cast<double>(load.watts) * st.in.ceiling_mhz / *running;
    st.last_running_mhz = running;
}

// The draw the budget and the cap scale from, taken as the draw at the
// ceiling: the learnt figure; before one, the present draw (at least half
// the nominal power), or the nominal power while the unit sleeps.
double reference_watts(const PolicyState& st, std::uint32_t miner_watts, bool asleep) {
    if (st.ceiling_watts) return std::max(*st.ceiling_watts, 1.0);
    if (miner_watts > 0 && !asleep)
        return static_cast<double>(std::max<std::uint64_t>(miner_watts, st.in.nominal_watts / 2));
    return static_cast<double>(std::max<std::uint32_t>(st.in.nominal_watts, 1));
}

void send_ceiling(const PolicyState& st, std::optional<std::uint16_t> mhz) {
    if (st.in.energy) (void)st.in.energy->try_send(EnergyEvent{dsp::FrequencyLimitSource::SolarSurplus, mhz});
}

// Every sleep decision asks again, so that another actor's wake cannot
// outlast the reason for the sleep.
Task<void> hold_sleep(std::shared_ptr<PolicyState> st) {
    if (st->in.curtailment) (void)co_await brovand_thermal::request_sleep(*st->in.curtailment);
    st->holding_sleep = true;
}

// Asks for the wake when this task holds a sleep; the hold ends unless the
// sleep is still being entered.
Task<void> release_sleep(std::shared_ptr<PolicyState> st) {
    if (!st->holding_sleep) co_return;
    if (!st->in.curtailment) {
        st->holding_sleep = false;
        co_return;
    }
    auto guard = co_await st->in.curtailment->lock();
    if (!guard) co_return;
    const brovand_thermal::SleepState before = guard->state;
    (void)brovand_thermal::apply_wake_request(*guard);
    if (before != brovand_thermal::SleepState::EnteringSleep) st->holding_sleep = false;
}

struct Decision {
    std::string action;
    std::string message;
    bool control_active = false;
    bool battery_floor_active = false;
    std::optional<std::uint16_t> target_freq_mhz;
};

Task<Decision> decide(std::shared_ptr<PolicyState> st, brovand::solar::SolarSample sample, std::uint32_t miner_watts,
                      bool asleep) {
    const SolarTaskInputs& in = st->in;
    const config::SolarConfig& cfg = in.settings;
    const double ref_watts = reference_watts(*st, miner_watts, asleep);
    const std::int64_t headroom = static_cast<std::int64_t>(miner_watts) + sample.production_watts -
                                  static_cast<std::int64_t>(sample.site_load_watts);
    const auto min_budget = static_cast<std::int64_t>(
        std::llround(static_cast<double>(in.floor_mhz) / std::max<double>(in.ceiling_mhz, 1.0) * ref_watts));
    const auto wake_budget = st->holding_sleep
                                 ? static_cast<std::int64_t>(std::llround(static_cast<double>(min_budget) *
                                                                          (1.0 + WAKE_MARGIN)))
                                 : min_budget;
    const unsigned wake_floor = std::min(255u, static_cast<unsigned>(cfg.batteryThresholdPct) + cfg.batteryWakeHysteresisPct);
    const std::optional<float> soc = sample.battery_soc_pct;
    const bool floor_active = soc && *soc < static_cast<float>(cfg.batteryThresholdPct);
    const std::int64_t h = std::max<std::int64_t>(headroom, 0);

    Decision d;
    d.battery_floor_active = floor_active;
    std::optional<std::string> sleep_message;
    if (in.battery_backed && !sample.sample_age_ms) {
        sleep_message = "Battery-backed direct-DC solar policy requires a provider freshness proof, but the snapshot did "
                        "not include sample age or timestamp metadata.";
        d.battery_floor_active = true;
    } else if (sample.stale && (in.battery_backed || cfg.solarOnlyMode)) {
        sleep_message = fmt::format("Provider telemetry is stale (age {} ms), so BROVA_OS will not mine blind in this "
                                    "power mode.",
                                    sample.sample_age_ms.value_or(0));
        d.battery_floor_active = false;
    } else if (in.battery_backed && !soc) {
        sleep_message = "Battery-backed solar policy requires a live battery SoC reading, but the provider snapshot "
                        "did not include one.";
        d.battery_floor_active = true;
    } else if (in.battery_backed && floor_active) {
        sleep_message = fmt::format("Battery SoC {}% is below the configured floor {}%. Solar policy requests sleep.",
                                    brovand_common::text::display_f32(*soc), cfg.batteryThresholdPct);
        d.battery_floor_active = true;
    } else if (st->holding_sleep && soc && *soc < static_cast<float>(wake_floor)) {
        sleep_message = fmt::format("Battery SoC {}% has not recovered above the wake floor {}% yet.",
                                    brovand_common::text::display_f32(*soc), wake_floor);
    } else if (cfg.solarOnlyMode && headroom < wake_budget) {
        sleep_message = fmt::format("Solar-only mode: available mining power {}W is below the minimum operating budget "
                                    "{}W.",
                                    h, wake_budget);
    }

    if (sleep_message) {
        d.action = "sleep";
        d.message = std::move(*sleep_message);
        d.control_active = true;
        Task<void> holding = hold_sleep(st);
        co_await std::move(holding);
        send_ceiling(*st, std::nullopt);
        co_return d;
    }

    if (cfg.solarOnlyMode) {
        const double r = std::clamp(static_cast<double>(headroom) / ref_watts, 0.0, 1.0);
        const std::uint16_t cap = round_mhz(in.ceiling_mhz * r, in.floor_mhz, in.ceiling_mhz);
        d.action = st->holding_sleep ? "wake" : "cap";
        d.message = fmt::format("Solar-only mode: {}W available for mining, capping to {} MHz.", h, cap);
        d.control_active = true;
        d.target_freq_mhz = cap;
        Task<void> releasing = release_sleep(st);
        co_await std::move(releasing);
        send_ceiling(*st, cap);
        co_return d;
    }

    if (in.source_profile == "hybrid") {
        const std::int64_t net = sample.net_grid_watts;
        const std::int64_t target = std::clamp<std::int64_t>(
            std::max<std::int64_t>(static_cast<std::int64_t>(miner_watts) - net, min_budget), 0,
            static_cast<std::int64_t>(ref_watts));
        const double share = static_cast<double>(target) / ref_watts;
        const std::uint16_t freq = round_mhz(static_cast<double>(in.ceiling_mhz) * share, in.floor_mhz, in.ceiling_mhz);
        const auto deadband = static_cast<std::int64_t>(cfg.hybridImportDeadbandWatts);
        d.control_active = true;
        d.target_freq_mhz = freq;
        if (net > deadband) {
            d.action = "import_reduce";
            d.message = fmt::format("Hybrid mode: importing {}W from grid, capping miner toward {}W (~{} MHz).", net,
                                    target, freq);
        } else if (net < -deadband) {
            d.action = "surplus_ramp";
            d.message = fmt::format("Hybrid mode: exporting {}W of surplus, allowing miner up to {} MHz.", -net, freq);
        } else {
            d.action = "hold";
            d.message = fmt::format("Hybrid mode: grid exchange within {}W deadband, holding around {} MHz.", deadband,
                                    freq);
        }
        Task<void> releasing = release_sleep(st);
        co_await std::move(releasing);
        send_ceiling(*st, freq);
        co_return d;
    }

    d.action = "observe";
    d.message = fmt::format("Solar provider connected in observe mode. Available mining headroom is {}W.", h);
    d.control_active = false;
    Task<void> releasing = release_sleep(st);
    co_await std::move(releasing);
    send_ceiling(*st, std::nullopt);
    co_return d;
}

void push_entry(const PolicyState& st, SolarVerificationEntry entry) {
    if (st.in.verification) st.in.verification->push(std::move(entry));
}

Task<void> run_tick(std::shared_ptr<PolicyState> st) {
    const SolarTaskInputs& in = st->in;
    const config::SolarConfig& cfg = in.settings;
    rest::MinerLoad load = rest::miner_load_source_text({});
    if (in.power) {
        const PowerReading reading = *in.power->borrow();
        load = rest::miner_load_source_text({reading.watts, reading.source, reading.calibrated});
    }
    const std::uint32_t miner_watts = load.live ? load.watts : 0;
    const bool asleep = st->holding_sleep || (in.curtailed && in.curtailed->load());
    learn_ceiling_watts(*st, load, asleep);
    const std::uint32_t failure_threshold = std::max<std::uint32_t>(cfg.providerFailureHysteresisSamples, 1);

    auto polling = brovand::solar::poll_provider(cfg, miner_watts, in.poll);
    std::expected<brovand::solar::SolarSample, std::string> result = co_await std::move(polling);
    const std::uint64_t now_ms = unix_ms(in.clock->wall_now());

    SolarRuntimeStatus status;
    status.provider = cfg.inverterBrand;
    status.miner_load = load;
    status.solar_only_mode = cfg.solarOnlyMode;
    status.source_profile = in.source_profile;
    st->last_update_ms = now_ms;

    if (result) {
        const brovand::solar::SolarSample& sample = *result;
        st->consecutive_failures = 0;
        st->last_success_ms = now_ms;
        Task<Decision> deciding = decide(st, sample, miner_watts, asleep);
        Decision d = co_await std::move(deciding);
        const std::string message = sample.detail + " " + d.message;
        status.transport = sample.source;
        status.connected = true;
        status.action = d.action;
        status.message = message;
        status.production_watts = sample.production_watts;
        status.site_load_watts = sample.site_load_watts;
        status.net_grid_watts = sample.net_grid_watts;
        const std::int64_t headroom = static_cast<std::int64_t>(miner_watts) + sample.production_watts -
                                      static_cast<std::int64_t>(sample.site_load_watts);
        status.solar_surplus_watts = static_cast<std::uint64_t>(std::max<std::int64_t>(headroom, 0));
        status.battery_soc_pct = sample.battery_soc_pct;
        status.matched_fields = sample.matched_fields;
        status.control_active = d.control_active;
        status.battery_floor_active = d.battery_floor_active;
        status.target_freq_mhz = d.target_freq_mhz;
        status.sample_age_ms = sample.sample_age_ms;
        status.stale = sample.stale;
        status.power_input_mode =
            std::string(brovand_api::power_input_mode(cfg.inverterBrand, sample.telemetry_backed, false, sample.stale));
        push_entry(*st, SolarVerificationEntry{now_ms, cfg.inverterBrand, sample.source, true, sample.sample_age_ms,
                                               sample.stale, 0, st->last_success_ms, sample.matched_fields,
                                               sample.production_watts, sample.site_load_watts, sample.net_grid_watts,
                                               sample.battery_soc_pct, message});
    } else {
        const std::string& e = result.error();
        st->consecutive_failures =
            st->consecutive_failures == std::numeric_limits<std::uint32_t>::max() ? st->consecutive_failures
                                                                                  : st->consecutive_failures + 1;
        const bool fail_closed = cfg.solarOnlyMode || in.battery_backed;
        const std::uint32_t threshold = in.battery_backed ? 1 : failure_threshold;
        const bool reached = st->consecutive_failures >= threshold;
        std::string message;
        if (!fail_closed) {
            status.action = "fault";
            send_ceiling(*st, std::nullopt);
            message = fmt::format("Solar provider error: {}", e);
        } else if (!reached) {
            status.action = "fault_hysteresis";
            message = fmt::format("Solar provider error: {}. Failure hysteresis is holding the previous solar policy "
                                  "until {} consecutive errors (currently {}).",
                                  e, threshold, st->consecutive_failures);
        } else {
            status.action = "sleep";
            Task<void> holding = hold_sleep(st);
            co_await std::move(holding);
            send_ceiling(*st, std::nullopt);
            message = fmt::format("Solar provider error: {}. BROVA_OS entered fail-closed sleep for this power mode.", e);
        }
        status.control_active = fail_closed;
        const std::string transport = rest::classify_provider_endpoint(cfg.inverterBrand, cfg.apiEndpoint);
        status.transport = transport;
        status.connected = false;
        status.message = message;
        status.stale = true;
        status.power_input_mode = std::string(brovand_api::power_input_mode(cfg.inverterBrand, false, true, true));
        push_entry(*st, SolarVerificationEntry{now_ms, cfg.inverterBrand, transport, false, std::nullopt, true,
                                               st->consecutive_failures, st->last_success_ms, {}, 0, miner_watts,
                                               static_cast<std::int64_t>(miner_watts), std::nullopt, message});
    }
    status.consecutive_failures = st->consecutive_failures;
    status.last_success_ms = st->last_success_ms;
    status.last_update_ms = st->last_update_ms;
    status.sleeping = st->holding_sleep || (in.curtailed && in.curtailed->load());
    if (in.status) (void)in.status->send(std::move(status));
}

}  // namespace

Task<void> solar_policy_task(SolarTaskInputs inputs, CancellationToken shutdown) {
    auto st = std::make_shared<PolicyState>();
    st->in = std::move(inputs);
    brovand_common::clock::Interval ticks = brovand_common::clock::interval(*st->in.clock, SOLAR_TICK);
    for (;;) {
        auto woke = co_await brovand_common::runtime::select(shutdown.cancelled(), ticks.tick());
        if (woke.index() == 0) {
            BROVAND_INFO(TARGET, "Solar policy controller stopping");
            co_return;
        }
        Task<void> ticking = run_tick(st);
        co_await std::move(ticking);
    }
}

}  // namespace brovand::daemon
