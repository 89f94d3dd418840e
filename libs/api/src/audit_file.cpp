/*
 * Keeps an append-only log of audit records, one JSON record per line, below a byte cap. An append
 * takes a process-wide lock, creates the parent directory, closes an unfinished last line, writes
 * the record, and then trims the file while still holding the lock. Trimming keeps the newest
 * whole lines and replaces the file in one atomic write. The cap comes from the environment, with
 * a built-in default.
 */
#include <brovand_api/audit_file.hpp>

#include <brovand_api/state.hpp>

#include <brovand_common/env.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brovand_api {

namespace {

using brovand_common::Error;
using brovand_common::Status;

std::unexpected<Error> os_fail(int errnum, std::string_view what, std::string_view path) {
    return std::unexpected(Error::from_errno(errnum).context(fmt::format("failed to {} {}", what, path)));
}

using brovand_common::fs::Fd;
using brovand_common::fs::open_fd;
using brovand_common::fs::write_all;

// Reads up to `want` bytes from `offset`, fewer only at the end of the file.
int read_at(int fd, std::uint64_t offset, std::uint64_t want, std::string& out) {
    // This moves the descriptor's read position only: writes on an O_APPEND descriptor still go to
    // the end, so the append below can use one descriptor for both.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return errno;
    out.resize(static_cast<std::size_t>(want));
    std::size_t got = 0;
    // A single read may return fewer bytes than asked for, so it repeats until the buffer is full
    // or the file ends.
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return 0;
}

// One lock serves every audit path in the process. It is not recursive, and append_audit_record
// holds it across the trim, so trim_audit_file must not take it again.
std::mutex& audit_file_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::uint64_t audit_log_max_bytes() {
    const auto text = brovand_common::env::var(AUDIT_LOG_MAX_BYTES_ENV);
    if (!text) return DEFAULT_AUDIT_LOG_MAX_BYTES;
    const auto value = brovand_common::text::parse_int<std::uint64_t>(*text);
    // Text that does not parse as a number, and zero, give the default: a cap of 0 would make each
    // trim empty the file.
    if (!value || *value == 0) return DEFAULT_AUDIT_LOG_MAX_BYTES;
    return *value;
}

Status trim_audit_file(const brovand_common::fs::Root& root, std::string_view path, std::uint64_t cap) {
    const std::filesystem::path target = root.resolve(path);
    struct stat st {};
    // A file that cannot be examined, such as one not yet created, counts as nothing to trim.
    if (::stat(target.c_str(), &st) != 0) return {};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size <= cap) return {};

    // The byte before the cut point tells whether the tail starts on a line.
    Fd fd(open_fd(target.c_str(), O_RDONLY));
    if (!fd.ok()) return os_fail(errno, "open", path);
    std::string window;
    // With size 25 and cap 10 this reads 11 bytes from offset 14. If byte 14 is a line end, the
    // tail is bytes 15 to 24, exactly the cap; otherwise the cut record is dropped up to its line
    // end. The subtraction cannot wrap, because size is larger than cap here.
    if (const int err = read_at(fd.get(), size - cap - 1, cap + 1, window)) return os_fail(err, "read", path);
    const std::size_t line_end = window.find('\n');
    // Without a line end in the window the tail is empty, so a single unfinished record longer
    // than the cap is removed altogether.
    const std::string_view tail =
        line_end == std::string::npos ? std::string_view() : std::string_view(window).substr(line_end + 1);

    brovand_common::fs::AtomicWriteOptions options;
    options.temp_name = brovand_common::fs::unique_temp_name(target.filename().string());
    return brovand_common::fs::atomic_write(root, path, tail, options);
}

Status append_audit_record(const brovand_common::fs::Root& root, std::string_view path,
                           const brovand_api_types::audit_log::AuditRecord& record) {
    // Held to the end of the function: an append by another thread between the trim's read and its
    // replacement of the file would be lost.
    const std::lock_guard lock(audit_file_mutex());

    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        if (auto made = brovand_common::fs::create_dir_all(root, parent.string()); !made) return made;
    }
    const std::filesystem::path target = root.resolve(path);
    const std::string line = brovand_api_types::audit_log::to_json(record);
    {
        Fd fd(open_fd(target.c_str(), O_RDWR | O_APPEND | O_CREAT, 0666));
        if (!fd.ok()) return os_fail(errno, "open", path);
        // A last line without its end (power lost between the two writes
        // below, or a torn block) is closed first, so this record does not
        // join it and become unreadable with it.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return os_fail(errno, "stat", path);
        if (st.st_size > 0) {
            std::string last;
            if (const int err = read_at(fd.get(), static_cast<std::uint64_t>(st.st_size) - 1, 1, last)) {
                return os_fail(err, "read", path);
            }
            if (last != "\n") {
                if (const int err = write_all(fd.get(), "\n")) return os_fail(err, "write", path);
            }
        }
        // The line end goes in its own write: a reader may meet the record
        // without it, and the reader accepts such a last line.
        if (const int err = write_all(fd.get(), line)) return os_fail(err, "write", path);
        if (const int err = write_all(fd.get(), "\n")) return os_fail(err, "write", path);
        // The explicit close lets a late write error reach the caller. EINTR is tolerated, since
        // the data was already handed over and Linux has released the descriptor by then.
        if (const int err = fd.close_now(); err != 0 && err != EINTR) return os_fail(err, "close", path);
    }
    return trim_audit_file(root, path, audit_log_max_bytes());
}

brovand_api_types::audit_log::AuditHandle audit_handle(const AppState& state) {
    return brovand_api_types::audit_log::AuditHandle{.ring = state.audit_ring,
                                                     .appender = std::make_shared<RootAuditFileAppender>(state.root),
                                                     .clock = state.clock};
}

}  // namespace brovand_api
