#include <brovand_api/router/host_utils.hpp>

#include "ascii_case.hpp"

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/routes/pools/pool_words.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/lossy_utf8.hpp>
#include <brovand_common/text.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

constexpr std::uint64_t HISTORY_INTERVAL_S = 300;
constexpr std::uint64_t TELEMETRY_STALE_AFTER_S = 15;
constexpr std::uint64_t SLEEPING_UPTIME_S = 180;

std::string trimmed_lossy(std::string_view bytes) {
    const std::string text = brovand_common::text::lossy_utf8(bytes);
    return std::string(brovand_common::text::trim(text));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The second white-space separated word of `line`.
std::optional<std::string_view> second_word(std::string_view line) {
    std::size_t i = 0;
    for (int n = 0; n < 2; ++n) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (start == i) return std::nullopt;
        if (n == 1) return line.substr(start, i - start);
    }
    return std::nullopt;
}

}  // namespace

std::string sysupgrade_output_text(std::string_view out, std::string_view err) {
    const std::string o = trimmed_lossy(out);
    const std::string e = trimmed_lossy(err);
    if (!o.empty() && !e.empty()) return o + "\n" + e;
    if (!o.empty()) return o;
    if (!e.empty()) return e;
    return "sysupgrade returned no diagnostic output";
}

http::Response history_collection_status(const std::vector<nlohmann::json>& samples) {
    nlohmann::json body = nlohmann::json::object();
    body["count"] = samples.size();
    body["history"] = samples;
    body["interval"] = HISTORY_INTERVAL_S;
    if (samples.empty()) body["message"] = "Historical data collection starting — first sample in ~5 minutes";
    return http::Response::json(200, brovand_common::json::to_string(body));
}

void telemetry_freshness_json(nlohmann::json& object, std::uint64_t last_update_s, std::string_view source,
                              bool live_runtime, std::string_view message, std::uint64_t now_unix_s) {
    const std::uint64_t age = last_update_s != 0 && now_unix_s >= last_update_s ? now_unix_s - last_update_s : 0;
    const bool stale = last_update_s != 0 && age > TELEMETRY_STALE_AFTER_S;
    object["source"] = std::string(source);
    object["live_runtime"] = live_runtime && !stale;
    object["stale"] = live_runtime && stale;
    object["age_s"] = age;
    object["last_update_s"] = last_update_s;
    object["message"] = std::string(message);
}

void mark_power_estimate(nlohmann::json& object) {
    object["power_basis"] = "estimated";
    object["modeled"] = true;
}

std::optional<std::string> read_eth0_ipv4(brovand_common::process::CommandRunner& runner) {
    brovand_common::process::Command command;
    command.program = "ip";
    command.args = {"-4", "addr", "show", "eth0"};
    const brovand_common::process::RunResult run = runner.run(command);
    if (!run || !brovand_common::text::is_valid_utf8(run->out)) return std::nullopt;
    std::string_view rest = run->out;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find("inet ") == std::string_view::npos) continue;
        const std::optional<std::string_view> word = second_word(line);
        if (!word) return std::nullopt;
        return std::string(word->substr(0, word->find('/')));
    }
    return std::nullopt;
}

std::string read_hostname(const brovand_common::fs::Root& root) {
    const brovand_common::Result<std::string> text = brovand_common::fs::read_to_string(root, "/etc/hostname");
    if (!text || !brovand_common::text::is_valid_utf8(*text)) return "brovaos";
    return std::string(brovand_common::text::trim(*text));
}

std::string miner_model_string(const brovand_api_types::hardware_info::HardwareInfo& info) {
    if (const auto* spec = cgminer_luxos::chip_profile_for(info.chip_type)) return std::string(spec->model);
    if (!brovand_common::text::trim(info.chip_type).empty()) return "Antminer (" + info.chip_type + ")";
    return "Antminer (unknown ASIC)";
}

std::string_view to_string(FleetMinerStatus status) {
    switch (status) {
        case FleetMinerStatus::Online: return "online";
        case FleetMinerStatus::Error: return "error";
        case FleetMinerStatus::Sleeping: break;
    }
    return "sleeping";
}

bool boards_asleep(const MinerState& state) {
    // A protective stop is no sleep, whatever the boards last showed.
    if (state.mining_stopped_reason) return false;
    // A board bring-up left off neither sleeps nor wakes.
    bool any = false;
    for (const ChainState& c : state.chains) {
        if (c.reason) continue;
        if (!chain_asleep(c)) return false;
        any = true;
    }
    return any;
}

FleetMinerStatus classify_pool_connection(const MinerState& state) {
    const std::string& status = state.pool.status;
    if (state.hashrate_ghs > 0.0) return FleetMinerStatus::Online;
    // A stopped run (a protective stop, a refused bring-up) keeps the uptime
    // it stopped at: without this a unit stopped in its first minutes would
    // read as starting for ever. Its pool session may outlive the stop.
    if (state.mining_stopped_reason) return FleetMinerStatus::Error;
    // A curtailment sleep keeps its pool session: the boards say the unit
    // sleeps.
    if (boards_asleep(state)) return FleetMinerStatus::Sleeping;
    if (pool_status_is_hashing(status)) return FleetMinerStatus::Online;
    if (state.uptime_s < SLEEPING_UPTIME_S || brovand_common::text::trim(status).empty() ||
        pool_status_is_connecting(status)) {
        return FleetMinerStatus::Sleeping;
    }
    if (ascii_case::equals_ignoring_case(status, "proxied")) return FleetMinerStatus::Sleeping;
    return FleetMinerStatus::Error;
}

}  // namespace brovand_api::rest
