#include <brovand/modes/beaglebone/dspic.hpp>

#include <brovand/modes/beaglebone/events.hpp>
#include <brovand_common/text.hpp>

#include "fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace brovand::am3_bb_mining {

namespace {
namespace i2c = brovand_hal::i2c;
using namespace std::chrono_literals;

constexpr std::string_view ENV_SKIP_SET_VOLTAGE = "BROVA_AM3_BB_SKIP_DSPIC_SET_VOLTAGE";
constexpr std::uint8_t LUXOS_FW = 0x89;

bool ack_first(const Bytes& reply, std::uint8_t first) { return !reply.empty() && reply[0] == first; }

brovand_common::Result<Bytes> read_voltage(const i2c::I2cServiceHandle& bus, std::uint32_t chain, std::uint8_t addr,
                                           std::string_view label) {
    return dspic_transaction(bus, chain, addr, dspic_frames::READ_VOLTAGE, 7, 50, 20, label);
}

}  // namespace

Bytes dspic_frame(std::uint8_t cmd, std::span<const std::uint8_t> data) {
    Bytes frame = {0x55, 0xAA, static_cast<std::uint8_t>(3 + data.size()), cmd};
    std::uint8_t sum = static_cast<std::uint8_t>(frame[2] + cmd);
    for (std::uint8_t b : data) {
        frame.push_back(b);
        sum = static_cast<std::uint8_t>(sum + b);
    }
    frame.push_back(sum);
    return frame;
}

std::vector<i2c::I2cStep> dspic_steps(std::span<const std::uint8_t> frame, std::uint32_t reply_len,
                                      std::uint64_t post_write_ms, std::uint64_t inter_byte_ms) {
    std::vector<i2c::I2cStep> steps;
    steps.emplace_back(i2c::I2cStep::Write{Bytes(frame.begin(), frame.end())});
    if (post_write_ms > 0) steps.emplace_back(i2c::I2cStep::DelayMs{post_write_ms});
    for (std::uint32_t i = 0; i < reply_len; ++i) {
        if (i > 0 && inter_byte_ms > 0) steps.emplace_back(i2c::I2cStep::DelayMs{inter_byte_ms});
        steps.emplace_back(i2c::I2cStep::Read{1});
    }
    return steps;
}

brovand_common::Result<Bytes> dspic_transaction(const i2c::I2cServiceHandle& bus, std::uint32_t chain,
                                                std::uint8_t addr, std::span<const std::uint8_t> frame,
                                                std::uint32_t reply_len, std::uint64_t post_write_ms,
                                                std::uint64_t inter_byte_ms, std::string_view label) {
    auto reads = bus.transaction(addr, dspic_steps(frame, reply_len, post_write_ms, inter_byte_ms));
    if (!reads) {
        return std::unexpected(brovand_common::Error(reads.error().to_string())
                                   .context(fmt::format("am3-bb chain {} dsPIC 0x{:02X}: {} transaction failed", chain,
                                                        addr, label)));
    }
    Bytes reply;
    for (const Bytes& part : *reads) reply.insert(reply.end(), part.begin(), part.end());
    if (reply.size() != reply_len) {
        events::dspic_short_reply(chain, addr, label, reply_len, reply.size(), reply);
    }
    return reply;
}

std::uint32_t dspic_chain(std::uint8_t addr) { return addr >= DSPIC_BASE_ADDR ? addr - DSPIC_BASE_ADDR : 0; }

std::uint8_t dspic_voltage_code(std::uint16_t millivolts) {
    const std::uint32_t mv = std::min<std::uint32_t>(millivolts, 15140);
    const std::uint32_t diff = mv > 11940 ? mv - 11940 : 0;
    return static_cast<std::uint8_t>((diff * 11 + 1600) / 3200);
}

std::array<std::uint8_t, 6> dspic_set_voltage_frame(std::uint16_t millivolts) {
    const std::uint8_t v = dspic_voltage_code(millivolts);
    return {0x55, 0xAA, 0x04, 0x10, v, static_cast<std::uint8_t>(0x14 + v)};
}

