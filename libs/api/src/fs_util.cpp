#include <brovand_api/fs_util.hpp>

#include <brovand_common/error.hpp>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brovand_api::fs_util {

namespace {

namespace fs = brovand_common::fs;

std::atomic<std::uint64_t> g_config_generation{0};

IoError os_error(int errnum) { return IoError{errnum, brovand_common::os_error_text(errnum)}; }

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
        return file_name_of(path.substr(0, slash));
    }
    return last;
}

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

    const std::filesystem::path target = root.resolve(path);
    const std::filesystem::path dir = target.parent_path();
    const std::string temp = (dir / fs::unique_temp_name(*name)).string();

    const bool secret = holds_secrets(*name);
    fs::Fd fd(fs::open_fd(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, secret ? 0600 : 0666));
    if (!fd.ok()) return std::unexpected(os_error(errno));
    auto give_up = [&temp](int err) {
        ::unlink(temp.c_str());
        return std::unexpected(os_error(err));
    };
    // A leftover of the same name keeps its own mode through O_TRUNC.
    if (secret && ::fchmod(fd.get(), 0600) != 0) return give_up(errno);
    if (const int err = fs::write_all(fd.get(), bytes)) return give_up(err);
    if (fs::FsHooks* hooks = root.hooks()) {
        if (const int err = hooks->before_fsync(path)) return give_up(err);
    }
    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR) return give_up(errno);
    }
    if (const int err = fd.close_now(); err != 0 && err != EINTR) return give_up(err);
    if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(errno);

    if (*name == "brovand.toml") g_config_generation.fetch_add(1);

    // The new content is in place; the directory sync only makes the rename
    // survive a power cut, and its failure changes nothing for the caller.
    fs::Fd dfd(fs::open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (dfd.ok()) (void)::fsync(dfd.get());
    return {};
}

}  // namespace brovand_api::fs_util

namespace brovand_api::rest::late {

fs_util::IoStatus write_file_atomic(const brovand_common::fs::Root& root, std::string_view path, std::string bytes) {
    auto written = fs_util::atomic_write_bytes(root, path, bytes);
    std::string().swap(bytes);
    return written;
}

}  // namespace brovand_api::rest::late
