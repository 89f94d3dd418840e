#include <brovand_api/routes/led/led.hpp>
#include <brovand_api/config/config_checks.hpp>
#include <brovand_api/nullable_json.hpp>

#include "ascii_case.hpp"
#include "routes/setup/answers.hpp"

#include <brovand_api/capability_gate.hpp>
#include <brovand_api/fs_util.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/config_patch.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_api/routes/actions/device_actions.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/log.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <mutex>

namespace brovand_api::rest {

namespace decode = brovand_common::decode;
namespace blog = brovand_common::log;
namespace led = brovand_hal::led;
using answers::TARGET;
using brovand_common::runtime::Task;

const decode::RecordSpec<LedConfigUpdateRequest>& decode_spec(std::type_identity<LedConfigUpdateRequest>) {
    using R = LedConfigUpdateRequest;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "LedConfigUpdateRequest", decode::UnknownKeys::Skip,
        {decode::field<&R::enabled>("enabled"), decode::field<&R::heartbeat_on_ms>("heartbeat_on_ms"),
         decode::field<&R::heartbeat_off_ms>("heartbeat_off_ms"),
         decode::field<&R::locate_pattern>("locate_pattern"),
         decode::field<&R::locate_duration_s>("locate_duration_s"),
         decode::field<&R::flash_on_accepted_share>("flash_on_accepted_share"),
         decode::field<&R::flash_on_rejected_share>("flash_on_rejected_share"),
         decode::field<&R::night_mode_disable>("night_mode_disable"),
         decode::field<&R::celebration_on_lucky_share>("celebration_on_lucky_share"),
         decode::field<&R::chain_status_blink_codes>("chain_status_blink_codes")});
    return spec;
}

struct PatternSetRequest {
    std::string pattern;
};

const decode::RecordSpec<PatternSetRequest>& decode_spec(std::type_identity<PatternSetRequest>) {
    static const decode::RecordSpec<PatternSetRequest> spec = decode::record<PatternSetRequest>(
        "PatternSetRequest", decode::UnknownKeys::Skip,
        {decode::field<&PatternSetRequest::pattern>("pattern", decode::Need::Required)});
    return spec;
}

struct LocateRequest {
    std::optional<std::string> pattern_id;
};

const decode::RecordSpec<LocateRequest>& decode_spec(std::type_identity<LocateRequest>) {
    static const decode::RecordSpec<LocateRequest> spec = decode::record<LocateRequest>(
        "LocateRequest", decode::UnknownKeys::Skip, {decode::field<&LocateRequest::pattern_id>("pattern_id")});
    return spec;
}