std::array<std::uint8_t, 8> lm75_bridge_frame(std::uint8_t sensor) {
    return {0x55, 0xAA, 0x06, 0x3C, sensor, 0x02, 0x00, static_cast<std::uint8_t>(sensor + 0x44)};
}

std::optional<float> lm75_bridge_temperature(std::span<const std::uint8_t> reply) {
    if (reply.size() < 7 || reply[0] != 0x07 || reply[1] != 0x3C) return std::nullopt;
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 6; ++i) sum = static_cast<std::uint8_t>(sum + reply[i]);
    if (sum != reply[6]) return std::nullopt;
    const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(reply[3] << 8 | reply[4]));
    const float t = static_cast<float>(raw) / 256.0F;
    if (t < -20.0F || t > 125.0F) return std::nullopt;
    return t;
}

Lm75Reading read_lm75_bridge(const i2c::I2cServiceHandle& bus, std::span<const std::uint8_t> addrs,
                             std::string_view stage) {
    Lm75Reading out{0, -std::numeric_limits<float>::infinity(), {}};
    for (std::uint8_t addr : addrs) {
        const std::uint32_t chain = dspic_chain(addr);
        const std::uint32_t before = out.samples;
        for (std::uint8_t sensor : LM75_SENSORS) {
            auto reply = dspic_transaction(bus, chain, addr, lm75_bridge_frame(sensor), 7, 20, 20,
                                           "0x3c LM75 bridge read");
            if (!reply) {
                events::lm75_bridge_read_failed(chain, addr, sensor, stage, reply.error());
                continue;
            }
            const std::optional<float> t = lm75_bridge_temperature(*reply);
            if (!t) {
                events::lm75_bridge_reply_invalid(chain, addr, sensor, stage, *reply);
                continue;
            }
            events::lm75_bridge_temperature(chain, addr, sensor, stage, *t, *reply);
            ++out.samples;
            out.max_temp_c = std::max(out.max_temp_c, *t);
        }
        if (out.samples == before) out.silent_addrs.push_back(addr);
    }
    return out;
}

brovand_common::Result<Bytes> dspic_set_voltage(const i2c::I2cServiceHandle& bus, std::uint32_t chain,
                                                std::uint8_t addr, std::uint16_t millivolts, std::string_view stage,
                                                brovand_hal::HwClock& clock) {
    const auto frame = dspic_set_voltage_frame(millivolts);
    if (detail::env_flag_present(ENV_SKIP_SET_VOLTAGE)) {
        events::skip_set_voltage_override(chain, addr, millivolts, stage, frame);
        return Bytes{};
    }
    if (auto sent = dspic_transaction(bus, chain, addr, frame, 0, 0, 0, stage); !sent) {
        return std::unexpected(std::move(sent.error()));
    }
    clock.sleep(50ms);
    return Bytes(frame.begin(), frame.end());
}

brovand_common::Result<Bytes> dspic_enable_voltage(const i2c::I2cServiceHandle& bus, std::uint32_t chain,
                                                   std::uint8_t addr, std::string_view stage) {
    auto reply = dspic_transaction(bus, chain, addr, dspic_frames::ENABLE_VOLTAGE, 2, 50, 20, stage);
    if (!reply) return reply;
    if (reply->size() >= 2 && (*reply)[0] == 0x15 && ((*reply)[1] == 0x00 || (*reply)[1] == 0x01)) return reply;
    return brovand_common::fail(fmt::format("am3-bb chain {} dsPIC 0x{:02X}: enable-voltage ACK mismatch during {}: {}",
                                            chain, addr, stage, brovand_common::text::debug_hex_bytes(*reply)));
}

