/*
 * Carries out the separate file steps of a safe replacement, with hooks on the root able to
 * observe or fail some of them. A caller keeps the order write, flush, rename, and stops at the
 * first nonzero result, so that the target is touched only once the new data is on disk.
 */
#include "file_replace.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <system_error>
#include <utility>
#include <unistd.h>

namespace brovand_autotuner::detail {

namespace fs = brovand_common::fs;

int create_dir_all(const fs::Root& root, std::string_view dir) {
    std::error_code ec;
    std::filesystem::create_directories(root.resolve(dir), ec);
    if (!ec) return 0;
    // Only these two categories hold errno values on POSIX; a code from another category would be
    // misread as one, so it becomes EIO.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return ec.value();
    return EIO;
}

int write_file(const fs::Root& root, std::string_view path, std::string_view bytes, FileAccess access) {
    if (fs::FsHooks* hooks = root.hooks()) {
        if (const int err = hooks->before_write(path, bytes)) return err;
    }
    const std::string real = root.resolve(path).string();
    const bool owner_only = access == FileAccess::Owner;
    fs::Fd fd(fs::open_fd(real.c_str(), O_WRONLY | O_CREAT | O_TRUNC, owner_only ? 0600 : 0666));
    if (!fd.ok()) return errno;
    // The mode given to open applies only when the file is created and is narrowed by the umask.
    // Setting it again before any byte is written covers a file that already existed.
    if (owner_only && ::fchmod(fd.get(), 0600) != 0) return errno;
    if (const int err = fs::write_all(fd.get(), bytes)) return err;
    // A close can report a delayed write error, so it is checked. EINTR is let through, as Linux
    // has released the descriptor by then.
    if (const int err = fd.close_now(); err != 0 && err != EINTR) return err;
    if (fs::FsHooks* hooks = root.hooks()) hooks->after_write(path, bytes);
    return 0;
}

int flush_file(const fs::Root& root, std::string_view path) {
    const std::string real = root.resolve(path).string();
    fs::Fd fd(fs::open_fd(real.c_str(), O_RDONLY));
    if (!fd.ok()) return errno;
    if (fs::FsHooks* hooks = root.hooks()) {
        if (const int err = hooks->before_fsync(path)) return err;
    }
    if (::fsync(fd.get()) != 0) return errno;
    return 0;
}

int rename_over(const fs::Root& root, std::string_view from, std::string_view to) {
    const std::string real_from = root.resolve(from).string();
    const std::string real_to = root.resolve(to).string();
    if (::rename(real_from.c_str(), real_to.c_str()) != 0) return errno;
    return 0;
}

int read_file(const fs::Root& root, std::string_view path, std::string& out) {
    if (fs::FsHooks* hooks = root.hooks()) {
        // An empty optional means the hook has no answer and the real file is read; otherwise its
        // error or its contents replace the read.
        if (auto scripted = hooks->on_read(path)) {
            if (!*scripted) return scripted->error();
            out = std::move(**scripted);
            return 0;
        }
    }
    const int err = fs::read_stored_file(root.resolve(path).string(), out);
    return err == fs::NOT_A_REGULAR_FILE ? EINVAL : err;
}

std::string with_extension(std::string_view path, std::string_view extension) {
    std::filesystem::path p(path);
    p.replace_extension(extension);
    return p.string();
}

std::string parent_dir(std::string_view path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace brovand_autotuner::detail
