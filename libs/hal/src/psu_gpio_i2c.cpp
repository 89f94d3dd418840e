#include <brovand_hal/psu_gpio_i2c.hpp>

#include <string>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/devmem.hpp>
#include <brovand_hal/gpio.hpp>

namespace blog = brovand_common::log;
namespace text = brovand_common::text;

namespace brovand_hal::psu_gpio_i2c {

namespace {

constexpr std::string_view TARGET = "brovand_hal::psu_gpio_i2c";
constexpr std::string_view HALF_PERIOD_ENV = "BROVA_AM2_PSU_BITBANG_HALF_PERIOD_US";
constexpr std::uint64_t LEGACY_400HZ_HALF_PERIOD_US = 1250;

std::uint64_t bit_rate_hz(std::uint64_t half_period_us) { return 1000000 / (2 * half_period_us); }

}  // namespace

std::uint64_t half_period_from_env() {
    const auto raw = brovand_common::env::var(HALF_PERIOD_ENV);
    if (!raw) return DEFAULT_HALF_PERIOD_US;
    const auto parsed = text::parse_int<std::uint64_t>(text::trim(*raw));
    if (parsed && *parsed >= 1 && *parsed <= MAX_HALF_PERIOD_US) {
        BROVAND_INFO(TARGET, "GpioBitBangI2c: operator env override applied (BROVA_AM2_PSU_BITBANG_HALF_PERIOD_US)",
                     blog::field("half_period_us", *parsed), blog::field("legacy_400hz", LEGACY_400HZ_HALF_PERIOD_US),
                     blog::field("default_w32", DEFAULT_HALF_PERIOD_US));
        return *parsed;
    }
    BROVAND_WARN(TARGET,
                 "GpioBitBangI2c: BROVA_AM2_PSU_BITBANG_HALF_PERIOD_US is invalid (must be 1..=100000); falling back "
                 "to Wave-32 default",
                 blog::text("raw", *raw));
    return DEFAULT_HALF_PERIOD_US;
}

GpioBitBangI2c::GpioBitBangI2c(brovand_common::fs::Root root, std::shared_ptr<HwClock> clock,
                               std::uint64_t half_period_us, std::unique_ptr<RegisterBlock> regs)
    : m_root(std::move(root)), m_clock(std::move(clock)), m_half_period_us(half_period_us), m_regs(std::move(regs)) {}

GpioBitBangI2c::GpioBitBangI2c(GpioBitBangI2c&&) noexcept = default;
GpioBitBangI2c& GpioBitBangI2c::operator=(GpioBitBangI2c&&) noexcept = default;
GpioBitBangI2c::~GpioBitBangI2c() = default;

GpioBitBangI2c GpioBitBangI2c::open_sysfs(const HwEnv& env) {
    // A line that is already exported refuses the export; either way the
    // directories are there afterwards, or the line writes fail harmlessly.
    (void)gpio::export_line(env.root, SDA_GPIO);
    (void)gpio::export_line(env.root, SCL_GPIO);
    env.clock->sleep(std::chrono::milliseconds(50));
    const std::uint64_t half = half_period_from_env();
    BROVAND_INFO(TARGET, "GpioBitBangI2c: opening (sysfs backend — slow; Wave-36 mmap backend available)",
                 blog::text("backend", "sysfs"), blog::field("sda", SDA_GPIO), blog::field("scl", SCL_GPIO),
                 blog::field("half_period_us", half), blog::field("bit_rate_hz", bit_rate_hz(half)));
    GpioBitBangI2c master(env.root, env.clock, half, nullptr);
    master.release_sda();
    master.release_scl();
    return master;
}

HalResult<GpioBitBangI2c> GpioBitBangI2c::open_mmap(const HwEnv& env) {
    const std::uint64_t half = half_period_from_env();
    BROVAND_INFO(TARGET,
                 "GpioBitBangI2c: opening (Wave-36 mmap backend — bypasses sysfs to achieve true 10 kHz on .25-class "
                 "units)",
                 blog::text("backend", "mmap_am2"),
                 blog::display("phys_base", fmt::format("0x{:08X}", AXI_GPIO_PHYS_BASE)),
                 blog::field("size", AXI_GPIO_MAP_SIZE), blog::display("sda_bit", fmt::format("0x{:08X}", SDA_MASK)),
                 blog::display("scl_bit", fmt::format("0x{:08X}", SCL_MASK)), blog::field("half_period_us", half),
                 blog::field("bit_rate_hz", bit_rate_hz(half)));
    if (!env.mem) {
        return std::unexpected(HalError::device_open("/dev/mem (Wave-36 PSU AXI-GPIO bit-bang backend)",
                                                     OsError::from_errno(ENODEV)));
    }
    auto mapped = env.mem->map(AXI_GPIO_PHYS_BASE, AXI_GPIO_MAP_SIZE, "axi-gpio @ 0x41220000");
    if (!mapped) {
        const HalError& e = mapped.error();
        if (e.kind() == HalError::Kind::DeviceOpen) {
            return std::unexpected(HalError::device_open("/dev/mem (Wave-36 PSU AXI-GPIO bit-bang backend)",
                                                         e.os_error().value_or(OsError::custom(e.to_string()))));
        }
        const std::string cause =
            e.kind() == HalError::Kind::MmapFailed ? OsError::from_errno(e.errnum()).to_string() : e.to_string();
        return std::unexpected(
            HalError::other(fmt::format("Wave-36 mmap of AXI GPIO at 0x{:08X} failed: {}", AXI_GPIO_PHYS_BASE, cause)));
    }
    GpioBitBangI2c master(env.root, env.clock, half, std::move(*mapped));
    master.release_sda();
    master.release_scl();
    return master;
}

BitBangBackendKind GpioBitBangI2c::backend() const {
    return m_regs ? BitBangBackendKind::Mmap : BitBangBackendKind::Sysfs;
}

// ---- line level ----------------------------------------------------------------

void GpioBitBangI2c::set_bits(std::uint32_t reg, std::uint32_t mask, bool set) {
    const std::uint32_t current = m_regs->read32(reg);
    m_regs->write32(reg, set ? (current | mask) : (current & ~mask));
}

void GpioBitBangI2c::release_sda() {
    if (m_regs) return set_bits(REG_TRI, SDA_MASK, true);
    (void)gpio::write_attr(m_root, SDA_GPIO, "direction", "in");
}

void GpioBitBangI2c::release_scl() {
    if (m_regs) return set_bits(REG_TRI, SCL_MASK, true);
    (void)gpio::write_attr(m_root, SCL_GPIO, "direction", "in");
}

// The latch is cleared before the line becomes an output, so it never
// drives high on its way to low.
void GpioBitBangI2c::drive_sda_low() {
    if (m_regs) {
        set_bits(REG_DATA, SDA_MASK, false);
        set_bits(REG_TRI, SDA_MASK, false);
        return;
    }
    (void)gpio::write_attr(m_root, SDA_GPIO, "direction", "out");
    (void)gpio::write_attr(m_root, SDA_GPIO, "value", "0");
}

void GpioBitBangI2c::drive_scl_low() {
    if (m_regs) {
        set_bits(REG_DATA, SCL_MASK, false);
        set_bits(REG_TRI, SCL_MASK, false);
        return;
    }
    (void)gpio::write_attr(m_root, SCL_GPIO, "direction", "out");
    (void)gpio::write_attr(m_root, SCL_GPIO, "value", "0");
}

// A failed sysfs read counts as high (released bus).
bool GpioBitBangI2c::sample_sda() const {
    if (m_regs) return (m_regs->read32(REG_DATA) & SDA_MASK) != 0;
    const auto value = gpio::read_value(m_root, SDA_GPIO);
    if (!value) return true;
    return *value == "1";
}

void GpioBitBangI2c::wait_half_period() {
    const auto half = std::chrono::microseconds(m_half_period_us);
    if (m_half_period_us < SPIN_LIMIT_US) {
        m_clock->spin(half);
    } else {
        m_clock->sleep(half);
    }
}

// ---- conditions and bits ---------------------------------------------------------

// Releases both lines first, so it also serves as a repeated START.
void GpioBitBangI2c::start() {
    release_sda();
    wait_half_period();
    release_scl();
    wait_half_period();
    drive_sda_low();
    wait_half_period();
    drive_scl_low();
    wait_half_period();
}

void GpioBitBangI2c::stop() {
    drive_sda_low();
    wait_half_period();
    release_scl();
    wait_half_period();
    release_sda();
    wait_half_period();
}

void GpioBitBangI2c::write_bit(bool bit) {
    if (bit) {
        release_sda();
    } else {
        drive_sda_low();
    }
    wait_half_period();
    release_scl();
    wait_half_period();
    drive_scl_low();
    wait_half_period();
}

bool GpioBitBangI2c::read_bit() {
    release_sda();
    wait_half_period();
    release_scl();
    wait_half_period();
    const bool bit = sample_sda();
    drive_scl_low();
    wait_half_period();
    return bit;
}

bool GpioBitBangI2c::write_byte(std::uint8_t value) {
    for (int i = 7; i >= 0; --i) write_bit(((value >> i) & 1) != 0);
    return !read_bit();
}

std::uint8_t GpioBitBangI2c::read_byte(bool ack) {
    std::uint8_t value = 0;
    for (int i = 0; i < 8; ++i) value = static_cast<std::uint8_t>((value << 1) | (read_bit() ? 1 : 0));
    write_bit(!ack);
    return value;
}

// ---- transactions ----------------------------------------------------------------

HalResult<void> GpioBitBangI2c::write(std::uint8_t addr, std::span<const std::uint8_t> bytes) {
    start();
    if (!write_byte(static_cast<std::uint8_t>(addr << 1))) {
        stop();
        return std::unexpected(HalError::i2c(BITBANG_BUS, addr, "PSU GPIO I2C: NACK on address"));
    }
    for (const std::uint8_t b : bytes) {
        if (!write_byte(b)) {
            stop();
            return std::unexpected(HalError::i2c(BITBANG_BUS, addr, "PSU GPIO I2C: NACK on data"));
        }
    }
    stop();
    return {};
}

HalResult<std::size_t> GpioBitBangI2c::read(std::uint8_t addr, std::span<std::uint8_t> buffer) {
    // Nobody asks for an empty read; it is answered without touching the bus
    // rather than with an address phase that reads nothing.
    if (buffer.empty()) return std::size_t{0};
    start();
    if (!write_byte(static_cast<std::uint8_t>((addr << 1) | 1))) {
        stop();
        return std::unexpected(HalError::i2c(BITBANG_BUS, addr, "PSU GPIO I2C: NACK on read address"));
    }
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = read_byte(i + 1 < buffer.size());
    stop();
    return buffer.size();
}

}  // namespace brovand_hal::psu_gpio_i2c
