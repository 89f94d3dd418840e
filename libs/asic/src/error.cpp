#include <brovand_asic/error.hpp>

#include <utility>

#include <fmt/format.h>

namespace brovand_asic {
namespace {

// Rust's debug form of a string: quoted, with its escapes.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

AsicError AsicError::hal(brovand_hal::HalError error) {
    AsicError e(Kind::Hal);
    e.m_hal = std::move(error);
    return e;
}

AsicError AsicError::unknown_chip(std::uint16_t chip_id) {
    AsicError e(Kind::UnknownChip);
    e.m_chip_id = chip_id;
    return e;
}

AsicError AsicError::no_chips_detected(std::uint8_t chain_id) {
    AsicError e(Kind::NoChipsDetected);
    e.m_byte = chain_id;
    return e;
}

AsicError AsicError::pic(std::uint8_t addr, std::string_view detail) {
    AsicError e(Kind::Pic);
    e.m_byte = addr;
    e.m_detail = std::string(detail);
    return e;
}

AsicError AsicError::crc_mismatch(std::uint8_t chain_id, std::uint8_t expected, std::uint8_t actual) {
    AsicError e(Kind::CrcMismatch);
    e.m_byte = chain_id;
    e.m_expected = expected;
    e.m_actual = actual;
    return e;
}

AsicError AsicError::fifo_timeout(std::uint8_t chain_id, std::string detail) {
    AsicError e(Kind::FifoTimeout);
    e.m_byte = chain_id;
    e.m_detail = std::move(detail);
    return e;
}

AsicError AsicError::init_failed(std::uint8_t chain_id, std::string detail) {
    AsicError e(Kind::InitFailed);
    e.m_byte = chain_id;
    e.m_detail = std::move(detail);
    return e;
}

AsicError AsicError::invalid_parameter(std::string text) {
    AsicError e(Kind::InvalidParameter);
    e.m_detail = std::move(text);
    return e;
}

std::string AsicError::to_string() const {
    switch (m_kind) {
        case Kind::Hal: return fmt::format("HAL error: {}", m_hal ? m_hal->to_string() : std::string());
        case Kind::UnknownChip: return fmt::format("unknown chip ID: 0x{:04X}", m_chip_id);
        case Kind::NoChipsDetected: return fmt::format("no chips detected on chain {}", m_byte);
        case Kind::Pic: return fmt::format("PIC error on addr 0x{:02X}: {}", m_byte, m_detail);
        case Kind::CrcMismatch:
            return fmt::format("CRC error on chain {}: expected 0x{:02X}, got 0x{:02X}", m_byte, m_expected, m_actual);
        case Kind::FifoTimeout: return fmt::format("FIFO timeout on chain {}: {}", m_byte, m_detail);
        case Kind::InitFailed: return fmt::format("chip init failed on chain {}: {}", m_byte, m_detail);
        case Kind::InvalidParameter: return fmt::format("invalid parameter: {}", m_detail);
    }
    return {};
}

std::string_view AsicError::variant_name() const noexcept {
    switch (m_kind) {
        case Kind::Hal: return "Hal";
        case Kind::UnknownChip: return "UnknownChip";
        case Kind::NoChipsDetected: return "NoChipsDetected";
        case Kind::Pic: return "Pic";
        case Kind::CrcMismatch: return "CrcMismatch";
        case Kind::FifoTimeout: return "FifoTimeout";
        case Kind::InitFailed: return "InitFailed";
        case Kind::InvalidParameter: return "InvalidParameter";
    }
    return {};
}

std::string AsicError::debug() const {
    switch (m_kind) {
        case Kind::Hal: return fmt::format("Hal({})", m_hal ? m_hal->debug() : std::string());
        case Kind::UnknownChip: return fmt::format("UnknownChip {{ chip_id: {} }}", m_chip_id);
        case Kind::NoChipsDetected: return fmt::format("NoChipsDetected {{ chain_id: {} }}", m_byte);
        case Kind::Pic: return fmt::format("Pic {{ addr: {}, detail: {} }}", m_byte, debug_quoted(m_detail));
        case Kind::CrcMismatch:
            return fmt::format("CrcMismatch {{ chain_id: {}, expected: {}, actual: {} }}", m_byte, m_expected,
                               m_actual);
        case Kind::FifoTimeout:
            return fmt::format("FifoTimeout {{ chain_id: {}, detail: {} }}", m_byte, debug_quoted(m_detail));
        case Kind::InitFailed:
            return fmt::format("InitFailed {{ chain_id: {}, detail: {} }}", m_byte, debug_quoted(m_detail));
        case Kind::InvalidParameter: return fmt::format("InvalidParameter({})", debug_quoted(m_detail));
    }
    return {};
}

}  // namespace brovand_asic
