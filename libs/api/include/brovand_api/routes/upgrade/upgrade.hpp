#pragma once
// The browser's firmware upgrade: POST "/api/system/upgrade" and its aliases
// "/api/v1/system/upgrade" and "/api/v1/firmware/update". A package is
// staged privately under "/tmp/brovaos-upgrade", verified against the pinned
// release key, refused when older than the running firmware, tested by the
// platform's "sysupgrade" and, when asked, flashed to the inactive slot two
// seconds later by a background task.

#include <brovand_api/flash_guard.hpp>
#include <brovand_api/http/types.hpp>
#include <brovand_common/runtime.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::rest {

// Logical path under the state's root.
inline constexpr std::string_view UPGRADE_STAGING_ROOT = "/tmp/brovaos-upgrade";
inline constexpr std::uint64_t UPGRADE_UPLOAD_LIMIT = 134'217'728;
// The answer to an apply once the daemon has begun to stop.
inline constexpr std::string_view FLASH_REFUSED_STOPPING =
    "The daemon is stopping: no flash is scheduled. Apply the package again once it runs.";
// A reboot or daemon restart accepted before the apply would cut the write
// short.
inline constexpr std::string_view FLASH_REFUSED_RESTARTING =
    "A reboot or daemon restart is under way: no flash is scheduled. Apply the package again once the unit runs.";
inline constexpr std::string_view FLASH_REFUSED_RESTORING =
    "A restore to stock is scheduled or running on this miner; wait for it to finish.";
// The streamed body's cap leaves room for the form around a package of
// exactly the limit, so the route itself answers one byte more.
inline constexpr std::uint64_t UPGRADE_BODY_CAP = UPGRADE_UPLOAD_LIMIT + 1'048'576;

// {"message": text, "status": "error"} with `status`.
[[nodiscard]] http::Response upgrade_error_json(std::uint16_t status, std::string_view text);
[[nodiscard]] http::Response upgrade_bad_request(std::string_view text);

// The package's file name as staged: the last path component ("/" the only
// separator; "brovaos-sysupgrade.tar" when there is none or it is not
// UTF-8), every character but ASCII letters, digits, "-", "." and "_"
// replaced by one "_".
[[nodiscard]] std::string sanitize_upload_name(std::string_view file_name);
// ".tar", ".tar.gz", ".tgz" or ".bmu", ignoring ASCII case.
[[nodiscard]] bool is_accepted_package_name(std::string_view name);
// "1", "on", "yes", "true" (trimmed, ASCII case ignored).
[[nodiscard]] bool parse_apply_flag(std::string_view text);

// What the upload half hands the validation half.
struct UpgradePackage {
    std::string path;  // logical
    std::optional<std::string> file_name;
    std::optional<std::uint64_t> bytes_written;
    bool reused = false;
    bool apply = false;
};

[[nodiscard]] brovand_common::runtime::Task<http::Response> system_upgrade(http::Request request,
                                                                            std::shared_ptr<AppState> state);
// Stock-archive sniff, signature, version, rollback policy, "sysupgrade
// --test", then scheduling.
[[nodiscard]] brovand_common::runtime::Task<http::Response> validate_and_schedule_upgrade(
    UpgradePackage package, std::shared_ptr<AppState> state);
// The detached flash: waits 2 s on the state's clock, runs "sysupgrade -f",
// logs and audits the outcome, then releases `hold`. A stop begun before the
// flash starts ends it there, unflashed, with a log line and an audit entry.
[[nodiscard]] brovand_common::runtime::Task<void> browser_sysupgrade_task(std::string path,
                                                                           std::shared_ptr<AppState> state,
                                                                           FlashHold hold);

[[nodiscard]] http::RouteList upgrade_routes();

}  // namespace brovand_api::rest
