/*
 * Speaks the dsPIC voltage-controller protocol over the I2C service: it builds frames, sends them
 * and judges the replies. Firmware comes in two dialects, bare (preamble, opcode, data) and framed
 * (with a length and a checksum), and DspicHandle's firmware and bare fields select between them.
 * get_version detects the firmware and updates both fields, so it affects how later commands are
 * encoded. Frames pass a guard before they reach the bus, and replies are classified strictly
 * because an idle bus or a repeated version byte can look like an answer. voltage_enabled and
 * last_set_mv record what was commanded, not what was measured.
 */
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/misc.hpp>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include "../controller_common.hpp"

namespace brovand_asic::dspic {

using brovand_common::hex2;
namespace blog = brovand_common::log;
namespace i2c = brovand_hal::i2c;
namespace misc = brovand_common::misc;
using brovand_common::text::debug_hex_bytes;

namespace {

constexpr std::string_view TARGET = "brovand_asic::dspic";
using Kind = DspicFirmware::Kind;

blog::Field addr_field(std::uint8_t addr) { return blog::display("addr", hex2(addr)); }

AsicError pic(const DspicHandle& h, std::string_view detail) { return AsicError::pic(h.addr, detail); }

// Refuses RESET and JUMP_TO_APP on anything but the 0x82 boot loader.
AsicResult<void> guard(const DspicHandle& h, std::span<const std::uint8_t> frame) {
    // Data without the 55 AA preamble carries no opcode this check could read, so it passes
    // unexamined.
    if (frame.size() < 3 || frame[0] != 0x55 || frame[1] != 0xAA) return {};
    // In the bare form the opcode follows the preamble; in the framed form the length byte sits
    // between them. A three-byte frame has no room for a length, so it is read as bare even on a
    // framed handle. On a framed handle 55 AA 07 and 55 AA 04 07 00 0B are therefore both seen as
    // opcode 0x07.
    const std::size_t pos = (h.bare || frame.size() == 3) ? 2 : 3;
    if (pos >= frame.size()) return {};
    const std::uint8_t op = frame[pos];
    if ((op == 0x06 || op == 0x07) && h.firmware.kind != Kind::Fw82Bare) {
        return std::unexpected(pic(h, fmt::format("dsPIC {} command 0x{:02X} banned for {}",
                                                  op == 0x07 ? "RESET" : "JUMP_TO_APP", op, h.firmware.to_string())));
    }
    return {};
}

// Maps a version byte to the firmware used for encoding commands. 0x00 and 0xFF are what a silent
// bus tends to return, so they become Unknown while keeping the byte; other unlisted values become
// Other. The message is logged only when 0x82 is remapped, which lets the two callers tell their
// log lines apart.
DspicFirmware classify(std::uint8_t byte, std::string_view remap_message) {
    switch (byte) {
        case 0x86: return DspicFirmware::of(Kind::Fw86Bare);
        case 0x89: return DspicFirmware::of(Kind::Fw89Framed);
        case 0x8A: return DspicFirmware::of(Kind::Fw8AFramed);
        case 0xB9: return DspicFirmware::of(Kind::FwB9Framed);
        case 0xFE: return DspicFirmware::of(Kind::FwFEFramed);
        case 0x00:
        case 0xFF: return {Kind::Unknown, byte};
        case 0x82:
            // With the switch on, a boot-loader byte is encoded as 0x89 framed. That also closes
            // the guard for RESET and JUMP_TO_APP, which asks for Fw82Bare.
            if (controller::switch_truthy(ENV_FORCE_FW89_ENCODING)) {
                BROVAND_INFO(TARGET, "{}", remap_message, blog::display("detected_fw", "0x82"),
                             blog::display("forced_to", "Fw89"));
                return DspicFirmware::of(Kind::Fw89Framed);
            }
            return DspicFirmware::of(Kind::Fw82Bare);
        default: return DspicFirmware::other(byte);
    }
}

// Classifies without the environment remap, so the handle can remember what was really detected.
// Unlike classify, it files 0x00 and 0xFF under Other. A missing version is taken as 0x89 framed,
// the same default that firmware_for_set_voltage uses.
DspicFirmware plain_class(std::optional<std::uint8_t> version) {
    if (!version) return DspicFirmware::of(Kind::Fw89Framed);
    switch (*version) {
        case 0x82: return DspicFirmware::of(Kind::Fw82Bare);
        case 0x86: return DspicFirmware::of(Kind::Fw86Bare);
        case 0x89: return DspicFirmware::of(Kind::Fw89Framed);
        case 0x8A: return DspicFirmware::of(Kind::Fw8AFramed);
        case 0xB9: return DspicFirmware::of(Kind::FwB9Framed);
        case 0xFE: return DspicFirmware::of(Kind::FwFEFramed);
        default: return DspicFirmware::other(*version);
    }
}

bool seven_byte_form(const DspicFirmware& fw) { return fw.kind == Kind::Fw86Bare || fw.kind == Kind::Fw89Framed; }

constexpr std::string_view FORM_SEVEN = "7-byte VNish";
constexpr std::string_view FORM_SIX = "6-byte canonical";
// Both frames switch the rail on and differ by one extra zero argument. The last byte sums
// everything after the preamble: 05 + 15 + 01 + 00 = 1B and 04 + 15 + 01 = 1A, in hex.
const Bytes ENABLE_SEVEN{0x55, 0xAA, 0x05, 0x15, 0x01, 0x00, 0x1B};
const Bytes ENABLE_SIX{0x55, 0xAA, 0x04, 0x15, 0x01, 0x1A};

// Bytes missing from a short reply print as 00.
std::string two_bytes(std::span<const std::uint8_t> r) {
    return fmt::format("[{:02X}, {:02X}]", r.size() > 0 ? r[0] : 0, r.size() > 1 ? r[1] : 0);
}

}  // namespace

// The known version bytes, used to check version replies and ENABLE echoes. A new firmware has to
// be added here as well as in classify, plain_class and of, or get_version rejects its reply as
// noise.
bool is_firmware_byte(std::uint8_t byte) noexcept {
    return byte == 0x82 || byte == 0x86 || byte == 0x89 || byte == 0x8A || byte == 0xB9 || byte == 0xFE;
}

// Other and Unknown have no byte of their own and get 0; use other() when the byte is known.
DspicFirmware DspicFirmware::of(Kind kind) {
    switch (kind) {
        case Kind::Fw82Bare: return {kind, 0x82};
        case Kind::Fw86Bare: return {kind, 0x86};
        case Kind::Fw89Framed: return {kind, 0x89};
        case Kind::Fw8AFramed: return {kind, 0x8A};
        case Kind::FwB9Framed: return {kind, 0xB9};
        case Kind::FwFEFramed: return {kind, 0xFE};
        case Kind::Other:
        case Kind::Unknown: break;
    }
    return {kind, 0};
}

// Looks at the kind and not at the byte, because get_version sets kind to Unknown on failure and
// leaves the old byte in place. An empty result makes classify_enable_ack accept an echo of
// whichever known firmware byte comes back.
std::optional<std::uint8_t> DspicFirmware::expected_byte() const {
    if (kind == Kind::Unknown) return std::nullopt;
    return byte;
}

std::string DspicFirmware::to_string() const {
    switch (kind) {
        case Kind::Fw82Bare: return "dsPIC(fw=0x82,bare)";
        case Kind::Fw86Bare: return "dsPIC(fw=0x86,bare)";
        case Kind::Unknown: return "dsPIC(Unknown)";
        default: return fmt::format("dsPIC(fw=0x{:02X},framed)", byte);
    }
}

std::string_view to_string(EnableAckKind kind) noexcept {
    switch (kind) {
        case EnableAckKind::RealAck: return "real_ack";
        case EnableAckKind::FirmwareEcho: return "firmware_echo";
        case EnableAckKind::FirmwareEchoMismatch: return "firmware_echo_mismatch";
        case EnableAckKind::AllFf: return "all_ff";
        case EnableAckKind::Mismatch: break;
    }
    return "mismatch";
}

std::string_view to_string(VersionEncoding encoding) noexcept {
    return encoding == VersionEncoding::Short ? "Short" : "Framed";
}

// Stores two views of the same version. firmware drives the encoding and obeys the remap switch,
// while detected_firmware keeps the plain classification. For 0x82 with the switch on, firmware is
// Fw89Framed and detected_firmware is Fw82Bare. Nothing is sent on the bus here.
DspicHandle DspicHandle::create(i2c::I2cServiceHandle service, std::shared_ptr<brovand_hal::HwClock> clock,
                                std::uint8_t addr, std::optional<std::uint8_t> version) {
    DspicHandle h{std::move(service), std::move(clock)};
    h.addr = addr;
    h.firmware = firmware_for_set_voltage(version);
    h.bare = h.firmware.is_bare();
    h.detected_firmware = plain_class(version);
    return h;
}

DspicFirmware firmware_for_voltage_commands(std::uint8_t byte) {
    return classify(byte,
                    "Wave-27 BROVA_AM2_FORCE_FW89_ENCODING=1 — remapping detected fw=0x82 bare-protocol fw to Fw89 "
                    "(framed-DAC) for SetVoltage / Enable / Disable encoding (fw=0x86 is NOT remapped — it stays "
                    "voltage-refused)");
}

// Differs from firmware_for_voltage_commands in its log text and in accepting a missing version,
// which it treats as 0x89 framed.
DspicFirmware firmware_for_set_voltage(std::optional<std::uint8_t> version) {
    if (!version) return DspicFirmware::of(Kind::Fw89Framed);
    return classify(*version,
                    "Wave-27b BROVA_AM2_FORCE_FW89_ENCODING=1 — pic0x89 path remapping fw=0x82 bare-protocol fw to "
                    "Fw89 (framed-DAC) for SetVoltage encoding (fw=0x86 is NOT remapped — it stays voltage-refused)");
}

std::string degraded_firmware_refusal(std::string_view label) {
    return fmt::format(
        "dsPIC {} refused for fw=0x86 by default: degraded-voltage path is not production-trusted; set "
        "BROVA_AM2_TRUST_DEGRADED_FW=1 only in a lab after independent rail verification",
        label);
}

// Refuses firmware 0x86 unless the environment switch is set, and lets other kinds through. The
// label names the refused operation in the error. It is called at the start of cold_boot_init,
// set_voltage and enable_voltage, before they touch the bus.
AsicResult<void> check_degraded_firmware(std::uint8_t addr, const DspicFirmware& firmware, std::string_view label) {
    const bool trusted = controller::switch_exact_one(ENV_TRUST_DEGRADED_FW);
    if (firmware.kind == Kind::Fw86Bare && !trusted) {
        return std::unexpected(AsicError::pic(addr, degraded_firmware_refusal(label)));
    }
    return {};
}

std::string expected_fw_text(std::optional<std::uint8_t> expected) {
    return expected ? hex2(*expected) : std::string("unknown");
}

// Turns a bare payload into a framed one by inserting a length after the preamble and appending an
// 8-bit sum of the bytes from the length on. The payload size serves as the length because the
// dropped preamble and the added length and checksum cancel out: 55 AA 3A 00 has four bytes and
// becomes 55 AA 04 3A 00 3E. Bare handles and data without the preamble get an unchanged copy. Do
// not pass a finished frame, it would be wrapped twice.
Bytes build_service_frame(bool bare, std::span<const std::uint8_t> payload) {
    if (bare || payload.size() < 3 || payload[0] != 0x55 || payload[1] != 0xAA) {
        return Bytes(payload.begin(), payload.end());
    }
    const auto n = static_cast<std::uint8_t>(payload.size());
    Bytes out{0x55, 0xAA, n};
    std::uint8_t sum = n;
    for (std::size_t i = 2; i < payload.size(); ++i) {
        out.push_back(payload[i]);
        sum = static_cast<std::uint8_t>(sum + payload[i]);
    }
    out.push_back(sum);
    return out;
}

// Sends the bytes exactly as given, so the caller must supply a finished frame in the right
// dialect. No reply is read: success means that the bus write went through, not that the
// controller acted on it.
AsicResult<void> write_frame_guarded(const DspicHandle& handle, std::span<const std::uint8_t> frame) {
    if (auto g = guard(handle, frame); !g) return g;
    if (auto w = handle.service.write(handle.addr, frame); !w) {
        return std::unexpected(pic(handle, "svc write: " + w.error().text()));
    }
    return {};
}

// Takes a bare payload and wraps it itself when the handle is framed. The guard runs on the
// wrapped frame, since that is where the opcode position matches what guard expects.
AsicResult<Bytes> service_write_read(const DspicHandle& handle, std::span<const std::uint8_t> payload,
                                     std::uint32_t read_len) {
    const Bytes frame = build_service_frame(handle.bare, payload);
    if (auto g = guard(handle, frame); !g) return std::unexpected(std::move(g.error()));
    auto [tx, rx] = i2c::new_reply_channel<i2c::BytesReply>();
    auto r = handle.service.request_read(handle.addr, i2c::I2cReqWriteRead{handle.addr, frame, read_len, std::move(tx)},
                                         std::move(rx));
    if (!r) return std::unexpected(pic(handle, "svc write_read: " + r.error().text()));
    return std::move(*r);
}

// Performs one exchange as a single service transaction: the frame byte by byte, a pause of
// delay_ms for the controller to prepare its answer, then read_len reads of one byte. Unlike
// service_write_read it does not wrap the frame, so callers pass the finished bytes. The label
// appears in errors only.
AsicResult<Bytes> service_bytewise_transaction(const DspicHandle& handle, std::span<const std::uint8_t> frame,
                                               std::uint32_t read_len, std::uint64_t delay_ms,
                                               std::string_view label) {
    if (auto g = guard(handle, frame); !g) return std::unexpected(std::move(g.error()));
    std::vector<i2c::I2cStep> steps;
    steps.reserve(3 + read_len);
    steps.emplace_back(i2c::I2cStepSetTimeout{10});
    steps.emplace_back(i2c::I2cStepWriteByteByByte{Bytes(frame.begin(), frame.end())});
    steps.emplace_back(i2c::I2cStepDelayMs{delay_ms});
    for (std::uint32_t i = 0; i < read_len; ++i) steps.emplace_back(i2c::I2cStepRead{1});
    auto r = handle.service.transaction(handle.addr, std::move(steps));
    if (!r) return std::unexpected(pic(handle, fmt::format("{} bytewise transaction: {}", label, r.error().text())));
    Bytes reply = collect_read_bytes(*r);
    // A short reply is an error here, so callers can rely on exactly read_len bytes and index into
    // them.
    if (reply.size() != read_len) {
        return std::unexpected(pic(handle, fmt::format("{} bytewise transaction returned {}/{} reply bytes: {}", label,
                                                       reply.size(), read_len, debug_hex_bytes(reply))));
    }
    return reply;
}

// Takes the first byte of each non-empty result and skips the empty ones. This works because the
// read steps in this code ask for one byte each; from a longer read everything after the first
// byte would be lost.
Bytes collect_read_bytes(const std::vector<Bytes>& results) {
    Bytes out;
    for (const auto& r : results) {
        if (!r.empty()) out.push_back(r.front());
    }
    return out;
}

namespace {

// The version byte of a GET_VERSION reply, or none when it is bus noise.
std::optional<std::uint8_t> validate_version(const Bytes& raw) {
    if (raw.empty()) return std::nullopt;
    if (std::all_of(raw.begin(), raw.end(), [](std::uint8_t b) { return b == 0x00; })) return std::nullopt;
    if (std::all_of(raw.begin(), raw.end(), [](std::uint8_t b) { return b == 0xFF; })) return std::nullopt;
    if (raw.size() >= 2) {
        // Detects a pattern in which each byte is the one before shifted left by one, such as 01
        // 02 04 08 10, which comes from the bus and not from the firmware. The cast matters at the
        // top bit: 80 is followed by 00. A one-byte reply has nothing to compare and skips this
        // test.
        bool walking = true;
        for (std::size_t i = 1; i < raw.size(); ++i) {
            if (raw[i] != static_cast<std::uint8_t>(raw[i - 1] << 1)) walking = false;
        }
        if (walking) return std::nullopt;
    }
    std::uint8_t version = raw[0];
    // Replies may start with the version itself, with the opcode echo 17, or with length 05 and
    // then 17; in the last two the version is the third byte. So 05 17 89 followed by two more
    // bytes yields 0x89. A reply of three or more bytes with length 05 but another opcode answers
    // something else and is rejected.
    if (raw.size() >= 3 && (raw[0] == 0x17 || (raw[0] == 0x05 && raw[1] == 0x17))) {
        version = raw[2];
    } else if (raw.size() >= 3 && raw[0] == 0x05) {
        return std::nullopt;
    }
    if (!is_firmware_byte(version)) return std::nullopt;
    return version;
}

}  // namespace

// Asks for the version in one encoding and then in the other, with up to three attempts each, so
// at most six transactions. The first reply that validates ends the search and updates
// handle.firmware and handle.bare, and with them the encoding of later commands. A caller that
// wants to keep its own choice has to save and restore both, as the re-JUMP step of cold_boot_init
// does.
AsicResult<std::uint8_t> get_version(DspicHandle& handle) {
    // Starts with the encoding the current firmware most likely understands; an unknown firmware
    // is asked in the short form first.
    const bool short_first = handle.firmware.kind == Kind::Fw82Bare || handle.firmware.kind == Kind::Fw86Bare ||
                             handle.firmware.kind == Kind::Unknown;
    const VersionEncoding order[2] = {short_first ? VersionEncoding::Short : VersionEncoding::Framed,
                                      short_first ? VersionEncoding::Framed : VersionEncoding::Short};
    std::optional<Bytes> last_raw;
    std::optional<std::string> last_error;
    for (const VersionEncoding enc : order) {
        const Bytes frame = enc == VersionEncoding::Short ? Bytes{0x55, 0xAA, 0x17}
                                                          : Bytes{0x55, 0xAA, 0x04, 0x17, 0x00, 0x1B};
        for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
            std::optional<AsicError> err;
            Bytes raw;
            if (auto g = guard(handle, frame); !g) {
                err = std::move(g.error());
            } else {
                std::vector<i2c::I2cStep> steps;
                // By default a flush of sixteen zeros and a 10 ms pause precede the request within
                // the same transaction, so leftovers of an earlier frame are cleared before each
                // attempt. The switch leaves both out.
                if (!controller::switch_trimmed_one(ENV_BOSMINER_FAITHFUL)) {
                    steps.emplace_back(i2c::I2cStepWriteByteByByte{Bytes(16, 0x00)});
                    steps.emplace_back(i2c::I2cStepDelayMs{10});
                }
                steps.emplace_back(i2c::I2cStepWriteByteByByte{frame});
                steps.emplace_back(i2c::I2cStepDelayMs{100});
                // The short request is answered with the version byte alone, the framed one with
                // five bytes, of which validate_version picks the right one.
                const int reads = enc == VersionEncoding::Short ? 1 : 5;
                for (int i = 0; i < reads; ++i) steps.emplace_back(i2c::I2cStepRead{1});
                auto r = handle.service.transaction(handle.addr, std::move(steps));
                if (!r) {
                    err = pic(handle, "dsPIC service GET_VERSION transaction: " + r.error().text());
                } else {
                    raw = collect_read_bytes(*r);
                    if (raw.empty()) err = pic(handle, "dsPIC service GET_VERSION transaction returned no read");
                }
            }
            if (err) {
                last_error = err->to_string();
                BROVAND_WARN(TARGET, "dsPIC service GET_VERSION transaction failed; flushing and retrying",
                             addr_field(handle.addr), blog::display("encoding", to_string(enc)),
                             blog::display("attempt", attempt), blog::display("error", *last_error));
                continue;
            }
            BROVAND_INFO(TARGET, "dsPIC service GET_VERSION raw reply", addr_field(handle.addr),
                         blog::display("encoding", to_string(enc)), blog::display("attempt", attempt),
                         blog::display("raw", debug_hex_bytes(raw)));
            const auto version = validate_version(raw);
            if (!version) {
                BROVAND_WARN(TARGET, "dsPIC service GET_VERSION rejected invalid/bus-noise reply",
                             addr_field(handle.addr), blog::display("encoding", to_string(enc)),
                             blog::display("attempt", attempt), blog::display("raw", debug_hex_bytes(raw)));
                last_raw = std::move(raw);
                continue;
            }
            // handle.firmware may be remapped by the environment switch, but the return value is
            // the byte the chip sent. Callers that need the real mode, such as the check for 0x82
            // against 0x89, must use the return value.
            handle.firmware = firmware_for_voltage_commands(*version);
            handle.bare = handle.firmware.is_bare();
            BROVAND_INFO(TARGET, "dsPIC service GET_VERSION accepted firmware reply", addr_field(handle.addr),
                         blog::display("encoding", to_string(enc)), blog::display("attempt", attempt),
                         blog::display("version", hex2(*version)),
                         blog::display("firmware", handle.firmware.to_string()), blog::display("bare", handle.bare));
            return *version;
        }
    }
    // After a total failure the handle is framed with an Unknown kind, which makes a later
    // cold_boot_init try both heartbeat forms. The byte field keeps its old value; expected_byte
    // and to_string ignore it for this kind.
    handle.bare = false;
    handle.firmware.kind = Kind::Unknown;
    return std::unexpected(pic(handle, fmt::format("dsPIC service GET_VERSION failed after short+framed retries; "
                                                   "last_raw={}; last_error={}",
                                                   last_raw ? debug_hex_bytes(*last_raw) : std::string("none"),
                                                   last_error.value_or("none"))));
}

