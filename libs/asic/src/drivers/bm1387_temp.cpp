// BM1387 board temperature: the hash board's sensor sits on an I2C bus
// behind chip 0, reached through that chip's I2C relay registers.

#include <brovand_asic/drivers/bm1387.hpp>

#include <array>
#include <chrono>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/fpga_chain.hpp>

#include "bm1387_internal.hpp"

namespace brovand_asic::drivers::bm1387 {

using brovand_common::hex2;
using brovand_common::hex8;
namespace blog = brovand_common::log;
using std::chrono::milliseconds;
using detail::chain_field;
using detail::TARGET;

namespace {

// Polls of the relay's command register per device read, 3 ms apart.
constexpr unsigned I2C_POLLS = 50;
// While this bit is set in a reply, chip_i2c_read ignores the rest of the word and polls again.
constexpr std::uint32_t I2C_BUSY = 1u << 31;
// Sensor addresses in the 8-bit form, probed in this order.
constexpr std::array<std::uint8_t, 3> SENSOR_ADDRS = {0x98, 0x9A, 0x9C};
// Read only when the remote value is missing or out of range.
constexpr std::uint8_t DEV_REG_LOCAL = 0x00;
constexpr std::uint8_t DEV_REG_REMOTE = 0x01;
constexpr std::uint8_t DEV_REG_MANUFACTURER = 0xFE;
constexpr std::uint8_t DEV_REG_DEVICE = 0xFF;
// When chip 0 does not answer the MiscCtrl read, the relay-on value is built
// from this.
constexpr std::uint32_t MISC_RELAY_BASE_DEFAULT = MISC_GATE_CLEARED;

// One byte of device `dev` (8-bit address) through chip 0's relay.
std::optional<std::uint8_t> chip_i2c_read(const Chain& chain, std::uint8_t dev, std::uint8_t reg) {
    const unsigned id = chain_field(chain);
    brovand_hal::HwClock& clock = chain.clock();
    // The low byte stays zero here; in the reply it carries the data. Reading register 0xFE of
    // device 0x98 gives the command 0x0198FE00.
    const std::uint32_t command = 0x01u << 24 | static_cast<std::uint32_t>(dev) << 16 |
                                  static_cast<std::uint32_t>(reg) << 8;
    detail::write_one(chain, 0, REG_I2C_COMMAND, command);
    // The command is written once and only the polling repeats, so a device that never answers
    // costs about 150 ms (50 polls of 1 + 2 ms).
    for (unsigned attempt = 0; attempt < I2C_POLLS; ++attempt) {
        clock.sleep(milliseconds(1));
        const bool sent = detail::send_read(chain, 0, REG_I2C_COMMAND);
        clock.sleep(milliseconds(2));
        // A failed send or a missing reply uses up one attempt; it does not end the read.
        if (!sent || !detail::reply_waiting(chain)) {
            BROVAND_TRACE(TARGET, "I2C read: no CMD RX response (attempt {})", attempt, blog::field("chain_id", id),
                          blog::field("attempt", attempt));
            continue;
        }
        const std::uint32_t v = detail::take_reply_value(chain);
        if ((v & I2C_BUSY) != 0) continue;
        // The reply echoes device address and register. Both must match, so that a late reply to
        // an earlier read is not taken for this byte. A reply of 0x0098012D is device 0x98,
        // register 0x01, data 0x2D, which is 45.
        const auto got_addr = static_cast<std::uint8_t>(v >> 16);
        const auto got_reg = static_cast<std::uint8_t>(v >> 8);
        if (got_addr == dev && got_reg == reg) return static_cast<std::uint8_t>(v);
        BROVAND_TRACE(TARGET, "I2C read: address/register mismatch", blog::field("chain_id", id),
                      blog::text("expected_addr", hex2(dev)), blog::text("got_addr", hex2(got_addr)),
                      blog::text("expected_reg", hex2(reg)), blog::text("got_reg", hex2(got_reg)));
    }
    // The caller gets the same empty result whether the chip stayed silent, stayed busy or kept
    // echoing another address.
    return std::nullopt;
}

struct Sensor {
    std::uint8_t addr;
};

// Returns the first address whose two ID bytes sensor_type() recognises. The device ID is asked
// for only after the manufacturer ID arrived, so a silent address costs one timed-out read instead
// of two; with three silent addresses the probe takes about 450 ms.
std::optional<Sensor> probe_sensor(const Chain& chain) {
    const unsigned id = chain_field(chain);
    for (const std::uint8_t addr : SENSOR_ADDRS) {
        const auto manufacturer = chip_i2c_read(chain, addr, DEV_REG_MANUFACTURER);
        if (!manufacturer) continue;
        const auto device = chip_i2c_read(chain, addr, DEV_REG_DEVICE);
        if (!device) continue;
        const auto type = sensor_type(*manufacturer, *device);
        if (!type) {
            BROVAND_DEBUG(TARGET, "Unknown device at I2C address — skipping", blog::field("chain_id", id),
                          blog::text("addr", hex2(addr)), blog::text("manufacturer_id", hex2(*manufacturer)));
            continue;
        }
        BROVAND_INFO(TARGET, "Temperature sensor detected on hash board", blog::field("chain_id", id),
                     blog::text("addr", hex2(addr)), blog::text("manufacturer_id", hex2(*manufacturer)),
                     blog::text("device_id", hex2(*device)), blog::text("sensor_type", *type));
        return Sensor{addr};
    }
    BROVAND_DEBUG(TARGET, "No temperature sensor found on hash board", blog::field("chain_id", id));
    return std::nullopt;
}

// Prefers the remote diode and falls back to the sensor's own reading. Both bytes are whole
// degrees and are returned unscaled.
std::optional<float> read_sensor(const Chain& chain, Sensor sensor) {
    const unsigned id = chain_field(chain);
    const auto remote = chip_i2c_read(chain, sensor.addr, DEV_REG_REMOTE);
    // A remote value of 0 counts as no reading, as does 127 or more; both lead to the local
    // register.
    if (remote && *remote >= 1 && *remote <= 126) {
        BROVAND_DEBUG(TARGET, "Board temp (remote/ASIC diode): {}C", *remote, blog::field("chain_id", id),
                      blog::field("remote_temp_c", *remote));
        return static_cast<float>(*remote);
    }
    const auto local = chip_i2c_read(chain, sensor.addr, DEV_REG_LOCAL);
    // Unlike the remote value, 0 is accepted here. There is no further source, so anything above
    // 126 ends in an empty result.
    if (local && *local <= 126) {
        BROVAND_DEBUG(TARGET, "Board temp (local/PCB sensor): {}C (remote diode unavailable)", *local,
                      blog::field("chain_id", id), blog::field("local_temp_c", *local));
        return static_cast<float>(*local);
    }
    BROVAND_WARN(TARGET, "Sensor found but temp read failed (remote={}, local={})", brovand_common::text::debug(remote),
                 brovand_common::text::debug(local), blog::field("chain_id", id));
    return std::nullopt;
}

}  // namespace

// Switches chip 0's relay on, probes, reads and switches it off again. The sensor is looked up
// anew on each call and nothing is remembered between calls. An empty result means no known sensor
// or no plausible reading.
std::optional<float> Bm1387Driver::read_board_temperature(const Chain& chain) const {
    const unsigned id = chain_field(chain);
    brovand_hal::HwClock& clock = chain.clock();

    // The current MiscCtrl value is needed first, because the relay-on value keeps some of its
    // bits.
    const bool sent = detail::send_read(chain, 0, REG_MISC_CTRL);
    clock.sleep(milliseconds(10));
    std::uint32_t old_misc = MISC_RELAY_BASE_DEFAULT;
    if (sent && detail::reply_waiting(chain)) {
        old_misc = detail::take_reply_value(chain);
    } else {
        BROVAND_WARN(TARGET, "I2C enable: MiscCtrl readback timeout from chip 0 — using default",
                     blog::field("chain_id", id));
    }
    // Only the bits in MISC_RELAY_KEEP survive from the old value; the rest come from
    // MISC_RELAY_SET.
    const std::uint32_t new_misc = (old_misc & MISC_RELAY_KEEP) | MISC_RELAY_SET;
    detail::write_one(chain, 0, REG_MISC_CTRL, new_misc);
    clock.sleep(milliseconds(5));
    BROVAND_DEBUG(TARGET, "I2C passthrough enabled on chip 0", blog::field("chain_id", id),
                  blog::text("old_misc", hex8(old_misc)), blog::text("new_misc", hex8(new_misc)));

    // A missing sensor leaves this empty rather than returning early, because an early return
    // would skip the relay-off writes below.
    std::optional<float> result;
    if (const auto sensor = probe_sensor(chain)) result = read_sensor(chain, *sensor);

    // The relay goes off on every path once it was switched on.
    for (int i = 0; i < 3; ++i) {
        // Writes a fixed value, not old_misc, so the result does not depend on whether the
        // readback above succeeded.
        detail::write_one(chain, 0, REG_MISC_CTRL, MISC_RELAY_OFF);
        clock.sleep(milliseconds(5));
    }
    (void)drain_reply_fifo(chain, TARGET);
    BROVAND_DEBUG(TARGET, "I2C passthrough disabled — 3x MiscCtrl write (0x4020_0180)", blog::field("chain_id", id));
    return result;
}

}  // namespace brovand_asic::drivers::bm1387
