#include <brovand_hal/board_control.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <brovand_common/env.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/devmem.hpp>
#include <brovand_hal/gpio.hpp>
#include <brovand_hal/gpio_chip.hpp>
#include <brovand_hal/hw_env.hpp>

namespace blog = brovand_common::log;
namespace fs = brovand_common::fs;

namespace brovand_hal::board_control {
namespace {

constexpr std::string_view TARGET = "brovand_hal::board_control";
constexpr std::string_view CHARDEV_CONSUMER_PREFIX = "brovand-";
constexpr std::chrono::milliseconds DEVMEM_PULSE{10};
constexpr std::chrono::milliseconds LINE_PULSE{20};
constexpr std::chrono::milliseconds EXPORT_SETTLE{50};
constexpr std::string_view MECH_REPOINT = "sysfs-repoint";
constexpr std::string_view MECH_SPLIT = "sysfs-repoint-split";

bool switch_on(std::string_view name) {
    const auto value = brovand_common::env::var(name);
    if (!value) return false;
    static constexpr std::string_view ON[] = {"1", "on", "ON", "yes", "YES", "true", "TRUE"};
    return std::find(std::begin(ON), std::end(ON), *value) != std::end(ON);
}

using brovand_common::hex8;

std::uint32_t bank_bit(std::uint32_t gpio) { return 1U << ((gpio - 1) % 32); }

HalError out_of_range(std::uint8_t slot) {
    return HalError::platform(
        fmt::format("board-control: reset slot {} out of range (0..{})", slot, RESET_SLOT_COUNT));
}

// A requested hold as a duration; absurd values are capped (about 34 years)
// so the conversion to the clock's nanoseconds cannot overflow.
std::chrono::milliseconds hold_duration(std::uint64_t ms) {
    constexpr std::uint64_t CAP = std::uint64_t{1} << 40;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, CAP)));
}

// Every hold and settle wait goes through the machine's clock (virtual in
// tests); an environment assembled without one falls back to the real clock.
void sleep_ms(const HwEnv& env, std::chrono::milliseconds ms) {
    if (env.clock) {
        env.clock->sleep(ms);
    } else {
        real_hw_clock()->sleep(ms);
    }
}

