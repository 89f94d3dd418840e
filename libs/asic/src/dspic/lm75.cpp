#include <brovand_asic/dspic/dspic.hpp>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include "../controller_common.hpp"

namespace brovand_asic::dspic {

using brovand_common::hex2;
namespace blog = brovand_common::log;
using brovand_common::text::debug_hex_bytes;

namespace {
constexpr std::string_view TARGET = "brovand_asic::dspic";
blog::Field addr_field(std::uint8_t addr) { return blog::display("addr", hex2(addr)); }
}  // namespace

double lm75_celsius(std::uint8_t msb, std::uint8_t lsb) noexcept {
    const auto word = static_cast<std::int16_t>(static_cast<std::uint16_t>(msb << 8 | lsb));
    return static_cast<double>(word >> 5) * 0.125;
}

AsicResult<double> read_lm75_passthrough(const DspicHandle& handle, std::uint8_t sensor) {
    const std::uint8_t payload[] = {0x55, 0xAA, 0x30, sensor};
    auto reply = service_write_read(handle, payload, handle.bare ? 1 : 4);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const Bytes& r = *reply;
    if (handle.bare) {
        if (r.empty() || r[0] == 0xFF) {
            return std::unexpected(AsicError::pic(
                handle.addr, fmt::format("LM75 bare read(0x{:02X}) returned 0xFF (slave idle)", sensor)));
        }
        if (is_firmware_byte(r[0])) {
            BROVAND_DEBUG(TARGET, "dsPIC service bare LM75A read returned firmware echo; temperature unavailable (NaN "
                                  "sentinel)",
                          addr_field(handle.addr), blog::display("sensor", hex2(sensor)),
                          blog::display("ack_fw", hex2(r[0])), blog::display("bare", handle.bare));
            return std::numeric_limits<double>::quiet_NaN();
        }
        return std::unexpected(AsicError::pic(
            handle.addr,
            fmt::format("LM75 bare read(0x{:02X}): unexpected byte 0x{:02X} (not FW echo)", sensor, r[0])));
    }
    // A one-shot reply cut short is judged like the two-step one.
    if (r.size() < 4) {
        return std::unexpected(AsicError::pic(
            handle.addr, fmt::format("LM75 passthrough read(0x{:02X}): short reply {}", sensor, debug_hex_bytes(r))));
    }
    if (r[0] == 0xFF && r[1] == 0xFF) {
        return std::unexpected(AsicError::pic(
            handle.addr, fmt::format("dsPIC service read_temperature(0x{:02X}): error frame", sensor)));
    }
    return lm75_celsius(r[2], r[3]);
}

Lm75Temps read_lm75_temperatures(const DspicHandle& handle) {
    Lm75Temps out;
    for (std::size_t i = 0; i < 4; ++i) {
        auto t = read_lm75_passthrough(handle, LM75_SENSORS[i]);
        if (t) {
            out.t[i] = *t;
        } else {
            BROVAND_DEBUG(TARGET, "dsPIC service LM75A read failed; sensor may not be present", addr_field(handle.addr),
                          blog::display("sensor", hex2(LM75_SENSORS[i])),
                          blog::display("error", t.error().to_string()));
        }
    }
    return out;
}

std::optional<double> hottest_lm75(const Lm75Temps& temps) {
    constexpr double FULL_SCALE_C = 125.0;
    std::optional<double> hottest;
    for (const double t : temps.t) {
        if (!std::isfinite(t) || t == LM75_MISSING || t > FULL_SCALE_C) continue;
        if (!hottest || t > *hottest) hottest = t;
    }
    return hottest;
}

AsicResult<double> lm75_passthrough(const DspicHandle& handle, std::uint8_t sensor) {
    const std::uint8_t write_frame[] = {0x55, 0xAA, 0x06, 0x3B, sensor, 0x00, 0x00,
                                        static_cast<std::uint8_t>(sensor + 0x41)};
    if (auto w = service_bytewise_transaction(handle, write_frame, 1, 6, "lm75-pt-write"); !w) {
        return std::unexpected(std::move(w.error()));
    }
    const std::uint8_t read_frame[] = {0x55, 0xAA, 0x06, 0x3C, sensor, 0x02, 0x00,
                                       static_cast<std::uint8_t>(sensor + 0x44)};
    auto reply = service_bytewise_transaction(handle, read_frame, 6, 6, "lm75-pt-read");
    if (!reply) return std::unexpected(std::move(reply.error()));
    const Bytes& r = *reply;
    if (r.size() < 4) {
        return std::unexpected(AsicError::pic(
            handle.addr, fmt::format("LM75 passthrough read(0x{:02X}): short reply {}", sensor, debug_hex_bytes(r))));
    }
    if (r[0] != 0x3C) {
        return std::unexpected(
            AsicError::pic(handle.addr, fmt::format("LM75 passthrough read(0x{:02X}): unexpected echo 0x{:02X} (not "
                                                    "0x3C) reply {}",
                                                    sensor, r[0], debug_hex_bytes(r))));
    }
    return lm75_celsius(r[2], r[3]);
}

Bytes dump_framed_telemetry(const DspicHandle& handle, std::span<const std::uint8_t> payload, std::uint32_t read_len) {
    const Bytes frame = build_service_frame(handle.bare, payload);
    auto reply = service_bytewise_transaction(handle, frame, read_len, 6, "raw-telemetry-dump");
    if (!reply) {
        BROVAND_WARN(TARGET,
                     "RAW FRAMED TELEMETRY DUMP — byte-wise read incomplete; partial raw bytes are in the error detail "
                     "(diagnostic only, read-only)",
                     addr_field(handle.addr), blog::display("cmd_payload", debug_hex_bytes(payload)),
                     blog::display("encoded_frame", debug_hex_bytes(frame)), blog::display("read_len", read_len),
                     blog::display("error", reply.error().to_string()));
        return {};
    }
    BROVAND_INFO(TARGET, "RAW FRAMED TELEMETRY DUMP — byte-wise reply captured (diagnostic only, read-only)",
                 addr_field(handle.addr), blog::display("cmd_payload", debug_hex_bytes(payload)),
                 blog::display("encoded_frame", debug_hex_bytes(frame)), blog::display("read_len", read_len),
                 blog::display("raw_reply", debug_hex_bytes(*reply)));
    return std::move(*reply);
}

}  // namespace brovand_asic::dspic
