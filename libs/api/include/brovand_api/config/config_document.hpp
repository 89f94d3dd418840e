#pragma once
// The configuration document: the configuration file loaded whole as a tree
// of TOML tables, so that keys this build does not know survive every edit.
// Readers only load; writers load, change and save under the
// configuration-file lock, always to the primary path.

#include <brovand_api/config/config_table.hpp>
#include <brovand_common/fs.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand_api::rest {

inline constexpr std::string_view PRIMARY_CONFIG_PATH = "/data/brovand.toml";
inline constexpr std::string_view FALLBACK_CONFIG_PATH = "/etc/brovand.toml";

// The file the configuration is read from: the primary one when it exists,
// else the fallback.
[[nodiscard]] std::string_view config_read_path(const brovand_common::fs::Root& root);

// Whether the primary file under `root` was read holding a configuration in
// this run; marks it so when `text` (just read from it) is not blank. Once
// it was, that file gone or blank is damage or a rewrite in progress, not a
// unit without configuration: neither the fallback nor an empty document
// stands for it.
bool primary_config_held(const brovand_common::fs::Root& root, std::optional<std::string_view> text = std::nullopt);
// For a writer that read `text` from `path` itself to change and save it:
// the refusal when the primary held a configuration and is now blank (a
// save would keep only its own keys) or gone (the save would land in the
// fallback, which the unit stops reading once the primary is back); marks a
// primary read non-blank.
[[nodiscard]] std::optional<std::string> held_primary_refusal(const brovand_common::fs::Root& root,
                                                              std::string_view path, std::string_view text);
// The same for a writer that has not read the file: looks at the primary.
[[nodiscard]] std::optional<std::string> held_primary_refusal(const brovand_common::fs::Root& root);
// Forgets that mark, for a root that stands for another unit from now on (a
// test's fixture reused case after case).
void forget_primary_config_held(const brovand_common::fs::Root& root);
inline constexpr std::int64_t CURRENT_CONFIG_SCHEMA_VERSION = 1;

// Serialises every load-change-save cycle on the configuration file; held
// from before the load until after the write. Guards no memory. Recursive:
// a cycle that computes its change from what it loads (a target step) holds
// it around a save that takes it too.
[[nodiscard]] std::recursive_mutex& config_file_lock();

// The primary file when its metadata can be read ("Failed to read config: "
// + the system's text when it then cannot be read), else the fallback (an
// unreadable fallback is an empty document). Blank text is an empty
// document; bad TOML is "Failed to parse config: TOML parse error at line L,
// column C: <reason>". A primary that held a configuration earlier in the
// run and is now gone or blank is "Failed to read config: …": a save over it
// would keep only what that save sets. The schema-version check has run on
// the result.
[[nodiscard]] std::expected<TomlValue, std::string> load_config_document(const brovand_common::fs::Root& root);

// Logs (target config_migrate) an unversioned, older or newer document and
// stamps `general.schema_version` = 1 in memory unless the document is newer
// or `general` is no table.
void check_config_schema_version(TomlValue& document);

// The section table of the root, inserted empty when absent; "[<section>] is
// not a TOML table" when the key holds another kind of value.
[[nodiscard]] std::expected<TomlValue*, std::string> config_root_table(TomlValue& root, std::string_view section);

struct ElectricityRateSettings {
    double electricity_rate = 0.12;
    std::string currency = "USD";
    bool electricity_rate_calibrated = false;

    friend bool operator==(const ElectricityRateSettings&, const ElectricityRateSettings&) = default;
};

// [home] economics with their defaults; never fails.
[[nodiscard]] ElectricityRateSettings read_electricity_rate(const TomlValue& document);

// [home] target_watts and (when given) preset. A `home` that is no table
// is refused with "[home] is not a TOML table" and nothing changes, so the
// caller never saves a document that lacks the change it reports.
[[nodiscard]] std::expected<void, std::string> write_home_target_settings(TomlValue& document,
                                                                          std::uint32_t target_watts,
                                                                          std::optional<std::string> preset);

// mode.home.night_mode's five keys. A level on the way that is no table is
// refused ("[mode.home] is not a TOML table") and nothing changes.
[[nodiscard]] std::expected<void, std::string> write_night_mode_settings(TomlValue& document, bool enabled,
                                                                         std::uint8_t start_hour,
                                                                         std::uint8_t end_hour,
                                                                         std::uint8_t max_fan_pwm,
                                                                         std::uint8_t power_reduction_pct);

// Writes a changed document to the primary path with the caller holding the
// configuration-file lock: makes the directory ("Failed to create config
// directory: "), serialises ("Failed to serialize config: ") and replaces the
// file ("Failed to write config: ").
[[nodiscard]] std::expected<void, std::string> write_config_document(const brovand_common::fs::Root& root,
                                                                     const TomlValue& document);

// Under the configuration-file lock: loads, makes /data ("Failed to create
// config directory: "), hands `change` the root's `section` table (inserted
// when absent) and saves. A failed step or a refusal from `change` is the
// error, and then nothing is written.
[[nodiscard]] std::expected<void, std::string> update_config_section(
    const brovand_common::fs::Root& root, std::string_view section,
    const std::function<std::expected<void, std::string>(TomlValue& table)>& change);

using ConfigEntries = std::vector<std::pair<std::string, TomlValue>>;

// Loads, sets the entries in `section` (a later entry with the same key
// wins) and saves, all under the configuration-file lock. A section holding
// something other than a table is refused with "[<section>] is not a TOML
// table" and the file is left unchanged.
[[nodiscard]] std::expected<void, std::string> save_config_document(const brovand_common::fs::Root& root,
                                                                    std::string_view section, ConfigEntries entries);

}  // namespace brovand_api::rest
