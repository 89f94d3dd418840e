#include <brovand_common/misc.hpp>

#include <fmt/format.h>

namespace brovand_common::misc {

void ChainSetpointRegistry::record(std::uint8_t chain_id, std::uint16_t value_mv, bool fw_8a, Instant now) {
    const std::lock_guard lock(m_mutex);
    m_entries.insert_or_assign(chain_id, ChainSetpoint{now, value_mv, fw_8a});
}

std::map<std::uint8_t, ChainSetpoint> ChainSetpointRegistry::snapshot() const {
    const std::lock_guard lock(m_mutex);
    return m_entries;
}

std::map<std::uint8_t, ChainSetpoint> ChainSetpointRegistry::fresh(Instant now) const {
    std::map<std::uint8_t, ChainSetpoint> out;
    const std::lock_guard lock(m_mutex);
    for (const auto& [id, sp] : m_entries) {
        const bool young = sp.recorded_at >= now || now - sp.recorded_at <= SETPOINT_FRESH_FOR;
        if (young && sp.value_mv >= 1 && sp.value_mv <= DSPIC_MAX_MV) out.emplace(id, sp);
    }
    return out;
}

ChainSetpointRegistry& chain_setpoint_registry() {
    // Never destroyed: the mining loop may still record while the process exits.
    static auto* registry = new ChainSetpointRegistry();
    return *registry;
}

void record_chain_setpoint(std::uint8_t chain_id, std::uint16_t value_mv, bool fw_8a) {
    chain_setpoint_registry().record(chain_id, value_mv, fw_8a, std::chrono::steady_clock::now());
}

BareVoltageReplyError BareVoltageReplyError::not_bare_shape(std::uint8_t cmd_echo, std::uint8_t expected) {
    BareVoltageReplyError e;
    e.kind = Kind::NotBareShape;
    e.cmd_echo = cmd_echo;
    e.expected = expected;
    return e;
}

BareVoltageReplyError BareVoltageReplyError::above_max(std::uint16_t decoded_mv, std::uint16_t max_mv) {
    BareVoltageReplyError e;
    e.kind = Kind::AboveMax;
    e.decoded_mv = decoded_mv;
    e.max_mv = max_mv;
    return e;
}

std::string BareVoltageReplyError::to_string() const {
    switch (kind) {
        case Kind::NotBareShape:
            return fmt::format(
                "reply not bare-shape (cmd_echo=0x{:02X} != 0x{:02X}); framed decode unsupported — readback "
                "unreliable",
                cmd_echo, expected);
        case Kind::AboveMax:
            return fmt::format("decoded {} mV > dsPIC max {} mV — reply misframed, readback unreliable", decoded_mv,
                               max_mv);
    }
    return {};
}

FramedAdcReplyError FramedAdcReplyError::too_short(std::size_t length) {
    FramedAdcReplyError e;
    e.tag = Tag::TooShort;
    e.length = length;
    return e;
}

FramedAdcReplyError FramedAdcReplyError::below_zero(std::uint16_t raw) {
    FramedAdcReplyError e;
    e.tag = Tag::BelowZero;
    e.raw = raw;
    return e;
}

FramedAdcReplyError FramedAdcReplyError::dead_rail(std::uint16_t raw) {
    FramedAdcReplyError e;
    e.tag = Tag::DeadRail;
    e.raw = raw;
    return e;
}

FramedAdcReplyError FramedAdcReplyError::above_max(std::uint16_t raw, std::uint32_t decoded_mv,
                                                   std::uint16_t max_mv) {
    FramedAdcReplyError e;
    e.tag = Tag::AboveMax;
    e.raw = raw;
    e.decoded_mv = decoded_mv;
    e.max_mv = max_mv;
    return e;
}

std::string FramedAdcReplyError::to_string() const {
    switch (tag) {
        case Tag::TooShort:
            return fmt::format("framed 0x3A ADC reply too short ({} bytes); need 2 raw ADC bytes", length);
        case Tag::BelowZero:
            return fmt::format(
                "framed 0x3A ADC raw 0x{:04X} scales below 0 mV (above dead-rail band) — reply misframed / bus noise",
                raw);
        case Tag::DeadRail:
            return fmt::format(
                "framed 0x3A ADC raw 0x{:04X} decodes to ~0 V — chip rail provably NOT energized (DEAD rail)", raw);
        case Tag::AboveMax:
            return fmt::format("framed 0x3A ADC raw 0x{:04X} decoded {} mV > dsPIC max {} mV — reply misframed", raw,
                               decoded_mv, max_mv);
    }
    return {};
}

std::vector<std::uint8_t> extra_heartbeat_chain_ids(std::uint8_t primary, bool secondary_present,
                                                    std::uint8_t secondary) {
    if (secondary_present && secondary != primary) return {secondary};
    return {};
}

}  // namespace brovand_common::misc
