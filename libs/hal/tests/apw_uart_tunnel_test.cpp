// The APW UART tunnel: request frames, reply checking, identify, the
// best-effort calibration read, watchdog disable and the refused voltage
// operations, against the relay fake and over a simulated I2C bus.

#include <brovand_hal/psu_apw_uart_tunnel.hpp>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/i2c/bus.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/bitbang_slave.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

namespace {

using brovand_hal::HalError;
using brovand_hal::psu_apw_uart_tunnel::ApwUartTunnel;
using brovand_hal::psu_apw_uart_tunnel::build_apw121215f_frame;
using brovand_hal::sim::FakeTunnelRelay;
using Bytes = std::vector<std::uint8_t>;

TEST(ApwUartTunnel, RequestFrames) {
    EXPECT_EQ(build_apw121215f_frame(0x02, {}), (Bytes{0x11, 0x55, 0xAA, 0x04, 0x02, 0x06, 0x00}));
    EXPECT_EQ(build_apw121215f_frame(0x01, {}), (Bytes{0x11, 0x55, 0xAA, 0x04, 0x01, 0x05, 0x00}));
    const Bytes wd{0x00, 0x00};
    EXPECT_EQ(build_apw121215f_frame(0x81, wd), (Bytes{0x11, 0x55, 0xAA, 0x06, 0x81, 0x00, 0x00, 0x87, 0x00}));
    const Bytes cal{0x40, 0x08};
    EXPECT_EQ(build_apw121215f_frame(0x06, cal), (Bytes{0x11, 0x55, 0xAA, 0x06, 0x06, 0x40, 0x08, 0x54, 0x00}));
}

TEST(ApwUartTunnel, ReplyChecks) {
    struct Case {
        const char* name;
        Bytes raw;
        std::optional<Bytes> data;
        std::string error;
    };
    const Case cases[] = {
        {"padded", {0x55, 0xAA, 0x05, 0x02, 0x76, 0x7D, 0xF5, 0xF5}, Bytes{0x76}, ""},
        {"trailing zeros kept", {0x55, 0xAA, 0x05, 0x02, 0x76, 0x7D, 0x00, 0x00}, Bytes{0x76}, ""},
        {"checksum lost in padding",
         {0x55, 0xAA, 0x05, 0x02, 0x76, 0xF5, 0xF5, 0xF5},
         std::nullopt,
         "APW UART-tunnel response: only 5 bytes after stripping 0xF5 padding (need \u2265 6)"},
        {"bad preamble",
         {0x56, 0xAA, 0x05, 0x02, 0x76, 0x7D, 0xF5, 0xF5},
         std::nullopt,
         "APW UART-tunnel response: bad preamble [56, AA] (want [55, AA])"},
        {"RLEN 3",
         {0x55, 0xAA, 0x03, 0x02, 0x76, 0x7D, 0xF5, 0xF5},
         std::nullopt,
         "APW UART-tunnel response: RLEN=0x03 doesn't fit in 6 bytes"},
        {"RLEN equal to count",
         {0x55, 0xAA, 0x06, 0x02, 0x76, 0x7D, 0xF5, 0xF5},
         std::nullopt,
         "APW UART-tunnel response: RLEN=0x06 doesn't fit in 6 bytes"},
        {"bad checksum",
         {0x55, 0xAA, 0x05, 0x02, 0x76, 0x7E, 0xF5, 0xF5},
         std::nullopt,
         "APW UART-tunnel response: bad checksum 0x7E (want 0x7D) for opcode_echo=0x02 data=[76]"},
        {"other opcode after a good checksum",
         {0x55, 0xAA, 0x05, 0x01, 0x17, 0x1D, 0xF5, 0xF5},
         std::nullopt,
         "APW UART-tunnel: opcode echo mismatch (sent 0x02, got 0x01)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTunnelRelay relay;
        relay.answer_next(c.raw);
        ApwUartTunnel tunnel(relay.make_exchange(), 0x20);
        auto reply = tunnel.transact(0x02, {});
        if (c.data) {
            ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
            EXPECT_EQ(reply->data, *c.data);
            EXPECT_EQ(reply->opcode_echo, 0x02);
        } else {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error(), HalError::psu_protocol_owned(c.error));
        }
    }
}

TEST(ApwUartTunnel, IdentifyRecordsAndRefuses) {
    {
        auto clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
        FakeTunnelRelay relay(clock);
        ApwUartTunnel tunnel(relay.make_exchange(), 0x20);
        brovand_common::sim::CaptureSubscriber capture;
        ASSERT_TRUE(tunnel.identify().has_value());
        EXPECT_EQ(tunnel.hw_type(), 0x76);
        EXPECT_EQ(tunnel.fw_version(), 0x17);
        const auto seen = relay.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].request.opcode, 0x02);
        EXPECT_EQ(seen[1].request.opcode, 0x01);
        EXPECT_EQ(seen[0].request.read_len, 8u);
        EXPECT_EQ(clock->slept(), std::chrono::milliseconds(1000));
        auto hw = capture.with_message("APW UART-tunnel: HW type read");
        ASSERT_EQ(hw.size(), 1u);
        EXPECT_EQ(hw[0].field("addr"), "0x20");
        EXPECT_EQ(hw[0].field("hw"), "0x76");
    }
    {
        FakeTunnelRelay relay;
        relay.set_hw_type(0x77);
        ApwUartTunnel tunnel(relay.make_exchange(), 0x20);
        auto r = tunnel.identify();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), HalError::psu_unsupported("APW UART-tunnel: HW type 0x77, expected 0x76 (APW121215f)"));
        EXPECT_EQ(tunnel.hw_type(), 0x77);
        EXPECT_EQ(relay.requests().size(), 1u);
    }
    {
        FakeTunnelRelay relay;
        relay.set_fw_version(0x18);
        ApwUartTunnel tunnel(relay.make_exchange(), 0x20);
        brovand_common::sim::CaptureSubscriber capture;
        ASSERT_TRUE(tunnel.identify().has_value());
        auto warn = capture.with_message("APW UART-tunnel: FW version differs from expected \u2014 continuing");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(warn[0].field("expected"), "0x17");
    }
    {
        FakeTunnelRelay relay;
        const auto bus_error = HalError::i2c(2, 0x20, "I2C write failed: Remote I/O error (os error 121)");
        relay.fail_next(bus_error);
        ApwUartTunnel tunnel(relay.make_exchange(), 0x20);
        EXPECT_EQ(tunnel.identify().error(), bus_error);
    }
}

