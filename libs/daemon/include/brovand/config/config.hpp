#pragma once
// The daemon's whole configuration: the 24 sections of the TOML file, each a
// record with a default for every key, and the reader that turns the file's
// text into them or into one report that points at the first fault.
//
// An empty text is a complete configuration: every section at its defaults,
// and none of the three optional sections (`heater`, `webhook`,
// `stratum_proxy`), which exist only when written.

#include <brovand/config/accessories.hpp>
#include <brovand/config/api.hpp>
#include <brovand/config/autotune.hpp>
#include <brovand/config/donation.hpp>
#include <brovand/config/general.hpp>
#include <brovand/config/hardware.hpp>
#include <brovand/config/heater.hpp>
#include <brovand/config/mining.hpp>
#include <brovand/config/modes.hpp>
#include <brovand/config/notify.hpp>
#include <brovand/config/pool.hpp>
#include <brovand/config/power.hpp>
#include <brovand/config/stratum.hpp>
#include <brovand/config/thermal.hpp>
#include <brovand_autotuner/config/autotuner_config.hpp>
#include <brovand_common/decode.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brovand::config {

// The root `home` table the management API writes (the home power target
// and its preset, beside the home-economics settings). Read as the power
// target evaluation reads it: `target_watts` counts only as an integer above
// 0, `preset` only as a string; any other key or form is left to the API.
struct HomeTargetConfig {
    std::optional<std::uint32_t> target_watts;
    std::optional<std::string> preset;

    friend bool operator==(const HomeTargetConfig&, const HomeTargetConfig&) = default;
};

// Field order is the file's section order: it fixes the key list of the
// unknown-section error and the positional form.
struct BrovandConfig {
    GeneralConfig general;
    LoggingConfig logging;
    PoolConfig pool;
    MiningConfig mining;
    PowerConfig power;
    ThermalConfig thermal;
    ApiConfig api;
    NetworkBlockConfig network_block;
    DonationConfig donation;
    MqttConfig mqtt;
    WatchdogConfig watchdog;
    HashOnDisconnectConfig hash_on_disconnect;
    ModeConfig mode;
    // Legacy section, migrated on load when present.
    std::optional<LegacyHeaterConfig> heater;
    brovand_autotuner::config::AutoTunerConfig autotuner;
    AutotuneConfig autotune;
    LedConfig led;
    Sv2Config sv2;
    JobDeclarationConfig job_declaration;
    std::optional<WebhookConfig> webhook;
    PsuConfig psu;
    HashboardConfig hashboard;
    std::optional<StratumProxyConfig> stratum_proxy;
    BridgeConfig bridge;
    // Not a section of the daemon's own: read beside them, never refused.
    HomeTargetConfig home;

    friend bool operator==(const BrovandConfig&, const BrovandConfig&) = default;
};

// A text that could not be read: a TOML syntax fault or the first fault met
// while reading the sections.
struct ConfigReadError {
    // The fault alone, e.g. "unknown field `pools`, expected one of ...".
    std::string message;
    // Keys from the root to the fault ("pool", "failover1", "url"); empty for
    // syntax faults.
    std::vector<std::string> key_path;
    // What the operator is shown: "TOML parse error at line L, column C", the
    // offending line with carets under the fault, then the message; every
    // line ends in "\n".
    std::string report;

    friend bool operator==(const ConfigReadError&, const ConfigReadError&) = default;
};

// How a section or sub-table may be written: as a table, or also as an
// array read by position (what a file on the unit may hold).
enum class RecordForms { TableOrArray, TableOnly };

// Reads a whole configuration document. Keeps nothing and logs nothing.
[[nodiscard]] std::expected<BrovandConfig, ConfigReadError> parse_toml(
    std::string_view text, RecordForms forms = RecordForms::TableOrArray);

// The root reader, for decode::read<BrovandConfig>. A root key `home` (the
// management API keeps its home settings there) is accepted in any form and
// yields `home` as HomeTargetConfig describes; every other key outside the 24
// sections is refused.
[[nodiscard]] brovand_common::decode::ReadResult<BrovandConfig> decode_value(
    std::type_identity<BrovandConfig>, const brovand_common::decode::Context& ctx,
    const brovand_common::decode::Node& node);

}  // namespace brovand::config
