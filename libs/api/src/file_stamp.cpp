#include <brovand_api/file_stamp.hpp>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace brovand_api::fs_util {

namespace {

namespace fs = brovand_common::fs;

FileStamp stamp_of_native(const std::string& native) {
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0) return {};
    const std::int64_t nanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return {static_cast<std::uint64_t>(st.st_size), nanos};
}

// Events in a watched directory that can change what a path through it
// resolves to, or what the file at its end holds.
constexpr std::uint32_t DIR_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY |
                                     IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
// The watched directory itself went away: the watches must be set again.
constexpr std::uint32_t SELF_GONE = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW;
constexpr std::size_t MAX_ENTRIES = 8;

// A name that matters in a watched directory: the watched file itself, or
// the next directory on the way to it.
struct Name {
    std::string name;
    bool is_file = false;
};

struct Entry {
    std::string base;
    std::string logical;
    std::string native;
    FileStamp stamp;
    // The watch generation the stamp was taken at; 0 before the first look.
    std::uint64_t seen = 0;
};

class Watch {
public:
    FileStamp look(const fs::Root& root, std::string_view path) {
        const std::lock_guard lock(m_mutex);
        Entry* entry = find(root.base().native(), path);
        if (entry == nullptr) {
            std::string native = root.resolve_native(path);
            if (native.empty() || native.front() != '/' || m_broken) return stamp_of_native(native);
            entry = add(root.base().native(), path, std::move(native));
        }
        if (!m_broken && !m_stale) drain();
        if (!m_broken && m_stale) rebuild();
        if (m_broken) return stamp_of_native(entry->native);
        if (entry->seen != m_generation) {
            entry->stamp = stamp_of_native(entry->native);
            entry->seen = m_generation;
        }
        return entry->stamp;
    }

private:
    Entry* find(const std::string& base, std::string_view logical) {
        for (Entry& e : m_entries) {
            if (e.base == base && e.logical == logical) return &e;
        }
        return nullptr;
    }

    Entry* add(const std::string& base, std::string_view logical, std::string native) {
        if (m_entries.size() >= MAX_ENTRIES) {
            // The oldest path's watches would only wake the others.
            m_entries.erase(m_entries.begin());
            m_stale = true;
        }
        m_entries.push_back(Entry{base, std::string(logical), std::move(native), {}, 0});
        if (!m_stale && m_fd >= 0 && !watch_path(m_entries.back().native)) m_broken = true;
        if (m_fd < 0) m_stale = true;
        return &m_entries.back();
    }

    // Watches every directory from "/" down to the file's own, the way
    // path resolution walks them, and the same for the directory's real
    // location when a symbolic link leads elsewhere.
    bool watch_path(const std::string& native) {
        if (!watch_chain(native)) return false;
        const std::size_t slash = native.rfind('/');
        const std::string dir = slash == 0 ? std::string("/") : native.substr(0, slash);
        char real[PATH_MAX];
        if (::realpath(dir.c_str(), real) == nullptr) return true;
        std::string resolved = real;
        if (resolved == dir) return true;
        if (resolved.back() != '/') resolved += '/';
        resolved += native.substr(slash + 1);
        return watch_chain(resolved);
    }

    bool watch_chain(const std::string& native) {
        std::string dir = "/";
        std::size_t at = 1;
        while (at <= native.size()) {
            std::size_t end = native.find('/', at);
            if (end == std::string::npos) end = native.size();
            const std::string name = native.substr(at, end - at);
            at = end + 1;
            if (name.empty()) continue;
            const bool is_file = end == native.size();
            const int wd = ::inotify_add_watch(m_fd, dir.c_str(), DIR_EVENTS);
            if (wd < 0) {
                // A missing directory is watched for from the one above it,
                // which already is.
                return (errno == ENOENT || errno == ENOTDIR) && dir != "/";
            }
            m_names[wd].push_back(Name{name, is_file});
            if (is_file) break;
            if (dir.back() != '/') dir += '/';
            dir += name;
        }
        return true;
    }

    void rebuild() {
        if (m_fd >= 0) ::close(m_fd);
        m_names.clear();
        m_stale = false;
        ++m_generation;
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0) {
            m_broken = true;
            return;
        }
        for (const Entry& e : m_entries) {
            if (!watch_path(e.native)) {
                m_broken = true;
                return;
            }
        }
    }

    // Reads what the kernel reported since the last look.
    void drain() {
        alignas(inotify_event) char buffer[4096];
        bool changed = false;
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if ((event->mask & SELF_GONE) != 0) {
                    changed = true;
                    m_stale = true;
                    continue;
                }
                const auto names = m_names.find(event->wd);
                if (names == m_names.end() || event->len == 0) continue;
                const std::string_view name(event->name);
                for (const Name& watched : names->second) {
                    if (watched.name != name) continue;
                    changed = true;
                    // A directory on the way was made, removed or replaced:
                    // the watches below it must follow.
                    if (!watched.is_file) m_stale = true;
                }
            }
        }
        if (changed) ++m_generation;
    }

    std::mutex m_mutex;
    int m_fd = -1;
    bool m_stale = true;
    bool m_broken = false;
    std::uint64_t m_generation = 1;
    std::vector<Entry> m_entries;
    std::unordered_map<int, std::vector<Name>> m_names;
};

Watch& watch() {
    static Watch* const instance = new Watch();
    return *instance;
}

}  // namespace

FileStamp stat_stamp(const fs::Root& root, std::string_view path) { return stamp_of_native(root.resolve_native(path)); }

FileStamp watched_stamp(const fs::Root& root, std::string_view path) { return watch().look(root, path); }

}  // namespace brovand_api::fs_util