// Index of `label` among the NUL-separated names of a gpio-line-names file.
std::optional<std::uint32_t> index_of_label(const std::vector<std::uint8_t>& bytes, std::string_view label) {
    std::uint32_t index = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (i == bytes.size() || bytes[i] == 0) {
            const std::string_view name(reinterpret_cast<const char*>(bytes.data()) + start, i - start);
            if (name == label) return index;
            ++index;
            start = i + 1;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> dt_index(const fs::Root& root, const DtLineNames& file, std::string_view label) {
    auto bytes = fs::read_bytes(root, file.path);
    if (!bytes) return std::nullopt;
    return index_of_label(*bytes, label);
}

// The bank page through physical memory, with this module's error texts.
HalResult<std::unique_ptr<RegisterBlock>> map_bank(const HwEnv& env) {
    if (!env.mem) return std::unexpected(HalError::platform("open /dev/mem: no physical memory seam"));
    auto block = env.mem->map(PL_GPIO_BANK_PHYS, PL_GPIO_BANK_LEN, "PL GPIO bank @ 0x41210000");
    if (block) return block;
    const HalError& e = block.error();
    if (e.kind() == HalError::Kind::DeviceOpen && e.os_error()) {
        return std::unexpected(HalError::platform(fmt::format("open /dev/mem: {}", e.os_error()->to_string())));
    }
    if (e.kind() == HalError::Kind::MmapFailed) {
        return std::unexpected(HalError::platform(fmt::format("mmap PL GPIO bank at 0x{:08X}: {}", PL_GPIO_BANK_PHYS,
                                                              OsError::from_errno(e.errnum()).to_string())));
    }
    return std::unexpected(HalError::platform(fmt::format("open /dev/mem: {}", e.to_string())));
}

// Clears the direction (TRI) bits of `target` so the lines drive, and logs
// what the register reads back: a read-only TRI (all-outputs bitstream)
// keeps its bits and is reported as such; the pulse goes on either way.
void clear_direction(const RegisterBlock& bank, std::uint32_t target, std::string_view message) {
    const std::uint32_t before = bank.read32(PL_GPIO_TRI);
    const std::uint32_t desired = before & ~target;
    bank.write32(PL_GPIO_TRI, desired);
    const std::uint32_t after = bank.read32(PL_GPIO_TRI);
    const bool cleared = (after & target) == 0;
    BROVAND_INFO(TARGET, "{}", message, blog::field("tri_offset", PL_GPIO_TRI),
                 blog::display("target_bits", hex8(target)), blog::display("tri_before", hex8(before)),
                 blog::display("tri_desired", hex8(desired)), blog::display("tri_after", hex8(after)),
                 blog::field("bits_cleared", cleared));
}

constexpr std::string_view TRI_SINGLE_MESSAGE =
    "am2 HB_RESET TRI/direction clear (BROVA_AM2_HB_RESET_SET_TRI=1): readback +0x04 — bits_cleared=true means "
    "lines now drive; false means TRI is hardware read-only (all-outputs bitstream), float hypothesis ruled out on "
    "this unit";
constexpr std::string_view TRI_MULTI_MESSAGE =
    "am2 HB_RESET (multi-slot) TRI/direction clear (BROVA_AM2_HB_RESET_SET_TRI=1)";

HalResult<void> pulse_devmem(const HwEnv& env, std::uint8_t slot, std::uint32_t gpio) {
    auto bank = map_bank(env);
    if (!bank) return std::unexpected(bank.error());
    const RegisterBlock& regs = **bank;
    const std::uint32_t bit = bank_bit(gpio);
    if (hb_reset_set_tri_enabled()) clear_direction(regs, bit | PL_GPIO_BIT4, TRI_SINGLE_MESSAGE);
    regs.write32(PL_GPIO_DATA, (regs.read32(PL_GPIO_DATA) & ~bit) | PL_GPIO_BIT4);
    sleep_ms(env, DEVMEM_PULSE);
    regs.write32(PL_GPIO_DATA, regs.read32(PL_GPIO_DATA) | bit | PL_GPIO_BIT4);
    bank->reset();
    BROVAND_INFO(TARGET, "am2 hashboard reset pulsed", blog::field("slot", slot), blog::field("gpio", gpio),
                 blog::text("method", "devmem"));
    return {};
}

HalResult<void> pulse_sysfs(const HwEnv& env, std::uint8_t slot, std::uint32_t gpio) {
    if (auto r = export_gpio(env, gpio); !r) return r;
    if (auto r = set_gpio_direction_out(env.root, gpio); !r) return r;
    if (auto r = write_gpio_value(env.root, gpio, false); !r) return r;
    sleep_ms(env, LINE_PULSE);
    if (auto r = write_gpio_value(env.root, gpio, true); !r) return r;
    BROVAND_INFO(TARGET, "am2 hashboard reset pulsed", blog::field("slot", slot), blog::field("gpio", gpio),
                 blog::text("method", "sysfs"));
    return {};
}

struct Pair {
    std::uint8_t slot;
    std::uint32_t gpio;
};

std::string pairs_text(const std::vector<Pair>& pairs) {
    std::string out = "[";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("({}, {})", pairs[i].slot, pairs[i].gpio);
    }
    out += "]";
    return out;
}

template <class Range, class Proj>
std::string slots_text(const Range& items, Proj slot_of) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{}", slot_of(item));
    }
    out += "]";
    return out;
}

// Writes the level, then reads it back: a line that does not follow is an
// error naming both levels.
HalResult<void> drive_checked(const fs::Root& root, std::uint32_t gpio, bool high) {
    if (auto r = write_gpio_value(root, gpio, high); !r) return r;
    auto observed = read_gpio_value(root, gpio);
    if (!observed) return std::unexpected(observed.error());
    if (*observed != high) {
        return std::unexpected(HalError::platform(fmt::format("GPIO {} readback mismatch after write: expected {}, observed {}",
                                                              gpio, high ? 1 : 0, *observed ? 1 : 0)));
    }
    return {};
}

