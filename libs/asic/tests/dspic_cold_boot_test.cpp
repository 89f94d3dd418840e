#include <brovand_asic/dspic/dspic.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>

#include "controller_board.hpp"

namespace brovand_asic::dspic {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using sim::SimDspic33;
using namespace std::chrono_literals;

struct BootRig : test::ControllerBoard {
    EnvOverride trust = EnvOverride::unset(std::string(ENV_TRUST_DEGRADED_FW));
    EnvOverride overvolt = EnvOverride::unset(std::string(ENV_ALLOW_LAB_OVERVOLT));
    EnvOverride sensor_only = EnvOverride::unset(std::string(ENV_SENSOR_ONLY));
    EnvOverride real_ack = EnvOverride::unset(std::string(ENV_REQUIRE_REAL_ENABLE_ACK));
    EnvOverride flag_on = EnvOverride::unset(std::string(ENV_REQUIRE_ENABLE_FLAG_ON));
    std::shared_ptr<SimDspic33> pic;
    brovand_hal::i2c::I2cServiceHandle svc;

    explicit BootRig(std::uint8_t app_fw = 0x89)
        : pic(std::make_shared<SimDspic33>(clock, app_fw, true)), svc(spawn()) {
        bus0->attach(0x20, pic);
        for (const std::uint8_t s : LM75_SENSORS) pic->set_sensor(s, 0x1960);
        // The application drops to its boot loader after 3 s without a heartbeat.
        pic->set_watchdog(3s);
    }
    DspicHandle handle(std::optional<std::uint8_t> version) { return DspicHandle::create(svc, clock, 0x20, version); }
    // Runs `fault` once, at the first sleep that ends past `at` on the boot's
    // clock: a fault that strikes part way through the sequence.
    void once_past(brovand_hal::HwClock::Duration at, std::function<void()> fault) {
        clock->on_sleep([this, at, fault = std::move(fault), armed = std::make_shared<std::atomic<bool>>(true)](auto) {
            if (clock->elapsed() > at && armed->exchange(false)) fault();
        });
    }
};

bool contains(const std::vector<std::uint8_t>& hay, const std::vector<std::uint8_t>& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

const std::vector<std::uint8_t> ENABLE_SEVEN{0x55, 0xAA, 0x05, 0x15, 0x01, 0x00, 0x1B};

TEST(SimDspicColdBootTest, EndToEndRailOnAtTheRequestedVoltage) {
    BootRig rig;
    auto h = rig.handle(0x89);
    const auto start = rig.clock->now();
    CaptureSubscriber logs;
    auto r = cold_boot_init(h, 13000, false);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(rig.pic->rail_on());
    EXPECT_EQ(rig.pic->last_dac_step(), std::optional<std::uint8_t>(dac_step(13000)));
    EXPECT_TRUE(h.voltage_enabled);
    EXPECT_EQ(h.last_set_mv, 13000);
    const auto took = rig.clock->now() - start;
    EXPECT_GE(took, 6100ms);
    EXPECT_LT(took, 6400ms);
    const auto wiring =
        logs.with_message("dsPIC service LM75A pre-voltage wiring read complete (4x passthrough at 0x48-0x4B)");
    ASSERT_EQ(wiring.size(), 1U);
    EXPECT_EQ(wiring[0].field("temps"), "[25.375, 25.375, 25.375, 25.375]");
}

TEST(SimDspicColdBootTest, BoardAtOrAboveTheDangerousLimitKeepsItsRailOff) {
    struct Case {
        const char* name;
        std::optional<double> limit;
        // The four sensors in whole degrees C; none: the sensor is silent.
        std::optional<int> temps[4];
        // The hottest reading when the rail stays off; none: it goes on.
        std::optional<double> refused;
    };
    const Case cases[] = {
        {"just below the limit", 75.0, {74, 74, 74, 74}, std::nullopt},
        {"at the limit", 75.0, {25, 75, 25, 25}, 75.0},
        {"one sensor above", 75.0, {25, 25, 25, 80}, 80.0},
        {"hot board with a silent sensor", 75.0, {std::nullopt, 90, 25, 25}, 90.0},
        // No reading to judge: the boot goes on as without a limit.
        {"every sensor silent", 75.0, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
        {"no limit given", std::nullopt, {80, 80, 80, 80}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootRig rig;
        for (std::size_t i = 0; i < 4; ++i) {
            if (c.temps[i]) {
                rig.pic->set_temp_c(LM75_SENSORS[i], *c.temps[i]);
            } else {
                rig.pic->set_sensor(LM75_SENSORS[i], std::nullopt);
            }
        }
        auto h = rig.handle(0x89);
        h.dangerous_temp_c = c.limit;
        CaptureSubscriber logs;
        auto r = cold_boot_init(h, 13000, false);
        EXPECT_EQ(h.refused_temp_c, c.refused);
        if (!c.refused) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_TRUE(rig.pic->rail_on());
            continue;
        }
        ASSERT_FALSE(r);
        const std::string refusal = fmt::format(
            "hash board reads {:.1f} °C before its rail is switched on, at or above the dangerous limit of 75 °C — "
            "rail left off",
            *c.refused);
        EXPECT_EQ(r.error().to_string(), "PIC error on addr 0x20: " + refusal);
        EXPECT_TRUE(logs.contains("dsPIC 0x20: " + refusal));
        // Neither a voltage set nor an enable reached the controller.
        EXPECT_TRUE(rig.pic->energising_writes().empty());
        EXPECT_FALSE(rig.pic->rail_on());
    }
}

TEST(SimDspicColdBootTest, RefusedSetVoltageStopsBeforeEnable) {
    for (const std::uint16_t mv : {std::uint16_t{11000}, std::uint16_t{16000}}) {
        SCOPED_TRACE(mv);
        BootRig rig;
        std::optional<EnvOverride> ov;
        if (mv > 15140) ov.emplace(std::string(ENV_ALLOW_LAB_OVERVOLT), "1");
        auto h = rig.handle(0x89);
        auto r = cold_boot_init(h, mv, false);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().to_string().find("outside safe range 11940..=15140 mV"), std::string::npos);
        EXPECT_FALSE(rig.pic->rail_on());
        EXPECT_FALSE(contains(rig.pic->received_bytes(), ENABLE_SEVEN));
    }
}

TEST(SimDspicColdBootTest, SetVoltageBusFailureStaysNonFatal) {
    // Firmware that ignores 0x10: the bus write of SetVoltage fails, ENABLE
    // still goes out.
    BootRig rig;
    auto h = rig.handle(0x89);
    rig.once_past(5030ms, [&] { rig.bus0->nack_byte(4); });
    CaptureSubscriber logs;
    ASSERT_TRUE(cold_boot_init(h, 13000, false));
    EXPECT_TRUE(rig.pic->rail_on());
}

TEST(SimDspicColdBootTest, DegradedFirmwareSendsNothing) {
    BootRig rig(0x86);
    auto h = rig.handle(0x86);
    auto r = cold_boot_init(h, 13000, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "PIC error on addr 0x20: " + degraded_firmware_refusal("service cold_boot_init"));
    EXPECT_TRUE(rig.pic->received().empty());
}

TEST(SimDspicColdBootTest, SkipWarmupLoopAndItsSanityHeartbeat) {
    {
        BootRig rig;
        auto h = rig.handle(0x89);
        const auto start = rig.clock->now();
        ASSERT_TRUE(cold_boot_init(h, 13000, true));
        EXPECT_LT(rig.clock->now() - start, 1300ms);
        EXPECT_TRUE(rig.pic->rail_on());
    }
    {
        BootRig rig;
        auto h = rig.handle(0x89);
        rig.bus0->nack_address(0x20, true);
        CaptureSubscriber logs;
        auto r = cold_boot_init(h, 13000, true);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().to_string().find("dsPIC sanity heartbeat after external warmup failed: PIC error on addr "
                                             "0x20: svc write: "),
                  std::string::npos);
        EXPECT_EQ(logs.with_message("dsPIC sanity heartbeat EIO after external warmup; settling 1100ms for the "
                                    "rate-limited I2C bus fd-reopen, then retrying")
                      .size(),
                  4U);
    }
}

TEST(SimDspicColdBootTest, WarmupTickFailureFailsTheBoot) {
    BootRig rig;
    auto h = rig.handle(0x89);
    rig.once_past(2500ms, [&] { rig.pic->nack_transfers(1, 1); });
    auto r = cold_boot_init(h, 13000, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "PIC error on addr 0x20: dsPIC service did not complete 5 stable pre-voltage heartbeats (stable=2)");
    EXPECT_FALSE(rig.pic->rail_on());
}

TEST(SimDspicColdBootTest, UnknownFirmwareFallsBackToBareWhenOnlyBareAnswers) {
    BootRig rig(0x86);
    auto h = rig.handle(0x00);
    h.skip_setvoltage_keep_enable = true;
    // Transfer 1 is the flush, 2 the framed heartbeat.
    rig.pic->nack_transfers(2, 1);
    ASSERT_TRUE(cold_boot_init(h, 13000, false));
    EXPECT_TRUE(h.bare);
    EXPECT_EQ(rig.pic->last_bare_mv(), std::optional<std::uint16_t>(13000));
    EXPECT_TRUE(rig.pic->rail_on());
    // No sensor traffic on a bare handle.
    EXPECT_FALSE(contains(rig.pic->received_bytes(), {0x55, 0xAA, 0x04, 0x30}));
}

TEST(SimDspicColdBootTest, RejumpRecoversADriftingController) {
    BootRig rig;
    rig.pic->set_watchdog(std::nullopt);
    auto h = rig.handle(0x89);
    h.rejump_before_enable = true;
    rig.once_past(5030ms, [&] { rig.pic->set_bootloader(true); });
    CaptureSubscriber logs;
    ASSERT_TRUE(cold_boot_init(h, 13000, false));
    EXPECT_EQ(rig.pic->jumps(), 1);
    EXPECT_EQ(rig.pic->resets(), 0);
    EXPECT_TRUE(rig.pic->rail_on());
    EXPECT_EQ(h.firmware.kind, DspicFirmware::Kind::Fw89Framed);
    EXPECT_FALSE(h.bare);
    EXPECT_TRUE(logs.contains("dsPIC re-JUMP-before-ENABLE: chip re-transitioned to fw=0x89 APP mode — "
                              "SetVoltage/ENABLE will land in app mode"));
}

TEST(SimDspicColdBootTest, RejumpGivesUpOnAStuckControllerAndProceeds) {
    BootRig rig;
    rig.pic->set_watchdog(std::nullopt);
    rig.pic->set_stuck_in_bootloader(true);
    auto h = rig.handle(0x89);
    h.rejump_before_enable = true;
    rig.once_past(5030ms, [&] { rig.pic->set_bootloader(true); });
    CaptureSubscriber logs;
    ASSERT_TRUE(cold_boot_init(h, 13000, false));
    EXPECT_EQ(rig.pic->jumps(), 3);
    EXPECT_EQ(rig.pic->resets(), 0);
    EXPECT_EQ(logs.with_message("dsPIC service GET_VERSION accepted firmware reply").size(), 4U);
    // The boot loader runs no ENABLE: the rail stays off, and the echo is
    // accepted as written (the chain UART proves the rail).
    EXPECT_FALSE(rig.pic->rail_on());
    EXPECT_EQ(h.firmware.kind, DspicFirmware::Kind::Fw89Framed);
}

TEST(SimDspicColdBootTest, SensorOnlyAndMinimalEnable) {
    {
        BootRig rig;
        EnvOverride so(std::string(ENV_SENSOR_ONLY), " 1 ");
        auto h = rig.handle(0x89);
        ASSERT_TRUE(cold_boot_init(h, 13000, false));
        EXPECT_FALSE(rig.pic->rail_on());
        EXPECT_FALSE(rig.pic->last_dac_step().has_value());
    }
    {
        BootRig rig;
        EnvOverride so(std::string(ENV_SENSOR_ONLY), "true");
        auto h = rig.handle(0x89);
        ASSERT_TRUE(cold_boot_init(h, 13000, false));
        EXPECT_TRUE(rig.pic->rail_on());
    }
    {
        BootRig rig;
        auto h = rig.handle(0x89);
        h.bosminer_minimal_enable = true;
        const auto start = rig.clock->now();
        ASSERT_TRUE(cold_boot_init(h, 13000, false));
        std::vector<std::uint8_t> expected = ENABLE_SEVEN;
        for (const std::uint8_t b : {0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A}) expected.push_back(b);
        EXPECT_EQ(rig.pic->received_bytes(), expected);
        EXPECT_TRUE(rig.pic->rail_on());
        EXPECT_GE(rig.clock->now() - start, 1100ms);
    }
}

TEST(SimDspicColdBootTest, OffPathAfterAFailedEnable) {
    BootRig rig;
    rig.pic->set_enable_fault(SimDspic33::EnableFault::AllFf);
    auto h = rig.handle(0x89);
    auto r = cold_boot_init(h, 13000, false);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("ENABLE service returned all-0xFF"), std::string::npos);
    rig.pic->set_enable_fault(SimDspic33::EnableFault::None);
    ASSERT_TRUE(enable_voltage(h));
    ASSERT_TRUE(disable_voltage(h));
    EXPECT_FALSE(rig.pic->rail_on());
}

TEST(SimDspicColdBootTest, KeepaliveSleepPieces) {
    BootRig rig;
    auto h = rig.handle(0x89);
    h.postjump_keepalive = true;
    h.keepalive_interval_ms = 20;
    rig.clock->clear_sleeps();
    keepalive_sleep(h, "post-lm75-settle");
    std::vector<brovand_hal::HwClock::Duration> pauses;
    for (const auto d : rig.clock->sleeps()) {
        if (d >= 10ms) pauses.push_back(d);
    }
    EXPECT_EQ(pauses, (std::vector<brovand_hal::HwClock::Duration>{20ms, 20ms, 10ms}));
    EXPECT_EQ(rig.pic->heartbeats(), 3);
    h.bare = true;
    keepalive_tick(h, "pre-enable");
    EXPECT_EQ(rig.pic->heartbeats(), 3);
}

}  // namespace
}  // namespace brovand_asic::dspic
