// The pure parts of the task: the route reading, the firmware check, the
// heartbeat document and the thermal feed rule.

#include <brovand_bridge/task.hpp>

#include <brovand_common/json.hpp>
#include <brovand_common/lossy_utf8.hpp>

#include <algorithm>
#include <vector>

namespace brovand_bridge::task {

namespace {

constexpr std::uint64_t FRESH_SAMPLE_MS = 5000;
constexpr float MAX_ROOM_C = 80.0F;

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !blank(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::optional<std::string> parse_default_gateway(std::string_view route_output) {
    const std::string text = brovand_common::text::lossy_utf8(route_output);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto w = words(line);
        if (w.size() >= 3 && w[0] == "default" && w[1] == "via") return std::string(w[2]);
    }
    return std::nullopt;
}

bool is_bridge_firmware_version(std::string_view version) {
    const std::size_t first = version.find('.');
    if (first == std::string_view::npos) return false;
    const std::size_t second = version.find('.', first + 1);
    if (second == std::string_view::npos) return false;
    const std::string_view major = version.substr(0, first);
    const std::string_view minor = version.substr(first + 1, second - first - 1);
    std::string_view patch = version.substr(second + 1);
    patch = patch.substr(0, patch.find('-'));
    return major == "0" && all_digits(minor) && all_digits(patch);
}

std::string heartbeat_body(std::string_view device_id, const BridgeStatusSource& status) {
    // The source is read in this order; the document has its own.
    const auto shares = status.share_counts();
    const std::uint64_t uptime = status.uptime_s();
    const std::string mode = status.mode();
    const auto temperature = status.miner_temperature_c();
    const auto power = status.power_w();
    const auto hashrate = status.hashrate_ths();
    const auto best = status.best_difficulty();
    const auto height = status.block_height();
    const auto fan = status.fan_speed_rpm();
    const auto frequency = status.asic_frequency_mhz();
    const auto voltage = status.asic_voltage_v();
    const auto found = status.block_found_height();

    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object();
    w.member("device_id", device_id);
    w.member("uptime_s", uptime);
    w.member("mode", mode);
    if (temperature) w.member("miner_temperature_c", *temperature);
    if (power) w.member("power_w", *power);
    if (hashrate) w.member("hashrate_ths", *hashrate);
    if (shares) {
        w.member("shares_accepted", shares->first);
        w.member("shares_rejected", shares->second);
    }
    if (best) w.member("best_difficulty", *best);
    if (height) w.member("block_height", *height);
    if (fan) w.member("fan_speed_rpm", *fan);
    if (frequency) w.member("asic_frequency_mhz", *frequency);
    if (voltage) w.member("asic_voltage_v", *voltage);
    if (found) w.member("block_found_height", *found);
    w.end_object();
    return out;
}

std::optional<std::uint32_t> thermal_feed_value(bool feed_thermal, const records::BridgeTelemetry& telemetry,
                                                const std::array<std::optional<std::uint64_t>, 3>& ages) {
    const bool frozen = ages[0] && ages[1] && ages[0] == ages[1] && ages[1] == ages[2];
    const auto& t = telemetry.temperature;
    if (!feed_thermal || !telemetry.accessories.temperature_feedback.enabled || t.status != "ok" ||
        t.last_sample_age_ms > FRESH_SAMPLE_MS || frozen) {
        return std::nullopt;
    }
    // NaN cannot come from JSON; the clamp keeps the cast defined.
    const float clamped = std::clamp(t.external_temperature_c, 0.0F, MAX_ROOM_C);
    return static_cast<std::uint32_t>(clamped * 10.0F);
}

}  // namespace brovand_bridge::task
