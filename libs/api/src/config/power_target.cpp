#include <brovand_api/config/power_target.hpp>
#include <brovand_common/unix_time.hpp>

#include <brovand_api/config/config_document.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace brovand_api::rest {

namespace {

struct Choice {
    std::string source;
    std::optional<std::string> mode;
    std::optional<std::string> preset;
    std::optional<std::string> schedule_label;
    std::optional<std::uint32_t> target_watts;
};

std::optional<std::string> text_at(const TomlValue& table, std::string_view key) {
    const TomlValue* v = table_get(table, key);
    if (v == nullptr || !is_string(*v)) return std::nullopt;
    return v->text;
}

std::optional<std::int64_t> integer_at(const TomlValue& table, std::string_view key) {
    const TomlValue* v = table_get(table, key);
    if (v == nullptr || !is_integer(*v)) return std::nullopt;
    return v->integer;
}

// A positive integer target, capped at the largest u32.
std::optional<std::uint32_t> positive_watts(const TomlValue& table, std::string_view key) {
    const auto v = integer_at(table, key);
    if (!v || *v <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(*v, std::numeric_limits<std::uint32_t>::max()));
}

const TomlValue* table_at(const TomlValue& table, std::string_view key) {
    const TomlValue* v = table_get(table, key);
    return v != nullptr && is_table(*v) ? v : nullptr;
}

bool window_contains(std::int64_t start, std::int64_t end, std::int64_t hour) {
    if (start == end) return true;
    if (start < end) return start <= hour && hour < end;
    return hour >= start || hour < end;
}

std::optional<Choice> home_choice(const TomlValue& root) {
    const TomlValue* home = table_at(root, "home");
    if (home == nullptr) return std::nullopt;
    Choice c{"home", "power", text_at(*home, "preset"), std::nullopt, positive_watts(*home, "target_watts")};
    if (!c.preset && !c.target_watts) return std::nullopt;
    return c;
}

std::optional<Choice> schedule_choice(const TomlValue& autotuner, std::int64_t unix_seconds) {
    const TomlValue* schedule = table_at(autotuner, "schedule");
    if (schedule == nullptr) return std::nullopt;
    const TomlValue* enabled = table_get(*schedule, "enabled");
    if (enabled == nullptr || enabled->kind != TomlKind::Bool || !enabled->boolean) return std::nullopt;
    // Before time sync a clockless board counts from 1970: no hour of the
    // day is known, so only a slot holding every hour is in force.
    const bool hour_known = unix_seconds >= brovand_common::clock::WALL_CLOCK_SET_AFTER_S;
    const std::int64_t offset = integer_at(*schedule, "timezone_offset_hours").value_or(0);
    // ((hours since the epoch) + offset) mod 24, a negative sum wrapping
    // upward; reduced first so that no offset can overflow the sum.
    const std::int64_t hours = std::max<std::int64_t>(unix_seconds, 0) / 3600;
    const std::int64_t hour = ((hours % 24 + offset % 24) % 24 + 24) % 24;
    const TomlValue* slots = table_get(*schedule, "slots");
    if (slots == nullptr || slots->kind != TomlKind::Array) return std::nullopt;
    for (const TomlValue& slot : slots->items) {
        if (!is_table(slot)) continue;
        const auto start = integer_at(slot, "start_hour");
        const auto end = integer_at(slot, "end_hour");
        if (!start || !end || (!hour_known && *start != *end) || !window_contains(*start, *end, hour)) continue;
        const auto target = integer_at(slot, "target_watts");
        if (!target || *target < 1) continue;
        return Choice{"schedule", "power", std::nullopt, text_at(slot, "label"),
                      static_cast<std::uint32_t>(std::min<std::int64_t>(*target, std::numeric_limits<std::uint32_t>::max()))};
    }
    return std::nullopt;
}

std::optional<Choice> autotuner_choice(const TomlValue& autotuner) {
    Choice c{"autotuner", text_at(autotuner, "target_mode"), text_at(autotuner, "preset"), std::nullopt,
             positive_watts(autotuner, "target_watts")};
    if (!c.mode && c.preset) c.mode = "power";
    // Watts an earlier power target left in the file under another mode
    // (hashrate, efficiency, manual...) hold nothing: shown beside that mode
    // they read as a target in force while the unit ran at full power.
    if (c.mode && *c.mode != "power") c.target_watts.reset();
    if (!c.mode && !c.preset && !c.target_watts) return std::nullopt;
    return c;
}

std::optional<Choice> choose(const TomlValue* root, brovand_api_types::OperatingMode mode, std::int64_t unix_seconds) {
    if (root == nullptr || !is_table(*root)) return std::nullopt;
    if (mode == brovand_api_types::OperatingMode::Home) {
        if (auto c = home_choice(*root)) return c;
    }
    const TomlValue* autotuner = table_at(*root, "autotuner");
    if (autotuner == nullptr) return std::nullopt;
    if (auto c = schedule_choice(*autotuner, unix_seconds)) return c;
    return autotuner_choice(*autotuner);
}

}  // namespace

PowerTargetSummary evaluate_power_target(const TomlValue* document, brovand_api_types::OperatingMode mode,
                                         std::int64_t unix_seconds, const WallPowerReading& reading) {
    PowerTargetSummary out;
    if (auto c = choose(document, mode, unix_seconds)) {
        out.active = true;
        out.source = std::move(c->source);
        out.mode = std::move(c->mode);
        out.preset = std::move(c->preset);
        out.schedule_label = std::move(c->schedule_label);
        out.target_watts = c->target_watts;
    }
    const bool measured = reading.live_power_available &&
                          (reading.source_detail == "adc_measured" || reading.source_detail == "pmbus_measured");
    if (measured) {
        out.current_wall_watts = reading.wall_watts;
        out.current_wall_watts_source_detail = reading.source_detail;
    }
    out.current_wall_watts_measured = out.current_wall_watts != 0;
    if (out.target_watts && out.current_wall_watts != 0) {
        const auto target = static_cast<std::int64_t>(*out.target_watts);
        const std::int64_t tolerance = std::max<std::int64_t>(std::llround(static_cast<double>(target) * 0.03), 25);
        const std::int64_t delta = static_cast<std::int64_t>(out.current_wall_watts) - target;
        out.delta_watts = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(delta, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
        if (std::llabs(delta) > tolerance) {
            out.comparison = delta > 0 ? "over" : "under";
        } else {
            out.comparison = "near";
        }
    }
    return out;
}

PowerTargetSummary active_schedule_target(const brovand_common::fs::Root& root, DaemonConfigCache& cache,
                                          const brovand_common::clock::Clock& clock,
                                          brovand_api_types::OperatingMode mode, const WallPowerReading& reading) {
    const TomlValue document = load_daemon_config(root, cache);
    const auto seconds = static_cast<std::int64_t>(brovand_common::clock::unix_seconds(clock.wall_now()));
    return evaluate_power_target(&document, mode, seconds, reading);
}

}  // namespace brovand_api::rest
