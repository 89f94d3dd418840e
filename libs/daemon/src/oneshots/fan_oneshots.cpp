#include <brovand/oneshots/fan_oneshots.hpp>

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include <brovand_common/text.hpp>

#include "fan_oneshots_internal.hpp"

namespace text = brovand_common::text;
using brovand_hal::fan::FanController;
using brovand_hal::fan::FanVariant;

namespace brovand::main {

std::optional<std::uint8_t> parse_requested_pwm(std::string_view word) {
    auto value = text::parse_int<std::uint8_t>(word);
    if (!value) return std::nullopt;
    return *value;
}

std::uint8_t commanded_pwm(std::uint8_t requested, bool allow_loud) {
    return std::min(requested, allow_loud ? PWM_MAX : PWM_SAFETY_MAX);
}

std::uint64_t sweep_dwell_ms(std::optional<std::string_view> word) {
    if (!word) return 8000;
    auto value = text::parse_int<std::uint64_t>(*word);
    if (!value) return 8000;
    return std::clamp<std::uint64_t>(*value, 250, 60000);
}

std::string join_indexed_values(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
    std::string out;
    for (const auto& [index, value] : pairs) {
        if (!out.empty()) out += ',';
        fmt::format_to(std::back_inserter(out), "{}:{}", index, value);
    }
    return out;
}

FanSnapshot print_fan_snapshot(std::ostream& out, std::string_view command, std::uint8_t uio, FanVariant variant,
                               const FanController& controller, std::optional<std::uint8_t> requested_pwm,
                               bool include_raw_regs) {
    namespace fan = brovand_hal::fan;
    const std::uint32_t raw0 = controller.uio.read_reg(fan::REG_PWM0);
    const std::uint32_t raw1 = controller.uio.read_reg(fan::REG_PWM1);
    const auto pwm0 = static_cast<std::uint8_t>(raw0 & 0x7F);
    const auto pwm1 = static_cast<std::uint8_t>(raw1 & 0x7F);
    const std::uint8_t commanded = std::max(pwm0, pwm1);

    const auto tach = controller.read_tachometers();
    const auto rpms = controller.fan_rpms();
    std::uint32_t max_rpm = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> raw_rps;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> per_fan;
    for (std::size_t i = 0; i < tach.size(); ++i) raw_rps.emplace_back(i, tach[i]);
    for (const auto& [index, rpm] : rpms) {
        per_fan.emplace_back(index, rpm);
        max_rpm = std::max(max_rpm, rpm);
    }

    std::string line = fmt::format("brovand {}: uio={} variant={} requested_pwm={}", command, uio,
                                   fan::variant_name(variant),
                                   requested_pwm ? fmt::format("{}", *requested_pwm) : std::string("none"));
    fmt::format_to(std::back_inserter(line), " commanded_pwm={} commanded_pwm0={} commanded_pwm1={}", commanded, pwm0,
                   pwm1);
    if (controller.c52_mode) {
        fmt::format_to(std::back_inserter(line), " am2_c52_fan_mode=uio{}:0x{:08x}->0x{:08x}", controller.c52_mode->uio,
                       controller.c52_mode->before, controller.c52_mode->after);
    } else {
        line += " am2_c52_fan_mode=none";
    }
    fmt::format_to(std::back_inserter(line),
                   " front_fan_surface_attached={} raw_pwm0=0x{:08x} raw_pwm1=0x{:08x} max_rpm={} raw_rps=[{}] "
                   "per_fan_rpm=[{}",
                   controller.front_fan.has_value(), raw0, raw1, max_rpm, join_indexed_values(raw_rps),
                   join_indexed_values(per_fan));
    if (include_raw_regs) {
        line += "] raw_regs=[";
        for (std::uint32_t offset = 0; offset <= 0x7C; offset += 4) {
            if (offset != 0) line += ',';
            fmt::format_to(std::back_inserter(line), "0x{:02x}:0x{:08x}", offset, controller.uio.read_reg(offset));
        }
    }
    line += "]\n";
    out << line << std::flush;
    return FanSnapshot{commanded, max_rpm};
}

namespace detail {

std::string clamp_line(std::string_view command, std::uint8_t requested, std::uint8_t commanded, bool allow_loud) {
    return fmt::format("brovand {}: clamped requested PWM {} -> {} (allow_loud={}; PWM_SAFETY_MAX={}, PWM_MAX={})\n",
                       command, requested, commanded, allow_loud, PWM_SAFETY_MAX, PWM_MAX);
}

OpenOutcome open_fan_controller(const brovand_common::fs::Root& root) {
    const auto found = brovand_hal::fan::find_fan_control_uio(root);
    if (!found) return OpenOutcome{};
    auto controller = FanController::open_with_variant(root, found->uio, found->variant == FanVariant::Am2Uio16);
    if (!controller) return OpenOutcome{found, std::nullopt, std::move(controller.error())};
    return OpenOutcome{found, std::move(*controller), std::nullopt};
}

bool am2_low_pwm_floor(FanVariant variant, const FanSnapshot& snapshot) {
    return variant == FanVariant::Am2Uio16 && snapshot.commanded_pwm <= 10 && snapshot.max_rpm >= 2000;
}

}  // namespace detail

int cmd_set_fan(const OneShotIo& io, std::optional<std::string_view> requested, bool allow_loud) {
    std::ostream& err = *io.err;
    if (!requested) {
        err << "brovand --set-fan: missing PWM argument (usage: --set-fan <0-100> [--allow-loud])\n" << std::flush;
        return 2;
    }
    const auto parsed = parse_requested_pwm(*requested);
    if (!parsed) {
        err << fmt::format("brovand --set-fan: invalid PWM '{}' — must be a non-negative integer 0-255\n", *requested)
            << std::flush;
        return 2;
    }
    const std::uint8_t commanded = commanded_pwm(*parsed, allow_loud);
    if (*parsed > commanded) err << detail::clamp_line("--set-fan", *parsed, commanded, allow_loud) << std::flush;

    auto opened = detail::open_fan_controller(io.root);
    if (!opened.found) {
        err << "brovand --set-fan: no 'fan-control' UIO found under /sys/class/uio — cannot set fan PWM\n"
            << std::flush;
        return 1;
    }
    if (!opened.controller) {
        err << fmt::format("brovand --set-fan: failed to open fan-control uio{} ({}): {}\n", opened.found->uio,
                           brovand_hal::fan::variant_name(opened.found->variant), opened.error->to_string())
            << std::flush;
        return 1;
    }
    const FanVariant variant = opened.found->variant;
    opened.controller->set_pwm(commanded);
    const FanSnapshot snapshot =
        print_fan_snapshot(*io.out, "--set-fan", opened.found->uio, variant, *opened.controller, commanded, false);
    if (detail::am2_low_pwm_floor(variant, snapshot)) {
        err << fmt::format(
                   "brovand --set-fan: AM2 low-PWM floor detected (requested={}, commanded_pwm={}, max_rpm={}); "
                   "register write succeeded but the physical fan floor/failsafe is still loud\n",
                   commanded, snapshot.commanded_pwm, snapshot.max_rpm)
            << std::flush;
    }
    if (variant == FanVariant::Am2Uio16) {
        err << fmt::format(
                   "brovand --set-fan: NOTE — on AM2 this write does NOT persist after exit (the board reverts fans "
                   "to full speed once no process keeps commanding the uio16 mmap). Use `--hold-fan {}` for a "
                   "persistent custodian.\n",
                   commanded)
            << std::flush;
    }
    return 0;
}

int cmd_get_fan(const OneShotIo& io) {
    std::ostream& err = *io.err;
    auto opened = detail::open_fan_controller(io.root);
    if (!opened.found) {
        err << "brovand --get-fan: no 'fan-control' UIO found under /sys/class/uio\n" << std::flush;
        return 1;
    }
    if (!opened.controller) {
        err << fmt::format("brovand --get-fan: failed to open fan-control uio{} ({}): {}\n", opened.found->uio,
                           brovand_hal::fan::variant_name(opened.found->variant), opened.error->to_string())
            << std::flush;
        return 1;
    }
    (void)print_fan_snapshot(*io.out, "--get-fan", opened.found->uio, opened.found->variant, *opened.controller,
                             std::nullopt, true);
    return 0;
}

namespace {

std::expected<std::vector<std::uint8_t>, std::string> parse_sweep_list(std::string_view list) {
    std::vector<std::uint8_t> values;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = list.find(',', start);
        const std::string_view piece =
            text::trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (piece.empty()) return std::unexpected(std::string("empty PWM entry in sweep list"));
        const auto value = parse_requested_pwm(piece);
        if (!value) return std::unexpected(fmt::format("invalid PWM entry '{}' in sweep list", piece));
        values.push_back(*value);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return values;
}

}  // namespace

int cmd_fan_sweep(const OneShotIo& io, std::optional<std::string_view> list, std::uint64_t dwell_ms,
                  bool allow_loud) {
    std::ostream& out = *io.out;
    std::ostream& err = *io.err;
    if (!list) {
        err << "brovand --fan-sweep: missing PWM list (usage: --fan-sweep 0,5,10,15,20,25,30 [--dwell-ms 8000])\n"
            << std::flush;
        return 2;
    }
    const auto values = parse_sweep_list(*list);
    if (!values) {
        err << "brovand --fan-sweep: " << values.error() << '\n' << std::flush;
        return 2;
    }
    const std::uint64_t dwell = std::clamp<std::uint64_t>(dwell_ms, 250, 60000);

    auto opened = FanController::open(io.root);
    if (!opened) {
        err << "brovand --fan-sweep: failed to discover/open fan-control UIO\n" << std::flush;
        return 1;
    }
    const auto& [found, controller] = *opened;

    out << fmt::format("brovand --fan-sweep: uio={} variant={} dwell_ms={} values=[{}]\n", found.uio,
                       brovand_hal::fan::variant_name(found.variant), dwell, fmt::join(*values, ", "))
        << std::flush;
    for (const std::uint8_t requested : *values) {
        const std::uint8_t commanded = commanded_pwm(requested, allow_loud);
        if (requested > commanded) {
            err << detail::clamp_line("--fan-sweep", requested, commanded, allow_loud) << std::flush;
        }
        controller.set_pwm(commanded);
        io.pause(std::chrono::milliseconds(dwell));
        const FanSnapshot snapshot =
            print_fan_snapshot(out, "--fan-sweep", found.uio, found.variant, controller, commanded, true);
        if (detail::am2_low_pwm_floor(found.variant, snapshot)) {
            out << fmt::format("brovand --fan-sweep: LOW_PWM_FLOOR_PRESENT requested={} commanded_pwm={} max_rpm={}\n",
                               commanded, snapshot.commanded_pwm, snapshot.max_rpm)
                << std::flush;
        }
    }
    return 0;
}

}  // namespace brovand::main