// A hold that a stop cuts short (asked every 500 ms).
void hold_sleep(const HwEnv& env, std::chrono::milliseconds hold, const std::function<bool()>& stop) {
    if (!stop) return sleep_ms(env, hold);
    constexpr std::chrono::milliseconds PIECE{500};
    while (hold.count() > 0 && !stop()) {
        const auto piece = std::min(hold, PIECE);
        sleep_ms(env, piece);
        hold -= piece;
    }
}

HalResult<void> hold_repoint(const HwEnv& env, std::span<const std::uint8_t> slots, std::uint64_t hold_ms,
                             const std::function<bool()>& stop) {
    std::vector<Pair> requested;
    for (const std::uint8_t slot : slots) {
        if (slot >= RESET_SLOT_COUNT) return std::unexpected(out_of_range(slot));
        requested.push_back({slot, RESET_GPIO_BASE + slot});
    }
    const std::uint64_t effective = std::max(hold_ms, REPOINT_HOLD_FLOOR_MS);

    std::vector<Pair> ready;
    for (const Pair& p : requested) {
        if (auto r = export_gpio(env, p.gpio); !r) {
            BROVAND_WARN(TARGET,
                         "HBx_RESET sysfs export failed (slot may be unpopulated/kernel-claimed); skipping this slot",
                         blog::field("slot", p.slot), blog::field("gpio", p.gpio),
                         blog::display("error", r.error().to_string()), blog::text("mechanism", MECH_REPOINT));
            continue;
        }
        if (auto r = set_gpio_direction_out(env.root, p.gpio); !r) {
            BROVAND_WARN(TARGET, "HBx_RESET sysfs direction=out failed; skipping this slot", blog::field("slot", p.slot),
                         blog::field("gpio", p.gpio), blog::display("error", r.error().to_string()),
                         blog::text("mechanism", MECH_REPOINT));
            continue;
        }
        ready.push_back(p);
    }
    if (ready.empty()) {
        return std::unexpected(HalError::platform(
            "board-control: hold_am2_reset_sysfs — no slots could be exported as outputs (all export/direction writes "
            "failed)"));
    }
    if (ready.size() < requested.size()) {
        return std::unexpected(HalError::platform(
            fmt::format("board-control: hold_am2_reset_sysfs only exported/directed {} of {} requested HB_RESET slots: {}",
                        ready.size(), requested.size(), pairs_text(ready))));
    }

    std::vector<Pair> low;
    for (const Pair& p : ready) {
        if (auto r = drive_checked(env.root, p.gpio, false); !r) {
            BROVAND_WARN(TARGET, "HBx_RESET sysfs assert-LOW failed", blog::field("slot", p.slot),
                         blog::field("gpio", p.gpio), blog::display("error", r.error().to_string()),
                         blog::text("mechanism", MECH_REPOINT));
            continue;
        }
        low.push_back(p);
        BROVAND_INFO(TARGET, "HBx_RESET asserted LOW (sysfs active-LOW) — bosminer-faithful cold reset pulse",
                     blog::field("slot", p.slot), blog::field("gpio", p.gpio), blog::text("level", "low"),
                     blog::field("hold_ms", effective), blog::text("mechanism", MECH_REPOINT));
    }
    if (low.empty()) {
        return std::unexpected(HalError::platform(
            "board-control: hold_am2_reset_sysfs — no requested HB_RESET sysfs line was actually driven LOW"));
    }
    if (low.size() < ready.size()) {
        return std::unexpected(HalError::platform(
            fmt::format("board-control: hold_am2_reset_sysfs only drove {} of {} requested HB_RESET slots LOW: {}",
                        low.size(), ready.size(), pairs_text(low))));
    }

    hold_sleep(env, hold_duration(effective), stop);

    std::vector<Pair> high;
    for (const Pair& p : low) {
        if (auto r = drive_checked(env.root, p.gpio, true); !r) {
            BROVAND_WARN(TARGET, "HBx_RESET sysfs release-HIGH failed (reset may remain asserted)",
                         blog::field("slot", p.slot), blog::field("gpio", p.gpio),
                         blog::display("error", r.error().to_string()), blog::text("mechanism", MECH_REPOINT));
            continue;
        }
        high.push_back(p);
        BROVAND_INFO(TARGET, "HBx_RESET released HIGH (sysfs) — cold reset pulse complete", blog::field("slot", p.slot),
                     blog::field("gpio", p.gpio), blog::text("level", "high"), blog::field("hold_ms", effective),
                     blog::text("mechanism", MECH_REPOINT));
    }
    if (high.empty()) {
        return std::unexpected(HalError::platform(
            "board-control: hold_am2_reset_sysfs — HB_RESET asserted LOW but no requested sysfs line was released "
            "HIGH"));
    }
    if (high.size() < low.size()) {
        return std::unexpected(HalError::platform(
            fmt::format("board-control: hold_am2_reset_sysfs only released {} of {} requested HB_RESET slots HIGH: {}",
                        high.size(), low.size(), pairs_text(high))));
    }

    const auto slot_of = [](const Pair& p) { return p.slot; };
    BROVAND_INFO(TARGET,
                 "am2 hashboard resets pulsed via plain-kernel-sysfs LOW->hold->HIGH (R5 re-point, bosminer-faithful)",
                 blog::display("low_slots", slots_text(low, slot_of)),
                 blog::display("high_slots", slots_text(high, slot_of)), blog::field("requested_hold_ms", hold_ms),
                 blog::field("effective_hold_ms", effective), blog::field("floor_ms", REPOINT_HOLD_FLOOR_MS),
                 blog::text("mechanism", MECH_REPOINT));
    return {};
}

