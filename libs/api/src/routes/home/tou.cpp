// GET and POST /api/tou/schedule: the time-of-use power schedule kept in
// [autotuner.schedule] of the configuration file.
#include "handlers.hpp"
#include "routes/setup/answers.hpp"
#include "routes/posture/observation.hpp"

#include <brovand_api/capability_gate.hpp>
#include <brovand_api/config/config_checks.hpp>
#include <brovand_api/fs_util.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_common/log.hpp>
#include <brovand_api/http/readers.hpp>

#include <nlohmann/json.hpp>

#include <limits>
#include <mutex>

namespace brovand_api::rest {

namespace {

namespace blog = brovand_common::log;
using answers::TARGET;
using nlohmann::json;

constexpr std::int64_t MIN_OFFSET = -12;
constexpr std::int64_t MAX_OFFSET = 14;
constexpr std::uint64_t DEFAULT_RAMP_S = 60;

// A JSON integer that fits a signed 64-bit value; 0 for anything else.
std::int64_t json_i64(const json* v) {
    if (v == nullptr) return 0;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return 0;
}

const json* member(const json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    const auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

struct TouWrite {
    bool persisted = false;
    std::optional<std::string> warning;
    std::string path;
};

TouWrite write_schedule(const brovand_common::fs::Root& root, const json& body, bool enabled, std::int64_t offset,
                        std::uint64_t ramp) {
    TouWrite out;
    out.path = std::string(config_read_path(root));
    std::lock_guard lock(config_file_lock());
    auto text = brovand_common::fs::read_to_string(root, out.path);
    if (!text) return out;
    if (auto refused = held_primary_refusal(root, out.path, *text)) {
        out.warning = std::move(*refused);
        return out;
    }
    auto doc = parse_config_text(*text);
    if (!doc) return out;
    auto autotuner = config_root_table(*doc, "autotuner");
    if (!autotuner) {
        out.warning = autotuner.error();
        return out;
    }
    TomlValue schedule = toml_table();
    table_set(schedule, "enabled", toml_bool(enabled));
    table_set(schedule, "timezone_offset_hours", toml_integer(offset));
    table_set(schedule, "ramp_duration_s", toml_integer(static_cast<std::int64_t>(ramp)));
    if (const json* slots = member(body, "slots"); slots != nullptr && slots->is_array()) {
        TomlValue list;
        list.kind = TomlKind::Array;
        list.array_of_tables = true;
        for (const json& s : *slots) {
            TomlValue slot = toml_table();
            table_set(slot, "start_hour", toml_integer(json_i64(member(s, "start_hour"))));
            table_set(slot, "end_hour", toml_integer(json_i64(member(s, "end_hour"))));
            table_set(slot, "target_watts", toml_integer(json_i64(member(s, "target_watts"))));
            if (const json* label = member(s, "label"); label != nullptr && label->is_string()) {
                table_set(slot, "label", toml_string(label->get<std::string>()));
            }
            list.items.push_back(std::move(slot));
        }
        table_set(schedule, "slots", std::move(list));
    }
    table_set(**autotuner, "schedule", std::move(schedule));
    if (loader_refusal(root, *doc)) return out;
    auto serialised = config_to_toml(*doc);
    if (!serialised) return out;
    out.persisted = fs_util::atomic_write_bytes(root, out.path, *serialised).has_value();
    return out;
}

std::int64_t toml_int_or(const TomlValue* v, std::int64_t fallback) {
    if (v == nullptr || v->kind != TomlKind::Integer) return fallback;
    return v->integer_is_u64 ? static_cast<std::int64_t>(v->u64) : v->integer;
}

}  // namespace

std::string tou_schedule_answer(const brovand_common::fs::Root& root, std::uint64_t now_unix_s) {
    json fallback{{"current_hour", 0}, {"enabled", false}, {"ramp_duration_s", DEFAULT_RAMP_S},
                  {"slots", json::array()}, {"timezone_offset_hours", 0}};
    auto text = brovand_common::fs::read_to_string(root, config_read_path(root));
    if (!text) return brovand_common::json::to_string(fallback);
    auto doc = parse_config_text(*text);
    if (!doc) return brovand_common::json::to_string(fallback);
    const TomlValue* autotuner = table_get(*doc, "autotuner");
    const TomlValue* schedule = autotuner != nullptr && is_table(*autotuner) ? table_get(*autotuner, "schedule") : nullptr;
    if (schedule == nullptr || !is_table(*schedule)) return brovand_common::json::to_string(fallback);

    bool enabled = false;
    if (const TomlValue* e = table_get(*schedule, "enabled"); e != nullptr && e->kind == TomlKind::Bool) {
        enabled = e->boolean;
    }
    const auto offset = static_cast<std::int8_t>(toml_int_or(table_get(*schedule, "timezone_offset_hours"), 0));
    const auto ramp = static_cast<std::uint32_t>(toml_int_or(table_get(*schedule, "ramp_duration_s"), DEFAULT_RAMP_S));
    json slots = json::array();
    if (const TomlValue* list = table_get(*schedule, "slots"); list != nullptr && list->kind == TomlKind::Array) {
        for (const TomlValue& s : list->items) {
            const bool table = is_table(s);
            const TomlValue* label = table ? table_get(s, "label") : nullptr;
            slots.push_back(json{{"end_hour", table ? toml_int_or(table_get(s, "end_hour"), 0) : 0},
                                 {"label", label != nullptr && is_string(*label) ? label->text : std::string()},
                                 {"start_hour", table ? toml_int_or(table_get(s, "start_hour"), 0) : 0},
                                 {"target_watts", table ? toml_int_or(table_get(s, "target_watts"), 0) : 0}});
        }
    }
    std::int64_t hour = (static_cast<std::int64_t>(now_unix_s / 3600) + offset) % 24;
    if (hour < 0) hour += 24;
    json o{{"current_hour", hour},
           {"enabled", enabled},
           {"ramp_duration_s", ramp},
           {"slots", std::move(slots)},
           {"timezone_offset_hours", offset}};
    return brovand_common::json::to_string(o);
}

Task<http::Response> get_tou_schedule(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    auto read = [root = state->root, now = observation::now_ms(*state) / 1000] { return tou_schedule_answer(root, now); };
    auto answer = co_await brovand_common::runtime::run_blocking(std::move(read));
    if (!answer) co_return answers::join_failure(answer.error());
    co_return http::Response::json(200, std::move(*answer));
}

Task<http::Response> post_tou_schedule(http::Request request, std::shared_ptr<AppState> state) {
    if (auto refusal = http::json_content_type_refusal(request)) co_return std::move(*refusal);
    auto parsed = brovand_common::json::parse_value(request.body);
    if (!parsed) co_return http::json_syntax_refusal(parsed.error());
    for (Capability c : {Capability::ConfigRw, Capability::PowerControl}) {
        if (auto refused = require_capability(*state, c, "/api/tou/schedule")) co_return std::move(*refused);
    }
    const json body = std::move(*parsed);
    const json* enabled_v = member(body, "enabled");
    const bool enabled = enabled_v != nullptr && enabled_v->is_boolean() && enabled_v->get<bool>();
    const std::int64_t offset = json_i64(member(body, "timezone_offset_hours"));
    std::uint64_t ramp = DEFAULT_RAMP_S;
    if (const json* r = member(body, "ramp_duration_s"); r != nullptr && r->is_number_unsigned()) {
        ramp = r->get<std::uint64_t>();
    }
    if (offset < MIN_OFFSET || offset > MAX_OFFSET) {
        co_return answers::status_error(200, "timezone_offset_hours must be between -12 and 14");
    }
    auto save = [root = state->root, body, enabled, offset, ramp] {
        return write_schedule(root, body, enabled, offset, ramp);
    };
    auto written = co_await brovand_common::runtime::run_blocking(std::move(save));
    if (!written) co_return answers::join_failure(written.error());
    if (written->warning) {
        BROVAND_WARN(TARGET, "Failed to update TOU schedule config", blog::text("error", *written->warning),
                     blog::text("path", written->path));
    }
    const bool persisted = written->persisted;
    BROVAND_INFO(TARGET, "TOU schedule updated", blog::field("enabled", enabled), blog::display("tz_offset", offset),
                 blog::display("ramp", ramp), blog::field("persisted", persisted));
    // The mining run's power-target follower reads the saved schedule every
    // 5 s, so no restart is needed for it to take effect; a schedule that
    // was not saved never reaches it.
    const char* message = !persisted ? "TOU schedule NOT saved — the configuration file could not be written; the "
                                       "wall-power cap is unchanged."
                          : enabled  ? "TOU schedule active — the mining run's wall-power cap follows the configured "
                                       "time slots within 5 s."
                                     : "TOU schedule disabled — mining at full power; the wall-power cap is the "
                                       "configured limit again within 5 s.";
    json o{{"message", message},
           {"persisted", persisted},
           {"restart_required", false},
           {"status", persisted ? "ok" : "warning"}};
    co_return answers::json(200, o);
}

}  // namespace brovand_api::rest