brovand_common::Status stage_dspic_rails(const i2c::I2cServiceHandle& bus, std::span<const std::uint8_t> addrs,
                                         std::uint16_t millivolts, bool enable, std::string_view stage,
                                         brovand_hal::HwClock& clock, const std::function<bool()>& stop) {
    const auto stopping = [&stop] { return stop && stop(); };
    for (std::uint8_t addr : addrs) {
        const std::uint32_t chain = dspic_chain(addr);
        auto before = read_voltage(bus, chain, addr, "read-voltage-before-rail-stage");
        if (!before) return std::unexpected(std::move(before.error()));
        if (stopping()) return {};
        auto set = dspic_set_voltage(bus, chain, addr, millivolts, stage, clock);
        if (!set) return std::unexpected(std::move(set.error()));
        auto after_set = read_voltage(bus, chain, addr, "read-voltage-after-rail-set");
        if (!after_set) return std::unexpected(std::move(after_set.error()));
        Bytes ack;
        if (enable) {
            if (stopping()) return {};
            auto enabled = dspic_enable_voltage(bus, chain, addr, stage);
            if (!enabled) return std::unexpected(std::move(enabled.error()));
            ack = std::move(*enabled);
            clock.sleep(70ms);
        }
        auto after = read_voltage(bus, chain, addr, "read-voltage-after-rail-stage");
        if (!after) return std::unexpected(std::move(after.error()));
        events::dspic_rail_stage_complete({.chain = chain,
                                           .addr = addr,
                                           .stage = stage,
                                           .voltage_mv = millivolts,
                                           .enable = enable,
                                           .set_frame = *set,
                                           .enable_ack = ack,
                                           .voltage_before = *before,
                                           .voltage_after_set = *after_set,
                                           .voltage_after = *after});
    }
    return {};
}