HalResult<void> hold_devmem(const HwEnv& env, std::span<const std::uint8_t> slots, std::uint64_t hold_ms,
                            const std::function<bool()>& stop) {
    std::uint32_t mask = 0;
    for (const std::uint8_t slot : slots) {
        if (slot >= RESET_SLOT_COUNT) return std::unexpected(out_of_range(slot));
        mask |= bank_bit(RESET_GPIO_BASE + slot);
    }
    auto bank = map_bank(env);
    if (!bank) return std::unexpected(bank.error());
    const RegisterBlock& regs = **bank;
    if (hb_reset_set_tri_enabled()) clear_direction(regs, mask | PL_GPIO_BIT4, TRI_MULTI_MESSAGE);
    regs.write32(PL_GPIO_DATA, (regs.read32(PL_GPIO_DATA) & ~mask) | PL_GPIO_BIT4);
    hold_sleep(env, hold_duration(hold_ms), stop);
    regs.write32(PL_GPIO_DATA, regs.read32(PL_GPIO_DATA) | mask | PL_GPIO_BIT4);
    bank->reset();
    BROVAND_INFO(TARGET, "am2 hashboard resets held (multi-slot simultaneous, AXI-GPIO 0x41210000)",
                 blog::display("slots", slots_text(slots, [](std::uint8_t s) { return s; })),
                 blog::display("reset_bits_union", hex8(mask)), blog::field("hold_ms", hold_ms),
                 blog::text("method", "devmem"));
    return {};
}

}  // namespace

std::string reset_label(std::uint8_t slot) { return fmt::format("HB{}_RESET", slot); }

bool hb_reset_set_tri_enabled() { return switch_on(SET_TRI_ENV); }
bool hb_reset_repoint_enabled() { return switch_on(REPOINT_ENV); }

