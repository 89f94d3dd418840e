#include <brovand_hal/platform/amlogic_fan.hpp>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/gpio.hpp>
#include <brovand_hal/platform/amlogic.hpp>

namespace blog = brovand_common::log;
namespace fs = brovand_common::fs;
namespace text = brovand_common::text;
using std::chrono::milliseconds;

namespace brovand_hal::platform::amlogic {

namespace {

constexpr std::string_view TARGET = "brovand_hal::platform::amlogic";
constexpr milliseconds EXPORT_SETTLE{20};
constexpr std::int64_t MAX_POLL_MS = 2147483647;

// Exports and arms one tachometer line; the slot error text on failure.
std::expected<std::unique_ptr<FanTachSampler>, std::string> arm_tach(const HwEnv& env, std::uint32_t line) {
    if (!gpio::is_exported(env.root, line)) {
        if (auto exported = gpio::export_line(env.root, line); !exported) {
            BROVAND_DEBUG(TARGET, "GPIO tach export returned error (may already be exported)",
                          blog::display("gpio", line), blog::display("error", exported.error().to_string()));
        }
        env.clock->sleep(EXPORT_SETTLE);
    }
    if (auto w = gpio::write_attr(env.root, line, "direction", "in"); !w) {
        return std::unexpected(fmt::format("fan tach gpio{} direction=in failed: {}", line, w.error().to_string()));
    }
    if (auto w = gpio::write_attr(env.root, line, "edge", "falling"); !w) {
        return std::unexpected(fmt::format("fan tach gpio{} edge=falling failed (kernel may lack edge support): {}",
                                           line, w.error().to_string()));
    }
    if (!env.edges) {
        return std::unexpected(fmt::format("fan tach gpio{} open value failed: {}", line,
                                           OsError::custom("edge waits unavailable").to_string()));
    }
    auto source = env.edges->open(gpio::attr_path(line, "value"));
    if (!source) {
        return std::unexpected(fmt::format("fan tach gpio{} open value failed: {}", line, source.error().to_string()));
    }
    (*source)->rearm();
    return std::make_unique<FanTachSampler>(line, std::move(*source), env.clock);
}

}  // namespace

FanTachSampler::FanTachSampler(std::uint32_t gpio, std::unique_ptr<gpio::EdgeSource> source,
                               std::shared_ptr<HwClock> clock)
    : m_gpio(gpio), m_clock(std::move(clock)), m_source(std::move(source)) {}

std::uint32_t FanTachSampler::count_edges(HwClock::Duration window) {
    std::lock_guard lock(m_mutex);
    const HwClock::Instant deadline = m_clock->now() + window;
    m_source->rearm();
    std::uint32_t edges = 0;
    for (;;) {
        const HwClock::Instant now = m_clock->now();
        if (now >= deadline) return edges;
        const auto remaining_ms = std::chrono::duration_cast<milliseconds>(deadline - now).count();
        const auto wake = m_source->wait(milliseconds(std::min<std::int64_t>(remaining_ms, MAX_POLL_MS)));
        if (!wake) {
            BROVAND_WARN(TARGET, "fan tach poll() failed", blog::display("gpio", m_gpio),
                         blog::display("error", wake.error().to_string()));
            return edges;
        }
        switch (*wake) {
            case gpio::EdgeWake::Interrupted:
            case gpio::EdgeWake::Other:
                continue;
            case gpio::EdgeWake::Timeout:
                return edges;
            case gpio::EdgeWake::Edge:
                if (edges < std::numeric_limits<std::uint32_t>::max()) ++edges;
                if (edges > MAX_EDGES_PER_WINDOW) {
                    BROVAND_WARN(TARGET, "fan tach exceeded MAX_EDGES_PER_WINDOW; aborting sample",
                                 blog::display("gpio", m_gpio), blog::display("edges", edges));
                    return edges;
                }
                m_source->rearm();
                continue;
        }
    }
}

std::optional<std::vector<std::uint32_t>> FanTachSampler::count_edges_together(
    std::span<FanTachSampler* const> samplers, gpio::EdgeWaiter& edges, HwClock::Duration window) {
    std::vector<std::uint32_t> counts(samplers.size(), 0);
    if (samplers.empty()) return counts;
    // Each line still takes one sample at a time; the locks go in the
    // callers' slot order.
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(samplers.size());
    for (FanTachSampler* s : samplers) locks.emplace_back(s->m_mutex);
    HwClock& clock = *samplers.front()->m_clock;
    const HwClock::Instant deadline = clock.now() + window;
    // The lines still counted, and their sources for the wait.
    std::vector<std::size_t> active;
    std::vector<gpio::EdgeSource*> sources;
    for (std::size_t i = 0; i < samplers.size(); ++i) {
        samplers[i]->m_source->rearm();
        active.push_back(i);
        sources.push_back(samplers[i]->m_source.get());
    }
    bool first_wait = true;
    while (!active.empty()) {
        const HwClock::Instant now = clock.now();
        if (now >= deadline) break;
        const auto remaining_ms = std::chrono::duration_cast<milliseconds>(deadline - now).count();
        const auto wake = edges.wait_any(sources, milliseconds(std::min<std::int64_t>(remaining_ms, MAX_POLL_MS)));
        if (!wake) {
            if (first_wait && wake.error().code == ENOSYS) return std::nullopt;
            for (const std::size_t i : active) {
                BROVAND_WARN(TARGET, "fan tach poll() failed", blog::display("gpio", samplers[i]->m_gpio),
                             blog::display("error", wake.error().to_string()));
            }
            break;
        }
        first_wait = false;
        if (wake->wake == gpio::EdgeWake::Timeout) break;
        if (wake->wake != gpio::EdgeWake::Edge || wake->index >= active.size()) continue;
        const std::size_t line = active[wake->index];
        std::uint32_t& edges_seen = counts[line];
        if (edges_seen < std::numeric_limits<std::uint32_t>::max()) ++edges_seen;
        if (edges_seen > MAX_EDGES_PER_WINDOW) {
            BROVAND_WARN(TARGET, "fan tach exceeded MAX_EDGES_PER_WINDOW; aborting sample",
                         blog::display("gpio", samplers[line]->m_gpio), blog::display("edges", edges_seen));
            active.erase(active.begin() + static_cast<std::ptrdiff_t>(wake->index));
            sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(wake->index));
            continue;
        }
        sources[wake->index]->rearm();
    }
    return counts;
}

