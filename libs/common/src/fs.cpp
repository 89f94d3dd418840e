#include <brovand_common/fs.hpp>
#include <brovand_common/fs_no_follow.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <brovand_common/env.hpp>
#include <brovand_common/text.hpp>

namespace brovand_common::fs {
namespace {

std::unexpected<Error> os_fail(int errnum, std::string context) {
    return std::unexpected(Error::from_errno(errnum).context(std::move(context)));
}

Result<std::string> read_raw(const Root& root, std::string_view path) {
    const std::string context = fmt::format("failed to read {}", path);
    if (FsHooks* hooks = root.hooks()) {
        if (auto scripted = hooks->on_read(path)) {
            if (!*scripted) return os_fail(scripted->error(), context);
            return std::move(**scripted);
        }
    }
    std::string out;
    if (const int err = read_stored_file(root.resolve_native(path), out)) {
        if (err == NOT_A_REGULAR_FILE) return std::unexpected(Error("not a regular file (a pipe)").context(context));
        return os_fail(err, context);
    }
    return out;
}

Status write_with_flags(const Root& root, std::string_view path, std::string_view bytes, int flags) {
    const std::string context = fmt::format("failed to write {}", path);
    FsHooks* hooks = root.hooks();
    if (hooks != nullptr) {
        if (const int err = hooks->before_write(path, bytes)) return os_fail(err, context);
    }
    const std::string real = root.resolve(path).string();
    Fd fd(open_fd(real.c_str(), O_WRONLY | flags, 0644));
    if (!fd.ok()) return os_fail(errno, context);
    if (int err = write_all(fd.get(), bytes)) return os_fail(err, context);
    // sysfs attributes may report a refused value only at close.
    if (const int err = fd.close_now(); err != 0 && err != EINTR) return os_fail(err, context);
    if (hooks != nullptr) hooks->after_write(path, bytes);
    return {};
}

}  // namespace

Fd::~Fd() {
    if (m_fd >= 0) ::close(m_fd);
}

int Fd::close_now() {
    const int rc = ::close(m_fd);
    m_fd = -1;
    return rc == 0 ? 0 : errno;
}

int open_fd(const char* real_path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::open(real_path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int read_stored_file(const std::string& real_path, std::string& out) {
    Fd fd(open_fd(real_path.c_str(), O_RDONLY | O_NONBLOCK));
    if (!fd.ok()) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (S_ISFIFO(st.st_mode)) return NOT_A_REGULAR_FILE;
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return errno;
    return read_all(fd.get(), out);
}

int read_all(int fd, std::string& out) {
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

int write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

int FsHooks::before_write(std::string_view /*path*/, std::string_view /*bytes*/) { return 0; }
void FsHooks::after_write(std::string_view /*path*/, std::string_view /*bytes*/) {}
std::optional<std::expected<std::string, int>> FsHooks::on_read(std::string_view /*path*/) { return std::nullopt; }
int FsHooks::before_fsync(std::string_view /*path*/) { return 0; }

Root Root::with_hooks(std::shared_ptr<FsHooks> hooks) const {
    Root copy = *this;
    copy.m_hooks = std::move(hooks);
    return copy;
}

Root::Root(std::filesystem::path base) : m_base(std::move(base)) {
    // "/a/b/" and "/a/b" are the same root.
    if (m_base != "/" && !m_base.has_filename()) m_base = m_base.parent_path();
}

Result<Root> Root::from_env() {
    auto value = env::var("BROVAND_ROOT");
    if (!value || value->empty()) return Root();
    std::filesystem::path base(*value);
    if (!base.is_absolute()) {
        return fail(fmt::format("BROVAND_ROOT must be an absolute path, got {}", *value));
    }
    return Root(base.lexically_normal());
}

namespace {

// Absolute, with no empty, "." or ".." component and no trailing slash: its
// own normal form.
bool normal_absolute(std::string_view logical) {
    if (logical.size() < 2 || logical.front() != '/' || logical.back() == '/') return false;
    std::size_t at = 0;
    while (at < logical.size()) {
        std::size_t next = logical.find('/', at + 1);
        if (next == std::string_view::npos) next = logical.size();
        const std::string_view part = logical.substr(at + 1, next - at - 1);
        if (part.empty() || part == "." || part == "..") return false;
        at = next;
    }
    return true;
}

}  // namespace

std::string Root::resolve_native(std::string_view logical) const {
    const std::string& base = m_base.native();
    if (normal_absolute(logical)) {
        if (base == "/") return std::string(logical);
        if (!base.empty() && base.back() != '/') {
            std::string real;
            real.reserve(base.size() + logical.size());
            real += base;
            real += logical;
            return real;
        }
    }
    return resolve(logical).native();
}

std::filesystem::path Root::resolve(std::string_view logical) const {
    std::filesystem::path p(logical);
    if (!p.is_absolute()) return p;
    if (is_host()) return p;
    // "/.." folds to "/", so the result stays under the root.
    return m_base / p.lexically_normal().relative_path();
}

Result<std::string> read_to_string(const Root& root, std::string_view path) {
    auto raw = read_raw(root, path);
    if (!raw) return raw;
    if (!text::is_valid_utf8(*raw)) {
        return std::unexpected(
            Error("stream did not contain valid UTF-8").context(fmt::format("failed to read {}", path)));
    }
    return raw;
}

std::optional<std::string> read_trimmed_nonempty(const Root& root, std::string_view path) {
    const auto content = read_to_string(root, path);
    if (!content) return std::nullopt;
    const std::string_view trimmed = text::trim(*content);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Result<std::vector<std::uint8_t>> read_bytes(const Root& root, std::string_view path) {
    auto raw = read_raw(root, path);
    if (!raw) return std::unexpected(std::move(raw.error()));
    return std::vector<std::uint8_t>(raw->begin(), raw->end());
}

Status write(const Root& root, std::string_view path, std::string_view bytes) {
    return write_with_flags(root, path, bytes, O_CREAT | O_TRUNC);
}

Status write_no_follow(const Root& root, std::string_view path, std::string_view bytes) {
    return write_with_flags(root, path, bytes, O_CREAT | O_TRUNC | O_NOFOLLOW);
}

Status write_existing(const Root& root, std::string_view path, std::string_view bytes) {
    return write_with_flags(root, path, bytes, O_TRUNC);
}

Status create_dir_all(const Root& root, std::string_view path) {
    std::error_code ec;
    std::filesystem::create_directories(root.resolve(path), ec);
    if (ec) {
        return std::unexpected(Error::from_error_code(ec).context(fmt::format("failed to create directory {}", path)));
    }
    return {};
}

Status remove(const Root& root, std::string_view path) {
    const std::string real = root.resolve(path).string();
    if (::remove(real.c_str()) != 0) return os_fail(errno, fmt::format("failed to remove {}", path));
    return {};
}

Status rename(const Root& root, std::string_view from, std::string_view to) {
    const std::string real_from = root.resolve(from).string();
    const std::string real_to = root.resolve(to).string();
    if (::rename(real_from.c_str(), real_to.c_str()) != 0) {
        return os_fail(errno, fmt::format("failed to rename {} to {}", from, to));
    }
    return {};
}

Result<Metadata> metadata(const Root& root, std::string_view path) {
    const std::string real = root.resolve_native(path);
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return os_fail(errno, fmt::format("failed to read metadata of {}", path));
    Metadata m;
    if (S_ISREG(st.st_mode)) {
        m.type = FileType::File;
    } else if (S_ISDIR(st.st_mode)) {
        m.type = FileType::Directory;
    } else if (S_ISLNK(st.st_mode)) {
        m.type = FileType::Symlink;
    }
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    return m;
}

// Asked on every request for some files: no error text is built for a
// missing one.
bool exists(const Root& root, std::string_view path) {
    const std::string real = root.resolve_native(path);
    struct stat st {};
    return ::stat(real.c_str(), &st) == 0;
}

int atomic_write_errno(const Root& root, std::string_view path, std::string_view bytes,
                       const AtomicWriteOptions& options) {
    const std::filesystem::path target = root.resolve(path);
    const std::string temp_name =
        options.temp_name.empty() ? target.filename().string() + ".tmp" : options.temp_name;
    if (temp_name.find('/') != std::string::npos || temp_name == "." || temp_name == "..") return EINVAL;
    const std::filesystem::path dir = target.parent_path();
    const std::string temp = (dir / temp_name).string();

    Fd fd(open_fd(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(options.mode)));
    if (!fd.ok()) return errno;
    auto give_up = [&temp](int err) {
        ::unlink(temp.c_str());
        return err;
    };
    // A leftover of the same name keeps its own mode through O_TRUNC.
    if (options.exact_mode && ::fchmod(fd.get(), static_cast<mode_t>(options.mode)) != 0) return give_up(errno);
    if (const int err = write_all(fd.get(), bytes)) return give_up(err);
    if (options.flush) {
        if (FsHooks* hooks = root.hooks()) {
            if (const int err = hooks->before_fsync(path)) return give_up(err);
        }
        while (::fsync(fd.get()) != 0) {
            if (errno != EINTR) return give_up(errno);
        }
    }
    if (const int err = fd.close_now(); err != 0 && err != EINTR) return give_up(err);
    if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(errno);
    if (options.flush) {
        const std::string dir_text = dir.empty() ? std::string(".") : dir.string();
        Fd dfd(open_fd(dir_text.c_str(), O_RDONLY | O_DIRECTORY));
        const int err = !dfd.ok() ? errno : (::fsync(dfd.get()) != 0 ? errno : 0);
        if (err != 0 && !options.ignore_dir_sync_failure) return err;
    }
    return 0;
}

Status atomic_write(const Root& root, std::string_view path, std::string_view bytes,
                    const AtomicWriteOptions& options) {
    const std::string context = fmt::format("failed to write {}", path);
    if (options.temp_name.find('/') != std::string::npos || options.temp_name == "." || options.temp_name == "..") {
        return std::unexpected(
            Error(fmt::format("temporary name {} is not a plain file name", options.temp_name)).context(context));
    }
    if (const int err = atomic_write_errno(root, path, bytes, options)) return os_fail(err, context);
    return {};
}

std::string unique_temp_name(std::string_view file_name) {
    static std::atomic<std::uint64_t> counter{0};
    // The sub-second part tells apart processes that reuse a pid; it is never
    // compared, so the host clock is fine here.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
    if (nanos < 0) nanos += 1'000'000'000;
    return fmt::format("{}.tmp.{}.{}.{}", file_name, ::getpid(), counter.fetch_add(1), nanos);
}

bool is_unique_temp_name(std::string_view file_name) {
    const std::size_t marker = file_name.rfind(".tmp.");
    if (marker == std::string_view::npos || marker == 0) return false;
    std::string_view rest = file_name.substr(marker + 5);
    int fields = 0;
    for (;;) {
        const std::size_t dot = rest.find('.');
        const std::string_view digits = rest.substr(0, dot);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
        ++fields;
        if (dot == std::string_view::npos) return fields == 3;
        rest = rest.substr(dot + 1);
    }
}

namespace {

void remove_temporaries_in(const Root& root, const std::string& dir, unsigned depth, std::vector<std::string>& out) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root.resolve(dir), ec);
    std::vector<std::string> subdirs;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        const std::string logical = dir.ends_with('/') ? dir + name : dir + "/" + name;
        std::error_code status_ec;
        const std::filesystem::file_status status = entry.symlink_status(status_ec);
        if (status_ec) continue;
        if (std::filesystem::is_directory(status)) {
            if (depth > 0) subdirs.push_back(logical);
        } else if (std::filesystem::is_regular_file(status) && is_unique_temp_name(name)) {
            std::error_code remove_ec;
            if (std::filesystem::remove(entry.path(), remove_ec)) out.push_back(logical);
        }
    }
    for (const std::string& sub : subdirs) remove_temporaries_in(root, sub, depth - 1, out);
}

}  // namespace

std::vector<std::string> remove_stale_temporaries(const Root& root, std::string_view dir, unsigned depth) {
    std::vector<std::string> removed;
    remove_temporaries_in(root, std::string(dir), depth, removed);
    return removed;
}

}  // namespace brovand_common::fs
