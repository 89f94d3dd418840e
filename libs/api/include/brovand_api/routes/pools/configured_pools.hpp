#pragma once
// The pools configured in the configuration file, read straight from disk:
// the shared view, the pool listing and the pool documents learn from it
// which pools an operator set up, whatever the running session is doing.

#include <brovand_api/config/config_table.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/text.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api::rest {

struct ConfiguredPoolEntry {
    // Trimmed; never empty.
    std::string url;
    // As stored; empty when missing or not a text.
    std::string worker;
    std::optional<std::string> protocol;
    std::optional<std::string> sv2_url;
    std::optional<std::uint16_t> split_bps;
    // 0 for [pool], 1 for [pool.failover1], 2 for [pool.failover2].
    std::size_t index = 0;

    friend bool operator==(const ConfiguredPoolEntry&, const ConfiguredPoolEntry&) = default;
};

using ConfiguredPool = ConfiguredPoolEntry;

// [pool], [pool.failover1] and [pool.failover2] in that order, leaving out a
// table that is missing or has no non-blank `url`. Reads the file anew on
// each call (the primary file when it exists, else the fallback); an
// unreadable or unparsable file, or a `pool` that is no table, gives an
// empty list. Blocks on the file read.
[[nodiscard]] std::vector<ConfiguredPoolEntry> read_configured_pool_entries(const brovand_common::fs::Root& root);
// The same list from a document already parsed.
[[nodiscard]] std::vector<ConfiguredPoolEntry> configured_pool_entries(const TomlValue& document);

[[nodiscard]] inline std::vector<ConfiguredPoolEntry> read_configured_pools(const brovand_common::fs::Root& root) {
    return read_configured_pool_entries(root);
}

// Whether a saved pool's worker is the one the running session signed in
// with: a save that changed only the worker of the pool in use runs only once
// the client takes it up. A runtime that names no worker leaves it to the url.
[[nodiscard]] inline bool saved_worker_runs(std::string_view running_worker, std::string_view saved_worker) {
    return running_worker.empty() || running_worker == saved_worker;
}

// Whether the address the running session reports is a saved pool's: its
// url, or its `sv2_url` (trimmed), which is the address a Stratum V2 session
// on that pool reports.
[[nodiscard]] inline bool saved_address_runs(std::string_view saved_url,
                                             const std::optional<std::string>& saved_sv2_url,
                                             std::string_view running_url) {
    if (saved_url == running_url) return true;
    return saved_sv2_url && !running_url.empty() && brovand_common::text::trim(*saved_sv2_url) == running_url;
}

}  // namespace brovand_api::rest