std::uint32_t rpm_from_edges(std::uint32_t edges, HwClock::Duration window) {
    const double seconds = std::chrono::duration<double>(window).count();
    const double rpm = static_cast<double>(edges) * 60.0 / (2.0 * seconds);
    return brovand_common::num::saturating_cast<std::uint32_t>(brovand_common::num::round_f64(rpm));
}

std::uint32_t synthesized_rpm(std::uint8_t percent) { return percent > 0 ? 900U + 40U * percent : 0U; }

HalResult<std::unique_ptr<AmlogicFanBackend>> AmlogicFanBackend::open(const HwEnv& env) {
    if (!fs::exists(env.root, REAR_DUTY_PATH)) {
        return std::unexpected(
            HalError::fan(fmt::format("Amlogic {} fan PWM path not found: {}", "rear", REAR_DUTY_PATH)));
    }
    if (!fs::exists(env.root, FRONT_DUTY_PATH)) {
        return std::unexpected(
            HalError::fan(fmt::format("Amlogic {} fan PWM path not found: {}", "front", FRONT_DUTY_PATH)));
    }
    Slots slots;
    std::size_t armed = 0;
    for (std::size_t i = 0; i < FAN_SLOTS; ++i) {
        const auto line = static_cast<std::uint32_t>(FIRST_TACH_GPIO + i);
        auto sampler = arm_tach(env, line);
        if (!sampler) {
            BROVAND_WARN(TARGET, "Amlogic fan tach: GPIO export failed; slot will report synthesized RPM",
                         blog::display("slot", i), blog::display("gpio", line),
                         blog::display("error", sampler.error()));
            continue;
        }
        slots[i] = std::move(*sampler);
        ++armed;
    }
    if (armed > 0) {
        BROVAND_INFO(TARGET, "Amlogic fan tach: GPIO falling-edge counters armed on gpio447-450",
                     blog::display("tach_count", armed));
    } else {
        BROVAND_WARN(TARGET, "Amlogic fan tach: NO GPIO tach lines exported — falling back to synthesized RPM");
    }
    return std::make_unique<AmlogicFanBackend>(env.root, std::move(slots), TACH_WINDOW, env.edges);
}

