#pragma once
// Whole-file replacement for every file the API rewrites (the configuration
// file, the authentication store, the onboarding files, saved profiles, ...):
// a reader or a power cut sees either the old file or the new one.
//
// Writing a file named "brovand.toml" also advances the configuration
// generation, which the cached configuration reader compares so that it
// notices every save even when size and modification time stay the same.

#include <brovand_common/fs.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace brovand_api::fs_util {

// The failure of a write: the operating-system error of the step that
// failed, or an invalid-input error of the path (errnum 0).
struct IoError {
    int errnum = 0;
    std::string message;

    // EINVAL for the invalid-input errors.
    [[nodiscard]] std::error_code code() const;
    friend bool operator==(const IoError&, const IoError&) = default;
};

using IoStatus = std::expected<void, IoError>;

// Replaces the whole content of the logical `path`: the bytes go to a fresh
// sibling "<name>.tmp.<pid>.<seq>.<nanos>", which is synced, renamed over
// the target, and the directory synced (a failure of that last sync is
// ignored). On any failure the temporary is removed and the target keeps
// its old content.
//
// "brovand.toml" and "auth.json" hold secrets: their temporary is created
// 0600 whatever the old file's mode, so the new file is never readable by
// others, not even for a moment. Other files get 0666 less the umask.
[[nodiscard]] IoStatus atomic_write_bytes(const brovand_common::fs::Root& root, std::string_view path,
                                          std::string_view bytes);

// How many times a file named "brovand.toml" has been replaced through
// atomic_write_bytes in this process.
[[nodiscard]] std::uint64_t config_generation();

}  // namespace brovand_api::fs_util

namespace brovand_api::rest {

// atomic_write_bytes for callers that hand over their buffer.
[[nodiscard]] fs_util::IoStatus write_file_atomic(const brovand_common::fs::Root& root, std::string_view path,
                                                  std::string bytes);

}  // namespace brovand_api::rest
