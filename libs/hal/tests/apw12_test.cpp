// The APW12 session: openers and switches, the drain, the exchange
// primitives with their retry rule, and the commands, over the I2C service
// and the bit-bang master against the simulated supply.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>

#include "apw12_rig.hpp"

namespace {

using apw12_rig::Board;
using apw12_rig::Bytes;
using apw12_rig::EnvOverride;
using apw12_rig::PSU_ADDR;
using brovand_common::sim::CaptureSubscriber;
using brovand_hal::HalError;
using brovand_hal::psu::Apw121215a;
using brovand_hal::psu::PsuModel;

TEST(SimApw12Session, ServiceOpenSendsNothingAndReadsVersion) {
    Board board;
    CaptureSubscriber logs;
    auto psu = board.open_service();
    EXPECT_TRUE(board.bus0->wire().empty());
    auto opened = logs.with_message("APW121215a framed-I2C opened via I2C service");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].field("addr"), "0x10");
    EXPECT_EQ(psu.io().name(), "i2c_service");
    EXPECT_EQ(psu.model(), PsuModel());

    auto model = psu.read_version();
    ASSERT_TRUE(model.has_value()) << model.error().to_string();
    EXPECT_EQ(*model, PsuModel(PsuModel::Kind::Apw121215a));
    EXPECT_EQ(psu.fw_byte(), 0x71);
    EXPECT_TRUE(logs.contains("PSU: Version '0x71' (APW121215a) detected"));
    // The request on the wire, byte for byte.
    const auto writes = board.bus0->writes_to(PSU_ADDR);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), (Bytes{0x55, 0xAA, 0x03, 0x02, 0x05}));
}

TEST(SimApw12Session, StaleBytesAreDrainedBeforeTheProbe) {
    Board board;
    auto psu = board.open_service();
    board.supply->inject_stale({0x12, 0x34, 0x56});
    CaptureSubscriber logs;
    // Without the drain the header would read 12 34 56.
    ASSERT_TRUE(psu.read_version().has_value());
    EXPECT_EQ(board.supply->pending_bytes(), 0u);
    auto flushed = logs.with_message("PSU buffer flushed (best-effort drain of stale session bytes)");
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0].field("bytes"), "256");
}

TEST(SimApw12Session, DrainOnASilentSupplyStillWaits) {
    Board board;
    auto psu = board.open_service();
    board.supply->set_present(false);
    board.clock->clear_sleeps();
    CaptureSubscriber logs;
    EXPECT_TRUE(psu.flush_buffer().has_value());
    std::size_t tens = 0;
    for (auto d : board.clock->sleeps()) tens += d == std::chrono::milliseconds(10) ? 1 : 0;
    EXPECT_GE(tens, 8u);
    auto flushed = logs.with_message("PSU buffer flushed (best-effort drain of stale session bytes)");
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0].field("bytes"), "0");
}

