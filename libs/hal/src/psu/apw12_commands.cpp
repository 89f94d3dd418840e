#include <brovand_hal/psu/apw12.hpp>

#include <algorithm>
#include <cmath>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/lossy_utf8.hpp>
#include <brovand_common/text.hpp>

#include "psu/apw12_common.hpp"

namespace brovand_hal::psu {

using brovand_common::hex2;
namespace blog = brovand_common::log;
namespace text = brovand_common::text;
using detail::TARGET;

namespace {

struct DacFormula {
    std::uint8_t fw;
    double c0;
    double c1;
};

constexpr DacFormula PER_VERSION_DAC[] = {
    {0x22, 1215.89444, 59.931507},   {0x41, 765.411764, 35.833333},   {0x42, 765.411764, 35.833333},
    {0x43, 933.240365, 59.806034},   {0x61, 1144.502262, 52.243589},  {0x73, 1280.577821, 73.979365},
    {0x78, 1280.577821, 73.979365},  {0x74, 1156.107585, 76.090494},  {0x76, 1156.107585, 76.090494},
};

}  // namespace

HalResult<void> Apw121215a::heartbeat() {
    if (m_no_smbus_peer) {
        m_heartbeat_ticks->fetch_add(1);
        BROVAND_TRACE(TARGET,
                      "APW121215a heartbeat(): no_smbus_peer=true \u2014 skipping I\u00b2C heartbeat write (Kovu "
                      "spoof rail), tick counted for the voltage-gate accounting",
                      blog::text("addr", hex2(m_addr)));
        return {};
    }
    constexpr std::uint8_t fallback_payload[] = {APW12_WATCHDOG_FEED_FALLBACK};
    if (m_heartbeat_fallback) {
        auto sent = tx_once(APW12_WATCHDOG, fallback_payload);
        if (!sent) {
            m_heartbeat_ticks->store(0);
            return sent;
        }
        m_heartbeat_ticks->fetch_add(1);
        return {};
    }
    auto primary = tx_once(APW12_HEARTBEAT, {});
    if (primary) {
        m_heartbeat_ticks->fetch_add(1);
        return {};
    }
    auto fallback = tx_once(APW12_WATCHDOG, fallback_payload);
    if (fallback) {
        m_heartbeat_fallback = true;
        m_heartbeat_ticks->fetch_add(1);
        BROVAND_WARN(TARGET, "APW heartbeat opcode 0x84 failed; using 0x81/[0x02] fallback for this session",
                     blog::text("error", primary.error().to_string()));
        return {};
    }
    m_heartbeat_ticks->store(0);
    return std::unexpected(HalError::psu_protocol_owned(
        fmt::format("APW heartbeat failed on 0x84 ({}) and 0x81/[0x02] ({})", primary.error().to_string(),
                    fallback.error().to_string())));
}

HalResult<void> Apw121215a::disable() {
    if (m_no_smbus_peer) {
        m_watchdog_armed = false;
        BROVAND_INFO(TARGET,
                     "APW121215a disable(): no_smbus_peer=true \u2014 skipping 0x81 watchdog-disable (Kovu spoof "
                     "rail, no SMBus peer; nothing was armed)",
                     blog::text("addr", hex2(m_addr)), blog::field("bus", m_bus));
        return {};
    }
    constexpr std::uint8_t payload[] = {APW12_WATCHDOG_OFF};
    auto sent = tx_once(APW12_WATCHDOG, payload);
    if (sent) m_watchdog_armed = false;
    return sent;
}

HalResult<void> Apw121215a::enable() {
    if (m_no_smbus_peer) {
        m_watchdog_armed = true;
        BROVAND_INFO(TARGET,
                     "APW121215a enable(): no_smbus_peer=true \u2014 skipping 0x81 watchdog-arm (Kovu spoof rail is "
                     "up via PWR_CONTROL, no SMBus peer to ACK)",
                     blog::text("addr", hex2(m_addr)), blog::field("bus", m_bus));
        return {};
    }
    constexpr std::uint8_t payload[] = {APW12_WATCHDOG_ON};
    auto sent = tx_once(APW12_WATCHDOG, payload);
    if (sent) m_watchdog_armed = true;
    return sent;
}

std::uint8_t Apw121215a::dac_for_voltage(double volts) const {
    const std::uint8_t linear = legacy_dac_for_voltage(volts);
    const auto env = brovand_common::env::var(ENV_PER_VERSION_DAC);
    const bool per_version = env && *env == "1";
    if (!per_version) return linear;
    std::uint8_t chosen = linear;
    if (m_fw_byte) {
        for (const auto& f : PER_VERSION_DAC) {
            if (f.fw != *m_fw_byte) continue;
            const double raw = std::trunc(f.c0 - volts * f.c1);
            if (raw >= 0.0 && raw <= 255.0) chosen = static_cast<std::uint8_t>(raw);
            break;
        }
    }
    if (chosen != linear) {
        BROVAND_INFO(TARGET, "APW SetVoltage using per-version DAC (BROVA_AM2_PER_VERSION_DAC=1)",
                     blog::text("psu_fw", hex2(m_fw_byte.value_or(0))), blog::field("dac", chosen),
                     blog::field("voltage", volts));
    }
    return chosen;
}

HalResult<void> Apw121215a::set_voltage(double volts) {
    if (!std::isfinite(volts)) {
        return std::unexpected(
            HalError::other(fmt::format("APW121215a SetVoltage refused: target voltage {} is not a finite number",
                                        text::display_f64(volts))));
    }
    const double limited = std::clamp(volts, APW12_VOLTAGE_RANGE.min_v, APW12_VOLTAGE_RANGE.max_v);
    const std::uint8_t dac = dac_for_voltage(limited);
    BROVAND_WARN(TARGET, "APW121215a SetVoltage (INIT BYPASS \u2014 5-tick gate skipped)", blog::field("dac", dac),
                 blog::field("voltage", limited));
    const std::uint8_t payload[] = {dac};
    auto sent = tx_once(APW12_SET_VOLTAGE, payload);
    if (sent) m_last_dac = dac;
    return sent;
}

HalResult<void> Apw121215a::set_voltage_min() {
    constexpr std::uint8_t payload[] = {0xFF};
    auto sent = tx_once(APW12_SET_VOLTAGE, payload);
    if (sent) m_last_dac = 0xFF;
    return sent;
}

HalResult<void> Apw121215a::write_0x81() {
    constexpr std::uint8_t payload[] = {APW12_WATCHDOG_OFF};
    auto sent = tx_once(APW12_WATCHDOG, payload);
    if (sent) m_watchdog_armed = false;
    return sent;
}

HalResult<FwVersion> Apw121215a::get_fw_version() {
    auto payload = txrx_once(APW12_GET_FW_VERSION, {});
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (payload->empty()) return std::unexpected(HalError::psu_protocol("GetFwVersion empty payload"));
    std::string model = text::lossy_utf8(std::span<const std::uint8_t>(*payload).subspan(1));
    while (!model.empty() && model.back() == '\0') model.pop_back();
    return FwVersion{(*payload)[0], std::string(text::trim(model))};
}

HalResult<PsuModel> Apw121215a::read_version() {
    (void)flush_buffer();
    auto version = get_fw_version();
    if (!version) return std::unexpected(std::move(version.error()));
    m_fw_byte = version->fw_byte;
    m_model = PsuModel::from_fw_byte(version->fw_byte);
    BROVAND_INFO(TARGET, "PSU: Version '0x{:02X}' ({}) detected", version->fw_byte, m_model.display_name(),
                 blog::text("fw", hex2(version->fw_byte)), blog::text("model", m_model.display_name()),
                 blog::text("ascii", version->model_text));
    if (m_model.kind() == PsuModel::Kind::UnknownApw) {
        BROVAND_WARN(TARGET, "PSU FW byte not in known table \u2014 treating as APW12 family with 121215a linear formula",
                     blog::text("fw", hex2(version->fw_byte)));
    }
    if (m_model.kind() == PsuModel::Kind::Apw121215f) {
        BROVAND_WARN(TARGET,
                     "APW121215f fw=0x76 telemetry capability is not yet characterized. Voltage/current/power "
                     "feedback unavailable. Operator probe required to confirm telemetry \u2014 see "
                     "PsuModel::Apw121215f doc-comment for the i2cget command sequence on .78.",
                     blog::text("fw", hex2(version->fw_byte)), blog::text("model", m_model.display_name()));
    }
    return m_model;
}

}  // namespace brovand_hal::psu
