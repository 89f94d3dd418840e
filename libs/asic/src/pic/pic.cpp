#include <brovand_asic/pic/pic.hpp>

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>

#include "../controller_common.hpp"

namespace brovand_asic::pic {

using brovand_common::hex2;
namespace blog = brovand_common::log;
namespace i2c = brovand_hal::i2c;

namespace {

constexpr std::string_view TARGET = "brovand_asic::pic";
using Kind = Pic16Firmware::Kind;

blog::Field addr_field(std::uint8_t addr) { return blog::display("addr", hex2(addr)); }

void sleep_ms(const Pic16Handle& h, int ms) { h.clock->sleep(std::chrono::milliseconds(ms)); }

AsicResult<void> write_frame(const Pic16Handle& h, std::vector<std::uint8_t> frame) {
    auto [tx, rx] = i2c::new_reply_channel<i2c::StatusReply>();
    auto r = h.service.request(h.addr, i2c::I2cReqWriteByteByByte{h.addr, std::move(frame), std::move(tx)},
                               std::move(rx));
    if (!r) return std::unexpected(AsicError::pic(h.addr, "svc write: " + r.error().text()));
    return {};
}

const std::vector<std::uint8_t> FLUSH{0x55, 0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<std::uint8_t> HEARTBEAT{0x55, 0xAA, 0x16};
const std::vector<std::uint8_t> RAIL_ON{0x55, 0xAA, 0x15, 0x01};
const std::vector<std::uint8_t> JUMP{0x55, 0xAA, 0x06};
const std::vector<std::uint8_t> RESET{0x55, 0xAA, 0x07};

std::vector<std::uint8_t> set_dac(std::uint8_t d) { return {0x55, 0xAA, 0x10, d}; }

}  // namespace

Pic16Firmware Pic16Firmware::classify(std::uint8_t byte) {
    switch (byte) {
        case 0x56:
        case 0x5A:
        case 0x5E: return {Kind::Stock, byte};
        case 0x03:
        case 0x60: return {Kind::BraiinsOs, byte};
        default: return {Kind::Unknown, byte};
    }
}

std::string Pic16Firmware::to_string() const {
    switch (kind) {
        case Kind::Stock: return fmt::format("Stock(0x{:02X})", byte);
        case Kind::BraiinsOs: return "BraiinsOS(0x03)";
        case Kind::Unknown: break;
    }
    return "Unknown";
}

double dac_volts(std::uint8_t code) noexcept { return (1608.420446 - code) / 170.423497; }

AsicResult<std::uint8_t> service_read(const Pic16Handle& handle) {
    auto [tx, rx] = i2c::new_reply_channel<i2c::BytesReply>();
    auto r = handle.service.request_read(handle.addr, i2c::I2cReqRead{handle.addr, 1, std::move(tx)}, std::move(rx));
    if (!r) return std::unexpected(AsicError::pic(handle.addr, "svc read: " + r.error().text()));
    // A read that succeeds with no byte is a read that failed.
    if (r->empty()) return std::unexpected(AsicError::pic(handle.addr, "svc read: no byte returned"));
    return r->front();
}

AsicResult<void> service_write(const Pic16Handle& handle) { return write_frame(handle, {0x55, 0xAA, 0x15, 0x00}); }

Pic16Firmware detect_firmware(Pic16Handle& handle) {
    auto b = service_read(handle);
    if (!b) {
        BROVAND_WARN(TARGET, "PIC service firmware detection fell back to Unknown after raw read failure",
                     addr_field(handle.addr), blog::display("error", b.error().to_string()));
        handle.firmware = Pic16Firmware{};
    } else {
        handle.firmware = Pic16Firmware::classify(*b);
    }
    return handle.firmware;
}

AsicResult<void> init_controller(Pic16Handle& handle, std::uint8_t dac) {
    const std::uint8_t d = dac < DAC_MIN ? DAC_MIN : dac;

    std::optional<std::uint8_t> probe;
    for (int attempt = 0; attempt < 5 && !probe; ++attempt) {
        auto b = service_read(handle);
        if (b) {
            probe = *b;
        } else {
            sleep_ms(handle, 100);
        }
    }
    const std::uint8_t probe_byte = probe.value_or(0xFF);
    detect_firmware(handle);
    (void)write_frame(handle, FLUSH);
    sleep_ms(handle, 100);

    const bool in_boot_loader = probe_byte == 0x00 || probe_byte == 0xFF || probe_byte == 0xCC;
    if (!in_boot_loader) {
        if (auto r = write_frame(handle, HEARTBEAT); !r) return r;
        if (auto r = write_frame(handle, set_dac(d)); !r) return r;
        handle.dac = d;
        sleep_ms(handle, 50);
        (void)write_frame(handle, RAIL_ON);
    } else if (handle.firmware.known()) {
        (void)write_frame(handle, JUMP);
        sleep_ms(handle, 500);
        detect_firmware(handle);
        (void)write_frame(handle, FLUSH);
        sleep_ms(handle, 100);
        if (auto r = write_frame(handle, HEARTBEAT); !r) return r;
    } else {
        (void)write_frame(handle, FLUSH);
        sleep_ms(handle, 100);
        (void)write_frame(handle, RESET);
        sleep_ms(handle, 500);
        (void)write_frame(handle, JUMP);
        for (int i = 0; i < 3; ++i) {
            sleep_ms(handle, 500);
            if (detect_firmware(handle).known()) break;
        }
        if (handle.firmware.known()) (void)write_frame(handle, HEARTBEAT);
        if (!handle.firmware.known()) handle.firmware = Pic16Firmware{Kind::Stock, 0x00};
        (void)write_frame(handle, FLUSH);
        sleep_ms(handle, 100);
    }

    if (auto r = write_frame(handle, set_dac(d)); !r) return r;
    handle.dac = d;
    sleep_ms(handle, 50);
    (void)write_frame(handle, RAIL_ON);
    sleep_ms(handle, 50);
    return write_frame(handle, HEARTBEAT);
}

AsicResult<void> set_voltage(Pic16DirectHandle& handle, std::uint8_t dac) {
    std::uint8_t code = dac;
    if (dac < DAC_MIN) {
        code = DAC_MIN;
        BROVAND_WARN(TARGET, "Voltage PIC value {} clamped to {} (safety limit: {:.2f}V max)", dac, DAC_MIN,
                     dac_volts(DAC_MIN), addr_field(handle.addr), blog::display("requested", dac),
                     blog::display("clamped", DAC_MIN));
    }
    if (!handle.bus) return std::unexpected(AsicError::pic(handle.addr, "I2C set_slave failed: no bus"));
    if (auto s = handle.bus->set_slave_address(handle.addr); !s) {
        return std::unexpected(AsicError::pic(handle.addr, "I2C set_slave failed: " + s.error().text()));
    }
    const std::uint8_t frame[] = {0x55, 0xAA, 0x10, code};
    if (auto w = handle.bus->write_byte_by_byte(frame); !w) {
        return std::unexpected(AsicError::pic(handle.addr, "I2C write failed: " + w.error().text()));
    }
    handle.dac = code;
    return {};
}

}  // namespace brovand_asic::pic
