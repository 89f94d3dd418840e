#include <brovand_hal/platform/beaglebone.hpp>

#include <pthread.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/gpio.hpp>
#include <brovand_hal/platform/beaglebone_cold_boot.hpp>

namespace blog = brovand_common::log;
namespace fs = brovand_common::fs;

namespace brovand_hal::platform::beaglebone {

namespace {

constexpr std::string_view TARGET = "brovand_hal::platform::beaglebone";

using subtype::VoltageControllerKind;

bool names_am335x(std::string_view cpuinfo) {
    return cpuinfo.find("AM33XX") != std::string_view::npos || cpuinfo.find("AM335x") != std::string_view::npos ||
           cpuinfo.find("am33xx") != std::string_view::npos;
}

// The description's own answer: the platform section's controller text,
// then the supply link kind.
std::optional<VoltageControllerKind> controller_from_description(const BoardTargets& targets) {
    if (targets.platform && targets.platform->voltage_controller) {
        if (auto kind = subtype::classify_board_target(*targets.platform->voltage_controller)) return kind;
    }
    return subtype::classify_board_target(targets.i2c.psu_kind);
}

}  // namespace

const std::array<ChainSlot, 4>& builtin_chain_slots() {
    static const std::array<ChainSlot, 4> slots = {{
        {51, 5, "/dev/ttyO1", 115200, 0x20, 0},
        {48, 4, "/dev/ttyO2", 115200, 0x21, 1},
        {47, 27, "/dev/ttyO4", 115200, 0x22, 2},
        {44, 22, "/dev/ttyO5", 115200, std::nullopt, 3},
    }};
    return slots;
}

HalResult<BeagleBonePlatform> BeagleBonePlatform::create(const HwEnv& env) {
    const auto cpuinfo = fs::read_to_string(env.root, "/proc/cpuinfo");
    if (!names_am335x(cpuinfo ? std::string_view(*cpuinfo) : std::string_view{})) {
        return std::unexpected(
            HalError::platform("BeagleBone: /proc/cpuinfo does not contain AM33XX hardware string"));
    }
    if (!fs::exists(env.root, "/dev/ttyS1") && !fs::exists(env.root, "/dev/ttyO1")) {
        return std::unexpected(
            HalError::platform("BeagleBone: neither /dev/ttyS1 nor /dev/ttyO1 found — omap-serial not loaded?"));
    }

    BeagleBonePlatform out;
    LoadedBoardTargets loaded = load_board_targets(env.root);
    log_board_targets_outcome(loaded);
    out.board_targets = std::move(loaded.targets);
    out.board_target = std::move(loaded.board_target);

    if (auto kind = controller_from_description(out.board_targets)) {
        out.voltage_controller = *kind;
        BROVAND_INFO(TARGET, "BeagleBone: voltage controller from board-target config",
                     blog::text("board_target", out.board_target),
                     blog::text("voltage_controller", subtype::to_string(*kind)));
    } else {
        const std::optional<std::string> sub = subtype::read_platform_subtype(env);
        out.voltage_controller =
            subtype::classify_subtype(env, sub ? std::optional<std::string_view>(*sub) : std::nullopt);
        BROVAND_INFO(TARGET, "BeagleBone: voltage controller from /etc/subtype + probe (no board-target override)",
                     blog::text("subtype", sub ? std::string_view(*sub) : std::string_view("<missing>")),
                     blog::text("voltage_controller", subtype::to_string(out.voltage_controller)));
    }

    BROVAND_INFO(TARGET, "BeagleBone AM335x platform initialized", blog::text("platform", out.model),
                 blog::field("chains", out.chain_slots.size()), blog::text("board_target", out.board_target),
                 blog::text("voltage_controller", subtype::to_string(out.voltage_controller)),
                 blog::field("psu_bus", out.board_targets.i2c.psu_bus),
                 blog::field("eeprom_bus", out.board_targets.i2c.eeprom_bus));
    return out;
}

std::vector<PwmDutyOutput> duty_output_candidates() {
    return {
        {"/sys/class/pwm/pwmchip0/pwm0/duty_cycle", "front-pwmchip0-pwm0"},
        {"/sys/class/pwm/pwmchip0/pwm1/duty_cycle", "front-pwmchip0-pwm1"},
        {"/sys/class/pwm/pwmchip2/pwm0/duty_cycle", "rear-pwmchip2-pwm0"},
        {"/sys/class/pwm/pwm1/duty_ns", "front-legacy-pwm1"},
        {"/sys/class/pwm/pwm2/duty_ns", "rear-legacy-pwm2"},
    };
}

HalResult<std::shared_ptr<BeagleBoneFanBackend>> BeagleBoneFanBackend::open(const HwEnv& env,
                                                                           const BoardTargetGpioSection& gpio) {
    std::vector<PwmDutyOutput> outputs = duty_output_candidates();
    const bool any = std::ranges::any_of(outputs, [&](const PwmDutyOutput& o) { return fs::exists(env.root, o.path); });
    if (!any) {
        std::string paths;
        for (const auto& o : outputs) {
            if (!paths.empty()) paths += ", ";
            paths += o.path;
        }
        return std::unexpected(HalError::fan(
            fmt::format("BeagleBone: no known fan PWM duty path exists ({}) - pwm not exported?", paths)));
    }

    auto tach = std::make_shared<FanTachState>();
    std::vector<std::optional<std::string>> paths(TACH_SLOTS);
    for (std::size_t i = 0; i < TACH_SLOTS; ++i) {
        if (i >= gpio.fan_tach.size()) {
            // A description with fewer tach lines leaves that fan unmeasured.
            tach->armed[i].store(false);
            tach->tach_available.store(false);
            continue;
        }
        const std::uint32_t line = gpio.fan_tach[i];
        if (auto armed = beaglebone_cold_boot::export_gpio(env, line); !armed) {
            BROVAND_WARN(TARGET,
                         "BeagleBone fan-tach: GPIO export failed, falling back to tach-unavailable for this fan.",
                         blog::field("gpio", line), blog::text("error", armed.error().to_string()));
            tach->armed[i].store(false);
            tach->tach_available.store(false);
            continue;
        }
        paths[i] = gpio::attr_path(line, "value");
    }

    auto backend = std::make_shared<BeagleBoneFanBackend>(env.root, std::move(outputs), tach, PERIOD_NS);
    backend->m_thread = std::jthread([env, paths = std::move(paths), tach]() mutable {
        pthread_setname_np(pthread_self(), "bb-fan-tach");
        run_fan_tach_thread(std::move(env), std::move(paths), std::move(tach));
    });
    return backend;
}

BeagleBoneFanBackend::BeagleBoneFanBackend(fs::Root root, std::vector<PwmDutyOutput> outputs,
                                           std::shared_ptr<FanTachState> tach, std::uint32_t period_ns)
    : m_root(std::move(root)), m_outputs(std::move(outputs)), m_tach(std::move(tach)), m_period_ns(period_ns) {}

BeagleBoneFanBackend::~BeagleBoneFanBackend() {
    // The thread ends at its next check; the jthread member joins it.
    if (m_thread.joinable()) m_tach->stop->store(true);
}

void BeagleBoneFanBackend::set_pwm(std::uint8_t percent) {
    const std::uint32_t p = std::min<std::uint32_t>(percent, 100);
    const auto duty_ns = static_cast<std::uint32_t>(static_cast<std::uint64_t>(m_period_ns) * p / 100);
    const std::string duty = std::to_string(duty_ns);
    for (const auto& output : m_outputs) {
        if (!fs::exists(m_root, output.path)) continue;
        if (auto written = gpio::write_existing(m_root, output.path, duty); !written) {
            BROVAND_ERROR(TARGET, "BeagleBone {} fan PWM write failed", output.label, blog::text("path", output.path),
                          blog::text("error", written.error().to_string()));
        }
    }
}

std::uint8_t BeagleBoneFanBackend::current_pwm_percent() {
    const auto first =
        std::ranges::find_if(m_outputs, [&](const PwmDutyOutput& o) { return fs::exists(m_root, o.path); });
    if (first == m_outputs.end() || m_period_ns == 0) return 0;
    auto text = fs::read_to_string(m_root, first->path);
    if (!text) return 0;
    auto duty = brovand_common::text::parse_int<std::uint32_t>(brovand_common::text::trim(*text));
    if (!duty) return 0;
    const std::uint64_t product = static_cast<std::uint64_t>(*duty) * 100;
    const std::uint64_t scaled = std::min<std::uint64_t>(product, std::numeric_limits<std::uint32_t>::max());
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / m_period_ns, 100));
}

std::uint32_t BeagleBoneFanBackend::fan_rpm() {
    // A mean of the spinning fans would hide a stalled one, and a nominal
    // speed for unmeasured fans would hide a stall of them all.
    const auto measured = fan_rpms();
    if (measured.empty()) return 0;
    return std::ranges::min_element(measured, {}, [](const auto& fan) { return fan.second; })->second;
}

std::vector<std::pair<std::uint8_t, std::uint32_t>> BeagleBoneFanBackend::fan_rpms() {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
    out.reserve(TACH_SLOTS);
    for (std::size_t i = 0; i < TACH_SLOTS; ++i) {
        if (m_tach->armed[i].load()) out.emplace_back(static_cast<std::uint8_t>(i), m_tach->rpm[i].load());
    }
    return out;
}

bool BeagleBoneFanBackend::tach_available() { return m_tach->tach_available.load(); }

}  // namespace brovand_hal::platform::beaglebone
