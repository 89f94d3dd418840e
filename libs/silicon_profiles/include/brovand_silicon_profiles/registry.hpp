#pragma once
// The process-wide registry of silicon-profile bundles. Start-up loads it once
// from the profiles directory under the write lock; the API reads it later.

#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>

#include <cstddef>
#include <shared_mutex>
#include <string_view>

namespace brovand_silicon_profiles::registry {

struct LoadReport {
    std::size_t loaded = 0;   // bundles loaded
    std::size_t skipped = 0;  // files skipped

    friend bool operator==(const LoadReport&, const LoadReport&) = default;
};

class ProfileRegistry {
public:
    // Bundle parsing is not built yet: an existing directory loads nothing
    // and skips nothing; a missing one is an error. On error the registry
    // keeps what it held.
    [[nodiscard]] brovand_common::Result<LoadReport> load(const brovand_common::fs::Root& root,
                                                          std::string_view dir);

    // Guards the registry; start-up takes it for writing around load().
    [[nodiscard]] std::shared_mutex& lock() { return m_lock; }

private:
    std::shared_mutex m_lock;
};

// The process-wide instance, created empty on first use.
[[nodiscard]] ProfileRegistry& global();

}  // namespace brovand_silicon_profiles::registry