namespace {

// One controller's traced bring-up: true when it joins the active list.
// Errors of an exchange end it (the caller logs them).
brovand_common::Result<bool> init_one(const i2c::I2cServiceHandle& bus, std::uint32_t chain, std::uint8_t addr,
                                      std::uint16_t target_mv, bool early_enable, brovand_hal::HwClock& clock,
                                      const std::function<bool()>& stop) {
    events::dspic_init_starting(chain, addr);
    auto reset = dspic_transaction(bus, chain, addr, dspic_frames::RESET, 2, 50, 20, "framed parser reset");
    if (!reset) return std::unexpected(std::move(reset.error()));
    if (!ack_first(*reset, 0x07)) {
        events::dspic_reset_echo_mismatch(chain, addr, *reset);
        return false;
    }
    clock.sleep(500ms);
    auto jump = dspic_transaction(bus, chain, addr, dspic_frames::JUMP_TO_APP, 2, 50, 20, "jump-to-app");
    if (!jump) return std::unexpected(std::move(jump.error()));
    if (!ack_first(*jump, 0x06)) {
        events::dspic_jump_echo_mismatch(chain, addr, *jump);
        return false;
    }
    clock.sleep(400ms);
    auto version = dspic_transaction(bus, chain, addr, dspic_frames::GET_VERSION, 5, 135, 20, "get-version");
    if (!version) return std::unexpected(std::move(version.error()));
    if (version->size() < 3) {
        events::dspic_version_reply_too_short(chain, addr, *version);
        return false;
    }
    const std::uint8_t firmware = (*version)[2];
    if (firmware != LUXOS_FW) {
        events::dspic_firmware_not_traced(chain, addr, firmware, *version);
        return false;
    }
    auto disable = dspic_transaction(bus, chain, addr, dspic_frames::DISABLE_VOLTAGE, 2, 50, 20, "disable-voltage");
    if (!disable) return std::unexpected(std::move(disable.error()));
    if (!ack_first(*disable, 0x15)) {
        events::dspic_disable_ack_mismatch(chain, addr, *disable);
    }
    clock.sleep(40ms);
    // Stopped meanwhile: the controller stays disabled and out of the list.
    if (stop && stop()) return false;
    auto probe = dspic_transaction(bus, chain, addr, dspic_frames::REGISTER_PROBE, 2, 20, 20, "0x3b/0x48 probe");
    if (!probe) return std::unexpected(std::move(probe.error()));
    events::dspic_probe_reply(chain, addr, *probe);
    auto heartbeat = dspic_transaction(bus, chain, addr, dspic_frames::HEARTBEAT, 6, 20, 20, "heartbeat");
    if (!heartbeat) return std::unexpected(std::move(heartbeat.error()));
    events::dspic_initial_heartbeat_reply(chain, addr, *heartbeat);
    for (std::uint8_t sensor : LM75_SENSORS) {
        auto reply = dspic_transaction(bus, chain, addr, lm75_bridge_frame(sensor), 7, 20, 20, "0x3c LM75 bridge read");
        if (!reply) return std::unexpected(std::move(reply.error()));
        events::dspic_lm75_bridge_reply(chain, addr, sensor, *reply);
    }
    auto before = read_voltage(bus, chain, addr, "read-voltage-before-enable");
    if (!before) return std::unexpected(std::move(before.error()));
    const auto set_frame = dspic_set_voltage_frame(target_mv);
    Bytes voltage_before = *before;
    Bytes after_set;
    Bytes after;
    Bytes enable_ack;
    if (early_enable) {
        auto set = dspic_set_voltage(bus, chain, addr, target_mv, "early-enable", clock);
        if (!set) return std::unexpected(std::move(set.error()));
        auto read_set = read_voltage(bus, chain, addr, "read-voltage-after-early-set");
        if (!read_set) return std::unexpected(std::move(read_set.error()));
        after_set = std::move(*read_set);
        auto enabled = dspic_enable_voltage(bus, chain, addr, "early-enable");
        if (!enabled) return std::unexpected(std::move(enabled.error()));
        enable_ack = std::move(*enabled);
        clock.sleep(70ms);
        auto read_after = read_voltage(bus, chain, addr, "read-voltage-after-early-enable");
        if (!read_after) return std::unexpected(std::move(read_after.error()));
        after = std::move(*read_after);
    } else {
        events::dspic_initialized_dcdc_disabled(chain, addr, target_mv);
        // Without the early rails the one reading stands for the final one.
        after = std::move(voltage_before);
        voltage_before.clear();
    }
    auto last = dspic_transaction(bus, chain, addr, dspic_frames::HEARTBEAT, 6, 20, 20, "heartbeat");
    if (!last) return std::unexpected(std::move(last.error()));
    events::dspic_init_complete({.chain = chain,
                                 .addr = addr,
                                 .firmware = firmware,
                                 .reset_ack = *reset,
                                 .jump_ack = *jump,
                                 .version = *version,
                                 .disable_ack = *disable,
                                 .enable_ack = enable_ack,
                                 .target_voltage_mv = target_mv,
                                 .set_voltage_frame = set_frame,
                                 .voltage_before = voltage_before,
                                 .voltage_after_set = after_set,
                                 .voltage_after = after,
                                 .heartbeat_after = *last});
    return true;
}

}  // namespace

std::vector<std::uint8_t> luxos_trace_dspic_init(const i2c::I2cServiceHandle& bus, std::uint32_t chain_count,
                                                 std::uint16_t target_mv, bool early_enable,
                                                 brovand_hal::HwClock& clock, const std::function<bool()>& stop) {
    std::vector<std::uint8_t> active;
    for (std::uint32_t i = 0; i < chain_count; ++i) {
        if (stop && stop()) break;
        const auto addr = static_cast<std::uint8_t>(std::min<std::uint32_t>(DSPIC_BASE_ADDR + i, 0xFF));
        auto done = init_one(bus, i, addr, target_mv, early_enable, clock, stop);
        if (!done) {
            events::dspic_init_failed(i, addr, done.error());
            continue;
        }
        if (*done) active.push_back(addr);
    }
    return active;
}

}  // namespace brovand::am3_bb_mining