HalResult<std::unique_ptr<FanBackend>> AmlogicPlatform::open_fan_backend(const HwEnv& env) {
    auto backend = AmlogicFanBackend::open(env);
    if (!backend) return std::unexpected(backend.error());
    return std::unique_ptr<FanBackend>(std::move(*backend));
}

AmlogicFanBackend::AmlogicFanBackend(fs::Root root, Slots slots, HwClock::Duration window,
                                     std::shared_ptr<gpio::EdgeWaiter> edges)
    : m_root(std::move(root)), m_slots(std::move(slots)), m_window(window), m_edges(std::move(edges)) {}

void AmlogicFanBackend::set_pwm(std::uint8_t percent) {
    const std::uint32_t duty = PWM_PERIOD_NS * std::min<std::uint32_t>(percent, 100) / 100;
    const std::string value = std::to_string(duty);
    if (auto w = gpio::write_existing(m_root, REAR_DUTY_PATH, value); !w) {
        BROVAND_ERROR(TARGET, "Failed to write rear fan PWM", blog::text("path", REAR_DUTY_PATH),
                      blog::display("error", w.error().to_string()));
    }
    if (auto w = gpio::write_existing(m_root, FRONT_DUTY_PATH, value); !w) {
        BROVAND_ERROR(TARGET, "Failed to write front fan PWM", blog::text("path", FRONT_DUTY_PATH),
                      blog::display("error", w.error().to_string()));
    }
}

std::uint8_t AmlogicFanBackend::current_pwm_percent() {
    auto content = fs::read_to_string(m_root, REAR_DUTY_PATH);
    if (!content) return 0;
    auto duty = text::parse_int<std::uint32_t>(text::trim(*content));
    if (!duty) return 0;
    const std::uint64_t percent = static_cast<std::uint64_t>(std::min(*duty, PWM_PERIOD_NS)) * 100 / PWM_PERIOD_NS;
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(percent, 100));
}

std::uint32_t AmlogicFanBackend::slot_rpm(std::size_t slot) {
    if (slot < m_slots.size() && m_slots[slot]) return rpm_from_edges(m_slots[slot]->count_edges(m_window), m_window);
    return synthesized_rpm(current_pwm_percent());
}

std::array<std::uint32_t, FAN_SLOTS> AmlogicFanBackend::slot_rpms() {
    std::array<std::uint32_t, FAN_SLOTS> rpms{};
    std::vector<FanTachSampler*> armed;
    std::vector<std::size_t> armed_slots;
    for (std::size_t i = 0; i < FAN_SLOTS; ++i) {
        if (!m_slots[i]) continue;
        armed.push_back(m_slots[i].get());
        armed_slots.push_back(i);
    }
    std::optional<std::vector<std::uint32_t>> together;
    if (armed.size() > 1 && m_edges) together = FanTachSampler::count_edges_together(armed, *m_edges, m_window);
    for (std::size_t i = 0; i < FAN_SLOTS; ++i) {
        const auto at = std::find(armed_slots.begin(), armed_slots.end(), i);
        if (together && at != armed_slots.end()) {
            rpms[i] = rpm_from_edges((*together)[static_cast<std::size_t>(at - armed_slots.begin())], m_window);
        } else {
            rpms[i] = slot_rpm(i);
        }
    }
    return rpms;
}

std::vector<std::pair<std::uint8_t, std::uint32_t>> AmlogicFanBackend::fan_rpms() {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> rpms;
    rpms.reserve(FAN_SLOTS);
    const auto speeds = slot_rpms();
    for (std::size_t i = 0; i < FAN_SLOTS; ++i) rpms.emplace_back(static_cast<std::uint8_t>(i), speeds[i]);
    return rpms;
}

std::uint32_t AmlogicFanBackend::fan_rpm() {
    // A measured 0 stays 0: a stopped fan must not read as spinning.
    const auto speeds = slot_rpms();
    return *std::min_element(speeds.begin(), speeds.end());
}

bool AmlogicFanBackend::tach_available() {
    return std::any_of(m_slots.begin(), m_slots.end(), [](const auto& s) { return s != nullptr; });
}

}  // namespace brovand_hal::platform::amlogic
