/*
 * Applies a JSON update to the stored configuration: the patch is translated to TOML values, held
 * against the list of open sections and the shape of the stored tables, merged, checked again as a
 * whole document and then saved. A copy taken before the merge lets the later checks compare old
 * with new and lets shortened worker names be turned back into the stored ones. The work is done
 * on a document in memory under config_file_lock, so a refused patch leaves the file as it was.
 * The conversions, the merge and the masking of secrets walk their values recursively.
 */
#include <brovand_api/config/config_patch.hpp>

#include <brovand_api/fs_util.hpp>
#include <brovand_api/config/config_checks.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/wallet_mask.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace brovand_api::rest {

namespace {

constexpr std::string_view NULL_REFUSED = "null values are not supported in config updates";

// Compares the whole name, case included, and is meant for top-level keys only.
bool is_patchable_section(std::string_view key) {
    return std::find(PATCHABLE_CONFIG_SECTIONS.begin(), PATCHABLE_CONFIG_SECTIONS.end(), key) !=
           PATCHABLE_CONFIG_SECTIONS.end();
}

// Sorts failures for the caller: a document that the loader or the serializer rejects is a bad
// request, while a failed directory or file operation is classified by its system error code.
std::expected<void, RestError> save_to(const brovand_common::fs::Root& root, std::string_view path,
                                       const TomlValue& document) {
    const std::filesystem::path logical(path);
    std::error_code ec;
    std::filesystem::create_directories(root.resolve(logical.parent_path().string()), ec);
    // The error code decides, not the return value, which is also false when the directory already
    // exists.
    if (ec) return std::unexpected(classify_storage_error("Failed to create config directory", ec));
    // save_config_checked comes here without an earlier verdict, so the loader is asked at this
    // point even though apply_config_patch has asked before.
    if (auto refused = loader_refusal(root, document)) {
        return std::unexpected(RestError{RestError::BadRequest{std::move(*refused)}});
    }
    auto text = config_to_toml(document);
    if (!text) return std::unexpected(RestError{RestError::BadRequest{"Failed to serialize config: " + text.error()}});
    if (auto written = fs_util::atomic_write_bytes(root, path, *text); !written) {
        return std::unexpected(classify_storage_error("Failed to write config", written.error().code()));
    }
    return {};
}

RestError bad_request(std::string message) { return RestError{RestError::BadRequest{std::move(message)}}; }

// The first key path where the patch puts an array over a table the file
// holds: the loader would read that array by position into the table's
// settings, each unnamed and past the range checks.
std::optional<std::string> array_over_table(const TomlValue& target, const TomlValue& patch, const std::string& path) {
    // Only a stored table needs this protection; an array may replace a plain value or another
    // array.
    if (!is_table(target)) return std::nullopt;
    // With home.target_watts stored, the patch {"home": [900]} gives "home". The empty path is the
    // document root, whose shape apply_config_patch checks beforehand.
    if (patch.kind == TomlKind::Array && !path.empty()) return path;
    if (!is_table(patch)) return std::nullopt;
    for (const auto& e : patch.entries) {
        const TomlValue* member = table_get(target, e.key);
        // A key the file does not have yet may hold an array, as there is no table under it to
        // replace.
        if (member == nullptr) continue;
        if (auto found = array_over_table(*member, e.value, path.empty() ? e.key : path + "." + e.key)) return found;
    }
    return std::nullopt;
}

// Every view (and the update's own answer) shows a worker shortened; that
// form sent back keeps the stored worker, in every table that has one.
void keep_workers_sent_back_shortened(const TomlValue& before, TomlValue& after) {
    // `before` is the document ahead of the merge and `after` the merged one, which is corrected
    // in place. Tables are matched by key and arrays by position.
    if (is_table(before) && is_table(after)) {
        for (auto& e : after.entries) {
            const TomlValue* old = table_get(before, e.key);
            if (old == nullptr) continue;
            if (e.key == "worker" && is_string(e.value) && is_string(*old) &&
                shortened_worker_echo(old->text, e.value.text)) {
                // The whole stored value goes back in, as the shortened form lacks the middle of
                // the name and could not be used in its place.
                e.value = *old;
                continue;
            }
            keep_workers_sent_back_shortened(*old, e.value);
        }
    } else if (before.kind == TomlKind::Array && after.kind == TomlKind::Array) {
        // Stops at the shorter array; items beyond it have no stored counterpart and stay as sent.
        for (std::size_t i = 0; i < before.items.size() && i < after.items.size(); ++i) {
            keep_workers_sent_back_shortened(before.items[i], after.items[i]);
        }
    }
}

}  // namespace

