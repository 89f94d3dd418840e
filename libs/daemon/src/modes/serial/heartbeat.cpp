#include <brovand/modes/serial/heartbeat.hpp>

#include <brovand/modes/s19j_hybrid/psu.hpp>

#include <brovand/modes/serial/events.hpp>
#include <brovand/modes/serial/selection.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_asic/error.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/i2c/device.hpp>

#include <array>
#include <cerrno>
#include <cstring>

namespace brovand::serial_mining {

namespace {
namespace blog = brovand_common::log;
using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 6> FRAMED_HB = {0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A};
constexpr std::array<std::uint8_t, 3> BARE_HB = {0x55, 0xAA, 0x16};

using brovand_common::hex2;

void service_path(const DspicHeartbeatInput& in) {
    BROVAND_INFO(TARGET, "dsPIC heartbeat running through AM2 serial I2C service", blog::field("bm1362", in.bm1362));
    std::uint32_t fails = 0;
    while (!in.token.is_cancelled()) {
        std::vector<std::uint8_t> targets = in.bm1362 ? std::vector<std::uint8_t>{in.pic_addr}
                                                      : std::vector<std::uint8_t>{0x20, 0x21, 0x22};
        bool failed = false;
        for (const std::uint8_t addr : targets) {
            bool bare = false;
            if (in.bm1362) {
                bare = in.fw_known && brovand_asic::dspic::firmware_for_voltage_commands(in.fw_byte).is_bare();
            } else {
                bare = addr != 0x22;
            }
            const std::span<const std::uint8_t> frame =
                bare ? std::span<const std::uint8_t>(BARE_HB) : std::span<const std::uint8_t>(FRAMED_HB);
            if (auto sent = in.service->write(addr, frame); !sent) {
                const auto error = brovand_asic::AsicError::pic(addr, "svc write: " + sent.error().to_string());
                BROVAND_WARN(TARGET, "dsPIC service heartbeat failed", blog::display("addr", hex2(addr)),
                             blog::display("error", error.to_string()));
                failed = true;
            }
        }
        if (failed) {
            ++fails;
        } else {
            if (fails > 0) {
                BROVAND_INFO(TARGET, "dsPIC service heartbeat OK after {} failed cycles", fails);
            }
            fails = 0;
        }
        in.env.clock->sleep(1s);
    }
}

void kernel_path(const DspicHeartbeatInput& in) {
    if (!in.env.i2c) {
        BROVAND_ERROR(TARGET, "Failed to open /dev/i2c-0 for heartbeat",
                      blog::display("error", std::string("no I2C device opener")));
        return;
    }
    auto opened = in.env.i2c->open(0);
    if (!opened) {
        BROVAND_ERROR(TARGET, "Failed to open /dev/i2c-0 for heartbeat",
                      blog::display("error", brovand_common::os_error_text(opened.error())));
        return;
    }
    std::unique_ptr<brovand_hal::i2c::I2cDevice> dev = std::move(*opened);
    if (dev->select(in.pic_addr, true) != 0) {
        events::heartbeat_i2c_slave_failed();
        return;
    }
    (void)dev->set_timeout(10);
    events::heartbeat_running_kernel_i2c(in.pic_addr);
    std::uint32_t fails = 0;
    while (true) {
        in.env.clock->sleep(1s);
        if (in.token.is_cancelled()) return;
        std::span<const std::uint8_t> rest(FRAMED_HB);
        bool ok = true;
        while (!rest.empty()) {
            const long n = dev->write(rest);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            rest = rest.subspan(static_cast<std::size_t>(n));
        }
        if (ok) {
            if (fails > 0) BROVAND_INFO(TARGET, "PIC heartbeat OK after {} fails", fails);
            fails = 0;
        } else {
            ++fails;
            if (fails < 4 || fails % 10 == 0) {
                BROVAND_WARN(TARGET, "PIC heartbeat fail ({}x)", fails, blog::field("fails", fails));
            }
        }
    }
}

}  // namespace

void psu_heartbeat_thread(PsuHeartbeatInput input) {
    brovand::s19j_hybrid_mining::psu_heartbeat_thread(input.interval, std::move(input.psu), std::move(input.token),
                                                      std::move(input.env.clock), TARGET);
}

void dspic_heartbeat_thread(DspicHeartbeatInput input) {
    if (input.service_required && input.service) {
        service_path(input);
    } else if (input.service_required) {
        BROVAND_ERROR(TARGET, "AM2 serial I2C service missing for dsPIC heartbeat; refusing second /dev/i2c-0 owner",
                      blog::field("bm1362", input.bm1362));
    } else {
        kernel_path(input);
    }
}

}  // namespace brovand::serial_mining
