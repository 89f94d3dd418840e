#include <brovand_api/config/config_cache.hpp>

#include <brovand_api/file_stamp.hpp>
#include <brovand_api/fs_util.hpp>
#include <brovand_api/config/config_document.hpp>

#include <mutex>
#include <string>

namespace brovand_api::rest {

namespace {

namespace fs = brovand_common::fs;

using fs_util::FileStamp;
using fs_util::watched_stamp;

TomlValue read_table(const fs::Root& root) {
    auto text = fs::read_to_string(root, config_read_path(root));
    if (!text) return toml_table();
    auto parsed = parse_config_text(*text);
    if (!parsed) return toml_table();
    return std::move(*parsed);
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
    TomlValue table = read_table(root);
    const std::unique_lock lock(cache.lock);
    cache.entry = DaemonConfigCacheEntry{generation, stamp.size, stamp.modified, table};
    return table;
}

const brovand_common::decode::Node* table_member(const brovand_common::decode::Node& table, std::string_view key) {
    if (table.kind != brovand_common::decode::Kind::Table) return nullptr;
    for (const brovand_common::decode::Entry& entry : table.entries) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

}  // namespace brovand_api::rest