// Sorts the reply to a framed ENABLE. 15 00 and 15 01 are real ACKs, FF FF is an idle bus, and a
// known version byte repeated throughout is an echo. With 0x89 expected, 89 89 is FirmwareEcho, 82
// 82 is FirmwareEchoMismatch and 89 00 is Mismatch. Fewer than two bytes count as Mismatch.
EnableAckKind classify_enable_ack(std::span<const std::uint8_t> reply, std::optional<std::uint8_t> expected) {
    if (reply.size() < 2) return EnableAckKind::Mismatch;
    if (reply[0] == 0x15 && (reply[1] == 0x00 || reply[1] == 0x01)) return EnableAckKind::RealAck;
    // Must come before the firmware-byte test: 0xFF is not a firmware byte, so FF FF would end up
    // as Mismatch and enable_voltage would retry instead of failing at once.
    if (std::all_of(reply.begin(), reply.end(), [](std::uint8_t b) { return b == 0xFF; })) return EnableAckKind::AllFf;
    if (!is_firmware_byte(reply[0])) return EnableAckKind::Mismatch;
    if (std::any_of(reply.begin(), reply.end(), [&](std::uint8_t b) { return b != reply[0]; })) {
        return EnableAckKind::Mismatch;
    }
    if (!expected || *expected == reply[0]) return EnableAckKind::FirmwareEcho;
    return EnableAckKind::FirmwareEchoMismatch;
}

