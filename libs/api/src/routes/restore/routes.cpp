/*
 * Answers the two read-only restore-to-stock queries and builds the route table for the whole
 * feature. The preflight-checks handler copies what it needs out of AppState, runs probe on a
 * blocking worker and turns the resulting ChecksReport into JSON. The status handler needs no
 * worker, because it reads the record held by the RestoreRuntime. The two POST handlers are only
 * registered here.
 */
#include "internal.hpp"

#include <brovand_api/nullable_json.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>

#include <sys/stat.h>

#include <array>

namespace brovand_api::routes::restore_to_stock {

namespace {

using brovand_common::runtime::run_blocking;
using brovand_common::runtime::Task;
using ojson = nlohmann::ordered_json;
using nullable_json::optional_or_null;
namespace fs = brovand_common::fs;

// Order matters: which stops at the first hit, so a tool present in both /usr/sbin and /bin is
// reported from /usr/sbin.
constexpr std::array<std::string_view, 6> WHICH_DIRS = {"/usr/sbin",      "/usr/local/sbin", "/sbin",
                                                        "/usr/bin",       "/usr/local/bin",  "/bin"};
constexpr std::uint64_t ALL_PRESENT_MIN_MIB = 250;

// Uses stat rather than lstat, so a symlink to a regular file counts, while a directory or a
// dangling link does not.
bool is_regular(const fs::Root& root, std::string_view path) {
    struct stat st {};
    return ::stat(root.resolve(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Tests each candidate inside the given root but returns the path without that root prefix, for
// example "/usr/bin/tar", so the report shows paths as the device sees them.
std::optional<std::string> which(const fs::Root& root, std::string_view name) {
    for (std::string_view dir : WHICH_DIRS) {
        std::string candidate = std::string(dir) + "/" + std::string(name);
        if (is_regular(root, candidate)) return candidate;
    }
    return std::nullopt;
}

// The defaults describe a device where nothing was found. The preflight handler relies on that
// when it reports a default-built value after a failed worker.
struct ChecksReport {
    std::optional<std::string> setsid_path;
    std::optional<std::string> revert_script_path;
    std::optional<std::string> fw_setenv_path;
    std::uint64_t data_free_mib = 0;
    std::optional<std::string> tar_path;
    std::optional<std::string> nandwrite_path;
    std::optional<std::string> flash_erase_path;
    std::optional<std::string> platform_signature;
    bool platform_supported = false;
    bool platform_verified_revertable = false;
    bool all_present = false;
};

ChecksReport probe(const fs::Root& root, const FreeSpaceFn& free_space) {
    ChecksReport r;
    r.setsid_path = which(root, "setsid");
    r.fw_setenv_path = which(root, "fw_setenv");
    r.tar_path = which(root, "tar");
    r.nandwrite_path = which(root, "nandwrite");
    r.flash_erase_path = which(root, "flash_erase");
    r.platform_signature = detect_platform_signature(root);
    const PlatformProfile* row = r.platform_signature ? lookup_profile(*r.platform_signature) : nullptr;
    r.platform_supported = row != nullptr;
    r.platform_verified_revertable = row != nullptr && row->verified_revertable;
    // Must follow the profile lookup, because the row supplies the script to look for. With no row
    // an empty view is passed, which keeps the null pointer from being read.
    r.revert_script_path = find_revert_script(root, row ? row->revert_script : std::string_view());
    const auto free = free_space(root, DATA_DIR);
    // Whole mebibytes, rounded down: 262,143,999 bytes gives 249 and misses the 250 minimum, while
    // 262,144,000 gives 250 and meets it. An unknown amount of free space counts as 0 and so fails
    // too.
    r.data_free_mib = free ? *free / 1'048'576 : 0;
    r.all_present = r.setsid_path && r.revert_script_path && r.fw_setenv_path && r.tar_path && r.nandwrite_path &&
                    r.flash_erase_path && r.data_free_mib >= ALL_PRESENT_MIN_MIB && r.platform_supported &&
                    r.platform_verified_revertable;
    return r;
}


// Keys come out in the order they are assigned, since ordered_json keeps insertion order. Each key
// is written even when its path is absent, so clients see a fixed shape.
std::string report_json(const ChecksReport& r) {
    ojson out = ojson::object();
    out["setsid_path"] = optional_or_null<ojson>(r.setsid_path);
    out["revert_script_path"] = optional_or_null<ojson>(r.revert_script_path);
    out["fw_setenv_path"] = optional_or_null<ojson>(r.fw_setenv_path);
    out["data_free_mib"] = r.data_free_mib;
    out["tar_path"] = optional_or_null<ojson>(r.tar_path);
    out["nandwrite_path"] = optional_or_null<ojson>(r.nandwrite_path);
    out["flash_erase_path"] = optional_or_null<ojson>(r.flash_erase_path);
    out["platform_signature"] = optional_or_null<ojson>(r.platform_signature);
    out["platform_supported"] = r.platform_supported;
    out["platform_verified_revertable"] = r.platform_verified_revertable;
    out["all_present"] = r.all_present;
    return brovand_common::json::to_string(out);
}

}  // namespace

Task<http::Response> preflight_checks(http::Request, std::shared_ptr<AppState> state) {
    fs::Root root = state->root;
    FreeSpaceFn free_space = state->restore_to_stock->free_space;
    // The job owns copies of the root and the callback, so the worker thread does not touch
    // AppState.
    auto job = [root, free_space] { return probe(root, free_space); };
    auto report = co_await run_blocking(std::move(job));
    // A failed worker leaves every probe absent, as a failed probe would.
    co_return http::Response::json(200, report_json(report ? *report : ChecksReport{}));
}

http::Response restore_status(http::Request, std::shared_ptr<AppState> state) {
    return http::Response::json(200, status_json(state->restore_to_stock->read_status()));
}

http::RouteList restore_to_stock_routes() {
    http::RouteList routes;
    routes.push_back({http::Method::Get, "/api/system/restore-to-stock/preflight-checks", preflight_checks});
    // restore_status returns a plain Response instead of a Task, hence the at_once wrapper that
    // the coroutine handler above goes without.
    routes.push_back({http::Method::Get, "/api/system/restore-to-stock/status", http::at_once(restore_status)});
    routes.push_back({http::Method::Post, "/api/system/restore-to-stock", restore_to_stock_route});
    routes.push_back({http::Method::Post, "/api/system/restore-to-stock/preflight", restore_to_stock_preflight});
    return routes;
}

}  // namespace brovand_api::routes::restore_to_stock
