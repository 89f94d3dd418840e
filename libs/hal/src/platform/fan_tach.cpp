#include <brovand_hal/platform/beaglebone.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

#include <brovand_common/text.hpp>

namespace brovand_hal::platform::beaglebone {

namespace {

constexpr auto SAMPLE_PERIOD = std::chrono::milliseconds(2);
constexpr auto WINDOW = std::chrono::seconds(1);
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// The line's level, or none when the file cannot be read or does not hold a
// small unsigned number.
std::optional<bool> sample(const brovand_common::fs::Root& root, const std::string& path) {
    auto text = brovand_common::fs::read_to_string(root, path);
    if (!text) return std::nullopt;
    auto value = brovand_common::text::parse_int<std::uint8_t>(brovand_common::text::trim(*text));
    if (!value) return std::nullopt;
    return *value != 0;
}

}  // namespace

std::uint32_t tach_window_rpm(std::uint32_t falling_edges, std::uint32_t window_ms) {
    if (window_ms == 0) return 0;
    const std::uint64_t product = static_cast<std::uint64_t>(falling_edges) * 60000u;
    const std::uint32_t scaled = product > U32_MAX ? U32_MAX : static_cast<std::uint32_t>(product);
    // Two tachometer pulses per revolution.
    return scaled / window_ms / 2;
}

void run_fan_tach_thread(HwEnv env, std::vector<std::optional<std::string>> paths,
                         std::shared_ptr<FanTachState> state) {
    HwClock& clock = *env.clock;
    const std::size_t slots = std::min(paths.size(), TACH_SLOTS);
    std::array<bool, TACH_SLOTS> last_high{};
    last_high.fill(true);
    std::array<std::uint32_t, TACH_SLOTS> falling_edges{};
    auto window_start = clock.now();

    while (!state->stop->load()) {
        for (std::size_t i = 0; i < slots; ++i) {
            if (!paths[i]) continue;
            const std::optional<bool> high = sample(env.root, *paths[i]);
            if (!high) continue;
            if (!*high && last_high[i] && falling_edges[i] != U32_MAX) ++falling_edges[i];
            last_high[i] = *high;
        }

        const auto now = clock.now();
        if (now - window_start >= WINDOW) {
            const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start).count();
            // Truncated to 32 bits, as the counters are.
            const auto window_ms = static_cast<std::uint32_t>(std::max<std::int64_t>(elapsed_ms, 1));
            for (std::size_t i = 0; i < TACH_SLOTS; ++i) {
                state->rpm[i].store(tach_window_rpm(falling_edges[i], window_ms));
                falling_edges[i] = 0;
            }
            window_start = now;
        }
        clock.sleep(SAMPLE_PERIOD);
    }
}

}  // namespace brovand_hal::platform::beaglebone