TEST(SimApw12Session, GpioOpenerSwitches) {
    struct Case {
        const char* name;
        std::optional<std::string> mmap;
        std::optional<std::string> pointer;
        std::optional<std::string> ack;
        bool mapped;
        bool per_byte;
        const char* message;
    };
    const Case cases[] = {
        {"mmap with blanks", " 1 ", std::nullopt, std::nullopt, true, false,
         "APW121215a opened via Wave-36 mmap'd AXI GPIO bit-bang"},
        {"mmap true is off", "true", std::nullopt, std::nullopt, false, false,
         "APW121215a opened via GPIO bit-bang (experimental am2 path)"},
        {"kovu with ack", std::nullopt, "1", "1", false, true,
         "Wave-39 Kovu per-byte mode ENABLED (poison-ack present) \u2014 APW12 frames will be sent as N separate "
         "transactions [addr_W, 0x11, byte]. If this run breaks the Kovu spoof, operator-coordinated AC-cycle is "
         "required to recover."},
        {"kovu without ack refused", std::nullopt, "1", std::nullopt, false, false, nullptr},
        {"ack alone", std::nullopt, std::nullopt, "1", false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        auto e1 = c.mmap ? EnvOverride("BROVA_AM2_PSU_BITBANG_USE_MMAP", *c.mmap)
                         : EnvOverride::unset("BROVA_AM2_PSU_BITBANG_USE_MMAP");
        auto e2 = c.pointer ? EnvOverride("BROVA_AM2_PSU_KOVU_REGISTER_POINTER", *c.pointer)
                            : EnvOverride::unset("BROVA_AM2_PSU_KOVU_REGISTER_POINTER");
        auto e3 = c.ack ? EnvOverride("BROVA_AM2_PSU_KOVU_OK_TO_BRICK_SPOOF", *c.ack)
                        : EnvOverride::unset("BROVA_AM2_PSU_KOVU_OK_TO_BRICK_SPOOF");
        CaptureSubscriber logs;
        auto psu = Apw121215a::open_gpio_bitbang_at(board.env(), PSU_ADDR);
        ASSERT_TRUE(psu.has_value());
        EXPECT_EQ(psu->io().name(), "gpio_bitbang");
        EXPECT_EQ(board.mem->live_mappings(), c.mapped ? 1 : 0);
        EXPECT_EQ(psu->kovu_per_byte_mode(), c.per_byte);
        if (c.message) {
            EXPECT_TRUE(logs.contains(c.message));
        }
        bool refused = false;
        for (const auto& ev : logs.events()) refused |= ev.message.starts_with("Wave-55a poison-flag");
        EXPECT_EQ(refused, c.pointer && !c.ack);
    }
}

TEST(SimApw12Session, MmapFailureFallsBackToSysfs) {
    Board board;
    board.mem->fail_map(0x41220000, EACCES);
    EnvOverride mmap("BROVA_AM2_PSU_BITBANG_USE_MMAP", "1");
    CaptureSubscriber logs;
    auto psu = Apw121215a::open_gpio_bitbang_at(board.env(), PSU_ADDR);
    ASSERT_TRUE(psu.has_value());
    EXPECT_TRUE(logs.contains("Wave-36 mmap backend open FAILED \u2014 falling back to sysfs"));
    EXPECT_FALSE(logs.contains("APW121215a opened via GPIO bit-bang (experimental am2 path)"));
}

TEST(SimApw12Session, StandalonePerByteModeNeedsGpio) {
    Board board;
    auto service = board.open_service();
    auto refused = service.enable_kovu_per_byte_mode_for_wave55b_standalone();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), HalError::psu_unsupported(
                                   "Wave-55e enable_kovu_per_byte_mode_for_wave55b_standalone requires ApwIo::Gpio "
                                   "transport (per-byte primitives only exist on GpioBitBangI2c)"));
    EXPECT_FALSE(service.kovu_per_byte_mode());

    auto gpio = board.open_gpio();
    CaptureSubscriber logs;
    ASSERT_TRUE(gpio.enable_kovu_per_byte_mode_for_wave55b_standalone().has_value());
    EXPECT_TRUE(gpio.kovu_per_byte_mode());
    ASSERT_TRUE(gpio.enable_kovu_per_byte_mode_for_wave55b_standalone().has_value());
    bool already = false;
    for (const auto& ev : logs.events()) already |= ev.message.starts_with("Wave-55e: kovu_per_byte_mode already");
    EXPECT_TRUE(already);
}

// ---- exchanges ---------------------------------------------------------------------

TEST(SimApw12Exchange, BitBangHeaderHandling) {
    struct Case {
        const char* name;
        Bytes reply;
        std::string error;
    };
    const Case cases[] = {
        {"NAK whatever follows", {0xF5, 0x55, 0xAA}, "PSU NAK (0xF5)"},
        {"bad preamble", {0x54, 0xAA, 0x04, 0x02, 0x71, 0x77}, "invalid preamble"},
        {"LEN below 3, no tail read", {0x55, 0xAA, 0x02, 0x02, 0x04}, "invalid advertised frame length"},
        {"checksum from the parser", {0x55, 0xAA, 0x04, 0x02, 0x71, 0x78}, "invalid reply checksum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        auto psu = board.open_gpio();
        board.supply->override_next_reply(c.reply);
        CaptureSubscriber logs;
        auto got = psu.txrx_once(0x02, {});
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), HalError::psu_protocol(c.error));
        // Protocol errors are not retried.
        EXPECT_TRUE(logs.with_message("APW121215a txrx I\u00b2C error \u2014 retrying in 100 ms").empty());
        EXPECT_EQ(board.supply->frames().size(), 1u);
    }
    Board board;
    auto psu = board.open_gpio();
    auto got = psu.txrx_once(0x02, {});
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ((*got)[0], 0x71);
}

