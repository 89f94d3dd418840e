#pragma once
// What a request needs to know of a few files it consults every time (the
// configuration file, the authentication store), without a path look-up per
// request: the look-up is made again only once the kernel has reported that
// the file, or a directory on its way, may have changed.

#include <brovand_common/fs.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace brovand_api::fs_util {

// A file's size and modification time (nanoseconds since the epoch); no
// time when the file could not be looked up.
struct FileStamp {
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified;

    [[nodiscard]] bool exists() const { return modified.has_value(); }
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the logical `path` under `root`, as stat(2) gives it now.
[[nodiscard]] FileStamp stat_stamp(const brovand_common::fs::Root& root, std::string_view path);

// The same, taken again only when something may have changed it since the
// last look: every change that completed before the call is seen, as a
// fresh stat(2) would see it. One inotify descriptor watches the file's
// directory and each directory above it (and, while a directory is
// missing, the nearest one that exists); a look that finds no event costs
// one non-blocking read. Where watching is not possible every look is a
// stat(2). Meant for a handful of fixed paths: past that, looks are plain
// stat(2)s.
[[nodiscard]] FileStamp watched_stamp(const brovand_common::fs::Root& root, std::string_view path);

}  // namespace brovand_api::fs_util
