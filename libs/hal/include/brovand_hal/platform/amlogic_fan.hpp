#pragma once
// The Amlogic board's fans: two PWM outputs of the SoC's first PWM chip (rear
// pair, front pair) and one tachometer GPIO per fan (447..450), counted by
// falling edges over a one-second window.
//
// A slot whose tachometer could not be armed reports a speed synthesized from
// the commanded duty. An armed slot reports what it measured, 0 included: a
// stalled fan must read as stopped, never as the synthesized figure.
//
// A speed read of every fan counts all armed lines together over one window
// (one wait on all their files), so it blocks for one window (1 s), not one
// per fan; a waiter that cannot wait on several lines at once has them counted
// one after another. Either way: keep speed reads off async workers.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <brovand_common/fs.hpp>
#include <brovand_hal/fan_backend.hpp>
#include <brovand_hal/gpio_edge.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/hw_env.hpp>

namespace brovand_hal::platform::amlogic {

inline constexpr std::string_view PWM_CHIP = "/sys/class/pwm/pwmchip0";
inline constexpr std::string_view REAR_DUTY_PATH = "/sys/class/pwm/pwmchip0/pwm0/duty_cycle";
inline constexpr std::string_view FRONT_DUTY_PATH = "/sys/class/pwm/pwmchip0/pwm1/duty_cycle";
// Tachometer of fan i is GPIO FIRST_TACH_GPIO + i.
inline constexpr std::uint32_t FIRST_TACH_GPIO = 447;
inline constexpr std::size_t FAN_SLOTS = 4;
// PWM period assumed for both outputs (10 kHz); never written.
inline constexpr std::uint32_t PWM_PERIOD_NS = 100'000;
inline constexpr std::chrono::seconds TACH_WINDOW{1};
// A line that edges more often than this in one window is noise.
inline constexpr std::uint32_t MAX_EDGES_PER_WINDOW = 99'999;

// One armed tachometer line. Samples are serialised: two concurrent reads of
// the same fan take turns, each counting a whole window, instead of splitting
// the line's edges between them.
class FanTachSampler {
public:
    FanTachSampler(std::uint32_t gpio, std::unique_ptr<gpio::EdgeSource> source, std::shared_ptr<HwClock> clock);

    [[nodiscard]] std::uint32_t gpio() const { return m_gpio; }

    // Falling edges counted over `window` (stops early at 100000 edges, or on
    // a failed wait with what was counted so far).
    [[nodiscard]] std::uint32_t count_edges(HwClock::Duration window);
    // The same count on every sampler at once, over one window shared by
    // all (a line past 100000 edges stops alone; a failed wait ends every
    // count). Nothing when `edges` cannot wait on several lines at once.
    [[nodiscard]] static std::optional<std::vector<std::uint32_t>> count_edges_together(
        std::span<FanTachSampler* const> samplers, gpio::EdgeWaiter& edges, HwClock::Duration window);

private:
    std::uint32_t m_gpio;
    std::shared_ptr<HwClock> m_clock;
    std::mutex m_mutex;  // one sample at a time; guards m_source
    std::unique_ptr<gpio::EdgeSource> m_source;
};

// rpm from falling edges (two per revolution) over `window`, rounded half away
// from zero, saturating at u32.
[[nodiscard]] std::uint32_t rpm_from_edges(std::uint32_t edges, HwClock::Duration window);
// The speed an unmeasured fan reports at `percent` duty: 900 + 40 x percent,
// or 0 at 0 %.
[[nodiscard]] std::uint32_t synthesized_rpm(std::uint8_t percent);

class AmlogicFanBackend final : public FanBackend {
public:
    using Slots = std::array<std::unique_ptr<FanTachSampler>, FAN_SLOTS>;

    // Checks the duty files, arms the tachometer lines (a line that cannot be
    // armed leaves its slot empty), logs the outcome. Fails only with a Fan
    // error naming a missing duty file.
    [[nodiscard]] static HalResult<std::unique_ptr<AmlogicFanBackend>> open(const HwEnv& env);

    // `edges`: the waiter the slots' lines were opened with, for counting
    // them together; none counts them one after another.
    AmlogicFanBackend(brovand_common::fs::Root root, Slots slots, HwClock::Duration window = TACH_WINDOW,
                      std::shared_ptr<gpio::EdgeWaiter> edges = nullptr);

    void set_pwm(std::uint8_t percent) override;
    // The slowest fan.
    [[nodiscard]] std::uint32_t fan_rpm() override;
    [[nodiscard]] std::uint8_t current_pwm_percent() override;
    [[nodiscard]] std::vector<std::pair<std::uint8_t, std::uint32_t>> fan_rpms() override;
    [[nodiscard]] std::uint8_t fan_count() override { return FAN_SLOTS; }
    [[nodiscard]] bool tach_available() override;

    // Speed of one slot: measured when armed, synthesized when empty.
    [[nodiscard]] std::uint32_t slot_rpm(std::size_t slot);

private:
    // Every slot's speed, the armed ones measured over one shared window.
    [[nodiscard]] std::array<std::uint32_t, FAN_SLOTS> slot_rpms();

    brovand_common::fs::Root m_root;
    Slots m_slots;
    HwClock::Duration m_window;
    std::shared_ptr<gpio::EdgeWaiter> m_edges;
};

}  // namespace brovand_hal::platform::amlogic
