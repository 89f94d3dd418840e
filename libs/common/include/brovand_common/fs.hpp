#pragma once
// The file-system root seam. Every absolute path of the device ("/sys",
// "/dev", "/proc", "/etc/brovaos", "/data", "/tmp/brova") is a logical path,
// resolved under a Root: "/" on the board, a temp directory in tests and on a
// simulated unit. The root comes from BROVAND_ROOT, read once at entry into a
// Root value that is passed to whoever touches files.
//
// Error messages always name the logical path ("failed to read
// /sys/class/gpio/gpio65/value"), never where the root put it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brovand_common/error.hpp>

namespace brovand_common::fs {

// Observes and steers the file operations made through a Root. A simulated
// board hangs one on its root so that sysfs behaves like the kernel's
// (writing "export" creates the line's directory, a value file refuses a
// write, a read returns the next scripted text) and so that tests see every
// write with its time. The board's own root carries none.
//
// Hooks see logical paths. They are called on the thread doing the I/O and
// must be thread-safe.
class FsHooks {
public:
    virtual ~FsHooks() = default;
    // Before a write to `path`: 0 lets it proceed, an errno fails it (nothing
    // is written).
    virtual int before_write(std::string_view path, std::string_view bytes);
    // After a write to `path` succeeded.
    virtual void after_write(std::string_view path, std::string_view bytes);
    // Before a read of `path`: a content or an errno replaces the file's;
    // nothing reads the file.
    virtual std::optional<std::expected<std::string, int>> on_read(std::string_view path);
    // Before atomic_write syncs the temporary file for `path`: 0 lets the
    // sync run, an errno fails it as fsync(2) would.
    virtual int before_fsync(std::string_view path);
};

class Root {
public:
    // The host root "/".
    Root() = default;
    // `base` must be an absolute directory path.
    explicit Root(std::filesystem::path base);

    // BROVAND_ROOT when set and not empty, else "/". A relative value is an
    // error (the daemon would resolve device paths against its cwd).
    [[nodiscard]] static Result<Root> from_env();

    [[nodiscard]] const std::filesystem::path& base() const { return m_base; }
    [[nodiscard]] bool is_host() const { return m_base == "/"; }

    // Real path of a logical one. Absolute paths are placed under the root,
    // after ".." is folded so none can climb out of it; relative paths stay
    // relative to the working directory.
    [[nodiscard]] std::filesystem::path resolve(std::string_view logical) const;
    // The same path as text, for a system call: a path already in normal
    // form is joined to the root without being split into components.
    [[nodiscard]] std::string resolve_native(std::string_view logical) const;

