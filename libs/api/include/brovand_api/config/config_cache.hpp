#pragma once
// The cached configuration table of the read-only handlers (status,
// statistics, home status, metrics, notification settings): the file is
// parsed again only when the configuration generation, its size or its
// modification time changed.

#include <brovand_common/decode_tree.hpp>
#include <brovand_common/fs.hpp>

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace brovand_api::rest {

struct DaemonConfigCacheEntry {
    std::uint64_t generation = 0;
    std::uint64_t size = 0;
    // Nanoseconds since the epoch; none when the metadata could not be read.
    std::optional<std::int64_t> modified;
    brovand_common::decode::Node table;
};

// One per API instance, shared by every handler through the state.
struct DaemonConfigCache {
    std::shared_mutex lock;
    std::optional<DaemonConfigCacheEntry> entry;
    // The last table read from a file the daemon's loader would take.
    std::optional<brovand_common::decode::Node> accepted;
};

// What a cached table is keyed on; equal stamps mean the same table.
struct DaemonConfigStamp {
    std::uint64_t generation = 0;
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified;
    friend bool operator==(const DaemonConfigStamp&, const DaemonConfigStamp&) = default;
};

// The stamp of the file load_daemon_config would read now.
[[nodiscard]] DaemonConfigStamp daemon_config_stamp(const brovand_common::fs::Root& root);

// A copy of "/data/brovand.toml" (else "/etc/brovand.toml") as a sorted TOML
// table. Never fails: an absent, unreadable or invalid file is an empty
// table, and no schema check runs. A file the daemon's loader refuses (a
// hand edit with an unknown key, say) replaces nothing: the last table it
// took stays, as the running services keep their settings, until the file
// loads again; so does a file that is gone, empty or unreadable. Before any
// file was taken, a refused one is read as it is and a missing one is empty.
[[nodiscard]] brovand_common::decode::Node load_daemon_config(const brovand_common::fs::Root& root,
                                                              DaemonConfigCache& cache);

// The first member named `key` of a table; none for a node that is no
// table or has no such member.
[[nodiscard]] const brovand_common::decode::Node* table_member(const brovand_common::decode::Node& table,
                                                              std::string_view key);

}  // namespace brovand_api::rest
