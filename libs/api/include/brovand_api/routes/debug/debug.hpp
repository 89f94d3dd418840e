#pragma once
// The hacker-mode debug routes' building blocks that stand on their own:
// the log tail and its line masking, and the register window read.

#include <brovand_common/fs.hpp>
#include <brovand_common/process.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api::rest {

// A log line fit to show: wallet addresses masked, and the value of a secret
// key ("key = value" or "\"key\": value") replaced by "<redacted>".
[[nodiscard]] std::string mask_log_line(std::string_view line);

}  // namespace brovand_api::rest

namespace brovand_api::rest {

inline constexpr std::string_view DEBUG_LOG_FILE = "/tmp/brovand.log";
inline constexpr std::uint64_t LOG_TAIL_MAX_READ = 262144;
inline constexpr std::uint32_t LOG_TAIL_MAX_LINES = 1000;

struct LogTail {
    std::vector<std::string> lines;
    std::uint64_t file_size_bytes = 0;
    std::uint64_t read_bytes = 0;
    bool truncated = false;
};

// A failed read: the errno of the step that failed.
struct LogReadError {
    int errnum = 0;
};

// The last `n` lines of the last 256 KiB of the log file (a chunk that
// starts inside the file loses its partial first line), then only those
// holding `grep`. Blocks on the file.
[[nodiscard]] std::expected<LogTail, LogReadError> read_log_tail(const brovand_common::fs::Root& root, std::uint32_t n,
                                                                std::optional<std::string> grep);

struct RegisterWord {
    std::string addr;
    std::string offset;
    std::string value;
};

// One `devmem <addr> 32` run per word, in address order. Blocks on the runs.
[[nodiscard]] std::vector<RegisterWord> read_register_window(brovand_common::process::CommandRunner* runner,
                                                             std::uint64_t base, std::uint64_t offset,
                                                             std::uint8_t count);

}  // namespace brovand_api::rest