    // The same root with `hooks` observing its file operations.
    [[nodiscard]] Root with_hooks(std::shared_ptr<FsHooks> hooks) const;
    [[nodiscard]] FsHooks* hooks() const { return m_hooks.get(); }

private:
    std::filesystem::path m_base = "/";
    std::shared_ptr<FsHooks> m_hooks;
};

// Whole file as UTF-8 text. Not UTF-8: "stream did not contain valid UTF-8".
[[nodiscard]] Result<std::string> read_to_string(const Root& root, std::string_view path);
[[nodiscard]] Result<std::vector<std::uint8_t>> read_bytes(const Root& root, std::string_view path);
// A one-line attribute or setting (a sysfs value, a host name, a token): the
// file's text with white space trimmed from both ends; none when it cannot be
// read or nothing is left.
[[nodiscard]] std::optional<std::string> read_trimmed_nonempty(const Root& root, std::string_view path);

// Creates or truncates, then writes all of `bytes`.
[[nodiscard]] Status write(const Root& root, std::string_view path, std::string_view bytes);
// Writes to a file that must already exist (sysfs attributes): a missing one
// is "No such file or directory (os error 2)", never a new regular file.
[[nodiscard]] Status write_existing(const Root& root, std::string_view path, std::string_view bytes);

[[nodiscard]] Status create_dir_all(const Root& root, std::string_view path);
// Removes a file or an empty directory; a missing one is an error.
[[nodiscard]] Status remove(const Root& root, std::string_view path);
[[nodiscard]] Status rename(const Root& root, std::string_view from, std::string_view to);

enum class FileType : std::uint8_t { File, Directory, Symlink, Other };

struct Metadata {
    FileType type = FileType::Other;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;  // permission bits
};
// Follows symlinks, as stat(2) does.
[[nodiscard]] Result<Metadata> metadata(const Root& root, std::string_view path);
// Whether metadata can be read (a directory counts).
[[nodiscard]] bool exists(const Root& root, std::string_view path);

struct AtomicWriteOptions {
    // File name of the temporary sibling the bytes go to first; empty: the
    // target's name + ".tmp".
    std::string temp_name;
    // fsync the file before the rename and the directory after it. Off for
    // data that may be lost in a power cut but must never be torn.
    bool flush = true;
    // Permission bits the temporary is created with (less the umask unless
    // `exact_mode`).
    std::uint32_t mode = 0644;
    // Set the bits exactly, umask or not, also on a leftover temporary of the
    // same name: files holding secrets are never readable by others, not
    // even for a moment.
    bool exact_mode = false;
    // The new content is in place once the rename succeeded; with this set a
    // failed directory sync (which only weakens durability across a power
    // cut) is not reported.
    bool ignore_dir_sync_failure = false;
};

// Replaces `path` so that a reader (or a power cut) sees either the old or
// the new content, never a mix: write the temporary sibling, fsync it, rename
// it over the target, fsync the directory. On failure the temporary is
// removed and the target is left as it was.
[[nodiscard]] Status atomic_write(const Root& root, std::string_view path, std::string_view bytes,
                                  const AtomicWriteOptions& options = {});
// The same, for callers that report the errno of the failing step
// themselves: 0 on success.
[[nodiscard]] int atomic_write_errno(const Root& root, std::string_view path, std::string_view bytes,
                                     const AtomicWriteOptions& options = {});

// A temporary sibling name for `file_name` that no other writer in this or
// another process uses at the same moment: "<file>.tmp.<pid>.<seq>.<nanos>"
// with one counter for the whole process. It never ends in the target's
// extension, so a leftover from a crash is never mistaken for the file.
[[nodiscard]] std::string unique_temp_name(std::string_view file_name);
// Whether `file_name` has the form unique_temp_name gives: a name, ".tmp.",
// then three dot-separated decimal numbers.
[[nodiscard]] bool is_unique_temp_name(std::string_view file_name);

// Removes the temporaries (names as is_unique_temp_name) that writers killed
// before their rename left in `dir` and, `depth` levels down, in its
// subfolders; symbolic links are neither followed nor removed. Only for a
// start-up, before this process writes there. Gives the logical paths of the
// files removed; a folder that cannot be read is skipped.
[[nodiscard]] std::vector<std::string> remove_stale_temporaries(const Root& root, std::string_view dir,
                                                                unsigned depth);

// ---- descriptor-level helpers ------------------------------------------------
// For code that needs more than the calls above (append, preallocate, a
// chosen mode): the path is a real one, already resolved through a Root.

// Owns a descriptor and closes it on scope exit, ignoring the result there;
// callers to whom a close error matters call close_now().
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&&) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool ok() const { return m_fd >= 0; }
    // Closes now: 0, or the errno of the failed close.
    [[nodiscard]] int close_now();
    // The descriptor, no longer closed by this object.
    [[nodiscard]] int release() noexcept {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// open(2) with O_CLOEXEC added, retried on EINTR: the descriptor, or -1 with
// errno set.
[[nodiscard]] int open_fd(const char* real_path, int flags, unsigned mode = 0);

// Writes all of `bytes`: 0, or the errno of the failed write (EIO when a
// write makes no progress).
[[nodiscard]] int write_all(int fd, std::string_view bytes);

// Reads to the end onto `out`, retrying interrupted reads: 0, or the errno
// of the failed read (what came before it stays in `out`).
[[nodiscard]] int read_all(int fd, std::string& out);

// What read_stored_file gives for a pipe in a file's place (a socket cannot be
// opened at all).
inline constexpr int NOT_A_REGULAR_FILE = -1;

// Reads the whole file at a real path onto `out`: 0, an errno value, or
// NOT_A_REGULAR_FILE. It is opened without waiting, so a FIFO in a stored
// file's place is refused at once instead of holding the reader (a start-up
// with the boards already powered) until some writer comes; devices keep
// their blocking reads.
[[nodiscard]] int read_stored_file(const std::string& real_path, std::string& out);

}  // namespace brovand_common::fs
