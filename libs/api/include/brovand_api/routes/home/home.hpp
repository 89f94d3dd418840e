#pragma once
// The dashboard's statistics, history, upgrade-status, home-heater,
// schedule and profile routes, and the hacker-mode debug routes, as one
// route list for the router.

#include <brovand_api/http/types.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/process.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api::rest {

// ---- system statistics -----------------------------------------------------------

struct DiskUsage {
    std::string mount_point;
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::optional<double> used_percent;
    bool read_only = false;
    bool alert = false;
};

struct SystemStats {
    std::uint64_t uptime_s = 0;
    double load_avg_1m = 0.0;
    double load_avg_5m = 0.0;
    double load_avg_15m = 0.0;
    double load_percent_1m = 0.0;
    std::uint32_t cpu_count = 1;
    std::uint64_t mem_total_kb = 0;
    std::uint64_t mem_available_kb = 0;
    std::uint64_t mem_used_kb = 0;
    std::optional<double> mem_used_percent;
    std::optional<double> soc_temp_c;
    std::optional<std::string> soc_temp_source;
    std::vector<DiskUsage> disks;
    bool disk_alert = false;
};

// What statvfs(3) reports of one filesystem.
struct FilesystemStats {
    std::uint64_t blocks = 0;
    std::uint64_t free_blocks = 0;
    std::uint64_t available_blocks = 0;
    std::uint64_t fragment_size = 0;
    bool read_only = false;
};
// The statistics of a logical path; none when the call fails.
using StatvfsFn = std::function<std::optional<FilesystemStats>(std::string_view logical_path)>;
// statvfs(3) on the path resolved under `root`.
[[nodiscard]] StatvfsFn host_statvfs(brovand_common::fs::Root root);

// Reads /proc, the thermal zones and the watched mount points; every source
// that cannot be read gives its default. Blocks on file reads.
[[nodiscard]] SystemStats read_system_stats(const brovand_common::fs::Root& root, const StatvfsFn& statvfs);
// Keys in field order.
[[nodiscard]] std::string system_stats_json(const SystemStats& stats);

// ---- upgrade status -----------------------------------------------------------

inline constexpr std::string_view UPGRADE_STAGE_ROOT = "/tmp/brovaos-upgrade";

struct StagingFile {
    std::optional<std::uint64_t> modified_ms;
    std::uint64_t size = 0;
    std::string path;
    std::string file_name;
    bool is_package = false;
};

// Regular files under `dir` (a logical path), subdirectories down to level
// 2, at most 32 files in all; symbolic links are not followed.
void collect_staging_files(const brovand_common::fs::Root& root, const std::string& dir, unsigned level,
                           std::vector<StagingFile>& out);
// `fw_printenv -n <name>`, trimmed; none when it fails or prints nothing.
[[nodiscard]] std::optional<std::string> read_boot_env(brovand_common::process::CommandRunner& runner,
                                                       std::string_view name);
// The whole answer of the four upgrade-status paths. Blocks on the walk and
// the tool runs.
[[nodiscard]] std::string upgrade_status_answer(const brovand_common::fs::Root& root,
                                                brovand_common::process::CommandRunner* runner);

}  // namespace brovand_api::rest
