#include <brovand_hal/psu/apw.hpp>

#include <cmath>

#include <fmt/format.h>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace brovand_hal::psu {

using brovand_common::hex2;
namespace blog = brovand_common::log;
namespace text = brovand_common::text;

namespace {

constexpr std::string_view TARGET = "brovand_hal::psu";

std::uint8_t sum_bytes(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    return static_cast<std::uint8_t>(sum);
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Which rule of the model table a text matches; -1 for none.
struct ModelRule {
    std::string_view canonical;
    VoltageRange range;
};

constexpr ModelRule RULES[] = {
    {"APW121215f", APW12_VOLTAGE_RANGE}, {"APW121417", {14.0, 17.0}}, {"APW12", APW12_VOLTAGE_RANGE},
    {"APW9+", {14.1, 21.0}},             {"APW7", {11.6, 14.5}},      {"APW3++", {11.6, 13.0}},
};

int match_model_rule(std::string_view trimmed) {
    const std::string up = brovand_common::ascii_case::to_upper(trimmed);
    const std::string_view u(up);
    if (contains(u, "APW1215") || contains(u, "1215")) return 0;
    if (contains(u, "APW1417") || contains(u, "1417")) return 1;
    if (u.size() >= 5 && u.starts_with("APW12")) return 2;
    if (u.size() >= 4 && u.starts_with("APW9")) return 3;
    if (u.size() >= 4 && u.starts_with("APW7")) return 4;
    if (u.size() >= 4 && u.starts_with("APW3")) return 5;
    return -1;
}

}  // namespace

std::vector<std::uint8_t> build_apw12_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame;
    frame.reserve(payload.size() + 5);
    const auto len = static_cast<std::uint8_t>(payload.size() + 3);
    frame.push_back(0x55);
    frame.push_back(0xAA);
    frame.push_back(len);
    frame.push_back(opcode);
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(static_cast<std::uint8_t>(len + opcode + sum_bytes(payload)));
    return frame;
}

std::vector<std::uint8_t> build_legacy_command_frame(std::uint8_t cmd) {
    return {0x55, 0xAA, 0x02, cmd, static_cast<std::uint8_t>(0x02 + cmd)};
}

std::vector<std::uint8_t> build_legacy_write_frame(std::uint8_t cmd, std::uint8_t data) {
    return {0x55, 0xAA, 0x03, cmd, data, static_cast<std::uint8_t>(0x03 + cmd + data)};
}

HalResult<std::vector<std::uint8_t>> parse_apw_reply(std::uint8_t expected_opcode,
                                                     std::span<const std::uint8_t> reply) {
    if (reply.size() <= 4) {
        BROVAND_WARN(TARGET, "APW12 parse: reply too short (Wave-33 raw-byte forensics)",
                     blog::text("expected_cmd", hex2(expected_opcode)), blog::field("reply_len", reply.size()),
                     blog::text("reply_hex", text::debug_hex_bytes(reply)));
        return std::unexpected(HalError::psu_protocol("reply too short"));
    }
    if (reply[0] != 0x55 || reply[1] != 0xAA) {
        BROVAND_WARN(TARGET,
                     "APW12 parse: invalid preamble (Wave-33 raw-byte forensics — search for 0x55 0xAA anywhere in "
                     "reply_hex to identify offset shifts)",
                     blog::text("expected_cmd", hex2(expected_opcode)), blog::field("reply_len", reply.size()),
                     blog::text("reply_hex", text::debug_hex_bytes(reply)),
                     blog::text("first_byte", hex2(reply[0])), blog::text("second_byte", hex2(reply[1])));
        return std::unexpected(HalError::psu_protocol("invalid preamble"));
    }
    const std::size_t len = reply[2];
    if (len <= 2) return std::unexpected(HalError::psu_protocol("invalid advertised frame length"));
    if (reply.size() < len + 2) return std::unexpected(HalError::psu_protocol("short read vs advertised LEN"));
    const std::uint8_t cmd = reply[3];
    if (cmd != expected_opcode && cmd != (expected_opcode & 0x7F)) {
        return std::unexpected(HalError::psu_protocol("wrong reply CMD echo"));
    }
    const auto payload = reply.subspan(4, len - 3);
    const auto chk = static_cast<std::uint8_t>(len + cmd + sum_bytes(payload));
    if (chk != reply[len + 1]) return std::unexpected(HalError::psu_protocol("invalid reply checksum"));
    return std::vector<std::uint8_t>(payload.begin(), payload.end());
}