TEST(SimApw12Exchange, ServiceReplyHandling) {
    Board board;
    auto psu = board.open_service();
    // A two-byte reply F5 00 is a short header, not a NAK.
    board.supply->override_next_reply({0xF5, 0x00});
    board.bus0->short_read(2);
    auto got = psu.txrx_once(0x02, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), HalError::psu_protocol("header short read"));

    board.supply->override_next_reply({0xF5});
    board.bus0->short_read(1);
    got = psu.txrx_once(0x02, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), HalError::psu_protocol("PSU NAK (0xF5)"));

    board.supply->override_next_reply({0x55, 0xAA, 0x04, 0x03, 0x71, 0x78});
    got = psu.txrx_once(0x02, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), HalError::psu_protocol("wrong reply CMD echo"));
}

TEST(SimApw12Exchange, RetriesOnI2cErrorsOnly) {
    Board board;
    auto psu = board.open_service();
    board.supply->fail_opcode(0x84, 2);
    CaptureSubscriber logs;
    board.clock->clear_sleeps();
    ASSERT_TRUE(psu.tx_once(0x84, {}).has_value());
    const auto retries = logs.with_message("APW121215a tx I\u00b2C error \u2014 retrying in 100 ms");
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_EQ(retries[0].field("attempt"), "1");
    EXPECT_EQ(retries[1].field("attempt"), "2");
    EXPECT_EQ(logs.with_message("PSU buffer flushed (best-effort drain of stale session bytes)").size(), 2u);
    EXPECT_EQ(board.frames(), std::vector<std::string>{"84"});

    board.supply->fail_opcode(0x84, 3);
    auto failed = psu.tx_once(0x84, {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), HalError::Kind::I2c);
    EXPECT_EQ(failed.error().bus(), 0);
    EXPECT_EQ(failed.error().addr(), PSU_ADDR);
    EXPECT_TRUE(failed.error().text().starts_with("tx transaction(service): ")) << failed.error().text();

    // On the bit-bang transport, with the 50 ms settle after a write.
    auto gpio = board.open_gpio();
    board.supply->fail_opcode(0x02, 3);
    auto txrx = gpio.txrx_once(0x02, {});
    ASSERT_FALSE(txrx.has_value());
    EXPECT_TRUE(txrx.error().text().starts_with("txrx write(bitbang): ")) << txrx.error().text();
}

TEST(SimApw12Exchange, WriteEventAndPauses) {
    using ms = std::chrono::milliseconds;
    using Durations = std::vector<brovand_hal::HwClock::Duration>;
    Board board;
    auto psu = board.open_service();
    board.clock->clear_sleeps();
    CaptureSubscriber logs(brovand_common::log::Level::Debug);
    ASSERT_TRUE(psu.tx_once(0x84, {}).has_value());
    // The service's transaction pause only: no extra settle on this transport.
    EXPECT_EQ(board.clock->sleeps(), Durations{ms(50)});
    auto ev = logs.with_message(
        "APW12 tx WRITE bytes (Wave-35 forensic \u2014 write-only path: SetVoltage / Enable / Disable / Watchdog)");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].field("frame_hex"), "[55, AA, 03, 84, 87]");
    EXPECT_EQ(ev[0].field("wire_addr_byte_write"), "0x20");
    EXPECT_EQ(ev[0].field("transport"), "i2c_service");
    EXPECT_EQ(ev[0].field("phase"), "tx_once");

    // On the bit-bang master the settle follows the write, and the reply is
    // read 50 ms after the request.
    auto gpio = board.open_gpio();
    auto long_pauses = [&] {
        Durations out;
        for (auto d : board.clock->sleeps()) {
            if (d >= ms(1)) out.push_back(d);
        }
        return out;
    };
    board.clock->clear_sleeps();
    ASSERT_TRUE(gpio.tx_once(0x84, {}).has_value());
    EXPECT_EQ(long_pauses(), Durations{ms(50)});
    board.clock->clear_sleeps();
    ASSERT_TRUE(gpio.txrx_once(0x02, {}).has_value());
    EXPECT_EQ(long_pauses(), Durations{ms(50)});
}