// Checks the loader's verdict but not the value rules that apply_config_patch adds, and takes no
// lock, so a caller that loads, changes and saves must hold config_file_lock throughout.
std::expected<void, RestError> save_config_checked(const brovand_common::fs::Root& root, const TomlValue& document) {
    return save_to(root, PRIMARY_CONFIG_PATH, document);
}

// The first value that cannot be translated ends the whole conversion, so no partly filled table
// or array is returned.
std::expected<TomlValue, std::string> json_to_toml_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: return std::unexpected(std::string(NULL_REFUSED));
        case nlohmann::json::value_t::boolean: return toml_bool(value.get<bool>());
        case nlohmann::json::value_t::number_integer: return toml_integer(value.get<std::int64_t>());
        // The JSON parser reports non-negative whole numbers as unsigned, so an ordinary 5 arrives
        // here. TOML integers are signed 64-bit: 9223372036854775807 stays an integer, and
        // 9223372036854775808 becomes a float.
        case nlohmann::json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return toml_integer(static_cast<std::int64_t>(u));
            }
            return toml_float(static_cast<double>(u));
        }
        case nlohmann::json::value_t::number_float: return toml_float(value.get<double>());
        case nlohmann::json::value_t::string: return toml_string(value.get<std::string>());
        case nlohmann::json::value_t::array: {
            TomlValue array;
            array.kind = TomlKind::Array;
            array.items.reserve(value.size());
            for (const auto& item : value) {
                auto translated = json_to_toml_value(item);
                if (!translated) return translated;
                array.items.push_back(std::move(*translated));
            }
            return array;
        }
        case nlohmann::json::value_t::object: {
            // nlohmann::json keeps its members in byte order already.
            TomlValue table = toml_table();
            for (const auto& [key, member] : value.items()) {
                auto translated = json_to_toml_value(member);
                if (!translated) return translated;
                table_set(table, key, std::move(*translated));
            }
            return table;
        }
        // Binary values have no TOML form here and get the same refusal as null.
        case nlohmann::json::value_t::binary: break;
    }
    return std::unexpected(std::string(NULL_REFUSED));
}

// The way back is not exact for every kind: a date-time becomes a plain string, which
// json_to_toml_value would read as a string.
nlohmann::json toml_to_json_value(const TomlValue& value) {
    switch (value.kind) {
        case TomlKind::Null: return nullptr;
        case TomlKind::Bool: return value.boolean;
        case TomlKind::Integer:
            // Values marked as unsigned are held in a field of their own, so `integer` must not be
            // read for them.
            if (value.integer_is_u64) return value.u64;
            return value.integer;
        case TomlKind::Float:
            // JSON has no way to write infinity or NaN, so both become null.
            if (!std::isfinite(value.number)) return nullptr;
            return value.number;
        case TomlKind::String:
        case TomlKind::DateTime: return value.text;
        case TomlKind::Array: {
            nlohmann::json array = nlohmann::json::array();
            for (const TomlValue& item : value.items) array.push_back(toml_to_json_value(item));
            return array;
        }
        case TomlKind::Table: {
            nlohmann::json object = nlohmann::json::object();
            for (const auto& e : value.entries) object[e.key] = toml_to_json_value(e.value);
            return object;
        }
    }
    return nullptr;
}