// ---- voltage operations ----------------------------------------------------------

std::uint8_t dac_step(std::uint16_t mv) noexcept {
    // Values outside the range are pulled to its ends first, which also keeps the subtraction from
    // going below zero. The result is thus 0 to 11.
    const std::uint32_t capped = std::min<std::uint32_t>(mv, SAFE_MAX_MV);
    const std::uint32_t x = capped > SAFE_MIN_MV ? capped - SAFE_MIN_MV : 0;
    // Spreads the 3200 mV between 11940 and 15140 over 11 steps of about 291 mV; adding 1600, half
    // the divisor, rounds to the nearest step. For 13700 mV: 1760 * 11 + 1600 = 20960, and divided
    // by 3200 that gives step 6.
    return static_cast<std::uint8_t>((x * 11 + 1600) / 3200);
}

// Computes raw * 24.48 - 350 in integers, where the added 50 rounds to the nearest millivolt. A
// raw value of 600 gives 14688 - 350 = 14338 mV. The product is 64 bits wide so that large raw
// values cannot overflow, and the result is signed because raw values below 15 come out negative.
std::int32_t adc_to_mv(std::uint32_t raw) noexcept {
    return static_cast<std::int32_t>((static_cast<std::uint64_t>(raw) * 2448 + 50) / 100) - 350;
}

