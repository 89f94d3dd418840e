#include <brovand_api/config/config_cache.hpp>

#include <brovand_api/file_stamp.hpp>
#include <brovand_api/fs_util.hpp>
#include <brovand_api/config/config_checks.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <mutex>
#include <string>

namespace brovand_api::rest {

namespace {

namespace fs = brovand_common::fs;
namespace blog = brovand_common::log;

using fs_util::FileStamp;
using fs_util::watched_stamp;

constexpr std::string_view TARGET = "brovand_api::config_cache";

// The file's table, whether the daemon's loader would take the file, and
// why there was no file to judge; the file it is about.
struct ReadTable {
    TomlValue table;
    std::optional<std::string> refusal;
    std::optional<std::string> unreadable;
    std::string_view path;
};

ReadTable read_table(const fs::Root& root) {
    const std::string_view path = config_read_path(root);
    // A primary that held the configuration and is gone is damage (a failed
    // rename, an editor's delete and create), not a unit on its fallback.
    if (path != PRIMARY_CONFIG_PATH && primary_config_held(root)) {
        return {toml_table(), std::nullopt, std::string("the file is gone"), PRIMARY_CONFIG_PATH};
    }
    auto text = fs::read_to_string(root, path);
    if (!text) return {toml_table(), std::nullopt, text.error().display_chain(), path};
    if (path == PRIMARY_CONFIG_PATH) (void)primary_config_held(root, *text);
    // No configuration is written empty: this is one being rewritten in
    // place, or lost to the flash.
    if (brovand_common::text::trim(*text).empty()) {
        return {toml_table(), std::nullopt, std::string("the file is empty"), path};
    }
    std::optional<std::string> refusal = loader_refusal_of_text(root, *text);
    auto parsed = parse_config_text(*text);
    if (!parsed) return {toml_table(), std::move(refusal), std::nullopt, path};
    return {std::move(*parsed), std::move(refusal), std::nullopt, path};
}

}  // namespace

DaemonConfigStamp daemon_config_stamp(const fs::Root& root) {
    const std::uint64_t generation = fs_util::config_generation();
    // One look-up where the primary file exists, as it does on a set-up unit.
    FileStamp stamp = watched_stamp(root, PRIMARY_CONFIG_PATH);
    if (!stamp.exists()) stamp = watched_stamp(root, FALLBACK_CONFIG_PATH);
    return DaemonConfigStamp{generation, stamp.size, stamp.modified};
}

TomlValue load_daemon_config(const fs::Root& root, DaemonConfigCache& cache) {
    // The key is taken before the file is read: a change in between is seen
    // at the next load.
    const std::uint64_t generation = fs_util::config_generation();
    const FileStamp stamp = watched_stamp(root, config_read_path(root));
    {
        const std::shared_lock lock(cache.lock);
        if (cache.entry && cache.entry->generation == generation && cache.entry->size == stamp.size &&
            cache.entry->modified == stamp.modified) {
            return cache.entry->table;
        }
    }
    ReadTable read = read_table(root);
    const std::unique_lock lock(cache.lock);
    if (read.unreadable) {
        // A file gone, empty or unreadable for a moment must not lift what
        // it set (a power target held under a breaker) until it is back.
        if (cache.accepted) {
            BROVAND_WARN(TARGET, "Configuration file could not be read — the last settings it took stay in force",
                         blog::text("path", read.path), blog::text("error", *read.unreadable));
            read.table = *cache.accepted;
        }
    } else if (!read.refusal) {
        cache.accepted = read.table;
    } else if (cache.accepted) {
        // Once per version of the file: the entry below holds its stamp.
        BROVAND_WARN(TARGET, "Configuration file refused by the loader — the last settings it took stay in force",
                     blog::text("path", config_read_path(root)), blog::text("error", *read.refusal));
        read.table = *cache.accepted;
    }
    cache.entry = DaemonConfigCacheEntry{generation, stamp.size, stamp.modified, read.table};
    return std::move(read.table);
}

const brovand_common::decode::Node* table_member(const brovand_common::decode::Node& table, std::string_view key) {
    if (table.kind != brovand_common::decode::Kind::Table) return nullptr;
    for (const brovand_common::decode::Entry& entry : table.entries) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

}  // namespace brovand_api::rest