// Tables merge key by key; for other kinds the patch replaces the target whole, arrays included.
// {a: {x: 1, y: 2}} with the patch {a: {y: 3}} gives {a: {x: 1, y: 3}}. Keys the patch leaves out
// stay, so a merge cannot remove a key from a table. The patch is taken by value so that its parts
// can be moved.
void merge_config_value(TomlValue& target, TomlValue patch) {
    if (!is_table(target) || !is_table(patch)) {
        target = std::move(patch);
        return;
    }
    for (auto& e : patch.entries) {
        if (TomlValue* member = table_get(target, e.key)) {
            merge_config_value(*member, std::move(e.value));
        } else {
            table_set(target, e.key, std::move(e.value));
        }
    }
}

// A worker sent in full is no echo, even if masking would leave it unchanged; storing it as sent
// gives the same result.
bool shortened_worker_echo(std::string_view stored, std::string_view sent) {
    return sent != stored && brovand_common::wallet_mask::mask_middle(stored) == sent;
}

// `prefix` is the dotted path so far, needed because some secret patterns match a full path and
// not just the last key.
void redact_secret_json(nlohmann::json& value, std::string_view prefix) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            const std::string path = prefix.empty() ? key : fmt::format("{}.{}", prefix, key);
            redact_secret_json(member, path);
        }
    } else if (value.is_array()) {
        // Items keep the path of their array, so strings in a list under a secret key are masked
        // too.
        for (auto& item : value) redact_secret_json(item, prefix);
    } else if (value.is_string() && !prefix.empty() && is_secret_config_key(prefix)) {
        value = REDACTED_PLACEHOLDER;
    }
}

}  // namespace brovand_api::rest

namespace brovand_api::rest {

// `config_path` only says where the result is written; the document to patch comes from
// load_config_document.
std::expected<nlohmann::json, RestError> apply_config_patch(const brovand_common::fs::Root& root,
                                                            std::string_view config_path, const nlohmann::json& patch) {
    // Held to the end, so the document that is checked and saved is still based on the latest
    // save.
    const std::lock_guard lock(config_file_lock());
    auto document = load_config_document(root);
    if (!document) return std::unexpected(bad_request(std::move(document.error())));

    auto translated = json_to_toml_value(patch);
    if (!translated) return std::unexpected(bad_request(std::move(translated.error())));
    if (!is_table(*translated)) return std::unexpected(bad_request("Config update body must be a JSON object"));

    // Collects every refused key for one message. The views point into `translated`, which is not
    // moved from until the merge.
    std::vector<std::string_view> refused;
    for (const auto& e : translated->entries) {
        if (!is_patchable_section(e.key)) refused.push_back(e.key);
    }
    if (!refused.empty()) {
        return std::unexpected(bad_request(fmt::format("Disallowed config keys: {}. Allowed: {}",
                                                       fmt::join(refused, ", "),
                                                       fmt::join(PATCHABLE_CONFIG_SECTIONS, ", "))));
    }

    // Has to run before the merge, which would already have put the array in the table's place.
    if (auto path = array_over_table(*document, *translated, "")) {
        return std::unexpected(bad_request(section_shape_refusal(*path)));
    }
    // A full copy, as the merge overwrites the old values that the echo, protection and fault
    // checks compare with.
    const TomlValue before = *document;
    merge_config_value(*document, std::move(*translated));
    // Comes before the checks and the save, so that they see the full worker name and not its
    // shortened form.
    keep_workers_sent_back_shortened(before, *document);
    if (auto unsafe = protection_change_refusal(before, *document)) {
        return std::unexpected(bad_request(std::move(*unsafe)));
    }
    // The loader's verdict before the value rules: a document the next
    // start would refuse gets the loader's own text.
    if (auto verdict = loader_refusal(root, *document)) return std::unexpected(bad_request(std::move(*verdict)));
    if (auto fault = new_fault_refusal(before, *document)) return std::unexpected(bad_request(std::move(*fault)));
    if (auto message = check_mining_value_ranges(*document)) return std::unexpected(bad_request(std::move(*message)));
    if (auto message = validate_config(*document)) return std::unexpected(bad_request(std::move(*message)));
    if (auto saved = save_to(root, config_path, *document); !saved) return std::unexpected(std::move(saved.error()));
    // The answer is the whole merged document, including the schema version stamped at load, not
    // just the patched keys.
    return toml_to_json_value(*document);
}

}  // namespace brovand_api::rest