// Applies the hard cap first and the range check second, so too much is normally lowered while too
// little is refused. Without the lab switch 15000 becomes 14500 with a warning; with it 15000
// passes and 15200 is an error. 11900 is refused either way. cold_boot_init searches for this
// error text, so keep the wording in step with is_out_of_range_refusal.
AsicResult<std::uint16_t> checked_set_voltage_mv(std::uint8_t addr, std::uint16_t voltage_mv) {
    std::uint16_t v = voltage_mv;
    if (voltage_mv > HARD_CAP_MV && !controller::switch_exact_one(ENV_ALLOW_LAB_OVERVOLT)) {
        BROVAND_WARN(TARGET,
                     "dsPIC service set_voltage exceeded the 14500 mV hard cap — clamped DOWN (set "
                     "BROVA_AM2_ALLOW_LAB_OVERVOLT=1 only in a lab for the AMTC pre-open)",
                     addr_field(addr), blog::display("requested_mv", voltage_mv),
                     blog::display("capped_mv", HARD_CAP_MV));
        v = HARD_CAP_MV;
    }
    if (v < SAFE_MIN_MV || v > SAFE_MAX_MV) {
        return std::unexpected(
            AsicError::pic(addr, fmt::format("dsPIC service voltage {} mV outside safe range 11940..=15140 mV", v)));
    }
    return v;
}

