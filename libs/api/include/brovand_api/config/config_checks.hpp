#pragma once
// Checks and walks that the configuration routes run on the raw TOML tree of
// a configuration they received or are about to hand out: the known root
// sections, the values that would endanger the unit at its next start, and
// the masking and restoring of secrets for export and import.

#include <brovand_api/config/config_table.hpp>
#include <brovand_common/fs.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::rest {

// ---- validation ------------------------------------------------------------

// The root sections of the daemon's configuration, in declaration order.
inline constexpr std::array<std::string_view, 24> CONFIG_SECTIONS = {
    "general",   "logging", "pool",     "mining",   "power",     "thermal",   "api",
    "network_block", "donation", "mqtt", "watchdog", "hash_on_disconnect", "mode", "heater",
    "autotuner", "autotune", "led",     "sv2",      "job_declaration", "webhook", "psu",
    "hashboard", "stratum_proxy", "bridge",
};

// What an import takes: the 24 sections and the root `home` table that the
// home routes write beside them (the loader passes over it), so that the
// export of any document the loader accepts imports back.
inline constexpr std::array<std::string_view, 25> IMPORTABLE_CONFIG_SECTIONS = {
    "general",   "logging", "pool",     "mining",   "power",     "thermal",   "api",
    "network_block", "donation", "mqtt", "watchdog", "hash_on_disconnect", "mode", "heater",
    "autotuner", "autotune", "led",     "sv2",      "job_declaration", "webhook", "psu",
    "hashboard", "stratum_proxy", "bridge", "home",
};

// The first root key (in key order) that is not one of the 24 sections of
// the daemon's configuration; compared exactly.
[[nodiscard]] std::optional<std::string> find_disallowed_config_section(const TomlValue& root);

// The message of the first value rule that refuses, in the rules' fixed
// order; nothing when every rule passes. Absent keys, sections that are no
// table and values of an unexpected kind pass.
[[nodiscard]] std::optional<std::string> validate_config(const TomlValue& root);
// The refusal of a section or sub-table given in another form than a table.
[[nodiscard]] std::string section_shape_refusal(std::string_view key_path);

// The lowest `thermal.fan_max_pwm` the API writes: the fans' safety minimum
// of the fan commands in standard mode.
inline constexpr std::int64_t MIN_PROTECTIVE_FAN_MAX_PWM = 20;

// A change that would switch the hardware protection off, refused on every
// API write path: turning `mining.skip_board_temp` on, or a new
// `thermal.fan_max_pwm` below MIN_PROTECTIVE_FAN_MAX_PWM. Compares the file
// before the change with the document after it, so a value already in the
// file (set on the unit itself) does not block other saves.
[[nodiscard]] std::optional<std::string> protection_change_refusal(const TomlValue& before, const TomlValue& after);

// A fault a save would bring into the file, refused on the same paths: a
// section given as an array, HTTP, cgminer or gRPC ports that are 0 or
// shared, a thermal hysteresis above 10, an MQTT topic prefix with a
// wildcard or a NUL, a number that is NaN, infinite (TOML's nan and inf) or
// beyond the float range. The same fault already in the file (a port 0 that
// a test harness or the simulator writes, a value set on the unit) does not
// block other saves.
[[nodiscard]] std::optional<std::string> new_fault_refusal(const TomlValue& before, const TomlValue& after);

// ---- the loader's verdict ---------------------------------------------------

// The daemon's configuration loader run over a document's TOML text as if it
// were the file at the next start: nothing when it would load, else the
// loader's own text. The daemon installs it once before it serves anything;
// the value rules above cannot see types, unknown nested keys or the checks
// that only the typed configuration has.
using LoaderCheck = std::optional<std::string> (*)(const brovand_common::fs::Root& root, std::string_view toml_text);

void install_loader_check(LoaderCheck check);

// What the loader says about a configuration file's own text; nothing when
// it would load or no loader is installed.
[[nodiscard]] std::optional<std::string> loader_refusal_of_text(const brovand_common::fs::Root& root,
                                                                std::string_view toml_text);

// What the loader says about `document` once serialised; nothing when it
// would load or no loader is installed. Every path that writes the
// configuration file asks this first and writes nothing on a refusal.
[[nodiscard]] std::optional<std::string> loader_refusal(const brovand_common::fs::Root& root,
                                                        const TomlValue& document);

// ---- secret redaction --------------------------------------------------------

inline constexpr std::string_view REDACTED_PLACEHOLDER = "<redacted>";

inline constexpr std::array<std::string_view, 13> SECRET_KEY_PATTERNS = {
    "password", "passphrase", "token",       "secret",       "private_key",
    "api_key",  "apikey",     "secret_key",  "webhook.url",  "webhook.telegram_bot_token",
    "mqtt.password", "pool.password", "donation.password",
};

// Whether a key or dotted path names a secret (ASCII case ignored).
[[nodiscard]] bool is_secret_config_key(std::string_view key_or_path);

// Export: secret values become the placeholder, whatever their kind (empty
// strings stay empty). `prefix` is the table's path.
void redact_config_table(TomlValue& table, std::string_view prefix);

// Export: payout identities become the placeholder, and the user-information
// part of a connection URL does ("mqtt://<redacted>@host:1883").
void redact_connection_secrets(TomlValue& table);

// Import: placeholders take the current table's value under the same key,
// or are removed when there is none (or no current table), and so are the
// secrets' when the table now names another destination (a URL, broker or
// endpoint that differs from the current one); a URL whose
// credentials were masked takes the current URL when that masks to the same
// text, and otherwise loses its credentials.
void restore_redacted_secrets(TomlValue& uploaded, const TomlValue* current);

// Removes every key whose value is the placeholder, at any depth, and the
// masked credentials of URLs.
void strip_redacted_placeholders(TomlValue& table);

}  // namespace brovand_api::rest
