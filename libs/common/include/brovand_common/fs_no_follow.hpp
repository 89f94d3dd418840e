#pragma once
// Writing a file in a directory others can write to ("/tmp"): a link planted
// at the file's name must not turn the write (the daemon runs as root) onto
// another file, so the last path component is never followed.

#include <brovand_common/fs.hpp>

#include <string_view>

namespace brovand_common::fs {

// Creates or truncates `path` (mode 0644 less the umask) and writes `bytes`;
// refuses a symbolic link at `path` (ELOOP) instead of writing through it.
[[nodiscard]] Status write_no_follow(const Root& root, std::string_view path, std::string_view bytes);

}  // namespace brovand_common::fs