// Checks and possibly lowers the voltage, then writes one SetVoltage frame in the dialect of the
// firmware. There is no reply to read, so a value the controller ignored goes unnoticed here.
AsicResult<void> set_voltage(DspicHandle& handle, std::uint16_t voltage_mv) {
    if (auto g = check_degraded_firmware(handle.addr, handle.firmware, "service set_voltage"); !g) return g;
    const auto checked = checked_set_voltage_mv(handle.addr, voltage_mv);
    if (!checked) return std::unexpected(checked.error());
    const std::uint16_t v = *checked;
    Bytes frame;
    // The bare form carries the millivolts as two bytes, high byte first: 13700 is 0x3584 and goes
    // out as 55 AA 10 35 84. Firmware 0x86 is excluded, as it gets the DAC frame below even on a
    // bare handle.
    if (handle.bare && handle.firmware.kind != Kind::Fw86Bare) {
        frame = {0x55, 0xAA, 0x10, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)};
    } else {
        const std::uint8_t m = dac_step(v);
        // The checksum folds the two fixed bytes into one constant, 0x04 + 0x10 = 0x14. Step 6 is
        // sent as 55 AA 04 10 06 1A, so a change of length or opcode must change the constant too.
        frame = {0x55, 0xAA, 0x04, 0x10, m, static_cast<std::uint8_t>(m + 0x14)};
    }
    BROVAND_INFO(TARGET, "dsPIC service set_voltage tx", addr_field(handle.addr),
                 blog::display("firmware", handle.firmware.to_string()), blog::display("voltage_mv", v),
                 blog::display("tx_bytes", debug_hex_bytes(frame)));
    if (auto w = write_frame_guarded(handle, frame); !w) return w;
    // Stored only after the write went through, and with the capped value instead of the requested
    // one.
    handle.last_set_mv = v;
    return {};
}

