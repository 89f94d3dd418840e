/*
 * Writes files atomically beneath a root, choosing the permissions from the file name and counting
 * successful writes of the main configuration. The path is checked first, so a bad one fails
 * before the file system is touched. Errors travel as IoError values holding an errno and a text.
 */
#include <brovand_api/fs_util.hpp>

#include <brovand_common/error.hpp>

#include <atomic>
#include <optional>

namespace brovand_api::fs_util {

namespace {

namespace fs = brovand_common::fs;

std::atomic<std::uint64_t> g_config_generation{0};

IoError os_error(int errnum) { return IoError{errnum, brovand_common::os_error_text(errnum)}; }

// Number 0 marks an error that did not come from the system; code() reports it as EINVAL.
IoError invalid_input(std::string message) { return IoError{0, std::move(message)}; }

// The files whose content must never be readable by other users.
bool holds_secrets(std::string_view file_name) { return file_name == "brovand.toml" || file_name == "auth.json"; }

// The last component of `path`, as a path library that knows no "." or ".."
// names would see it: none for "..", for a path of only slashes and for the
// empty path.
std::optional<std::string_view> file_name_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "..") return std::nullopt;
    if (last == ".") {
        // "a/." names "a".
        if (slash == std::string_view::npos || slash == 0) return std::nullopt;
        // Recursion handles repeated dots: "a/./." becomes "a/.", then "a".
        return file_name_of(path.substr(0, slash));
    }
    return last;
}

// False for the empty path and for slashes alone; a bare "a" passes.
bool has_parent(std::string_view path) {
    if (path.empty()) return false;
    return path.find_first_not_of('/') != std::string_view::npos;
}

}  // namespace

std::error_code IoError::code() const { return {errnum == 0 ? EINVAL : errnum, std::generic_category()}; }

std::uint64_t config_generation() { return g_config_generation.load(); }

IoStatus atomic_write_bytes(const fs::Root& root, std::string_view path, std::string_view bytes) {
    if (!has_parent(path)) return std::unexpected(invalid_input("atomic_write_bytes: path has no parent directory"));
    const std::optional<std::string_view> name = file_name_of(path);
    if (!name) return std::unexpected(invalid_input("atomic_write_bytes: path has no file name"));

    const bool secret = holds_secrets(*name);
    fs::AtomicWriteOptions options;
    options.temp_name = fs::unique_temp_name(*name);
    // Secret files get owner-only access. The choice rests on the last component, whatever the
    // directory, so "x/auth.json" is covered too.
    options.mode = secret ? 0600 : 0666;
    options.exact_mode = secret;
    options.ignore_dir_sync_failure = true;
    if (const int err = fs::atomic_write_errno(root, path, bytes, options)) return std::unexpected(os_error(err));

    // Failed writes have returned by now, so a changed count means that brovand.toml was written.
    if (*name == "brovand.toml") g_config_generation.fetch_add(1);
    return {};
}

}  // namespace brovand_api::fs_util

namespace brovand_api::rest {

fs_util::IoStatus write_file_atomic(const brovand_common::fs::Root& root, std::string_view path, std::string bytes) {
    auto written = fs_util::atomic_write_bytes(root, path, bytes);
    // Swapping with an empty string gives up the buffer's memory here, which clear() need not do.
    std::string().swap(bytes);
    return written;
}

}  // namespace brovand_api::rest