PsuModel PsuModel::from_fw_byte(std::uint8_t fw) {
    switch (fw) {
        case 0x00: return PsuModel(Kind::Unknown);
        case 0x60:
        case 0x61: return PsuModel(Kind::Apw9Plus);
        case 0x62:
        case 0x63: return PsuModel(Kind::Apw9PlusPlus);
        case 0x71: return PsuModel(Kind::Apw121215a);
        case 0x72:
        case 0x73: return PsuModel(Kind::Apw121215bc);
        case 0x74:
        case 0x75: return PsuModel(Kind::Apw121215de);
        case 0x76: return PsuModel(Kind::Apw121215f);
        case 0x77: return PsuModel(Kind::Apw121215g);
        case 0x80:
        case 0x81: return PsuModel(Kind::Apw121417ab);
        case 0x90:
        case 0x91:
        case 0x92: return PsuModel(Kind::Apw111721abc);
        case 0xA0: return PsuModel(Kind::Apw11a1216_1a);
        case 0xB0:
        case 0xB1: return PsuModel(Kind::Apw171215ac);
        case 0xC0: return PsuModel(Kind::Apw11g0);
        default: return PsuModel(Kind::UnknownApw, fw);
    }
}

std::string_view PsuModel::display_name() const {
    switch (m_kind) {
        case Kind::Unknown: return "Unknown";
        case Kind::Apw9Plus: return "APW9+";
        case Kind::Apw9PlusPlus: return "APW9++";
        case Kind::Apw121215a: return "APW121215a";
        case Kind::Apw121215bc: return "APW121215b/c";
        case Kind::Apw121215de: return "APW121215d/e";
        case Kind::Apw121215f: return "APW121215f";
        case Kind::Apw121215g: return "APW121215g";
        case Kind::Apw121417ab: return "APW121417a/b";
        case Kind::Apw111721abc: return "APW111721a/b/c";
        case Kind::Apw11a1216_1a: return "APW11A1216-1a";
        case Kind::Apw171215ac: return "APW171215a/c";
        case Kind::Apw11g0: return "APW11G0";
        case Kind::UnknownApw: return "Unknown APW (other FW byte)";
    }
    return "Unknown";
}

std::string PsuModel::debug() const {
    switch (m_kind) {
        case Kind::Unknown: return "Unknown";
        case Kind::Apw9Plus: return "Apw9Plus";
        case Kind::Apw9PlusPlus: return "Apw9PlusPlus";
        case Kind::Apw121215a: return "Apw121215a";
        case Kind::Apw121215bc: return "Apw121215bc";
        case Kind::Apw121215de: return "Apw121215de";
        case Kind::Apw121215f: return "Apw121215f";
        case Kind::Apw121215g: return "Apw121215g";
        case Kind::Apw121417ab: return "Apw121417ab";
        case Kind::Apw111721abc: return "Apw111721abc";
        case Kind::Apw11a1216_1a: return "Apw11a1216_1a";
        case Kind::Apw171215ac: return "Apw171215ac";
        case Kind::Apw11g0: return "Apw11g0";
        case Kind::UnknownApw: return fmt::format("UnknownApw({})", m_fw_byte);
    }
    return "Unknown";
}

std::string canonical_psu_model(std::string_view model) {
    const std::string_view trimmed = text::trim(model);
    const int rule = match_model_rule(trimmed);
    if (rule < 0) return std::string(trimmed);
    return std::string(RULES[rule].canonical);
}

std::optional<VoltageRange> psu_voltage_range(std::string_view model) {
    const int rule = match_model_rule(text::trim(model));
    if (rule < 0) return std::nullopt;
    return RULES[rule].range;
}

std::optional<std::string> psu_voltage_range_label(std::string_view model) {
    const auto range = psu_voltage_range(model);
    if (!range) return std::nullopt;
    return text::fixed_f64(range->min_v, 2) + " V - " + text::fixed_f64(range->max_v, 2) + " V";
}

std::uint8_t legacy_dac_for_voltage(double volts) {
    const double raw = std::round((LEGACY_DAC_V0 - volts) / LEGACY_DAC_STEP_V);
    const auto d = brovand_common::num::saturating_cast<std::int32_t>(raw);
    if (d < 0) return 0;
    if (d > 255) return 255;
    return static_cast<std::uint8_t>(d);
}

}  // namespace brovand_hal::psu