namespace {

// Finishes an ENABLE that got a real ACK. By default 15 00 is as good as 15 01; with the switch
// on, only a status of 01 passes. On refusal voltage_enabled stays as it was.
AsicResult<void> flag_on_check(DspicHandle& handle, std::span<const std::uint8_t> reply) {
    if (controller::switch_truthy(ENV_REQUIRE_ENABLE_FLAG_ON) &&
        !(reply.size() == 2 && reply[0] == 0x15 && reply[1] == 0x01)) {
        return std::unexpected(pic(handle, "ENABLE service flag-on required [15, 01], got " + two_bytes(reply)));
    }
    handle.voltage_enabled = true;
    return {};
}

void log_ack(std::string_view message, const DspicHandle& handle, std::span<const std::uint8_t> reply,
             EnableAckKind kind) {
    BROVAND_INFO(TARGET, "{}", message, addr_field(handle.addr),
                 blog::display("ack_cmd", hex2(reply.size() > 0 ? reply[0] : std::uint8_t{0})),
                 blog::display("ack_status", hex2(reply.size() > 1 ? reply[1] : std::uint8_t{0})),
                 blog::display("ack_kind", to_string(kind)), blog::display("bare", handle.bare));
}

}  // namespace

// Sends ENABLE and decides from the reply whether voltage_enabled may be set. Bare handles get one
// try and must answer with a firmware byte. Framed handles start with the length their firmware
// prefers and, unless the reply is a real ACK or all FF, try the other length once. A failed
// transaction ends the call without a second form, and the flag is left unchanged on each error
// path.
AsicResult<void> enable_voltage(DspicHandle& handle) {
    if (auto g = check_degraded_firmware(handle.addr, handle.firmware, "service enable_voltage"); !g) return g;
    const bool seven = seven_byte_form(handle.firmware);
    const Bytes frame = handle.bare ? Bytes{0x55, 0xAA, 0x15, 0x01} : (seven ? ENABLE_SEVEN : ENABLE_SIX);
    const std::string_view form = seven ? FORM_SEVEN : FORM_SIX;
    BROVAND_INFO(TARGET, "service ENABLE_VOLTAGE frame", addr_field(handle.addr),
                 blog::display("firmware", handle.firmware.to_string()), blog::display("form", form),
                 blog::display("bare", handle.bare), blog::display("frame", debug_hex_bytes(frame)));
    auto reply = service_bytewise_transaction(handle, frame, handle.bare ? 1 : 2, 100, "ENABLE service");
    if (!reply) return std::unexpected(std::move(reply.error()));

    if (handle.bare) {
        if (reply->empty()) return std::unexpected(pic(handle, "ENABLE service bare returned an empty ACK"));
        const std::uint8_t b = reply->front();
        BROVAND_INFO(TARGET, "PIC service enable_voltage bare ACK", addr_field(handle.addr),
                     blog::display("ack_fw", hex2(b)), blog::display("bare", handle.bare));
        // Bare firmware acknowledges with its version byte, so one of the known bytes counts as
        // success here, though in the framed dialect the same byte would be a mere echo.
        if (is_firmware_byte(b)) {
            handle.voltage_enabled = true;
            return {};
        }
        if (b == 0xFF) return std::unexpected(pic(handle, "ENABLE service bare returned 0xFF (slave idle / NACK)"));
        return std::unexpected(
            pic(handle, fmt::format("ENABLE service bare ACK mismatch: expected firmware byte, got [{:02X}]", b)));
    }

    const auto expected = handle.firmware.expected_byte();
    const EnableAckKind kind = classify_enable_ack(*reply, expected);
    log_ack("PIC service enable_voltage ACK", handle, *reply, kind);
    // All FF means nothing answered, so sending another frame length would not help and the call
    // fails without the alternate form.
    if (kind == EnableAckKind::AllFf) {
        return std::unexpected(pic(handle, "ENABLE service returned all-0xFF: ack=" + two_bytes(*reply)));
    }
    // A real ACK is final: if flag_on_check refuses its status, the alternate form is not tried
    // either.
    if (kind == EnableAckKind::RealAck) return flag_on_check(handle, *reply);

    const std::string_view retry_form = seven ? FORM_SIX : FORM_SEVEN;
    BROVAND_WARN(TARGET, "PIC service enable_voltage ACK mismatch; retrying alternate framed ENABLE form",
                 addr_field(handle.addr), blog::display("first_ack", debug_hex_bytes(*reply)),
                 blog::display("first_ack_kind", to_string(kind)), blog::display("first_form", form),
                 blog::display("retry_form", retry_form));
    // An echo lands here as well, even one that matches the expected firmware, because the other
    // length may still bring a real ACK. An echo is accepted only as the answer to this second
    // form.
    auto reply2 = service_bytewise_transaction(handle, seven ? ENABLE_SIX : ENABLE_SEVEN, 2, 100,
                                               "ENABLE service alternate");
    if (!reply2) return std::unexpected(std::move(reply2.error()));
    const EnableAckKind kind2 = classify_enable_ack(*reply2, expected);
    log_ack("PIC service enable_voltage alternate ACK", handle, *reply2, kind2);
    switch (kind2) {
        case EnableAckKind::RealAck: return flag_on_check(handle, *reply2);
        case EnableAckKind::FirmwareEcho:
        case EnableAckKind::FirmwareEchoMismatch: {
            const bool require = controller::switch_truthy(ENV_REQUIRE_REAL_ENABLE_ACK);
            BROVAND_WARN(TARGET,
                         "PIC service enable_voltage returned repeated firmware-byte echo; not a real ENABLE ACK",
                         addr_field(handle.addr), blog::display("ack", debug_hex_bytes(*reply2)),
                         blog::display("ack_kind", to_string(kind2)),
                         blog::display("firmware", handle.firmware.to_string()),
                         blog::display("expected_fw", expected_fw_text(expected)),
                         blog::display("require_real_ack", require),
                         blog::display("rail_proof", "chain-uart-required"));
            if (require) {
                return std::unexpected(pic(handle, fmt::format("ENABLE service returned {} instead of real ACK [15, "
                                                               "00/01]: ack={}",
                                                               to_string(kind2), debug_hex_bytes(*reply2))));
            }
            // The flag is set although the controller did not confirm the command. The log marks
            // this with rail_proof, so treat voltage_enabled as commanded and look to chain
            // communication for proof. The switch read above turns this case into an error.
            handle.voltage_enabled = true;
            return {};
        }
        case EnableAckKind::AllFf:
        case EnableAckKind::Mismatch: break;
    }
    return std::unexpected(pic(handle, fmt::format("ENABLE service ACK mismatch ({}): expected [15, 01] or [15, 00], "
                                                   "got {}",
                                                   to_string(kind2), two_bytes(*reply2))));
}

