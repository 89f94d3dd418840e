/*
 * Loads the daemon configuration into a TomlValue tree, lets callers change sections of it and
 * writes it back as one file. A section save loads, changes, asks for the loader's verdict,
 * serializes and writes while config_file_lock is held, so that two saves cannot lose each other's
 * changes. Loading prefers the primary file and may use the fallback, but saving goes to the
 * primary alone. A set kept for the life of the process remembers which primaries were read with
 * content; once a primary is in it, finding that file missing or blank stops the load instead of
 * passing for a fresh start.
 */
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/config_checks.hpp>

#include <brovand_api/file_stamp.hpp>
#include <brovand_api/fs_util.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>

namespace brovand_api::rest {

namespace {

namespace fs = brovand_common::fs;
namespace blog = brovand_common::log;

constexpr std::string_view MIGRATE_TARGET = "config_migrate";

// True for the empty string too, since the search then finds no character at all.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// The system's own text of a failed file operation, without our context.
const std::string& system_text(const brovand_common::Error& err) { return err.chain().back(); }

}  // namespace

// Recursive, so a thread that already holds it for a longer load-and-save can still call
// update_config_section or save_config_document, which lock it again. It has to be held from the
// load to the write: a lock around the write alone would let a second writer save a document read
// before the first one's change.
std::recursive_mutex& config_file_lock() {
    static std::recursive_mutex lock;
    return lock;
}

// The answer holds for the moment of the call only; a file created or removed afterwards changes
// it.
std::string_view config_read_path(const fs::Root& root) {
    return fs_util::watched_stamp(root, PRIMARY_CONFIG_PATH).exists() ? PRIMARY_CONFIG_PATH : FALLBACK_CONFIG_PATH;
}

namespace {

// The primary files read holding a configuration in this run: one on a unit.
struct HeldPrimaries {
    std::mutex lock;
    std::set<std::string> paths;
};

// Built on first use, which the language makes safe between threads, and kept in memory only: a
// restart begins with nothing held.
HeldPrimaries& held_primaries() {
    static HeldPrimaries held;
    return held;
}

}  // namespace

// Records and asks in one step: with non-blank text the primary is marked as held first, so the
// answer is then true. Without text, or with blank text, it only reports what earlier reads
// recorded. It takes its own mutex, so callers need not hold config_file_lock.
bool primary_config_held(const fs::Root& root, std::optional<std::string_view> text) {
    HeldPrimaries& held = held_primaries();
    // The resolved path is the key, so primaries under different roots are kept apart.
    const std::string key = root.resolve(PRIMARY_CONFIG_PATH).string();
    const std::lock_guard guard(held.lock);
    if (text && !is_blank(*text)) held.paths.insert(key);
    return held.paths.contains(key);
}

namespace {

constexpr std::string_view HELD_PRIMARY_BLANK =
    "Failed to read config: the file is empty, though it held a configuration earlier; restore it first";
constexpr std::string_view HELD_PRIMARY_GONE =
    "Failed to read config: the file is gone, though it held a configuration earlier; restore it first";

}  // namespace

// `text` is what the caller read from `path`. For the primary, non-blank text is recorded as held
// and passes; blank text is refused only if an earlier read had content. So a file that is blank
// from the first read on passes, while one read as "[general]" and later as "\n" is refused. For
// another path, the question is whether a held primary has vanished, since saving settings taken
// from the fallback would then replace the lost ones.
std::optional<std::string> held_primary_refusal(const fs::Root& root, std::string_view path, std::string_view text) {
    if (path != PRIMARY_CONFIG_PATH) {
        if (primary_config_held(root) && !fs::exists(root, PRIMARY_CONFIG_PATH)) return std::string(HELD_PRIMARY_GONE);
        return std::nullopt;
    }
    if (!primary_config_held(root, text) || !is_blank(text)) return std::nullopt;
    return std::string(HELD_PRIMARY_BLANK);
}

// Reads the file itself and records nothing. A file that exists but cannot be read gives no
// refusal here; only a missing or blank one does.
std::optional<std::string> held_primary_refusal(const fs::Root& root) {
    if (!primary_config_held(root)) return std::nullopt;
    if (!fs::exists(root, PRIMARY_CONFIG_PATH)) return std::string(HELD_PRIMARY_GONE);
    auto text = fs::read_to_string(root, PRIMARY_CONFIG_PATH);
    if (text && is_blank(*text)) return std::string(HELD_PRIMARY_BLANK);
    return std::nullopt;
}

// After this a missing or blank primary counts as a fresh start again, until the next read with
// content records it anew. Forgetting a path that is not in the set does nothing.
void forget_primary_config_held(const fs::Root& root) {
    HeldPrimaries& held = held_primaries();
    const std::lock_guard guard(held.lock);
    held.paths.erase(root.resolve(PRIMARY_CONFIG_PATH).string());
}

// Gives the document a save builds on. A primary that exists but cannot be read is an error and
// never leads to the fallback, because the next save would then overwrite it with other settings.
std::expected<TomlValue, std::string> load_config_document(const fs::Root& root) {
    std::string text;
    if (fs::exists(root, PRIMARY_CONFIG_PATH)) {
        auto read = fs::read_to_string(root, PRIMARY_CONFIG_PATH);
        if (!read) return std::unexpected("Failed to read config: " + system_text(read.error()));
        text = std::move(*read);
        // Comes before parsing, so text with content marks the primary as held even when it turns
        // out not to parse.
        if (auto refused = held_primary_refusal(root, PRIMARY_CONFIG_PATH, text)) return std::unexpected(*refused);
    } else if (primary_config_held(root)) {
        return std::unexpected(std::string(HELD_PRIMARY_GONE));
    } else {
        // A fallback that is missing or unreadable is no error: the text stays empty and the
        // document starts as an empty table.
        auto read = fs::read_to_string(root, FALLBACK_CONFIG_PATH);
        if (read) text = std::move(*read);
    }
    TomlValue document = toml_table();
    if (!is_blank(text)) {
        auto parsed = parse_config_text(text);
        if (!parsed) return std::unexpected("Failed to parse config: " + parsed.error());
        document = std::move(*parsed);
    }
    check_config_schema_version(document);
    return document;
}

// Changes the document in memory only; the file gets the new number when the caller saves. With N
// as the current schema, N-1 and a missing version both become N, while N+1 stays N+1.
void check_config_schema_version(TomlValue& document) {
    std::optional<std::int64_t> version;
    if (const TomlValue* general = table_get(document, "general"); general != nullptr && is_table(*general)) {
        // A schema_version of another type, such as a string, counts as missing and is overwritten
        // below.
        if (const TomlValue* v = table_get(*general, "schema_version"); v != nullptr && is_integer(*v)) {
            version = v->integer;
        }
    }
    std::vector<std::string> keys;
    keys.reserve(document.entries.size());
    for (const auto& e : document.entries) keys.push_back(e.key);

    if (!version) {
        BROVAND_WARN(MIGRATE_TARGET,
                     "Loaded an UNVERSIONED config (pre-SW-13); preserving all existing keys (no field drop) and "
                     "stamping schema_version on next save",
                     blog::field("current_schema", CURRENT_CONFIG_SCHEMA_VERSION),
                     blog::debug("preserved_top_level_keys", keys));
    } else if (*version < CURRENT_CONFIG_SCHEMA_VERSION) {
        BROVAND_WARN(MIGRATE_TARGET,
                     "Loaded an OLDER config schema; preserving all existing keys (no field drop) and stamping the "
                     "current schema_version on next save",
                     blog::field("on_disk_schema", *version),
                     blog::field("current_schema", CURRENT_CONFIG_SCHEMA_VERSION),
                     blog::debug("preserved_top_level_keys", keys));
    } else if (*version > CURRENT_CONFIG_SCHEMA_VERSION) {
        BROVAND_WARN(MIGRATE_TARGET,
                     "Loaded a NEWER config schema than this firmware build; preserving all keys and leaving the "
                     "higher schema_version intact (forward-compatible round-trip)",
                     blog::field("on_disk_schema", *version),
                     blog::field("current_schema", CURRENT_CONFIG_SCHEMA_VERSION),
                     blog::debug("preserved_top_level_keys", keys));
        // Leaves before the stamp, which would otherwise lower the number and make newer settings
        // look like older ones.
        return;
    }
    TomlValue& general = table_entry_or_table(document, "general");
    // A `general` that is not a table is left alone rather than replaced, so the stamp is skipped.
    if (is_table(general)) table_set(general, "schema_version", toml_integer(CURRENT_CONFIG_SCHEMA_VERSION));
}

// Finds the section or adds it as an empty table. The pointer leads into `root`, so changes
// through it change the document, and it must not outlive that document.
std::expected<TomlValue*, std::string> config_root_table(TomlValue& root, std::string_view section) {
    if (!is_table(root)) return std::unexpected(std::string("Config document root is not a TOML table"));
    TomlValue& value = table_entry_or_table(root, section);
    if (!is_table(value)) return std::unexpected(fmt::format("[{}] is not a TOML table", section));
    return &value;
}

// Each key is judged on its own: a missing or unusable value leaves that field at its default and
// does not affect the others.
ElectricityRateSettings read_electricity_rate(const TomlValue& document) {
    ElectricityRateSettings out;
    const TomlValue* home = table_get(document, "home");
    if (home == nullptr || !is_table(*home)) return out;
    if (const TomlValue* rate = table_get(*home, "electricity_rate")) {
        std::optional<double> value;
        // A whole rate may be written without a decimal point, so 1 is taken as 1.0.
        if (is_integer(*rate)) value = static_cast<double>(rate->integer);
        if (rate->kind == TomlKind::Float) value = rate->number;
        // TOML allows inf and nan. Infinity would pass the sign test alone, hence the separate
        // check; 0 is accepted and -0.1 is not.
        if (value && std::isfinite(*value) && *value >= 0.0) out.electricity_rate = *value;
    }
    if (const TomlValue* currency = table_get(*home, "currency"); currency != nullptr && is_string(*currency)) {
        const std::string_view trimmed = brovand_common::text::trim(currency->text);
        if (!trimmed.empty()) out.currency = std::string(trimmed);
    }
    if (const TomlValue* calibrated = table_get(*home, "electricity_rate_calibrated");
        calibrated != nullptr && calibrated->kind == TomlKind::Bool) {
        out.electricity_rate_calibrated = calibrated->boolean;
    }
    return out;
}

// Without a preset the stored one stays as it is. Nothing reaches the file until the caller saves
// the document.
std::expected<void, std::string> write_home_target_settings(TomlValue& document, std::uint32_t target_watts,
                                                            std::optional<std::string> preset) {
    auto home = config_root_table(document, "home");
    if (!home) return std::unexpected(std::move(home.error()));
    table_set(**home, "target_watts", toml_integer(target_watts));
    if (preset) table_set(**home, "preset", toml_string(std::move(*preset)));
    return {};
}

std::expected<void, std::string> write_night_mode_settings(TomlValue& document, bool enabled,
                                                           std::uint8_t start_hour, std::uint8_t end_hour,
                                                           std::uint8_t max_fan_pwm,
                                                           std::uint8_t power_reduction_pct) {
    // Checked before anything is inserted, so a refusal leaves the document
    // as it was.
    std::string path;
    // Walks down without creating anything and stops at the first missing level, as nothing can
    // stand below it. If `home` under `mode` were the number 5, the refusal would name
    // [mode.home].
    const TomlValue* probe = &document;
    for (const std::string_view key : {"mode", "home", "night_mode"}) {
        if (!path.empty()) path += '.';
        path += key;
        probe = table_get(*probe, key);
        if (probe == nullptr) break;
        if (!is_table(*probe)) return std::unexpected(fmt::format("[{}] is not a TOML table", path));
    }
    TomlValue* level = &document;
    // Missing levels are created here; the walk above has shown that the existing ones are tables.
    for (const std::string_view key : {"mode", "home", "night_mode"}) level = &table_entry_or_table(*level, key);
    table_set(*level, "enabled", toml_bool(enabled));
    table_set(*level, "start_hour", toml_integer(start_hour));
    table_set(*level, "end_hour", toml_integer(end_hour));
    table_set(*level, "max_fan_pwm", toml_integer(max_fan_pwm));
    table_set(*level, "power_reduction_pct", toml_integer(power_reduction_pct));
    return {};
}

// Takes no lock itself; the section functions below call it with config_file_lock held.
std::expected<void, std::string> write_config_document(const fs::Root& root, const TomlValue& document) {
    const std::string dir = std::filesystem::path(PRIMARY_CONFIG_PATH).parent_path().string();
    if (auto made = fs::create_dir_all(root, dir); !made) {
        return std::unexpected("Failed to create config directory: " + system_text(made.error()));
    }
    // Asked before the write, so a document the loader would refuse never replaces the stored
    // file.
    if (auto refused = loader_refusal(root, document)) return std::unexpected(std::move(*refused));
    auto text = config_to_toml(document);
    if (!text) return std::unexpected("Failed to serialize config: " + text.error());
    if (auto written = fs_util::atomic_write_bytes(root, PRIMARY_CONFIG_PATH, *text); !written) {
        return std::unexpected("Failed to write config: " + written.error().message);
    }
    return {};
}

// `change` runs on the loaded section with the lock held, and its error ends the update with
// nothing written. It should edit only the table it is given: a save it made itself would be
// overwritten by the write that follows.
std::expected<void, std::string> update_config_section(
    const fs::Root& root, std::string_view section,
    const std::function<std::expected<void, std::string>(TomlValue& table)>& change) {
    const std::lock_guard lock(config_file_lock());
    std::expected<TomlValue, std::string> document = load_config_document(root);
    if (!document) return std::unexpected(std::move(document.error()));
    if (auto made = fs::create_dir_all(root, "/data"); !made) {
        return std::unexpected("Failed to create config directory: " + made.error().message());
    }
    std::expected<TomlValue*, std::string> table = config_root_table(*document, section);
    if (!table) return std::unexpected(std::move(table.error()));
    if (auto changed = change(**table); !changed) return changed;
    return write_config_document(root, *document);
}

// Sets the given keys one by one; other keys of the section, and the other sections, keep their
// loaded values.
std::expected<void, std::string> save_config_document(const fs::Root& root, std::string_view section,
                                                      ConfigEntries entries) {
    const std::lock_guard lock(config_file_lock());
    auto document = load_config_document(root);
    if (!document) return std::unexpected(std::move(document.error()));
    // A section that is not a table cannot take the entries; saving the
    // document anyway would report a change that was never made.
    auto table = config_root_table(*document, section);
    if (!table) return std::unexpected(std::move(table.error()));
    for (auto& [key, value] : entries) table_set(**table, key, std::move(value));
    return write_config_document(root, *document);
}

}  // namespace brovand_api::rest