namespace {

using brovand_api::nullable_json::finite_or_null;

struct PatternRow {
    led::LedPattern pattern;
    std::string_view id;
    std::string_view description;
    std::array<std::string_view, 3> names;
};

constexpr std::array<PatternRow, 10> PATTERN_ROWS{{
    {led::LedPattern::Booting, "booting", "Boot animation wipe", {"booting"}},
    {led::LedPattern::Initializing, "initializing", "Green blinks 2Hz during chain init", {"initializing", "init"}},
    {led::LedPattern::Mining, "mining", "Green heartbeat (temp-proportional)", {"mining"}},
    {led::LedPattern::Error, "error", "Solid red", {"error"}},
    {led::LedPattern::FanFailure, "fan_failure", "Fast red blink (3Hz)", {"fan_failure", "fanfailure"}},
    {led::LedPattern::ThermalWarning,
     "thermal_warning",
     "Slow red blink (1Hz)",
     {"thermal_warning", "thermalwarning"}},
    {led::LedPattern::PoolDisconnected,
     "pool_disconnected",
     "Alternating green/red (0.5Hz)",
     {"pool_disconnected", "pooldisconnected", "idle"}},
    {led::LedPattern::Shutdown, "shutdown", "All LEDs off", {"shutdown", "off"}},
    {led::LedPattern::Sleep, "sleep", "Very slow green pulse (0.2Hz)", {"sleep"}},
    {led::LedPattern::FirmwareUpdate,
     "firmware_update",
     "Fast alternating green/red",
     {"firmware_update", "firmwareupdate", "update"}},
}};

nlohmann::json led_defaults() {
    return {{"celebration_on_lucky_share", true}, {"chain_status_blink_codes", true},
            {"enabled", true},                    {"flash_on_accepted_share", true},
            {"flash_on_rejected_share", true},    {"heartbeat_off_ms", 900},
            {"heartbeat_on_ms", 100},             {"locate_duration_s", 30},
            {"locate_pattern", "imperial_march"}, {"night_mode_disable", false}};
}

std::expected<nlohmann::json, std::string> read_led_section(const brovand_common::fs::Root& root) {
    const std::string_view path = config_read_path(root);
    brovand_common::Result<std::string> text = brovand_common::fs::read_to_string(root, path);
    if (!text) return std::unexpected(text.error().chain().back());
    std::expected<TomlValue, std::string> document = parse_config_text(*text);
    if (!document) return std::unexpected(std::move(document.error()));
    const TomlValue* section = table_get(*document, "led");
    if (section == nullptr) return led_defaults();
    return toml_to_json_value(*section);
}

http::Response get_led_config(http::Request, std::shared_ptr<AppState> state) {
    std::expected<nlohmann::json, std::string> section = read_led_section(state->root);
    if (!section) {
        BROVAND_WARN(TARGET, "Failed to read LED config, returning defaults", blog::text("error", section.error()));
        return answers::json(200, led_defaults());
    }
    return answers::json(200, *section);
}

http::Response post_led_config(http::Request request, std::shared_ptr<AppState> state) {
    std::expected<LedConfigUpdateRequest, http::Response> body = http::read_json<LedConfigUpdateRequest>(request);
    if (!body) return std::move(body.error());
    if (auto refusal = require_capability(*state, Capability::ConfigRw, "/api/led/config")) return std::move(*refusal);
    const std::string path(config_read_path(state->root));
    std::expected<void, std::string> saved = save_led_config(state->root, path, *body);
    if (!saved) return answers::detail_error(500, "Failed to save LED config", saved.error());
    BROVAND_INFO(TARGET, "LED config updated and saved");
    return answers::json(200, {{"message", "LED configuration saved. Changes take effect on next daemon restart."},
                                  {"status", "ok"}});
}

http::Response get_led_patterns(http::Request, std::shared_ptr<AppState>) {
    nlohmann::json background = nlohmann::json::array();
    for (const PatternRow& row : PATTERN_ROWS) {
        background.push_back({{"description", row.description}, {"id", row.id}});
    }
    nlohmann::json locate = nlohmann::json::array();
    for (const led::LocatePattern& p : led::locate_patterns()) {
        locate.push_back({{"description", p.description},
                          {"duration_s", finite_or_null(static_cast<double>(locate_duration_s(p)))},
                          {"frame_count", p.steps.size()},
                          {"id", p.id},
                          {"name", p.display_name}});
    }
    return answers::json(200, {{"background_patterns", std::move(background)},
                                  {"locate_count", led::locate_patterns().size()},
                                  {"locate_patterns", std::move(locate)}});
}

http::Response post_led_pattern(http::Request request, std::shared_ptr<AppState> state) {
    std::expected<PatternSetRequest, http::Response> body = http::read_json<PatternSetRequest>(request);
    if (!body) return std::move(body.error());
    if (auto refusal = require_capability(*state, Capability::ConfigRw, "/api/led/pattern")) {
        return std::move(*refusal);
    }
    const std::optional<led::LedPattern> pattern = parse_led_pattern_name(body->pattern);
    if (!pattern) {
        return answers::detail_error(
            400, "Unknown pattern",
            "Pattern '" + body->pattern +
                "' not recognized. Valid: mining, error, sleep, initializing, pool_disconnected, thermal_warning, "
                "fan_failure, firmware_update, shutdown, booting");
    }
    if (!state->led_tx) return answers::json(503, {{"error", "LED engine not available"}});
    auto sent = state->led_tx->try_send(led::LedCommand(led::SetPattern{*pattern}));
    if (!sent) return answers::detail_error(500, "Failed to send LED command", sent.error().message());
    BROVAND_INFO(TARGET, "LED pattern set via API", blog::text("pattern", body->pattern));
    return answers::json(200, {{"pattern", body->pattern}, {"status", "ok"}});
}

http::Response post_led_locate(http::Request request, std::shared_ptr<AppState> state) {
    std::expected<LocateRequest, http::Response> body = http::read_json<LocateRequest>(request);
    if (!body) return std::move(body.error());
    return led_locate(state, std::move(body->pattern_id));
}

http::Response post_led_locate_stop(http::Request, std::shared_ptr<AppState> state) {
    if (!state->led_tx) return answers::json(200, {{"message", "LED engine not available"}, {"status", "ok"}});
    // A full or closed queue is not reported: stopping is best effort.
    (void)state->led_tx->try_send(led::LedCommand(led::StopLocate{}));
    return answers::json(200, {{"message", "Locate stopped"}, {"status", "ok"}});
}

http::Response get_led_status(http::Request, std::shared_ptr<AppState> state) {
    if (!state->led_status) {
        return answers::json(200, {{"current_pattern", "Shutdown"},
                                      {"enabled", false},
                                      {"locate_active", false},
                                      {"locate_remaining_s", nullptr},
                                      {"night_mode_active", false},
                                      {"note", "LED engine not available (GPIO controller not initialized)"},
                                      {"temperature_c", 0.0}});
    }
    const led::LedStatus status = *state->led_status->borrow();
    nlohmann::json remaining = nullptr;
    if (status.locate_remaining_s) remaining = *status.locate_remaining_s;
    return answers::json(200, {{"current_pattern", led::pattern_variant_name(status.current_pattern)},
                                  {"enabled", status.enabled},
                                  {"locate_active", status.locate_active},
                                  {"locate_remaining_s", std::move(remaining)},
                                  {"night_mode_active", status.night_mode_active},
                                  {"temperature_c", finite_or_null(static_cast<double>(status.temperature_c))}});
}

}  // namespace