// Mirrors enable_voltage with a zero flag and matching checksums (05 + 15 = 1A, 04 + 15 = 19), but
// has no degraded-firmware check, so the rail can also be switched off on 0x86. It writes once and
// reads no ACK; voltage_enabled is cleared after the write goes through and stays set if it fails.
AsicResult<void> disable_voltage(DspicHandle& handle) {
    const bool seven = seven_byte_form(handle.firmware);
    const Bytes frame = handle.bare ? Bytes{0x55, 0xAA, 0x15, 0x00}
                                    : (seven ? Bytes{0x55, 0xAA, 0x05, 0x15, 0x00, 0x00, 0x1A}
                                             : Bytes{0x55, 0xAA, 0x04, 0x15, 0x00, 0x19});
    BROVAND_INFO(TARGET, "service DISABLE_VOLTAGE frame", addr_field(handle.addr),
                 blog::display("firmware", handle.firmware.to_string()),
                 blog::display("form", seven ? FORM_SEVEN : FORM_SIX), blog::display("bare", handle.bare),
                 blog::display("frame", debug_hex_bytes(frame)));
    if (auto w = write_frame_guarded(handle, frame); !w) return w;
    handle.voltage_enabled = false;
    return {};
}

namespace {

std::string not_bare_shape(std::uint8_t echo, std::uint8_t expected) {
    return fmt::format("reply not bare-shape (cmd_echo=0x{:02X} != 0x{:02X}); framed decode unsupported — readback "
                       "unreliable",
                       echo, expected);
}

std::string above_max(std::uint32_t mv) {
    return fmt::format("decoded {} mV > dsPIC max {} mV — reply misframed, readback unreliable", mv, MAX_READBACK_MV);
}

// True for the two framed firmwares whose voltage is read as a raw ADC value. The bare flag takes
// precedence, so a handle switched to bare leaves this path whatever its firmware says.
bool adc_path(const DspicHandle& h) {
    return !h.bare && (h.firmware.kind == Kind::Fw89Framed || h.firmware.kind == Kind::Fw8AFramed);
}

}  // namespace

// Reads the voltage with opcode 0x3B, but only on firmware outside the ADC path; for framed 0x89
// and 0x8A it fails before sending and points to measure_voltage.
AsicResult<std::uint16_t> read_voltage(const DspicHandle& handle) {
    if (adc_path(handle)) {
        return std::unexpected(pic(handle, "dsPIC service read_voltage(0x3B): not a fw=0x89/0x8A rail-voltage "
                                           "command; use measure_voltage(0x3A) ADC decode"));
    }
    static constexpr std::uint8_t payload[] = {0x55, 0xAA, 0x3B};
    auto reply = service_write_read(handle, payload, 4);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const Bytes& r = *reply;
    // Tested before the echo so that an idle bus is reported as an error frame and not as a
    // wrongly shaped reply.
    if (r.size() >= 2 && r[0] == 0xFF && r[1] == 0xFF) {
        return std::unexpected(pic(handle, "dsPIC service read_voltage: error frame (0xFF/0xFF)"));
    }
    if (r.size() >= 4 && r[0] == 0x3B) {
        // Bytes 2 and 3 hold the millivolts, high byte first: 3B 00 35 84 gives 0x35 * 256 + 0x84
        // = 13700. Byte 1 is not examined.
        const std::uint32_t v = static_cast<std::uint32_t>(r[2]) * 256 + r[3];
        if (v <= MAX_READBACK_MV) return static_cast<std::uint16_t>(v);
        return std::unexpected(pic(handle, "dsPIC service read_voltage: " + above_max(v)));
    }
    return std::unexpected(pic(handle, "dsPIC service read_voltage: " + not_bare_shape(r.empty() ? 0 : r[0], 0x3B)));
}