HalResult<void> pulse_hashboard_reset(const HwEnv& env, std::uint8_t slot) {
    if (slot >= RESET_SLOT_COUNT) return std::unexpected(out_of_range(slot));
    const std::string label = reset_label(slot);

    std::uint32_t gpio = RESET_GPIO_BASE + slot;
    for (const DtLineNames& file : DT_LINE_NAME_FILES) {
        if (const auto index = dt_index(env.root, file, label)) {
            gpio = file.base + *index;
            BROVAND_INFO(TARGET, "Resolved am2 reset GPIO from DT", blog::field("slot", slot), blog::text("label", label),
                         blog::field("gpio", gpio), blog::text("dt_path", file.path));
            break;
        }
    }

    // Character device, line found by its device-tree name.
    for (const DtLineNames& file : DT_LINE_NAME_FILES) {
        const auto index = dt_index(env.root, file, label);
        if (!index) continue;
        auto found = find_gpio_chip(env.root, file.base + *index);
        if (!found) break;
        if (!*found) continue;
        const ChipLine& line = **found;
        if (auto r = pulse_gpio_line(env, line.chip, line.offset, label)) {
            BROVAND_INFO(TARGET, "am2 hashboard reset pulsed", blog::field("slot", slot), blog::field("gpio", gpio),
                         blog::text("label", label), blog::text("chip", line.chip), blog::field("offset", line.offset),
                         blog::text("method", "libgpiod-label"));
            return {};
        } else {
            BROVAND_WARN(TARGET, "libgpiod-by-label HBx_RESET pulse failed; falling back to gpio-number path",
                         blog::field("slot", slot), blog::text("label", label),
                         blog::display("error", r.error().to_string()));
        }
        break;
    }

    // Character device, line found by its global number.
    if (auto found = find_gpio_chip(env.root, gpio); found && *found) {
        const ChipLine& line = **found;
        if (auto r = pulse_gpio_line(env, line.chip, line.offset, label)) {
            BROVAND_INFO(TARGET, "am2 hashboard reset pulsed", blog::field("slot", slot), blog::field("gpio", gpio),
                         blog::text("chip", line.chip), blog::field("offset", line.offset),
                         blog::text("method", "libgpiod-gpio"));
            return {};
        } else {
            BROVAND_WARN(TARGET, "libgpiod-by-gpio HBx_RESET pulse failed; falling back to devmem RMW",
                         blog::field("slot", slot), blog::field("gpio", gpio),
                         blog::display("error", r.error().to_string()));
        }
    }

    if (gpio >= PL_GPIO_FIRST && gpio <= PL_GPIO_LAST) return pulse_devmem(env, slot, gpio);
    return pulse_sysfs(env, slot, gpio);
}

HalResult<std::optional<ChipLine>> find_gpio_chip(const fs::Root& root, std::uint32_t gpio) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root.resolve("/sys/class/gpio"), ec);
    if (ec) {
        return std::unexpected(
            HalError::gpio(fmt::format("list /sys/class/gpio: {}", OsError::from_errno(ec.value()).to_string())));
    }
    std::vector<std::string> names;
    for (const auto& entry : it) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());

    constexpr std::string_view PREFIX = "gpiochip";
    for (const std::string& name : names) {
        if (!std::string_view(name).starts_with(PREFIX)) continue;
        const auto number = brovand_common::text::parse_int<std::uint32_t>(std::string_view(name).substr(PREFIX.size()));
        if (!number) continue;
        const std::string dir = fmt::format("/sys/class/gpio/{}", name);
        const auto base = read_sysfs_u32(root, dir + "/base");
        if (!base) continue;
        const auto ngpio = read_sysfs_u32(root, dir + "/ngpio");
        if (!ngpio) continue;
        if (*base <= gpio && static_cast<std::uint64_t>(gpio) < static_cast<std::uint64_t>(*base) + *ngpio) {
            std::string chip = fmt::format("/dev/gpiochip{}", *number);
            if (!fs::exists(root, chip)) return std::optional<ChipLine>{};
            return std::optional<ChipLine>(ChipLine{std::move(chip), gpio - *base});
        }
    }
    return std::optional<ChipLine>{};
}

