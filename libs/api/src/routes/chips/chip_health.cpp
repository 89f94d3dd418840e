#include <brovand_api/routes/chips/chip_health.hpp>

#include <brovand_api/state.hpp>
#include <brovand_autotuner/chip_health.hpp>
#include <brovand_autotuner/telemetry/records.hpp>
#include <brovand_common/json.hpp>

#include <optional>
#include <vector>

namespace brovand_api::routes::chip_health {

namespace at = brovand_autotuner;

namespace {

// The runtime's cell starts with an empty, unstamped snapshot; that one has
// not been published by anybody.
bool published(const at::telemetry::ChipHealthSnapshot& s) { return s.updated_at_unix_s != 0 || !s.chips.empty(); }

}  // namespace

http::Response get_chip_health(http::Request, std::shared_ptr<AppState> state) {
    std::optional<at::telemetry::ChipHealthSnapshot> snapshot;
    if (state->chip_health) {
        at::telemetry::ChipHealthSnapshot copy = *state->chip_health->borrow();
        if (published(copy)) snapshot = std::move(copy);
    }
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object();
    w.member("available", snapshot.has_value());
    w.member("total_chips", snapshot ? snapshot->chips.size() : 0);
    w.member("last_update_s", snapshot ? snapshot->updated_at_unix_s : 0);
    w.key("chips").begin_array();
    if (snapshot) {
        for (const auto& chip : snapshot->chips) {
            w.begin_object();
            w.member("chain_id", chip.chain_id);
            w.member("chip_index", chip.chip_index);
            w.member("hashrate_ratio", chip.hashrate_ratio);
            w.member("error_rate_pct", chip.error_rate_pct);
            w.member("health_score", chip.health_score);
            w.member("freq_mhz", chip.freq_mhz);
            w.member("status", at::chip_health::status_text(chip.status));
            w.end_object();
        }
    }
    w.end_array();
    w.end_object();
    return http::Response::json(200, std::move(out));
}

http::RouteList chip_health_routes() {
    return {http::Binding{.method = http::Method::Get, .path = "/api/chips/health", .handler = http::at_once(get_chip_health)}};
}

}  // namespace brovand_api::routes::chip_health
