#pragma once
// The configuration patch service: merges a JSON patch into the
// configuration file under the configuration write lock, validates the
// result and writes it atomically; with the pieces it is made of, which the
// other writers of the file share (the JSON to TOML translation, the merge,
// the classified save and the masking of secrets in answers).

#include <brovand_api/config/config_table.hpp>
#include <brovand_api/router/error.hpp>
#include <brovand_common/fs.hpp>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest {

// The range checks of the [mining] values that a saved file must pass before
// the next start trusts it: chip-rail voltage, frequency and the serial chain
// geometry. The first failing rule's message; nothing when [mining] is
// missing or every value passes (values that are neither integers nor floats
// are not examined). Never changes the document.
[[nodiscard]] std::optional<std::string> check_mining_value_ranges(const TomlValue& document);

// The same check under the name the configuration writers know it by.
[[nodiscard]] inline std::optional<std::string> validate_mining_section(const TomlValue& document) {
    return check_mining_value_ranges(document);
}

// Creates the primary file's directory, serialises the document and replaces
// "/data/brovand.toml" through the atomic writer (0600). The caller holds the
// configuration-file lock. Failures: "Failed to serialize config: <reason>"
// (BadRequest), and the classified storage errors "Failed to create config
// directory: ..." and "Failed to write config: ..." (read-only or full
// storage as Storage, anything else as BadRequest). On failure the old file
// is untouched.
[[nodiscard]] std::expected<void, RestError> save_config_checked(const brovand_common::fs::Root& root,
                                                                 const TomlValue& document);

// The TOML value of a JSON value: null anywhere is refused ("null values are
// not supported in config updates"), integers above the signed 64-bit range
// become the nearest float, objects become tables in ascending key order.
[[nodiscard]] std::expected<TomlValue, std::string> json_to_toml_value(const nlohmann::json& value);

// The document as a JSON value: tables as objects, date-times as their text,
// non-finite floats as null.
[[nodiscard]] nlohmann::json toml_to_json_value(const TomlValue& value);

// Merges `patch` into `target`: tables merge key by key at every depth,
// anything else replaces the member whole; keys the patch does not name
// stay.
void merge_config_value(TomlValue& target, TomlValue patch);

// Replaces, in place, every string whose dotted key path names a secret
// (is_secret_config_key) with "<redacted>"; an array element has its array's
// path. `prefix` is the path of `value` itself (empty at the top).
void redact_secret_json(nlohmann::json& value, std::string_view prefix = {});

// Whether a worker `sent` in is the shortened form the views show of the
// `stored` one: such an echo keeps the stored worker, so the shortened text
// is never saved as the payout address.
[[nodiscard]] bool shortened_worker_echo(std::string_view stored, std::string_view sent);

inline constexpr std::array<std::string_view, 11> PATCHABLE_CONFIG_SECTIONS = {
    "general", "pool", "mining", "power", "thermal", "donation", "mode", "led", "autotuner", "api", "webhook",
};

}  // namespace brovand_api::rest

namespace brovand_api::rest {

// Under the configuration-file lock: loads the document, translates the
// patch, refuses a non-object body and sections outside
// PATCHABLE_CONFIG_SECTIONS, merges, checks the [mining] ranges and the
// whole document, writes `config_path` (the primary file; never the
// fallback) and answers the merged document as JSON. On every failure before
// the write the file is unchanged.
[[nodiscard]] std::expected<nlohmann::json, RestError> apply_config_patch(const brovand_common::fs::Root& root,
                                                                          std::string_view config_path,
                                                                          const nlohmann::json& patch);

}  // namespace brovand_api::rest
