#pragma once
// The end of a file that may be large: routes that show the newest part of
// a log read only its last bytes, by seeking, into a buffer sized once.

#include <brovand_common/fs.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::routes {

struct FileTail {
    std::string bytes;       // the last min(size, window) bytes
    std::uint64_t size = 0;  // the whole file's size when it was read
};

// None when the file cannot be opened, measured, positioned or read.
[[nodiscard]] std::optional<FileTail> read_file_tail(const brovand_common::fs::Root& root, std::string_view path,
                                                     std::size_t window);

}  // namespace brovand_api::routes
