#pragma once
// The steps by which the autotuner replaces one of its files: create the
// directory, write a temporary sibling, flush it, rename it over the target.
// Each step gives 0 or the errno of its failure, so every caller reports
// failures its own way. Paths are logical, resolved through the root; the
// root's hooks see the temporary path on the write and the flush.

#include <cstdint>
#include <string>
#include <string_view>

#include <brovand_common/fs.hpp>

namespace brovand_autotuner::detail {

// Creates `dir` and its missing parents (0777 less the umask); an existing
// directory is fine.
[[nodiscard]] int create_dir_all(const brovand_common::fs::Root& root, std::string_view dir);

// Who may read a file written with write_file.
enum class FileAccess : std::uint8_t {
    // 0666 less the umask.
    Shared,
    // Exactly 0600, also when a leftover of the same name had wider bits: a
    // half-written temporary left by a kill is nobody else's to read.
    Owner,
};

// Creates or truncates `path` and writes all of `bytes`, resuming
// interrupted writes. A failure may leave the file partly written.
[[nodiscard]] int write_file(const brovand_common::fs::Root& root, std::string_view path, std::string_view bytes,
                             FileAccess access = FileAccess::Shared);

// Opens `path` again and flushes it to stable storage. A file renamed over
// its target before its data reached the disk can come back empty after a
// power cut, so a failure here must stop the replacement.
[[nodiscard]] int flush_file(const brovand_common::fs::Root& root, std::string_view path);

// Renames `from` over `to` in one step.
[[nodiscard]] int rename_over(const brovand_common::fs::Root& root, std::string_view from, std::string_view to);

// Reads the whole file into `out`: 0 or the errno of the failed open or
// read (a directory gives EISDIR).
[[nodiscard]] int read_file(const brovand_common::fs::Root& root, std::string_view path, std::string& out);

// `path` with its extension replaced by `extension`, or added when it has
// none: ("a/state.toml", "toml.tmp") -> "a/state.toml.tmp".
[[nodiscard]] std::string with_extension(std::string_view path, std::string_view extension);

// The parent directory of `path`, empty when it has none ("state.toml").
[[nodiscard]] std::string parent_dir(std::string_view path);

}  // namespace brovand_autotuner::detail
