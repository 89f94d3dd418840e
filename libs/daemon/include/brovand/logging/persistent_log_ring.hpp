#pragma once
// The persistent log ring: the most recent log lines in two fixed-size files
// plus a cursor, so the web API can serve them and the history survives a
// daemon restart. The on-disk format is read by the API and must not change:
//
//   brovand-log-ring0.log, brovand-log-ring1.log   5,242,880 bytes each; the
//       first offsets[i] bytes of file i are log text, the rest is zeros or
//       stale text
//   brovand-log-ring.cursor.json   {"active_index":0,"offsets":[0,0],"sequence":0}
//       (compact, keys in that order; replaced through
//       brovand-log-ring.cursor.json.tmp: at opening by a rename over it,
//       for each line by swapping the two names, so that the cursor name
//       always holds one whole cursor and the temporary name the one before)
//
// The older part is file (active_index + 1) mod 2, the newer the active file.
// Lines never straddle the two files; a line longer than a file keeps its last
// 5,242,880 bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>

#include "logging.hpp"

namespace brovand::persistent_log_ring {

inline constexpr std::uint64_t MAX_BYTES = 5'242'880;
inline constexpr std::size_t FILE_COUNT = 2;
inline constexpr std::string_view DEFAULT_DIR = "/tmp/brova/log";
inline constexpr std::string_view CURSOR_NAME = "brovand-log-ring.cursor.json";
inline constexpr std::string_view CURSOR_TMP_NAME = "brovand-log-ring.cursor.json.tmp";
inline constexpr std::string_view DISABLE_ENV = "BROVAOS_LOG_RING_DISABLE";
inline constexpr std::string_view DIR_ENV = "BROVAOS_LOG_RING_DIR";

// "brovand-log-ring<index>.log"
[[nodiscard]] std::string ring_file_name(std::size_t index);

// The cursor as stored.
struct LogRingCursor {
    std::uint64_t active_index = 0;
    std::vector<std::uint64_t> offsets;
    std::uint64_t sequence = 0;
};

// One per process, shared by the tee writer. Every member is guarded by
// `mutex`; append() and write_cursor() expect it held.
struct PersistentLogRing {
    std::uint64_t max_bytes = MAX_BYTES;
    // The directory as configured (what messages name) and where it lies
    // under the root.
    std::string logical_dir;
    std::filesystem::path dir;
    std::size_t file_count = FILE_COUNT;
    std::uint64_t sequence = 0;
    std::vector<std::uint64_t> offsets = std::vector<std::uint64_t>(FILE_COUNT, 0);
    std::size_t active_index = 0;

    // Descriptors kept open between lines, -1 while not open: the
    // directory, each ring file, and the two cursor files a line swaps
    // (the one named by the cursor and the one named by the temporary
    // file).
    int dir_fd = -1;
    std::vector<int> file_fds = std::vector<int>(FILE_COUNT, -1);
    int cursor_fd = -1;
    int spare_fd = -1;
    // The file system cannot swap two names: each line renames a new
    // temporary file over the cursor.
    bool no_exchange = false;

    std::mutex mutex;

    PersistentLogRing() = default;
    PersistentLogRing(const PersistentLogRing&) = delete;
    PersistentLogRing& operator=(const PersistentLogRing&) = delete;
    ~PersistentLogRing();
};

// Whether a BROVAOS_LOG_RING_DISABLE value switches the ring off: exactly
// "1", "on", "ON", "yes", "YES", "true" or "TRUE".
[[nodiscard]] bool disable_value_switches_off(const std::optional<std::string>& value);

// Opens the ring in BROVAOS_LOG_RING_DIR (default /tmp/brova/log) under
// `root`: creates the directory, sizes both files to MAX_BYTES, reads and
// repairs the cursor (a missing or invalid one starts fresh) and writes it
// back. nullptr when BROVAOS_LOG_RING_DISABLE switches the ring off.
[[nodiscard]] brovand_common::Result<std::shared_ptr<PersistentLogRing>> open(const brovand_common::fs::Root& root);

// Stores one formatted line. Failures are dropped: the line is missing from
// the ring and the next one tries again. Caller holds ring.mutex.
void append(PersistentLogRing& ring, std::string_view bytes);

// Replaces the cursor file with the ring's state: temporary file, then a
// rename over the old cursor. Caller holds ring.mutex (or is the only user).
[[nodiscard]] brovand_common::Status write_cursor(const PersistentLogRing& ring);

// The compact cursor text of the ring's state.
[[nodiscard]] std::string cursor_json(const PersistentLogRing& ring);

// The subscriber's output while the ring is open: each line goes to standard
// output first and, only when that succeeded, to the ring.
class RingTeeWriter final : public logging::LineWriter {
public:
    RingTeeWriter(std::shared_ptr<PersistentLogRing> ring, int stdout_fd);
    [[nodiscard]] brovand_common::Status write(std::string_view bytes) override;

private:
    std::shared_ptr<PersistentLogRing> m_ring;
    int m_stdout_fd;
};

}  // namespace brovand::persistent_log_ring