HalResult<void> pulse_gpio_line(const HwEnv& env, std::string_view chip_path, std::uint32_t offset,
                                std::string_view label) {
    if (!env.gpio_chips) {
        return std::unexpected(
            HalError::gpio(fmt::format("open {}: {}", chip_path, OsError::from_errno(ENODEV).to_string())));
    }
    auto chip = env.gpio_chips->open(chip_path);
    if (!chip) return std::unexpected(HalError::gpio(fmt::format("open {}: {}", chip_path, chip.error().to_string())));

    gpio::LineHandleRequest request;
    request.lineoffsets[0] = offset;
    request.flags = gpio::LINE_REQUEST_OUTPUT;
    request.set_label(std::string(CHARDEV_CONSUMER_PREFIX) + std::string(label));
    request.lines = 1;
    request.fd = -1;
    auto handle = (*chip)->get_linehandle(request);
    // The chip node is not needed past the request, whatever its outcome.
    chip->reset();
    if (!handle) {
        return std::unexpected(HalError::gpio(fmt::format("GPIO_GET_LINEHANDLE_IOCTL on {}:{} failed: {}", chip_path,
                                                          offset, OsError::from_errno(handle.error()).to_string())));
    }
    if ((*handle)->fd() < 0) {
        return std::unexpected(HalError::gpio(fmt::format("GPIO_GET_LINEHANDLE_IOCTL returned negative fd ({}) on {}:{}",
                                                          (*handle)->fd(), chip_path, offset)));
    }

    sleep_ms(env, LINE_PULSE);

    gpio::LineHandleData data;
    data.values[0] = 1;
    const int err = (*handle)->set_values(data);
    handle->reset();  // releases the line, also after a failed set
    if (err != 0) {
        return std::unexpected(HalError::gpio(fmt::format("GPIOHANDLE_SET_LINE_VALUES on {}:{} failed: {}", chip_path,
                                                          offset, OsError::from_errno(err).to_string())));
    }
    return {};
}

HalResult<void> export_gpio(const HwEnv& env, std::uint32_t gpio) {
    if (gpio::is_exported(env.root, gpio)) return {};
    if (auto r = gpio::export_line(env.root, gpio); !r) {
        return std::unexpected(HalError::platform(fmt::format("export GPIO {}: {}", gpio, r.error().to_string())));
    }
    sleep_ms(env, EXPORT_SETTLE);
    return {};
}

HalResult<void> set_gpio_direction_out(const fs::Root& root, std::uint32_t gpio) {
    if (auto r = gpio::write_attr(root, gpio, "direction", "out"); !r) {
        return std::unexpected(HalError::platform(fmt::format("GPIO {} direction: {}", gpio, r.error().to_string())));
    }
    return {};
}

HalResult<void> write_gpio_value(const fs::Root& root, std::uint32_t gpio, bool high) {
    if (auto r = gpio::write_attr(root, gpio, "value", high ? "1" : "0"); !r) {
        return std::unexpected(HalError::platform(fmt::format("GPIO {} value: {}", gpio, r.error().to_string())));
    }
    return {};
}

HalResult<bool> read_gpio_value(const fs::Root& root, std::uint32_t gpio) {
    auto text = gpio::read_value(root, gpio);
    if (!text) return std::unexpected(HalError::platform(fmt::format("GPIO {} read: {}", gpio, text.error().to_string())));
    return *text == "1";
}

HalResult<std::uint32_t> read_sysfs_u32(const fs::Root& root, std::string_view path) {
    auto text = fs::read_to_string(root, path);
    if (!text) {
        return std::unexpected(HalError::gpio(fmt::format("read {}: {}", path, text.error().chain().back())));
    }
    auto value = brovand_common::text::parse_int<std::uint32_t>(brovand_common::text::trim(*text));
    if (!value) return std::unexpected(HalError::gpio(fmt::format("parse {}: {}", path, value.error().message())));
    return *value;
}

HalResult<void> hold_am2_reset_sysfs(const HwEnv& env, std::span<const std::uint8_t> slots, std::uint64_t hold_ms,
                                     const std::function<bool()>& stop) {
    if (hb_reset_repoint_enabled()) return hold_repoint(env, slots, hold_ms, stop);
    return hold_devmem(env, slots, hold_ms, stop);
}

