#include <brovand_api/config/config_cache.hpp>

#include <brovand_api/fs_util.hpp>
#include <brovand_api/config/config_document.hpp>

#include <mutex>
#include <string>

#include <sys/stat.h>

namespace brovand_api::rest {

namespace {

namespace fs = brovand_common::fs;

struct FileStamp {
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified;
};

FileStamp stamp_of(const fs::Root& root, std::string_view path) {
    struct stat st {};
    const std::string real = root.resolve_native(path);
    if (::stat(real.c_str(), &st) != 0) return {};
    const std::int64_t nanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return {static_cast<std::uint64_t>(st.st_size), nanos};
}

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
    FileStamp stamp = stamp_of(root, PRIMARY_CONFIG_PATH);
    if (!stamp.modified) stamp = stamp_of(root, FALLBACK_CONFIG_PATH);
    return DaemonConfigStamp{generation, stamp.size, stamp.modified};
}

TomlValue load_daemon_config(const fs::Root& root, DaemonConfigCache& cache) {
    // The key is taken before the file is read: a change in between is seen
    // at the next load.
    const std::uint64_t generation = fs_util::config_generation();
    const FileStamp stamp = stamp_of(root, config_read_path(root));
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
