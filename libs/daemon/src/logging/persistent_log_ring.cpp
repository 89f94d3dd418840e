// Own headers by relative path: the log-ring benchmark compiles this file
// into its program directly.
#include <brovand/logging/persistent_log_ring.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include <brovand_common/decode.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/json_reader.hpp>

namespace brovand::persistent_log_ring {

namespace decode = brovand_common::decode;

const decode::RecordSpec<LogRingCursor>& decode_spec(std::type_identity<LogRingCursor>) {
    static const decode::RecordSpec<LogRingCursor> spec = decode::record<LogRingCursor>(
        "LogRingCursor", decode::UnknownKeys::Skip,
        {decode::field<&LogRingCursor::active_index>("active_index", decode::Need::Required),
         decode::field<&LogRingCursor::offsets>("offsets", decode::Need::Required),
         decode::field<&LogRingCursor::sequence>("sequence", decode::Need::Required)});
    return spec;
}

namespace {

using brovand_common::Error;
using brovand_common::Result;
using brovand_common::Status;

using brovand_common::fs::Fd;
using brovand_common::fs::open_fd;

std::unexpected<Error> os_error(int errnum, std::string context) {
    return std::unexpected(Error::from_errno(errnum).context(std::move(context)));
}

// What messages name: the directory as configured, joined with the file name.
std::string logical_path(const PersistentLogRing& ring, std::string_view name) {
    return (std::filesystem::path(ring.logical_dir) / name).string();
}

bool pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    Fd fd(open_fd(path.c_str(), O_RDONLY));
    if (!fd.ok()) return std::nullopt;
    std::string out;
    if (brovand_common::fs::read_all(fd.get(), out) != 0) return std::nullopt;
    return out;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Creates the file when missing and sets its length to exactly MAX_BYTES,
// keeping whatever lies below that length. The descriptor stays open for
// the lines to come.
Status prepare_file(PersistentLogRing& ring, std::size_t index) {
    const std::string name = ring_file_name(index);
    const std::filesystem::path real = ring.dir / name;
    const int fd = open_fd(real.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) return os_error(errno, "opening log ring file " + logical_path(ring, name));
    if (::ftruncate(fd, static_cast<off_t>(ring.max_bytes)) != 0) {
        const int err = errno;
        ::close(fd);
        return os_error(err, "preallocating log ring file " + logical_path(ring, name));
    }
    close_fd(ring.file_fds[index]);
    ring.file_fds[index] = fd;
    return {};
}

// The ring file to write a line into. The kept descriptor serves while the
// file still has a name; a file deleted or replaced under the daemon is
// looked up by name again, never created, so a deleted one stays gone (and
// its lines lost) until the next start sizes it again.
int ring_file_fd(PersistentLogRing& ring, std::size_t index) {
    int& fd = ring.file_fds[index];
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
        close_fd(fd);
    }
    const std::filesystem::path path = ring.dir / ring_file_name(index);
    fd = open_fd(path.c_str(), O_WRONLY);
    return fd;
}

void drop_cursor_fds(PersistentLogRing& ring) {
    close_fd(ring.cursor_fd);
    close_fd(ring.spare_fd);
}

// Writes the cursor as write_cursor() does, through the directory's
// descriptor, keeping the new cursor's descriptor; then creates the empty
// temporary file the next line writes into. False on any failure.
bool start_swapping(PersistentLogRing& ring, std::string_view text) {
    // Both names are literals, so their data is terminated.
    const char* tmp_name = CURSOR_TMP_NAME.data();
    const char* cursor_name = CURSOR_NAME.data();
    int fd = ::openat(ring.dir_fd, tmp_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (brovand_common::fs::write_all(fd, text) != 0 ||
        ::renameat(ring.dir_fd, tmp_name, ring.dir_fd, cursor_name) != 0) {
        ::close(fd);
        return false;
    }
    ring.cursor_fd = fd;
    ring.spare_fd = ::openat(ring.dir_fd, tmp_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return ring.spare_fd >= 0;
}

// The cursor rewrite of every line. The temporary file's inode is kept: the
// new text goes into it, and one atomic exchange of the two names makes it
// the cursor while the old cursor becomes the temporary file, the inode the
// next line writes into. The cursor name always holds a whole cursor, as
// with a rename, without creating and freeing a file per line. Where the
// exchange is refused, or any step fails, the line falls back to
// write_cursor().
void rewrite_cursor(PersistentLogRing& ring) {
    if (ring.no_exchange || ring.dir_fd < 0) {
        (void)write_cursor(ring);
        return;
    }
    const std::string text = cursor_json(ring);
    if (ring.cursor_fd < 0 || ring.spare_fd < 0) {
        drop_cursor_fds(ring);
        if (start_swapping(ring, text)) return;
        drop_cursor_fds(ring);
        // The directory may have been replaced: look it up again.
        close_fd(ring.dir_fd);
        ring.dir_fd = open_fd(ring.dir.c_str(), O_RDONLY | O_DIRECTORY);
        (void)write_cursor(ring);
        return;
    }
    // The inode to write must still have a name; its length is taken as it
    // is, whoever wrote it last.
    struct stat st {};
    const auto size = static_cast<off_t>(text.size());
    const bool written = ::fstat(ring.spare_fd, &st) == 0 && st.st_nlink > 0 && pwrite_all(ring.spare_fd, text, 0) &&
                         (st.st_size <= size || ::ftruncate(ring.spare_fd, size) == 0);
    if (written) {
        if (::renameat2(ring.dir_fd, CURSOR_TMP_NAME.data(), ring.dir_fd, CURSOR_NAME.data(), RENAME_EXCHANGE) == 0) {
            std::swap(ring.cursor_fd, ring.spare_fd);
            return;
        }
        if (errno == EINVAL || errno == ENOSYS) ring.no_exchange = true;
    }
    drop_cursor_fds(ring);
    (void)write_cursor(ring);
}

// The stored cursor, or a fresh one when it is missing or not valid.
LogRingCursor load_cursor(const PersistentLogRing& ring) {
    LogRingCursor cursor;
    cursor.offsets.assign(ring.file_count, 0);
    const auto text = read_file(ring.dir / CURSOR_NAME);
    if (!text) return cursor;
    auto parsed = brovand_common::json::from_str<LogRingCursor>(*text);
    if (!parsed) return cursor;
    return std::move(*parsed);
}

}  // namespace

PersistentLogRing::~PersistentLogRing() {
    close_fd(dir_fd);
    for (int& fd : file_fds) close_fd(fd);
    close_fd(cursor_fd);
    close_fd(spare_fd);
}

std::string ring_file_name(std::size_t index) { return "brovand-log-ring" + std::to_string(index) + ".log"; }

bool disable_value_switches_off(const std::optional<std::string>& value) {
    if (!value) return false;
    for (std::string_view on : {"1", "on", "ON", "yes", "YES", "true", "TRUE"}) {
        if (*value == on) return true;
    }
    return false;
}

std::string cursor_json(const PersistentLogRing& ring) {
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object();
    w.member("active_index", static_cast<std::uint64_t>(ring.active_index));
    w.key("offsets").begin_array();
    for (std::uint64_t off : ring.offsets) w.value(off);
    w.end_array();
    w.member("sequence", ring.sequence);
    w.end_object();
    return out;
}

Status write_cursor(const PersistentLogRing& ring) {
    const std::string text = cursor_json(ring);
    const std::filesystem::path tmp = ring.dir / CURSOR_TMP_NAME;
    {
        Fd fd(open_fd(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
        if (!fd.ok()) return os_error(errno, "writing " + logical_path(ring, CURSOR_TMP_NAME));
        if (const int err = brovand_common::fs::write_all(fd.get(), text)) {
            return os_error(err, "writing " + logical_path(ring, CURSOR_TMP_NAME));
        }
        if (const int err = fd.close_now()) return os_error(err, "writing " + logical_path(ring, CURSOR_TMP_NAME));
    }
    // rename(2) replaces the old cursor atomically: removing it first would
    // only open a window in which a crash loses the cursor.
    const std::filesystem::path cursor = ring.dir / CURSOR_NAME;
    if (::rename(tmp.c_str(), cursor.c_str()) != 0) {
        return os_error(errno, "committing log ring cursor " + logical_path(ring, CURSOR_NAME));
    }
    return {};
}

Result<std::shared_ptr<PersistentLogRing>> open(const brovand_common::fs::Root& root) {
    if (disable_value_switches_off(brovand_common::env::var(DISABLE_ENV))) {
        return std::shared_ptr<PersistentLogRing>();
    }
    auto ring = std::make_shared<PersistentLogRing>();
    ring->logical_dir = brovand_common::env::var(DIR_ENV).value_or(std::string(DEFAULT_DIR));
    ring->dir = root.resolve(ring->logical_dir);

    std::error_code ec;
    std::filesystem::create_directories(ring->dir, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec).context("creating log ring dir " + ring->logical_dir));

    ring->file_fds.assign(ring->file_count, -1);
    for (std::size_t i = 0; i < ring->file_count; ++i) {
        Status st = prepare_file(*ring, i);
        if (!st) return std::unexpected(std::move(st.error()));
    }

    LogRingCursor cursor = load_cursor(*ring);
    ring->active_index = cursor.active_index < ring->file_count ? static_cast<std::size_t>(cursor.active_index) : 0;
    cursor.offsets.resize(ring->file_count, 0);
    for (std::uint64_t& off : cursor.offsets) off = std::min(off, ring->max_bytes);
    ring->offsets = std::move(cursor.offsets);
    ring->sequence = cursor.sequence;

    Status st = write_cursor(*ring);
    if (!st) return std::unexpected(std::move(st.error()));
    // Without it every line names its files by path.
    ring->dir_fd = open_fd(ring->dir.c_str(), O_RDONLY | O_DIRECTORY);
    return ring;
}

void append(PersistentLogRing& ring, std::string_view bytes) {
    if (bytes.size() > ring.max_bytes) bytes = bytes.substr(bytes.size() - ring.max_bytes);
    const std::uint64_t n = bytes.size();
    if (ring.offsets[ring.active_index] + n > ring.max_bytes) {
        ring.active_index = (ring.active_index + 1) % ring.file_count;
        ring.offsets[ring.active_index] = 0;
    }
    const int fd = ring_file_fd(ring, ring.active_index);
    if (fd < 0) return;
    if (!pwrite_all(fd, bytes, ring.offsets[ring.active_index])) return;
    ring.offsets[ring.active_index] += n;
    if (ring.sequence != std::numeric_limits<std::uint64_t>::max()) ++ring.sequence;
    rewrite_cursor(ring);
}

RingTeeWriter::RingTeeWriter(std::shared_ptr<PersistentLogRing> ring, int stdout_fd)
    : m_ring(std::move(ring)), m_stdout_fd(stdout_fd) {}

Status RingTeeWriter::write(std::string_view bytes) {
    Status st = logging::write_all_fd(m_stdout_fd, bytes);
    if (!st) return st;
    // Standard output is written before the lock: a slow ring never holds
    // up the console, at the cost of ring order possibly differing from
    // console order for lines logged at the same moment.
    std::lock_guard lock(m_ring->mutex);
    append(*m_ring, bytes);
    return {};
}

}  // namespace brovand::persistent_log_ring