HalResult<void> assert_resets_low(const HwEnv& env, std::span<const std::uint8_t> slots) {
    if (!hb_reset_repoint_enabled()) {
        return std::unexpected(
            HalError::platform("assert_resets_low requires BROVA_AM2_HB_RESET_REPOINT (sysfs split path)"));
    }
    std::vector<Pair> driven;
    for (const std::uint8_t slot : slots) {
        if (slot >= RESET_SLOT_COUNT) {
            return std::unexpected(HalError::platform(fmt::format(
                "assert_resets_low: reset slot {} out of range (known slots: 0..{})", slot, RESET_SLOT_COUNT)));
        }
        const std::uint32_t gpio = RESET_GPIO_BASE + slot;
        if (auto r = export_gpio(env, gpio); !r) {
            BROVAND_WARN(TARGET, "assert_resets_low: export failed (slot may be unpopulated); skipping",
                         blog::field("slot", slot), blog::field("gpio", gpio),
                         blog::display("error", r.error().to_string()));
            continue;
        }
        if (auto r = set_gpio_direction_out(env.root, gpio); !r) {
            BROVAND_WARN(TARGET, "assert_resets_low: direction=out failed; skipping", blog::field("slot", slot),
                         blog::field("gpio", gpio), blog::display("error", r.error().to_string()));
            continue;
        }
        if (auto r = drive_checked(env.root, gpio, false); !r) {
            BROVAND_WARN(TARGET, "assert_resets_low: drive-LOW failed", blog::field("slot", slot),
                         blog::field("gpio", gpio), blog::display("error", r.error().to_string()));
            continue;
        }
        driven.push_back({slot, gpio});
        BROVAND_INFO(TARGET, "HBx_RESET asserted LOW (split assert; rail will energize while held, bosminer order)",
                     blog::field("slot", slot), blog::field("gpio", gpio), blog::text("level", "low"),
                     blog::text("mechanism", MECH_SPLIT));
    }
    if (driven.empty()) {
        return std::unexpected(HalError::platform("assert_resets_low: no requested HB_RESET sysfs line was driven LOW"));
    }
    if (driven.size() < slots.size()) {
        return std::unexpected(HalError::platform(fmt::format("assert_resets_low: only drove {} of {} requested HB_RESET slots LOW: {}",
                                                              driven.size(), slots.size(), pairs_text(driven))));
    }
    return {};
}

HalResult<void> release_resets_high(const HwEnv& env, std::span<const std::uint8_t> slots) {
    if (!hb_reset_repoint_enabled()) {
        return std::unexpected(
            HalError::platform("release_resets_high requires BROVA_AM2_HB_RESET_REPOINT (sysfs split path)"));
    }
    std::vector<Pair> driven;
    for (const std::uint8_t slot : slots) {
        if (slot >= RESET_SLOT_COUNT) {
            return std::unexpected(HalError::platform(fmt::format(
                "release_resets_high: reset slot {} out of range (known slots: 0..{})", slot, RESET_SLOT_COUNT)));
        }
        const std::uint32_t gpio = RESET_GPIO_BASE + slot;
        if (auto r = drive_checked(env.root, gpio, true); !r) {
            BROVAND_WARN(TARGET, "release_resets_high: drive-HIGH failed", blog::field("slot", slot),
                         blog::field("gpio", gpio), blog::display("error", r.error().to_string()));
            continue;
        }
        driven.push_back({slot, gpio});
        BROVAND_INFO(TARGET, "HBx_RESET released HIGH (split release; AFTER rail energized, bosminer order)",
                     blog::field("slot", slot), blog::field("gpio", gpio), blog::text("level", "high"),
                     blog::text("mechanism", MECH_SPLIT));
    }
    if (driven.empty()) {
        return std::unexpected(
            HalError::platform("release_resets_high: no requested HB_RESET sysfs line was driven HIGH"));
    }
    if (driven.size() < slots.size()) {
        return std::unexpected(HalError::platform(fmt::format("release_resets_high: only drove {} of {} requested HB_RESET slots HIGH: {}",
                                                              driven.size(), slots.size(), pairs_text(driven))));
    }
    return {};
}

}  // namespace brovand_hal::board_control