TEST(ApwUartTunnel, CalibrationReadIsBestEffort) {
    struct Case {
        const char* name;
        std::optional<Bytes> raw;
        bool fails;
        std::string logged;
    };
    const Case cases[] = {
        {"all FF", std::nullopt, false, "true"},
        {"all padding", Bytes(40, 0xF5), true,
         "PSU protocol error: APW UART-tunnel response (lenient): bad preamble / too short ([])"},
        {"wrong echo", FakeTunnelRelay::reply_frame(0x07, {0x01}), true,
         "PSU protocol error: APW UART-tunnel cal block: opcode echo 0x07 (want 0x06)"},
        {"no checksum check", Bytes{0x55, 0xAA, 0x06, 0x06, 0x12, 0x34, 0x00}, false, "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
        FakeTunnelRelay relay(clock);
        if (c.raw) relay.answer_next(*c.raw);
        ApwUartTunnel tunnel(relay.make_exchange(), 0x20);
        brovand_common::sim::CaptureSubscriber capture;
        EXPECT_TRUE(tunnel.read_calibration_block().has_value());
        EXPECT_EQ(clock->slept(), std::chrono::milliseconds(1200));
        ASSERT_EQ(relay.requests().at(0).request.read_len, 40u);
        if (c.fails) {
            auto warn = capture.with_message(
                "APW UART-tunnel: calibration-block read failed \u2014 continuing (best-effort)");
            ASSERT_EQ(warn.size(), 1u);
            EXPECT_EQ(warn[0].field("error"), c.logged);
        } else {
            auto info = capture.with_message("APW UART-tunnel: calibration block read (best-effort)");
            ASSERT_EQ(info.size(), 1u);
            EXPECT_EQ(info[0].field("all_ff"), c.logged);
        }
    }
    FakeTunnelRelay relay;
    relay.fail_next(HalError::i2c(2, 0x20, "gone"));
    ApwUartTunnel tunnel(relay.make_exchange(), 0x20);
    EXPECT_TRUE(tunnel.read_calibration_block().has_value());
}

TEST(ApwUartTunnel, WatchdogAndRefusedVoltage) {
    FakeTunnelRelay relay;
    ApwUartTunnel tunnel(relay.make_exchange(), 0x20);
    ASSERT_TRUE(tunnel.disable_watchdog().has_value());
    EXPECT_TRUE(relay.watchdog_disabled());
    EXPECT_EQ(relay.requests().back().frame, (Bytes{0x11, 0x55, 0xAA, 0x06, 0x81, 0x00, 0x00, 0x87, 0x00}));

    const auto sent = relay.requests().size();
    auto set = tunnel.set_voltage_mv(12500);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().kind(), HalError::Kind::PsuUnsupported);
    EXPECT_TRUE(set.error().text().starts_with("APW UART-tunnel set_voltage_mv(12500): intentionally unwired"));
    auto read = tunnel.read_voltage_mv();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), HalError::Kind::PsuUnsupported);
    EXPECT_NE(read.error().text().find("read-back is not implemented"), std::string::npos);
    EXPECT_EQ(relay.requests().size(), sent);
}

// The production relay exchange over a simulated I2C bus: one write of the
// whole frame, the wait, one 8-byte read.
TEST(SimApwUartTunnel, RelayOverI2cBus) {
    brovand_common::sim::TempRoot tmp;
    auto clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    auto bus = std::make_shared<brovand_hal::sim::SimI2cBus>(clock);
    auto relay = std::make_shared<brovand_hal::sim::RecordingTarget>();
    relay->queue_reads({0x55, 0xAA, 0x05, 0x02, 0x76, 0x7D, 0xF5, 0xF5});
    bus->attach(0x20, relay);
    auto adapter = std::make_shared<brovand_hal::sim::SimI2cAdapter>(clock);
    adapter->add_bus(2, bus);
    brovand_hal::HwEnv env;
    env.root = tmp.root();
    env.clock = clock;
    env.i2c = adapter;
    auto opened = brovand_hal::i2c::I2cBus::open(env, 2);
    ASSERT_TRUE(opened.has_value());
    auto exchange = std::make_unique<brovand_hal::psu_apw_uart_tunnel::I2cRelayExchange>(
        std::make_unique<brovand_hal::i2c::I2cBus>(std::move(*opened)), 0x20, clock);
    ApwUartTunnel tunnel(std::move(exchange), 0x20);
    auto reply = tunnel.transact(0x02, {});
    ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
    EXPECT_EQ(reply->data, Bytes{0x76});
    EXPECT_EQ(relay->writes(), (std::vector<Bytes>{{0x11, 0x55, 0xAA, 0x04, 0x02, 0x06, 0x00}}));
    EXPECT_EQ(clock->slept(), std::chrono::milliseconds(500));
    const auto wire = bus->wire();
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_TRUE(wire[1].read);
    EXPECT_EQ(wire[1].bytes.size(), 8u);
}

}  // namespace
