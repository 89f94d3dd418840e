#pragma once
// The API of the default run: the idle-first mode that keeps the dashboard
// and the APIs reachable on a unit that must not or cannot mine (mining
// auto-start off, the destructive-write gate, a failed bring-up), and the
// API start of the mining run with its two outcomes.

#include <brovand/config/config.hpp>
#include <brovand/config/load.hpp>
#include <brovand/history/history.hpp>
#include <brovand/modes/default/app_state.hpp>
#include <brovand/modes/default/boot_records.hpp>
#include <brovand/modes/default/context.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/server.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_diagnostics/diagnostics.hpp>

#include <memory>
#include <optional>
#include <string>

namespace brovand::daemon {

// "/etc/brovaos-version" trimmed; "unknown" when it cannot be read.
[[nodiscard]] std::string read_firmware_version(const brovand_common::fs::Root& root);

// pool.protocol exactly "v2" or "sv2" (case-sensitive).
[[nodiscard]] bool sv2_from_config(const std::optional<std::string>& protocol);

// The runtime state the API starts from: `version`, pool url and worker,
// the given pool status, pool.protocol (else "sv1"), the V2 flag with its
// source label ("config" / "honest_default") and mode.active parsed.
[[nodiscard]] brovand_api::MinerState boot_miner_state(const brovand::config::BrovandConfig& config,
                                                       std::string version, std::string pool_status);

// The copy of [api] the servers read (api.auth_enabled is not among it).
[[nodiscard]] brovand_api::ApiSettings api_settings_of(const brovand::config::ApiConfig& api);

// The identity the idle-first API shows: unresolved, with the configured
// mining.model (or "Uninitialized") and no detail.
[[nodiscard]] brovand_api_types::hardware_info::HardwareInfo idle_first_identity(
    const brovand::config::BrovandConfig& config);

// Why the idle-first API does not mine when the configuration is the cause.
inline constexpr std::string_view MINING_SWITCHED_OFF_REASON =
    "Mining is switched off in the configuration ([mining] enabled = false)";
inline constexpr std::string_view MINING_NOT_CONFIGURED_REASON =
    "Mining is not configured: pool.url or pool.worker is blank";
// The file could not be used: the unit runs on the management-only default,
// whose own [mining] enabled = false is not the operator's.
inline constexpr std::string_view CONFIG_INVALID_REASON =
    "The configuration file is invalid: mining stays off on safe defaults until it is repaired (the log names "
    "the error)";
inline constexpr std::string_view CONFIG_MISSING_REASON =
    "No usable configuration file: mining stays off on safe defaults (the log says why)";
// Why a configuration keeps the unit from mining, from the configuration
// and where it came from (a path or a management-only label).
[[nodiscard]] constexpr std::string_view config_gate_reason(bool mining_enabled, std::string_view config_source) {
    if (config_source == brovand::config::SOURCE_INVALID_PRIMARY) return CONFIG_INVALID_REASON;
    if (config_source == brovand::config::SOURCE_NO_CONFIG) return CONFIG_MISSING_REASON;
    return mining_enabled ? MINING_NOT_CONFIGURED_REASON : MINING_SWITCHED_OFF_REASON;
}

// The idle-first API state: the boot runtime state, the placeholder
// identity, the configured power calibration, a curtailment cell, the rows
// of `history`, and the mining-pipeline snapshot publisher (started on
// `scope`) when it is enabled.
[[nodiscard]] std::shared_ptr<brovand_api::AppState> idle_first_app_state(std::shared_ptr<DaemonContext> context,
                                                                          brovand_common::runtime::TaskScope& scope,
                                                                          const brovand::history::HistoryStore& history);

// Idle-first mode: builds a hardware-free runtime (boot state with pool
// status "Disabled", channels, the Job Declaration supervisor), starts the
// API servers on it and waits for the shutdown token. Success after a clean
// stop; the start error when the servers could not start. A run that falls
// back here after a failed bring-up hands over its boot records, so the API
// shows how far it got.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> start_api_with_boot_state(
    std::shared_ptr<DaemonContext> context, BootRecords boot = {});

// The mining run's API start: logs either outcome; none when the servers
// could not start (the run goes on mining without them).
[[nodiscard]] brovand_common::runtime::Task<std::optional<brovand_api::ApiServerHandles>> start_mining_api(
    std::shared_ptr<DaemonContext> context, std::shared_ptr<brovand_api::AppState> state);

}  // namespace brovand::daemon
