#pragma once
// What follows a thermal stop. The mode has already cut the rails and the
// unit sits in management-only with the stop's error. The daemon restarts by
// itself only once a hash-board sensor proves the boards cooled below
// `thermal.hot_temp_c`, and at most three times within an hour: the restarts
// are counted in a small file that outlives the process, so a unit that keeps
// overheating stays down for the operator instead of cycling. A stop because
// every hash-board sensor went silent never restarts by itself: nothing could
// tell the restarted run is any safer.

#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::thermal_restart {

inline constexpr std::size_t MAX_RESTARTS_PER_WINDOW = 3;
inline constexpr std::uint64_t WINDOW_S = 3600;
// How often the stopped unit reads its hash-board sensors.
inline constexpr std::chrono::seconds POLL_PERIOD{10};
// The restart's delay once the boards have cooled.
inline constexpr std::uint64_t RESTART_DELAY_S = 1;

// "/data/brova/thermal_restarts" when "/data" exists under `root`, else
// "/tmp/brova/thermal_restarts". One Unix time (seconds) per line.
[[nodiscard]] std::string history_path(const brovand_common::fs::Root& root);
// The recorded restart times; a missing or unreadable file is empty, lines
// that are not a number are skipped.
[[nodiscard]] std::vector<std::uint64_t> load_history(const brovand_common::fs::Root& root);
// Appends `now_s` and keeps only the times of the last window.
[[nodiscard]] brovand_common::Status record_restart(const brovand_common::fs::Root& root, std::uint64_t now_s);

// Restarts recorded in the window that ends at `now_s`.
[[nodiscard]] std::size_t restarts_in_window(std::span<const std::uint64_t> history, std::uint64_t now_s);

enum class Verdict : std::uint8_t {
    // No finite reading, or the hottest still at or above hot_temp_c.
    KeepWaiting,
    Restart,
    // Three restarts in the last hour already: management-only for good.
    BudgetSpent,
};
[[nodiscard]] Verdict decide(std::span<const float> hash_board_temps, std::uint8_t hot_temp_c,
                             std::span<const std::uint64_t> history, std::uint64_t now_s);

struct CoolDownWatch {
    brovand_common::fs::Root root;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    std::uint8_t hot_temp_c = 0;
    // The hash-board sensors only (never a SoC or control-board reading);
    // empty when none answers.
    std::function<std::vector<float>()> read_temps;
    std::function<void(std::string_view reason, std::uint64_t delay_s)> request_restart;
    std::string reason;
    brovand_common::sync::CancellationToken shutdown;
};

// Reads the sensors every POLL_PERIOD until the boards are cool, then records
// the restart and requests it; ends at once when the budget is spent, and on
// the token.
[[nodiscard]] brovand_common::runtime::Task<void> watch_then_restart(CoolDownWatch watch);

// The ERROR line of a stop that will not restart by itself.
void log_no_automatic_restart(std::string_view mode, std::string_view why);

}  // namespace brovand::thermal_restart
