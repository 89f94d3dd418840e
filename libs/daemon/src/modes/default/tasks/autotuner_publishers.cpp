#include <brovand/modes/default/tasks/autotuner_publishers.hpp>

#include <brovand_autotuner/profile.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/unix_time.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <variant>

namespace brovand::daemon {

namespace bsync = brovand_common::sync;
namespace telemetry = brovand_autotuner::telemetry;
namespace power_budget = brovand_autotuner::power_budget;
using brovand_common::runtime::select;
using brovand_common::runtime::Task;

namespace {

struct Freshness {
    std::uint64_t age_s = 0;
    bool stale = false;
};

std::uint64_t age_of(std::uint64_t last_update_s, std::optional<std::uint64_t> now_s) {
    if (!now_s || last_update_s > *now_s) return 0;
    return *now_s - last_update_s;
}

// The efficiency and chip-health rule: a value never stamped is never stale.
Freshness monitor_freshness(std::uint64_t last_update_s, std::optional<std::uint64_t> now_s) {
    if (last_update_s == 0) return {};
    const std::uint64_t age = age_of(last_update_s, now_s);
    return {age, age > AUTOTUNER_STALE_AFTER_S};
}

std::string envelope(std::string_view type, nlohmann::json payload) {
    nlohmann::json event;
    event["type"] = type;
    event["payload"] = std::move(payload);
    return brovand_common::json::to_string(event);
}

template <class T>
nlohmann::json optional_json(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::optional<std::uint64_t> wall_seconds(const brovand_common::clock::Clock* clock) {
    const auto now = brovand_common::clock::wall_now_or_system(clock);
    const auto since = now.time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Follows one watch channel; `build` turns a copied value into the event
// text, or none when there is nothing to publish.
template <class T, class Build>
Task<void> publish_changes(bsync::CancellationToken shutdown, LiveEventSender events, bsync::watch::Receiver<T> rx,
                           const brovand_common::clock::Clock* clock, Build build) {
    for (;;) {
        auto woke = co_await select(shutdown.cancelled(), rx.changed());
        if (woke.index() == 0 || !std::get<1>(woke)) co_return;
        T value = *rx.borrow();
        std::optional<std::string> text = build(value, wall_seconds(clock));
        // Nobody listening is fine: the event is for live viewers only.
        if (text) (void)events.send(std::move(*text));
    }
}

}  // namespace

std::string autotuner_status_event(const telemetry::AutotunerStatus& status, std::optional<std::uint64_t> now_s) {
    const std::uint64_t age = age_of(status.last_update_s, now_s);
    const bool stale = status.live_runtime && age > AUTOTUNER_STALE_AFTER_S;
    nlohmann::json payload = telemetry::to_json(status);
    payload["age_s"] = age;
    payload["stale"] = stale;
    payload["live_runtime"] = stale ? false : status.live_runtime;
    if (!payload.contains("resume_state")) payload["resume_state"] = nullptr;
    return envelope("autotuner_status", std::move(payload));
}

std::string efficiency_event(const power_budget::EfficiencySnapshot& snapshot, std::optional<std::uint64_t> now_s) {
    nlohmann::json chains = nlohmann::json::array();
    for (const power_budget::ChainEfficiency& chain : snapshot.chains) {
        nlohmann::json chips = nlohmann::json::array();
        for (const power_budget::ChipEfficiency& chip : chain.chips) {
            chips.push_back({{"chip_index", chip.chip_index},
                             {"freq_mhz", chip.freq_mhz},
                             {"power_w", chip.power_w},
                             {"hashrate_ghs", chip.hashrate_ghs},
                             {"efficiency_jth", chip.efficiency_jth},
                             {"health_score", chip.health_score},
                             {"grade", brovand_autotuner::profile::grade_letter(chip.grade)},
                             {"thermally_derated", chip.thermally_derated},
                             {"masked", chip.masked}});
        }
        chains.push_back({{"chain_id", chain.chain_id},
                          {"voltage_mv", chain.voltage_mv},
                          {"board_temp_c", optional_json(chain.board_temp_c)},
                          {"chips", std::move(chips)}});
    }
    const Freshness fresh = monitor_freshness(snapshot.timestamp, now_s);
    nlohmann::json payload{{"timestamp", snapshot.timestamp},
                           {"chains", std::move(chains)},
                           {"total_power_w", snapshot.total_power_w},
                           {"total_hashrate_ghs", snapshot.total_hashrate_ghs},
                           {"total_efficiency_jth", snapshot.total_efficiency_jth}};
    // The monitor's figures are modelled from tuned profiles whatever the
    // snapshot says of itself.
    payload["source"] = "runtime";
    payload["power_basis"] = "estimated";
    payload["modeled"] = true;
    payload["live_runtime"] = !fresh.stale;
    payload["stale"] = fresh.stale;
    payload["age_s"] = fresh.age_s;
    payload["last_update_s"] = snapshot.timestamp;
    payload["message"] = "Efficiency snapshot is sourced from the live autotuner background monitor.";
    return envelope("autotuner_efficiency", std::move(payload));
}

std::string chip_health_event(const telemetry::ChipHealthSnapshot& health, std::optional<std::uint64_t> now_s) {
    nlohmann::json chips = nlohmann::json::array();
    for (const auto& chip : health.chips) {
        chips.push_back({{"chain_id", chip.chain_id},
                         {"chip_index", chip.chip_index},
                         {"health_score", chip.health_score},
                         {"trend", chip.trend},
                         {"estimated_days_to_warning", optional_json(chip.estimated_days_to_warning)},
                         {"error_rate_pct", chip.error_rate_pct},
                         {"freq_mhz", chip.freq_mhz},
                         {"backoff_count", chip.backoff_count},
                         {"hashrate_ratio", chip.hashrate_ratio}});
    }
    const Freshness fresh = monitor_freshness(health.updated_at_unix_s, now_s);
    nlohmann::json payload{{"source", "runtime"},
                           {"live_runtime", !fresh.stale},
                           {"stale", fresh.stale},
                           {"age_s", fresh.age_s},
                           {"last_update_s", health.updated_at_unix_s},
                           {"message", "Chip health is sourced from the live autotuner background monitor."},
                           {"total_chips", health.chips.size()},
                           {"chips", std::move(chips)}};
    return envelope("autotuner_chip_health", std::move(payload));
}

Task<void> autotuner_status_publisher(bsync::CancellationToken shutdown, LiveEventSender events,
                                      AutotunerStatusReceiver status, const brovand_common::clock::Clock* clock) {
    co_await publish_changes(
        std::move(shutdown), std::move(events), std::move(status), clock,
        [](const telemetry::AutotunerStatus& value, std::optional<std::uint64_t> now) -> std::optional<std::string> {
            return autotuner_status_event(value, now);
        });
}

Task<void> efficiency_publisher(bsync::CancellationToken shutdown, LiveEventSender events,
                                EfficiencyReceiver efficiency, const brovand_common::clock::Clock* clock) {
    co_await publish_changes(std::move(shutdown), std::move(events), std::move(efficiency), clock,
                             [](const std::optional<power_budget::EfficiencySnapshot>& value,
                                std::optional<std::uint64_t> now) -> std::optional<std::string> {
                                 if (!value) return std::nullopt;
                                 return efficiency_event(*value, now);
                             });
}

Task<void> chip_health_publisher(bsync::CancellationToken shutdown, LiveEventSender events,
                                 ChipHealthReceiver chip_health, const brovand_common::clock::Clock* clock) {
    co_await publish_changes(
        std::move(shutdown), std::move(events), std::move(chip_health), clock,
        [](const telemetry::ChipHealthSnapshot& value, std::optional<std::uint64_t> now) -> std::optional<std::string> {
            return chip_health_event(value, now);
        });
}

}  // namespace brovand::daemon