// Measures the voltage with opcode 0x3A in one of two ways. Framed 0x89 and 0x8A answer with a raw
// ADC value that has to be converted, while the other firmwares are decoded as a four-byte reply
// already in millivolts. Results above MAX_READBACK_MV are errors on both ways, since they point
// to a misread frame.
AsicResult<std::uint16_t> measure_voltage(const DspicHandle& handle) {
    static constexpr std::uint8_t payload[] = {0x55, 0xAA, 0x3A, 0x00};
    if (adc_path(handle)) {
        // Wrapped here because service_bytewise_transaction sends frames as they are. The fallback
        // further down passes the bare payload, since service_write_read does its own wrapping.
        const Bytes frame = build_service_frame(false, payload);
        auto reply = service_bytewise_transaction(handle, frame, 7, 6, "measure-voltage-fw89");
        if (!reply) return std::unexpected(std::move(reply.error()));
        const Bytes& r = *reply;
        BROVAND_INFO("rail_capture",
                     "dsPIC SERVICE measure_voltage(0x3A) framed ADC reply bytes (7-byte envelope, offset-3..4 ADC)",
                     addr_field(handle.addr), blog::display("firmware", handle.firmware.to_string()),
                     blog::display("rx_raw", debug_hex_bytes(r)));
        const auto fail = [&](const std::string& text) -> AsicResult<std::uint16_t> {
            return std::unexpected(pic(handle, "dsPIC service measure_voltage framed ADC decode: " + text));
        };
        std::uint32_t raw = 0;
        // A full envelope must have length 07, the opcode echo and a checksum equal to the 8-bit
        // sum of the first six bytes; the cast drops the carry. In 07 3A 00 02 58 00 9B the sum
        // fits, and bytes 3 and 4 give 0x0258 = 600, which is 14338 mV.
        if (r.size() == 7 && r[0] == 0x07 && r[1] == 0x3A &&
            r[6] == static_cast<std::uint8_t>(0x07 + 0x3A + r[2] + r[3] + r[4] + r[5])) {
            raw = static_cast<std::uint32_t>(r[3]) * 256 + r[4];
        } else if (r.size() >= 2) {
            // Without a valid envelope the first two bytes are taken as the raw value, and the
            // limits below still apply to it.
            raw = static_cast<std::uint32_t>(r[0]) * 256 + r[1];
        } else {
            return fail(misc::FramedAdcReplyError::too_short(r.size()).to_string());
        }
        // Splits low readings by cause: below 6 the rail counts as dead, and from 6 to 14 the
        // conversion would be negative (14 gives 343 - 350 = -7, while 15 gives 367 - 350 = 17).
        // Both checks must stay ahead of the conversion, because the result is returned as an
        // unsigned number.
        if (raw < 6) {
            return fail(misc::FramedAdcReplyError::dead_rail(static_cast<std::uint16_t>(raw)).to_string());
        }
        if (raw < 15) {
            return fail(misc::FramedAdcReplyError::below_zero(static_cast<std::uint16_t>(raw)).to_string());
        }
        const std::int32_t mv = adc_to_mv(raw);
        if (mv <= static_cast<std::int32_t>(MAX_READBACK_MV)) return static_cast<std::uint16_t>(mv);
        return fail(misc::FramedAdcReplyError::above_max(static_cast<std::uint16_t>(raw), static_cast<std::uint32_t>(mv),
                                                         MAX_READBACK_MV)
                        .to_string());
    }
    auto reply = service_write_read(handle, payload, 4);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const Bytes& r = *reply;
    if (r.size() >= 2 && r[0] == 0xFF && r[1] == 0xFF) {
        return std::unexpected(pic(handle, "dsPIC service measure_voltage: error frame (0xFF/0xFF)"));
    }
    std::string decode_error;
    if (r.size() >= 4 && r[0] == 0x3A) {
        const std::uint32_t v = static_cast<std::uint32_t>(r[2]) * 256 + r[3];
        if (v <= MAX_READBACK_MV) return static_cast<std::uint16_t>(v);
        decode_error = above_max(v);
    } else {
        decode_error = not_bare_shape(r.empty() ? 0 : r[0], 0x3A);
    }
    // A framed handle outside the ADC path has no decoder of its own, so its raw bytes are logged
    // before the error is returned. The log does not alter the result.
    if (!handle.bare) {
        BROVAND_INFO("rail_capture_framed_0x3A",
                     "dsPIC SERVICE measure_voltage(0x3A) framed residual reply — bare 4-byte decode refused "
                     "(readback unreliable). RAW BYTES captured for non-fw89/non-fw8a follow-up.",
                     addr_field(handle.addr), blog::display("firmware", handle.firmware.to_string()),
                     blog::display("rx_raw", debug_hex_bytes(r)), blog::display("rx_len", r.size()),
                     blog::display("decode_error", decode_error));
    }
    return std::unexpected(pic(handle, "dsPIC service measure_voltage: " + decode_error));
}

// Chooses the frame from handle.bare alone, without looking at the firmware. cold_boot_init
// depends on this when it flips the flag to probe an unknown chip. No reply is read, so success
// shows that the write was accepted and nothing more.
AsicResult<void> send_heartbeat(const DspicHandle& handle) {
    static constexpr std::uint8_t bare[] = {0x55, 0xAA, 0x16};
    static constexpr std::uint8_t framed[] = {0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A};
    if (handle.bare) return write_frame_guarded(handle, bare);
    return write_frame_guarded(handle, framed);
}

}  // namespace brovand_asic::dspic
