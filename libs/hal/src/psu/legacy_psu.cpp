// The legacy APW driver on kernel I2C bus 1. Every frame byte goes out as its
// own one-byte transfer with a 3 ms gap: the supply's serial bridge takes
// one byte at a time.

#include <brovand_hal/psu/apw.hpp>

#include <chrono>
#include <cmath>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/lossy_utf8.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/i2c/bus.hpp>

namespace brovand_hal::psu {

using brovand_common::hex2;
namespace blog = brovand_common::log;
namespace text = brovand_common::text;

namespace {

constexpr std::string_view TARGET = "brovand_hal::psu";
constexpr auto BYTE_GAP = std::chrono::milliseconds(3);
constexpr auto REPLY_WAIT = std::chrono::milliseconds(50);
constexpr std::size_t REPLY_MAX = 32;

constexpr std::uint8_t CMD_GET_VERSION = 0x01;
constexpr std::uint8_t CMD_MEASURE_VOLTAGE = 0x04;
constexpr std::uint8_t CMD_STATUS = 0x05;
constexpr std::uint8_t CMD_WATCHDOG = 0x81;
constexpr std::uint8_t CMD_SET_VOLTAGE = 0x83;

}  // namespace

Psu::Psu(std::unique_ptr<i2c::I2cBus> bus, std::shared_ptr<HwClock> clock)
    : m_bus(std::move(bus)), m_clock(std::move(clock)) {}

Psu::Psu(Psu&&) noexcept = default;
Psu& Psu::operator=(Psu&&) noexcept = default;
Psu::~Psu() = default;

HalResult<Psu> Psu::open(const HwEnv& env) {
    auto bus = i2c::I2cBus::open(env, LEGACY_PSU_BUS);
    if (!bus) return std::unexpected(std::move(bus.error()));
    BROVAND_INFO(TARGET, "PSU using kernel I2C only", blog::field("bus", LEGACY_PSU_BUS));
    return Psu(std::make_unique<i2c::I2cBus>(std::move(*bus)), env.clock);
}

HalResult<void> Psu::transact(std::uint8_t cmd, std::uint8_t data) {
    const auto frame = build_legacy_write_frame(cmd, data);
    if (auto selected = m_bus->set_slave_address(m_addr); !selected) return selected;
    for (std::uint8_t byte : frame) {
        const std::uint8_t out[] = {byte};
        if (auto written = m_bus->write(out); !written) return std::unexpected(std::move(written.error()));
        m_clock->sleep(BYTE_GAP);
        std::uint8_t echo[1] = {};
        auto read = m_bus->read(echo);
        // A failed echo read is not an error: the supply may not echo.
        if (read && *read >= 1 && echo[0] != byte) {
            BROVAND_WARN(TARGET, "PSU echo mismatch", blog::text("sent", hex2(byte)),
                         blog::text("echo", hex2(echo[0])));
        }
    }
    return {};
}

HalResult<std::vector<std::uint8_t>> Psu::command(std::uint8_t cmd) {
    const auto frame = build_legacy_command_frame(cmd);
    if (auto selected = m_bus->set_slave_address(m_addr); !selected) return std::unexpected(selected.error());
    for (std::uint8_t byte : frame) {
        const std::uint8_t out[] = {byte};
        if (auto written = m_bus->write(out); !written) return std::unexpected(std::move(written.error()));
        m_clock->sleep(BYTE_GAP);
    }
    m_clock->sleep(REPLY_WAIT);
    std::vector<std::uint8_t> reply(REPLY_MAX, 0);
    auto read = m_bus->read(reply);
    if (!read) return std::vector<std::uint8_t>{};
    reply.resize(std::min(*read, REPLY_MAX));
    return reply;
}

HalResult<std::string> Psu::get_version() {
    auto reply = command(CMD_GET_VERSION);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->empty()) return std::unexpected(HalError::i2c(LEGACY_PSU_BUS, m_addr, "PSU GET_VERSION: no response"));
    std::string version;
    if (reply->size() < 4) {
        version = hex2((*reply)[0]);
    } else {
        std::string decoded = text::lossy_utf8(std::span<const std::uint8_t>(*reply).subspan(2));
        // The read fills its whole buffer; the zero padding is not text.
        while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
        version = std::string(text::trim(decoded));
    }
    m_version = version;
    return version;
}

HalResult<float> Psu::measure_voltage() {
    auto reply = command(CMD_MEASURE_VOLTAGE);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->size() < 4) {
        return std::unexpected(HalError::i2c(LEGACY_PSU_BUS, m_addr, "PSU MEASURE_VOLTAGE: short response"));
    }
    const auto raw = static_cast<std::uint16_t>(((*reply)[2] << 8) | (*reply)[3]);
    return (static_cast<float>(raw) + 0.8615f) / 63.017f;
}

HalResult<bool> Psu::read_status() {
    auto reply = command(CMD_STATUS);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->size() < 4) {
        return std::unexpected(HalError::i2c(LEGACY_PSU_BUS, m_addr, "PSU READ_STATUS: short response"));
    }
    return (((*reply)[2] << 8) | (*reply)[3]) != 0;
}

HalResult<void> Psu::enable_watchdog() {
    if (auto sent = transact(CMD_WATCHDOG, 0x01); !sent) return sent;
    m_watchdog_enabled = true;
    BROVAND_INFO(TARGET, "PSU watchdog ENABLED \u2014 must feed every {}s", 20);
    return {};
}

HalResult<void> Psu::disable_watchdog() {
    if (auto sent = transact(CMD_WATCHDOG, 0x00); !sent) return sent;
    m_watchdog_enabled = false;
    BROVAND_INFO(TARGET, "PSU watchdog DISABLED");
    return {};
}

HalResult<void> Psu::set_voltage(double volts) {
    // A NaN would saturate to DAC 0, the highest output.
    if (!std::isfinite(volts)) {
        return std::unexpected(HalError::other(fmt::format(
            "PSU set_voltage refused: target voltage {} is not a finite number", text::display_f64(volts))));
    }
    const std::uint8_t dac = legacy_dac_for_voltage(volts);
    if (auto sent = transact(CMD_SET_VOLTAGE, dac); !sent) return sent;
    BROVAND_INFO(TARGET, "PSU voltage set", blog::field("dac", dac),
                 blog::field("voltage", LEGACY_DAC_V0 - LEGACY_DAC_STEP_V * dac));
    return {};
}

}  // namespace brovand_hal::psu
