#include <brovand/supervision/thermal_restart.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

namespace brovand::thermal_restart {

namespace {

namespace blog = brovand_common::log;
namespace fs = brovand_common::fs;

constexpr std::string_view TARGET = "brovand::thermal_restart";

std::uint64_t unix_seconds(const brovand_common::clock::Clock& clock) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

std::string history_path(const fs::Root& root) {
    if (fs::exists(root, "/data")) return "/data/brova/thermal_restarts";
    return "/tmp/brova/thermal_restarts";
}

std::vector<std::uint64_t> load_history(const fs::Root& root) {
    std::vector<std::uint64_t> out;
    auto text = fs::read_to_string(root, history_path(root));
    if (!text) return out;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        std::uint64_t v = 0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
        if (ec == std::errc{} && end == line.data() + line.size()) out.push_back(v);
    }
    return out;
}

std::size_t restarts_in_window(std::span<const std::uint64_t> history, std::uint64_t now_s) {
    // A time ahead of now (the clock was set back) still counts: it cannot
    // make the unit restart more often.
    return static_cast<std::size_t>(
        std::count_if(history.begin(), history.end(), [now_s](std::uint64_t t) { return t + WINDOW_S > now_s; }));
}

brovand_common::Status record_restart(const fs::Root& root, std::uint64_t now_s) {
    std::vector<std::uint64_t> kept;
    for (const std::uint64_t t : load_history(root)) {
        if (t + WINDOW_S > now_s) kept.push_back(t);
    }
    kept.push_back(now_s);
    std::string text;
    for (const std::uint64_t t : kept) text += fmt::format("{}\n", t);
    const std::string path = history_path(root);
    if (auto made = fs::create_dir_all(root, parent_of(path)); !made) return made;
    return fs::atomic_write(root, path, text);
}

Verdict decide(std::span<const float> hash_board_temps, std::uint8_t hot_temp_c,
               std::span<const std::uint64_t> history, std::uint64_t now_s) {
    if (restarts_in_window(history, now_s) >= MAX_RESTARTS_PER_WINDOW) return Verdict::BudgetSpent;
    float hottest = -std::numeric_limits<float>::infinity();
    bool any = false;
    for (const float t : hash_board_temps) {
        if (!std::isfinite(t)) continue;
        any = true;
        hottest = std::max(hottest, t);
    }
    if (!any || hottest >= static_cast<float>(hot_temp_c)) return Verdict::KeepWaiting;
    return Verdict::Restart;
}

void log_no_automatic_restart(std::string_view mode, std::string_view why) {
    BROVAND_ERROR(TARGET,
                  "Thermal stop: no automatic restart — the unit stays management-only (rails off, API up) until the "
                  "operator restarts it",
                  blog::text("mode", mode), blog::text("why", why));
}

brovand_common::runtime::Task<void> watch_then_restart(CoolDownWatch watch) {
    {
        const std::vector<std::uint64_t> history = load_history(watch.root);
        const std::uint64_t now_s = unix_seconds(*watch.clock);
        if (restarts_in_window(history, now_s) >= MAX_RESTARTS_PER_WINDOW) {
            log_no_automatic_restart(watch.reason,
                                     fmt::format("{} automatic thermal restarts within the last hour already",
                                                 restarts_in_window(history, now_s)));
            co_return;
        }
    }
    BROVAND_WARN(TARGET, "Thermal stop: waiting for the hash boards to cool below hot_temp_c before a restart",
                 blog::text("reason", watch.reason), blog::field("hot_temp_c", watch.hot_temp_c));
    for (;;) {
        const std::vector<float> temps = watch.read_temps ? watch.read_temps() : std::vector<float>{};
        const std::vector<std::uint64_t> history = load_history(watch.root);
        const std::uint64_t now_s = unix_seconds(*watch.clock);
        const Verdict verdict = decide(temps, watch.hot_temp_c, history, now_s);
        if (verdict == Verdict::BudgetSpent) {
            log_no_automatic_restart(watch.reason, "restart budget spent while waiting");
            co_return;
        }
        if (verdict == Verdict::Restart) {
            float hottest = -std::numeric_limits<float>::infinity();
            for (const float t : temps) {
                if (std::isfinite(t)) hottest = std::max(hottest, t);
            }
            if (auto saved = record_restart(watch.root, now_s); !saved) {
                // Uncounted restarts could cycle without bound: stay down.
                log_no_automatic_restart(watch.reason, fmt::format("restart count not recorded: {}",
                                                                   saved.error().display_chain()));
                co_return;
            }
            BROVAND_WARN(TARGET, "Hash boards cooled below hot_temp_c after a thermal stop — restarting the daemon",
                         blog::text("reason", watch.reason), blog::field("hottest_c", hottest),
                         blog::field("hot_temp_c", watch.hot_temp_c),
                         blog::field("restarts_last_hour", restarts_in_window(history, now_s) + 1));
            if (watch.request_restart) watch.request_restart(watch.reason, RESTART_DELAY_S);
            co_return;
        }
        auto woke = co_await brovand_common::runtime::select(watch.shutdown.cancelled(),
                                                             watch.clock->sleep(POLL_PERIOD));
        if (woke.index() == 0) co_return;
    }
}

}  // namespace brovand::thermal_restart
