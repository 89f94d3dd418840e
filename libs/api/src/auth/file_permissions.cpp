/*
 * Checks the mode bits of the auth directory and auth file, and narrows them when they grant more
 * than wanted. Each problem is only logged and nothing is returned, so a caller goes on whatever
 * the outcome. The file's owner is checked too, but never changed.
 */
#include <brovand_api/auth/file_permissions.hpp>

#include <brovand_api/auth/middleware.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/log.hpp>

#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <sys/stat.h>

namespace brovand_api::auth {
namespace {

namespace blog = brovand_common::log;

constexpr std::string_view TARGET = "auth_perms";
constexpr std::uint32_t DIR_MODE = 0700;
constexpr std::uint32_t FILE_MODE = 0600;

std::string octal(std::uint32_t mode) { return fmt::format("0o{:o}", mode); }

std::string errno_text(int err) { return brovand_common::os_error_text(err); }

}  // namespace

void check_auth_file_permissions(const brovand_common::fs::Root& root, std::string_view path, std::uint32_t wanted,
                                 std::string_view label) {
    const std::string real = root.resolve(path).string();
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) {
        // Saved first, because the logging calls may overwrite errno.
        const int err = errno;
        BROVAND_WARN(TARGET, "could not stat {} for perm check", label, blog::text("path", path),
                     blog::text("error", errno_text(err)));
        return;
    }
    // Keeps the nine permission bits, so file type, setuid and sticky bits play no part in the
    // comparison.
    const std::uint32_t actual = static_cast<std::uint32_t>(st.st_mode) & 0777U;
    // Only extra bits matter. For wanted 0600, an actual 0644 leaves 0044 and is changed, while
    // 0400 leaves 0 and stays as it is, though narrower than wanted.
    if ((actual & ~wanted) == 0) return;
    BROVAND_WARN(TARGET, "{} perms wider than expected — tightening", label, blog::text("path", path),
                 blog::text("actual_mode", octal(actual)), blog::text("wanted_mode", octal(wanted)));
    if (::chmod(real.c_str(), static_cast<mode_t>(wanted)) != 0) {
        const int err = errno;
        BROVAND_ERROR(TARGET, "could not auto-tighten {} perms", label, blog::text("path", path),
                      blog::text("error", errno_text(err)));
    }
}

void check_auth_store_permissions(const brovand_common::fs::Root& root) {
    if (brovand_common::fs::exists(root, AUTH_DIR_PATH)) {
        check_auth_file_permissions(root, AUTH_DIR_PATH, DIR_MODE, "auth parent dir");
    }
    // A missing auth file is normal before a password is set, so it ends the check without a
    // warning.
    if (!brovand_common::fs::exists(root, AUTH_FILE_PATH)) return;
    check_auth_file_permissions(root, AUTH_FILE_PATH, FILE_MODE, "auth file");
    struct stat st {};
    if (::stat(root.resolve(AUTH_FILE_PATH).string().c_str(), &st) == 0 && st.st_uid != 0) {
        BROVAND_ERROR(TARGET, "auth file not owned by root (uid 0) — possible privilege drift",
                      blog::text("path", AUTH_FILE_PATH), blog::field("uid", static_cast<std::uint32_t>(st.st_uid)));
    }
}

}  // namespace brovand_api::auth