std::expected<void, std::string> save_led_config(const brovand_common::fs::Root& root, std::string_view path,
                                                 const LedConfigUpdateRequest& request) {
    // The same lock as every other writer of the file, so that a pool save
    // and an LED save made at once both survive.
    const std::lock_guard lock(config_file_lock());
    brovand_common::Result<std::string> text = brovand_common::fs::read_to_string(root, path);
    if (!text) return std::unexpected(text.error().chain().back());
    if (auto refused = held_primary_refusal(root, path, *text)) return std::unexpected(std::move(*refused));
    std::expected<TomlValue, std::string> document = parse_config_text(*text);
    if (!document) return std::unexpected(std::move(document.error()));
    TomlValue& section = table_entry_or_table(*document, "led");
    if (!is_table(section)) return std::unexpected(std::string("[led] is not a TOML table"));
    if (request.locate_pattern) table_set(section, "locate_pattern", toml_string(*request.locate_pattern));
    if (request.heartbeat_on_ms) table_set(section, "heartbeat_on_ms", toml_integer(*request.heartbeat_on_ms));
    if (request.heartbeat_off_ms) table_set(section, "heartbeat_off_ms", toml_integer(*request.heartbeat_off_ms));
    if (request.locate_duration_s) table_set(section, "locate_duration_s", toml_integer(*request.locate_duration_s));
    const std::array<std::pair<std::string_view, const std::optional<bool>*>, 6> flags{{
        {"flash_on_accepted_share", &request.flash_on_accepted_share},
        {"flash_on_rejected_share", &request.flash_on_rejected_share},
        {"night_mode_disable", &request.night_mode_disable},
        {"celebration_on_lucky_share", &request.celebration_on_lucky_share},
        {"chain_status_blink_codes", &request.chain_status_blink_codes},
        {"enabled", &request.enabled},
    }};
    for (const auto& [key, value] : flags) {
        if (*value) table_set(section, key, toml_bool(**value));
    }
    if (auto refused = loader_refusal(root, *document)) return std::unexpected(std::move(*refused));
    std::expected<std::string, std::string> out = config_to_toml(*document);
    if (!out) return std::unexpected(std::move(out.error()));
    // Replaced whole: a full disk or a power cut leaves the old file.
    fs_util::IoStatus written = fs_util::atomic_write_bytes(root, path, *out);
    if (!written) return std::unexpected(std::move(written.error().message));
    return {};
}

std::optional<led::LedPattern> parse_led_pattern_name(std::string_view name) {
    // No table name holds a "k", the one letter a non-ASCII character
    // (KELVIN SIGN) lower-cases into, so ASCII folding gives the same matches
    // as full Unicode lower-casing.
    const std::string lowered = ascii_case::to_lower(name);
    for (const PatternRow& row : PATTERN_ROWS) {
        for (std::string_view n : row.names) {
            if (!n.empty() && n == lowered) return row.pattern;
        }
    }
    return std::nullopt;
}

float locate_duration_s(const led::LocatePattern& pattern) {
    std::uint32_t total = 0;
    for (const led::LedStep& step : pattern.steps) total += step.duration_ms;
    return static_cast<float>(total) / 1000.0F;
}

http::Response led_locate(const std::shared_ptr<AppState>& state, std::optional<std::string> pattern) {
    const std::string id = pattern.value_or(std::string());
    if (!state->led_tx) {
        return answers::detail_error(503, "LED engine not available",
                                     "GPIO controller not initialized (running on non-S9 hardware?)");
    }
    auto sent = state->led_tx->try_send(led::LedCommand(led::Locate{id}));
    if (!sent) return answers::detail_error(500, "Failed to send LED command", sent.error().message());
    BROVAND_INFO(TARGET, "Find My Miner triggered via API", blog::text("pattern", id));
    return answers::json(200, {{"message", "Locate pattern started"}, {"pattern_id", id}, {"status", "ok"}});
}

http::RouteList led_routes() {
    using http::Method;
    return {
        {.method = Method::Get, .path = "/api/led/config", .handler = http::at_once(get_led_config)},
        {.method = Method::Post, .path = "/api/led/config", .handler = http::at_once(post_led_config)},
        {.method = Method::Get, .path = "/api/led/patterns", .handler = http::at_once(get_led_patterns)},
        {.method = Method::Post, .path = "/api/led/pattern", .handler = http::at_once(post_led_pattern)},
        {.method = Method::Post, .path = "/api/led/locate", .handler = http::at_once(post_led_locate)},
        {.method = Method::Post, .path = "/api/led/locate/stop", .handler = http::at_once(post_led_locate_stop)},
        {.method = Method::Get, .path = "/api/led/status", .handler = http::at_once(get_led_status)},
    };
}

}  // namespace brovand_api::rest
