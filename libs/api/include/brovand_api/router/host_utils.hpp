#pragma once
// Small shared helpers of the REST routes: the upgrade command's output
// text, the history answer, the telemetry freshness keys, the estimate
// marker, the control board's IPv4 address and host name, the miner's model
// text and the local miner's one-word fleet status.

#include <brovand_api/http/types.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api_types/hardware_info.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/process.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api::rest {

// Both streams decoded lossily and trimmed, joined by a line feed; either
// one alone; "sysupgrade returned no diagnostic output" when both are empty.
[[nodiscard]] std::string sysupgrade_output_text(std::string_view out, std::string_view err);

// 200 {"count","history","interval":300} and, without samples, "message".
[[nodiscard]] http::Response history_collection_status(const std::vector<nlohmann::json>& samples);

// Adds "age_s", "last_update_s", "live_runtime", "message", "source" and
// "stale" (older than 15 s, only with a live runtime). `now_unix_s` is the
// caller's wall clock; a last update of 0 or in the future has age 0.
void telemetry_freshness_json(nlohmann::json& object, std::uint64_t last_update_s, std::string_view source,
                              bool live_runtime, std::string_view message, std::uint64_t now_unix_s);

// Adds "power_basis": "estimated" and "modeled": true.
void mark_power_estimate(nlohmann::json& object);

// The address part of the first "inet " line of `ip -4 addr show eth0`;
// none when the tool cannot run, its output is not UTF-8 or no line has one.
// Blocks on the child.
[[nodiscard]] std::optional<std::string> read_eth0_ipv4(brovand_common::process::CommandRunner& runner);

// "/etc/hostname" trimmed; "brovaos" when it cannot be read.
[[nodiscard]] std::string read_hostname(const brovand_common::fs::Root& root);

// The catalogue model of a known chip type, else "Antminer (<chip type>)",
// else "Antminer (unknown ASIC)".
[[nodiscard]] std::string miner_model_string(const brovand_api_types::hardware_info::HardwareInfo& info);

enum class FleetMinerStatus : std::uint8_t { Online, Error, Sleeping };
// "online", "error", "sleeping".
[[nodiscard]] std::string_view to_string(FleetMinerStatus status);
[[nodiscard]] FleetMinerStatus classify_pool_connection(const MinerState& state);
// Whether every board of the unit (bring-up's left-off ones aside) sleeps,
// goes to sleep or wakes with no protective stop: a curtailment, which keeps
// its pool session.
[[nodiscard]] bool boards_asleep(const MinerState& state);

}  // namespace brovand_api::rest