// ---- commands ----------------------------------------------------------------------

TEST(SimApw12Commands, HeartbeatFallbackIsSticky) {
    Board board;
    auto psu = board.open_service();
    ASSERT_TRUE(psu.heartbeat().has_value());
    EXPECT_EQ(psu.heartbeat_ticks(), 1u);

    board.supply->fail_opcode(0x84, -1);
    CaptureSubscriber logs;
    ASSERT_TRUE(psu.heartbeat().has_value());
    EXPECT_TRUE(psu.heartbeat_fallback());
    EXPECT_EQ(psu.heartbeat_ticks(), 2u);
    EXPECT_EQ(logs.with_message("APW heartbeat opcode 0x84 failed; using 0x81/[0x02] fallback for this session").size(),
              1u);

    // 0x84 works again, but the session stays on the fallback.
    board.supply->fail_opcode(0x84, 0);
    const auto before = board.frames().size();
    ASSERT_TRUE(psu.heartbeat().has_value());
    const auto frames = board.frames();
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_EQ(frames.back(), "81 02");
    EXPECT_EQ(psu.heartbeat_ticks(), 3u);

    // A failing fallback resets the ticks.
    board.supply->set_present(false);
    EXPECT_FALSE(psu.heartbeat().has_value());
    EXPECT_EQ(psu.heartbeat_ticks(), 0u);
}

TEST(SimApw12Commands, BothHeartbeatOpcodesFailing) {
    Board board;
    auto psu = board.open_service();
    ASSERT_TRUE(psu.heartbeat().has_value());
    board.supply->set_present(false);
    auto r = psu.heartbeat();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), HalError::Kind::PsuProtocolOwned);
    EXPECT_TRUE(r.error().text().starts_with("APW heartbeat failed on 0x84 (I2C error on bus 0 addr 0x10: tx "
                                             "transaction(service): "))
        << r.error().text();
    EXPECT_NE(r.error().text().find(") and 0x81/[0x02] (I2C error on bus 0"), std::string::npos);
    EXPECT_EQ(psu.heartbeat_ticks(), 0u);
    EXPECT_FALSE(psu.heartbeat_fallback());
}

TEST(SimApw12Commands, NoSmbusPeerSendsNothing) {
    Board board;
    auto psu = board.open_service();
    psu.set_no_smbus_peer(true);
    ASSERT_TRUE(psu.enable().has_value());
    EXPECT_TRUE(psu.watchdog_armed());
    ASSERT_TRUE(psu.heartbeat().has_value());
    ASSERT_TRUE(psu.heartbeat().has_value());
    EXPECT_EQ(psu.heartbeat_ticks(), 2u);
    ASSERT_TRUE(psu.disable().has_value());
    EXPECT_FALSE(psu.watchdog_armed());
    EXPECT_TRUE(board.bus0->wire().empty());
    // write_0x81 sends even so.
    ASSERT_TRUE(psu.write_0x81().has_value());
    EXPECT_EQ(board.frames(), std::vector<std::string>{"81 00"});
}

TEST(SimApw12Commands, SetVoltageDacAndClamp) {
    struct Case {
        double volts;
        std::uint8_t dac;
    };
    Board board;
    auto psu = board.open_service();
    for (const auto& c : {Case{13.0, 162}, Case{13.7, 108}, Case{11.96, 241}, Case{15.2, 0}, Case{20.0, 0},
                          Case{10.0, 241}}) {
        SCOPED_TRACE(c.volts);
        ASSERT_TRUE(psu.set_voltage(c.volts).has_value());
        EXPECT_EQ(psu.last_dac(), c.dac);
        EXPECT_EQ(board.supply->dac(), c.dac);
    }
    ASSERT_EQ(board.bus0->writes_to(PSU_ADDR).size(), 6u);
    EXPECT_EQ(board.bus0->writes_to(PSU_ADDR)[1], (Bytes{0x55, 0xAA, 0x04, 0x83, 0x6C, 0xF3}));
    ASSERT_TRUE(psu.set_voltage_min().has_value());
    EXPECT_EQ(psu.last_dac(), 255);
    EXPECT_EQ(board.bus0->writes_to(PSU_ADDR).back(), (Bytes{0x55, 0xAA, 0x04, 0x83, 0xFF, 0x86}));

    // A failed SetVoltage leaves the last DAC.
    board.supply->set_present(false);
    EXPECT_FALSE(psu.set_voltage(13.0).has_value());
    EXPECT_EQ(psu.last_dac(), 255);
}

TEST(SimApw12Commands, NonFiniteVoltageRefusedBeforeAnyFrame) {
    Board board;
    auto psu = board.open_service();
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(bad);
        // The fault being guarded: a NaN passes the clamp and lands on DAC 0,
        // the highest output.
        if (bad != bad) {
            EXPECT_EQ(psu.dac_for_voltage(std::clamp(bad, 11.96, 15.2)), 0);
        }
        auto r = psu.set_voltage(bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), HalError::Kind::Other);
    }
    EXPECT_TRUE(board.bus0->wire().empty());
    EXPECT_EQ(psu.last_dac(), std::nullopt);
}

TEST(SimApw12Commands, PerVersionDac) {
    struct Case {
        std::optional<std::string> env;
        std::uint8_t fw;
        std::uint8_t dac;
        bool event;
    };
    const Case cases[] = {
        {"1", 0x43, 155, true},  {"1", 0x74, 166, true},   {"1", 0x22, 162, false},
        {"1", 0x71, 162, false}, {"true", 0x43, 162, false}, {" 1", 0x43, 162, false},
        {std::nullopt, 0x43, 162, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {:02X}", c.env.value_or("unset"), c.fw));
        Board board;
        auto env = c.env ? EnvOverride("BROVA_AM2_PER_VERSION_DAC", *c.env)
                         : EnvOverride::unset("BROVA_AM2_PER_VERSION_DAC");
        auto psu = board.open_service();
        psu.assume_firmware(c.fw, PsuModel::from_fw_byte(c.fw));
        CaptureSubscriber logs;
        EXPECT_EQ(psu.dac_for_voltage(13.0), c.dac);
        EXPECT_EQ(logs.contains("APW SetVoltage using per-version DAC (BROVA_AM2_PER_VERSION_DAC=1)"), c.event);
    }
}

TEST(SimApw12Commands, EnableDisableAndVersionText) {
    Board board;
    auto psu = board.open_service();
    ASSERT_TRUE(psu.enable().has_value());
    EXPECT_TRUE(psu.watchdog_armed());
    board.supply->set_present(false);
    EXPECT_FALSE(psu.disable().has_value());
    EXPECT_TRUE(psu.watchdog_armed());
    board.supply->set_present(true);
    ASSERT_TRUE(psu.disable().has_value());
    EXPECT_FALSE(psu.watchdog_armed());
    EXPECT_EQ(board.frames(), (std::vector<std::string>{"81 01", "81 00"}));

    struct Case {
        Bytes payload;
        std::uint8_t fw;
        std::string text;
    };
    const Case cases[] = {
        {{0x76}, 0x76, ""},
        {{0x71, ' ', 'A', 'P', 'W', '1', '2', 0x00, 0x00}, 0x71, "APW12"},
        {{0x90, 'A', 0xFF, 'B'}, 0x90, "A\xEF\xBF\xBD" "B"},
    };
    for (const auto& c : cases) {
        board.supply->override_next_reply(brovand_hal::psu::build_apw12_frame(0x02, c.payload));
        auto v = psu.get_fw_version();
        ASSERT_TRUE(v.has_value()) << v.error().to_string();
        EXPECT_EQ(v->fw_byte, c.fw);
        EXPECT_EQ(v->model_text, c.text);
    }
    board.supply->override_next_reply(brovand_hal::psu::build_apw12_frame(0x02, {}));
    EXPECT_EQ(psu.get_fw_version().error(), HalError::psu_protocol("GetFwVersion empty payload"));

    CaptureSubscriber logs;
    board.supply->override_next_reply(brovand_hal::psu::build_apw12_frame(0x02, Bytes{0xC1}));
    ASSERT_TRUE(psu.read_version().has_value());
    EXPECT_TRUE(logs.contains(
        "PSU FW byte not in known table \u2014 treating as APW12 family with 121215a linear formula"));
    EXPECT_EQ(psu.model(), PsuModel(PsuModel::Kind::UnknownApw, 0xC1));
}

}  // namespace
