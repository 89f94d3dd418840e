#include <brovand_hal/platform/beaglebone_cold_boot.hpp>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/platform/board_targets.hpp>
#include <brovand_hal/psu_apw_uart_tunnel.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>

namespace brovand_hal::platform::beaglebone_cold_boot {
namespace {

using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
using psu_apw_uart_tunnel::ApwUartTunnel;
using psu_apw_uart_tunnel::TunnelExchange;
using psu_apw_uart_tunnel::TunnelRequest;
using std::chrono::milliseconds;

constexpr std::string_view TARGET = "brovand_hal::platform::beaglebone_cold_boot";

// The relay fake, with chosen opcodes failing on the bus.
class FailingOpcodes final : public TunnelExchange {
public:
    FailingOpcodes(std::unique_ptr<TunnelExchange> inner, std::set<std::uint8_t> failing)
        : m_inner(std::move(inner)), m_failing(std::move(failing)) {}
    HalResult<std::vector<std::uint8_t>> exchange(const TunnelRequest& request) override {
        if (m_failing.contains(request.opcode)) {
            return std::unexpected(HalError::i2c(1, 0x10, "Remote I/O error (os error 121)"));
        }
        return m_inner->exchange(request);
    }

private:
    std::unique_ptr<TunnelExchange> m_inner;
    std::set<std::uint8_t> m_failing;
};

struct Rig {
    TempRoot temp;
    std::shared_ptr<sim::FakeHwClock> clock = std::make_shared<sim::FakeHwClock>();
    std::shared_ptr<sim::FakeSysfs> sysfs = sim::FakeSysfs::create(temp, clock);
    // The relay's own waits stay off the clock, so only the sequence's
    // sleeps are measured.
    sim::FakeTunnelRelay relay;
    HwEnv env;

    Rig() {
        env.root = sysfs->root();
        env.clock = clock;
        relay.set_hw_type(0x76);
        relay.set_fw_version(0x17);
    }
    ApwUartTunnel tunnel(std::set<std::uint8_t> failing = {}) {
        return ApwUartTunnel(std::make_unique<FailingOpcodes>(relay.make_exchange(), std::move(failing)), 0x10);
    }
    void export_all() {
        for (std::uint32_t g : {59u, 49u, 60u, 27u, 22u}) sysfs->add_gpio(g);
    }
    std::vector<std::string> messages(const CaptureSubscriber& capture, Level min = Level::Debug) const {
        std::vector<std::string> out;
        for (const auto& e : capture.events()) {
            if (e.target == TARGET && e.level >= min) out.push_back(e.message);
        }
        return out;
    }
};

ColdBootOptsV2 builtin_plan() { return plan_from_board_targets(beaglebone::BoardTargets{}); }

// ---- line operations --------------------------------------------------------

TEST(SimColdBootGpioTest, ExportOnlyWhenMissingThenWait) {
    Rig rig;
    rig.sysfs->add_gpio(49);
    ASSERT_TRUE(export_gpio(rig.env, 49));
    EXPECT_TRUE(rig.sysfs->writes().empty());
    EXPECT_TRUE(rig.clock->sleeps().empty());

    ASSERT_TRUE(export_gpio(rig.env, 59));
    ASSERT_EQ(rig.sysfs->writes().size(), 1u);
    EXPECT_EQ(rig.sysfs->writes()[0].path, "/sys/class/gpio/export");
    EXPECT_EQ(rig.sysfs->writes()[0].bytes, "59");
    EXPECT_EQ(rig.clock->sleeps(), std::vector<HwClock::Duration>{milliseconds(20)});
    EXPECT_TRUE(rig.sysfs->gpio_exported(59));
}

TEST(SimColdBootGpioTest, ActiveLowIsSkippedWhereTheKernelHasNone) {
    Rig rig;
    rig.sysfs->without_active_low(60);
    ASSERT_TRUE(export_gpio(rig.env, 60));
    rig.sysfs->clear_writes();
    CaptureSubscriber capture;
    ASSERT_TRUE(write_gpio_active_low(rig.env, 60, true));
    EXPECT_TRUE(rig.sysfs->writes().empty());
    auto skipped = capture.with_message("AM335x BB cold-boot: no active_low sysfs node — skipping");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].level, Level::Debug);
    EXPECT_EQ(skipped[0].field("gpio"), "60");

    rig.sysfs->add_gpio(61);
    ASSERT_TRUE(write_gpio_active_low(rig.env, 61, true));
    EXPECT_EQ(rig.sysfs->gpio_attr(61, "active_low"), "1");
}

TEST(SimColdBootGpioTest, FailuresNameTheLineAndTheStep) {
    struct Case {
        const char* name;
        void (*fault)(sim::FakeSysfs&);
        HalResult<void> (*op)(const HwEnv&);
        const char* error;
    };
    const Case cases[] = {
        {"export", [](sim::FakeSysfs& s) { s.fail_export(27, EBUSY); },
         [](const HwEnv& e) { return export_gpio(e, 27); },
         "GPIO error: AM335x BB cold-boot export GPIO 27: Device or resource busy (os error 16)"},
        {"direction", [](sim::FakeSysfs& s) { s.fail_writes("/sys/class/gpio/gpio27/direction", EPERM); },
         [](const HwEnv& e) { return set_gpio_direction_out(e, 27); },
         "GPIO error: AM335x BB cold-boot GPIO 27 dir: Operation not permitted (os error 1)"},
        {"active_low", [](sim::FakeSysfs& s) { s.fail_writes("/sys/class/gpio/gpio27/active_low", EIO); },
         [](const HwEnv& e) { return write_gpio_active_low(e, 27, false); },
         "GPIO error: AM335x BB cold-boot GPIO 27 active_low: Input/output error (os error 5)"},
        {"value", [](sim::FakeSysfs& s) { s.fail_writes("/sys/class/gpio/gpio27/value", EIO); },
         [](const HwEnv& e) { return write_gpio_value(e, 27, true); },
         "GPIO error: AM335x BB cold-boot GPIO 27: Input/output error (os error 5)"},
        {"value of a line never exported", [](sim::FakeSysfs&) {},
         [](const HwEnv& e) { return write_gpio_value(e, 28, true); },
         "GPIO error: AM335x BB cold-boot GPIO 28: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (std::string(c.name) != "export") rig.sysfs->add_gpio(27);
        c.fault(*rig.sysfs);
        auto r = c.op(rig.env);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), HalError::Kind::Gpio);
        EXPECT_EQ(r.error().to_string(), c.error);
        EXPECT_TRUE(rig.clock->sleeps().empty());  // no wait after a failed export
    }
}

// ---- the sequence -------------------------------------------------------------

TEST(SimColdBootTest, RefusedPlansTouchNothing) {
    const char* pic_text =
        "platform error: AM335x BB S19J_IO_V2_0 cold-boot: enable_pic1704_dc_dc / run_pic_heartbeat are not supported "
        "by this NoPic-board entry point (cold-boot-sequence.md §3 step 8 — if Phase D finds a PIC, add a "
        "framed-heartbeat path)";
    struct Case {
        const char* name;
        void (*edit)(ColdBootOptsV2&);
        std::size_t uarts;
        std::string error;
    };
    const Case cases[] = {
        {"no chain", [](ColdBootOptsV2& p) { p.chain_count = 0; }, 0,
         "platform error: AM335x BB S19J_IO_V2_0 cold-boot: chain_count=0 (expected 1..=4)"},
        {"five chains", [](ColdBootOptsV2& p) { p.chain_count = 5; }, 0,
         "platform error: AM335x BB S19J_IO_V2_0 cold-boot: chain_count=5 (expected 1..=4)"},
        {"three reset lines for four chains",
         [](ColdBootOptsV2& p) {
             p.chain_count = 4;
             p.asic_reset_gpios = {49, 60, 27};
         },
         0, "platform error: AM335x BB S19J_IO_V2_0 cold-boot: 3 ASIC RST GPIOs for 4 chains"},
        {"two UARTs for three chains", [](ColdBootOptsV2&) {}, 2,
         "platform error: AM335x BB S19J_IO_V2_0 cold-boot: got 2 UARTs for 3 chains"},
        {"PIC1704 DC-DC", [](ColdBootOptsV2& p) { p.enable_pic1704_dc_dc = true; }, 3, pic_text},
        {"PIC heartbeat", [](ColdBootOptsV2& p) { p.run_pic_heartbeat = true; }, 0, pic_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto tunnel = rig.tunnel();
        ColdBootOptsV2 plan = builtin_plan();
        c.edit(plan);
        CaptureSubscriber capture;
        auto r = cold_boot(rig.env, tunnel, c.uarts, plan);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), HalError::Kind::Platform);
        EXPECT_EQ(r.error().to_string(), c.error);
        EXPECT_TRUE(rig.sysfs->writes().empty());
        EXPECT_TRUE(rig.relay.requests().empty());
        EXPECT_TRUE(rig.messages(capture).empty());
    }
}

TEST(SimColdBootTest, BuiltInPlanOrderAndVirtualTiming) {
    Rig rig;
    auto tunnel = rig.tunnel();
    CaptureSubscriber capture;
    ASSERT_TRUE(cold_boot(rig.env, tunnel, 0, builtin_plan()));

    // Every line exported here: 20 ms each for five lines, then the plan's
    // 3000 + 2 x 10 + 2 x (200 + 100) + 1100 = 4720 ms.
    EXPECT_EQ(rig.clock->slept(), milliseconds(4820));

    struct W {
        long at_ms;
        std::string path;
        std::string bytes;
    };
    const std::vector<W> want = {
        {0, "/sys/class/gpio/export", "59"},
        {20, "/sys/class/gpio/gpio59/direction", "out"},
        {20, "/sys/class/gpio/gpio59/active_low", "0"},
        {20, "/sys/class/gpio/export", "49"},
        {40, "/sys/class/gpio/gpio49/direction", "out"},
        {40, "/sys/class/gpio/gpio49/active_low", "1"},
        {40, "/sys/class/gpio/gpio49/value", "1"},
        {40, "/sys/class/gpio/export", "60"},
        {60, "/sys/class/gpio/gpio60/direction", "out"},
        {60, "/sys/class/gpio/gpio60/active_low", "1"},
        {60, "/sys/class/gpio/gpio60/value", "1"},
        {60, "/sys/class/gpio/export", "27"},
        {80, "/sys/class/gpio/gpio27/direction", "out"},
        {80, "/sys/class/gpio/gpio27/active_low", "1"},
        {80, "/sys/class/gpio/gpio27/value", "1"},
        {80, "/sys/class/gpio/export", "22"},
        {100, "/sys/class/gpio/gpio22/direction", "out"},
        {100, "/sys/class/gpio/gpio22/active_low", "1"},
        {100, "/sys/class/gpio/gpio22/value", "1"},
        {100, "/sys/class/gpio/gpio59/value", "1"},  // board enable, then 3000 ms
        {3100, "/sys/class/gpio/gpio49/value", "0"},
        {3110, "/sys/class/gpio/gpio60/value", "0"},
        {3120, "/sys/class/gpio/gpio27/value", "0"},  // no stagger after the last chain
        {3120, "/sys/class/gpio/gpio60/value", "1"},  // retry pulse 1 on chain 1
        {3320, "/sys/class/gpio/gpio60/value", "0"},
        {3420, "/sys/class/gpio/gpio60/value", "1"},  // retry pulse 2
        {3620, "/sys/class/gpio/gpio60/value", "0"},
    };
    const auto writes = rig.sysfs->writes();
    ASSERT_EQ(writes.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(writes[i].at, milliseconds(want[i].at_ms));
        EXPECT_EQ(writes[i].path, want[i].path);
        EXPECT_EQ(writes[i].bytes, want[i].bytes);
        EXPECT_EQ(writes[i].error, 0);
    }
    // The fourth reset line is prepared and held, never released.
    EXPECT_EQ(rig.sysfs->gpio_attr(22, "value"), "1");

    // The supply: identity, calibration, watchdog off.
    const auto requests = rig.relay.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].request.opcode, 0x02);
    EXPECT_EQ(requests[1].request.opcode, 0x01);
    EXPECT_EQ(requests[2].request.opcode, 0x06);
    EXPECT_EQ(requests[3].request.opcode, 0x81);
    EXPECT_EQ(requests[3].request.payload, (std::vector<std::uint8_t>{0x00, 0x00}));
    EXPECT_TRUE(rig.relay.watchdog_disabled());

    const std::vector<std::string> info_and_up = {
        "AM335x BB S19J_IO_V2_0 cold-boot: starting (Phase B v1 — cold-boot-sequence.md §3-4)",
        "AM335x BB S19J_IO_V2_0 cold-boot step 1 done — GPIOs exported + all chains held in reset (active-low, "
        "ftrace-confirmed)",
        "AM335x BB S19J_IO_V2_0 cold-boot step 2 — board enable asserted (active-HIGH; warm-restart ftrace "
        "consistent)",
        "AM335x BB S19J_IO_V2_0 cold-boot step 3a — APW121215f identity probe OK",
        "AM335x BB S19J_IO_V2_0 cold-boot step 3 done — APW framed protocol, calibration read, and watchdog-disable "
        "are confirmed (best-effort call-site)",
        "AM335x BB S19J_IO_V2_0 cold-boot step 4 — set chain rail to open-core voltage is a Phase-D stub (payload "
        "encoding unknown). Continuing with the gpio59-default rail. XXX: BEST-GUESS.",
        "AM335x BB S19J_IO_V2_0 cold-boot step 4 done — open-core rail (best-effort; Phase-D stub)",
        "AM335x BB S19J_IO_V2_0 cold-boot step 5: chain reset retry complete (LuxOS ftrace parity)",
        "AM335x BB S19J_IO_V2_0 cold-boot step 5 done — chain resets released",
        "AM335x BB S19J_IO_V2_0 cold-boot step 6 — board ready; hand off to BM1362 chip-side init",
        "AM335x BB S19J_IO_V2_0 cold-boot: complete (board-side; chip-side is the caller's job)",
    };
    EXPECT_EQ(rig.messages(capture, Level::Info), info_and_up);
    EXPECT_EQ(capture.with_message("AM335x BB S19J_IO_V2_0 cold-boot step 5: ASIC reset de-asserted").size(), 3u);
    auto released = capture.with_message("AM335x BB S19J_IO_V2_0 cold-boot step 5: ASIC reset retry released");
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[1].field("pulse"), "2");
    EXPECT_EQ(released[1].field("gpio"), "60");

    auto start = capture.with_message(info_and_up[0]);
    EXPECT_EQ(start[0].field("chains"), "3");
    EXPECT_EQ(start[0].field("board_enable_gpio"), "59");
    EXPECT_EQ(start[0].field("board_enable_active_high"), "true");
    EXPECT_EQ(start[0].field("rail_open_core_mv"), "15000");
    EXPECT_EQ(start[0].field("rail_steady_mv"), "13800");
    auto step4 = capture.with_message(info_and_up[5]);
    EXPECT_EQ(step4[0].field("target_mv"), "15000");
    EXPECT_TRUE(step4[0].field("error")->starts_with("PSU unsupported: APW UART-tunnel set_voltage_mv(15000)"));
    auto step5 = capture.with_message(info_and_up[8]);
    EXPECT_EQ(step5[0].field("total_ms"), "4820");
    EXPECT_EQ(step5[0].field("reset_retry_chain"), "Some(1)");
    EXPECT_EQ(step5[0].field("reset_retry_pulses"), "2");
    EXPECT_EQ(step5[0].field("stagger_ms"), "10");
    EXPECT_EQ(step5[0].field("settle_ms"), "1100");
    auto step6 = capture.with_message(info_and_up[9]);
    EXPECT_EQ(step6[0].field("uarts"), "0");
    EXPECT_EQ(step6[0].field("run_miscctrl_triple_write"), "true");
    EXPECT_EQ(capture.with_message(info_and_up[10])[0].field("total_ms"), "4820");
}

TEST(SimColdBootTest, ExportedLinesCostNoWaitAndActiveLowLevelEnable) {
    Rig rig;
    rig.export_all();
    auto tunnel = rig.tunnel();
    ColdBootOptsV2 plan = builtin_plan();
    plan.board_enable_active_high = false;
    plan.asic_reset_gpios = {49, 60, 27, 22, 23};  // a fifth entry is never touched
    plan.chain_count = 4;
    ASSERT_TRUE(cold_boot(rig.env, tunnel, 4, plan));
    EXPECT_EQ(rig.clock->slept(), milliseconds(3000 + 3 * 10 + 2 * (200 + 100) + 1100));
    EXPECT_TRUE(rig.sysfs->writes_under("/sys/class/gpio/export").empty());
    EXPECT_TRUE(rig.sysfs->writes_under("/sys/class/gpio/gpio23").empty());
    EXPECT_EQ(rig.sysfs->gpio_attr(59, "value"), "0");  // asserted low
    EXPECT_EQ(rig.sysfs->gpio_attr(59, "active_low"), "0");
    EXPECT_EQ(rig.sysfs->gpio_attr(22, "value"), "0");  // chain 3 released
}

TEST(SimColdBootTest, RetryVariantsAndOneChain) {
    struct Case {
        const char* name;
        void (*edit)(ColdBootOptsV2&);
        long slept_ms;
        std::size_t retry_events;  // asserted + released + complete
        bool outside_warning;
        const char* retry_field;
    };
    const Case cases[] = {
        {"retry chain equal to chain_count", [](ColdBootOptsV2& p) { p.asic_rst_retry_chain = 3; },
         3000 + 20 + 1100, 0, true, "Some(3)"},
        {"zero pulses", [](ColdBootOptsV2& p) { p.asic_rst_retry_pulses = 0; }, 3000 + 20 + 1100, 0, false,
         "Some(1)"},
        {"no retry chain", [](ColdBootOptsV2& p) { p.asic_rst_retry_chain.reset(); }, 3000 + 20 + 1100, 0, false,
         "None"},
        {"one chain: no stagger, retry on chain 0",
         [](ColdBootOptsV2& p) {
             p.chain_count = 1;
             p.asic_rst_retry_chain = 0;
             p.asic_rst_retry_pulses = 1;
         },
         3000 + 200 + 100 + 1100, 3, false, "Some(0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.export_all();
        auto tunnel = rig.tunnel();
        ColdBootOptsV2 plan = builtin_plan();
        c.edit(plan);
        CaptureSubscriber capture;
        ASSERT_TRUE(cold_boot(rig.env, tunnel, 0, plan));
        EXPECT_EQ(rig.clock->slept(), milliseconds(c.slept_ms));
        std::size_t retry = 0;
        for (const auto& m : rig.messages(capture)) retry += m.find("retry") != std::string::npos &&
                                                             m.find("outside") == std::string::npos;
        EXPECT_EQ(retry, c.retry_events);
        auto outside = capture.with_message(
            "AM335x BB S19J_IO_V2_0 cold-boot step 5: reset retry chain is outside active chain_count; skipping");
        EXPECT_EQ(outside.size(), c.outside_warning ? 1u : 0u);
        if (c.outside_warning) {
            EXPECT_EQ(outside[0].field("retry_chain"), "3");
            EXPECT_EQ(outside[0].field("chains"), "3");
        }
        auto done = capture.with_message("AM335x BB S19J_IO_V2_0 cold-boot step 5 done — chain resets released");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].field("reset_retry_chain"), c.retry_field);
    }
}

TEST(SimColdBootTest, SupplyFailuresAreToleratedAndLogged) {
    struct Case {
        const char* name;
        std::set<std::uint8_t> failing;
        std::uint8_t hw_type;
        std::uint8_t fw_version;
        std::vector<std::string> warnings;
        bool watchdog_disabled;
    };
    const std::string id_failed =
        "AM335x BB S19J_IO_V2_0 cold-boot step 3a — APW121215f identity probe FAILED. The frame format is "
        "live-confirmed (luxos-wire-capture.md §R7-1) so this is unexpected — but continuing: the rail is typically "
        "already up from the prior firmware; the ASIC reset + BM1362 chip-side init still run.";
    const std::string wd_failed = "AM335x BB S19J_IO_V2_0 cold-boot step 3c — watchdog-disable message";
    const std::string step4 =
        "AM335x BB S19J_IO_V2_0 cold-boot step 4 — set chain rail to open-core voltage is a Phase-D stub (payload "
        "encoding unknown). Continuing with the gpio59-default rail. XXX: BEST-GUESS.";
    const Case cases[] = {
        {"identify on a silent bus", {0x02}, 0x76, 0x17, {id_failed, step4}, true},
        {"a supply of another type", {}, 0x75, 0x17, {id_failed, step4}, true},
        {"other firmware only warns in the tunnel", {}, 0x76, 0x18, {step4}, true},
        {"watchdog disable refused", {0x81}, 0x76, 0x17, {wd_failed, step4}, false},
        {"nothing answers", {0x01, 0x02, 0x06, 0x81}, 0x76, 0x17, {id_failed, wd_failed, step4}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.export_all();
        rig.relay.set_hw_type(c.hw_type);
        rig.relay.set_fw_version(c.fw_version);
        auto tunnel = rig.tunnel(c.failing);
        CaptureSubscriber capture;
        ASSERT_TRUE(cold_boot(rig.env, tunnel, 0, builtin_plan()));
        std::vector<std::string> warnings;
        for (const auto& e : capture.events()) {
            if (e.target == TARGET && e.level == Level::Warn) warnings.push_back(e.message);
        }
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(rig.relay.watchdog_disabled(), c.watchdog_disabled);
        EXPECT_TRUE(capture.contains("AM335x BB S19J_IO_V2_0 cold-boot: complete (board-side; chip-side is the "
                                     "caller's job)"));
        if (c.hw_type != 0x76) {
            auto failed = capture.with_message(id_failed);
            EXPECT_EQ(failed[0].field("error"),
                      "PSU unsupported: APW UART-tunnel: HW type 0x75, expected 0x76 (APW121215f)");
        }
    }
}

TEST(SimColdBootTest, DropToSteadyIsTriedOnlyWhenAsked) {
    Rig rig;
    rig.export_all();
    auto tunnel = rig.tunnel();
    ColdBootOptsV2 plan = builtin_plan();
    plan.drop_rail_to_steady = true;
    CaptureSubscriber capture;
    ASSERT_TRUE(cold_boot(rig.env, tunnel, 3, plan));
    auto step7 = capture.with_message(
        "AM335x BB S19J_IO_V2_0 cold-boot step 7 — drop rail to steady is a Phase-D stub (payload encoding unknown). "
        "Continuing. XXX: BEST-GUESS.");
    ASSERT_EQ(step7.size(), 1u);
    EXPECT_EQ(step7[0].field("target_mv"), "13800");
    EXPECT_EQ(rig.relay.requests().size(), 4u);  // the voltage operations send nothing
}

TEST(SimColdBootTest, LineFailureStopsAtOnceAndLeavesLinesAsTheyAre) {
    {
        // Second reset line refuses its release in step 5.
        Rig rig;
        rig.export_all();
        auto tunnel = rig.tunnel();
        CaptureSubscriber capture;
        // Step 1 writes "1" to gpio60 too: the fault is armed only once the
        // board enable's settle wait has passed.
        rig.clock->on_sleep([&rig](HwClock::Instant) {
            if (rig.clock->slept() == milliseconds(3000)) {
                rig.sysfs->fail_writes("/sys/class/gpio/gpio60/value", EIO);
            }
        });
        auto r = cold_boot(rig.env, tunnel, 0, builtin_plan());
        rig.clock->on_sleep(nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "GPIO error: AM335x BB cold-boot GPIO 60: Input/output error (os error 5)");
        EXPECT_EQ(rig.sysfs->gpio_attr(49, "value"), "0");  // chain 0 released
        EXPECT_EQ(rig.sysfs->gpio_attr(60, "value"), "1");  // still held
        EXPECT_EQ(rig.sysfs->gpio_attr(27, "value"), "1");
        const auto msgs = rig.messages(capture);
        EXPECT_EQ(msgs.back(), "AM335x BB S19J_IO_V2_0 cold-boot step 5: ASIC reset de-asserted");
        EXPECT_EQ(capture.with_message("AM335x BB S19J_IO_V2_0 cold-boot step 5: ASIC reset de-asserted").size(), 1u);
    }
    {
        // An export failure in step 1 ends the sequence before the supply.
        Rig rig;
        auto tunnel = rig.tunnel();
        rig.sysfs->fail_export(27, EBUSY);
        auto r = cold_boot(rig.env, tunnel, 0, builtin_plan());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "GPIO error: AM335x BB cold-boot export GPIO 27: Device or resource busy (os error 16)");
        EXPECT_TRUE(rig.relay.requests().empty());
        EXPECT_FALSE(rig.sysfs->gpio_exported(22));
        EXPECT_EQ(rig.sysfs->gpio_attr(60, "value"), "1");
    }
}

TEST(ColdBootPlanTest, TakenFromTheDescription) {
    beaglebone::BoardTargets t;
    t.gpio.board_enable = 61;
    t.gpio.board_enable_active = " Low";
    t.uart.chain_count = 2;
    t.cold_boot.asic_rst_retry_chain = 0;
    t.cold_boot.run_miscctrl_triple_write = false;
    const ColdBootOptsV2 p = plan_from_board_targets(t);
    EXPECT_EQ(p.board_enable_gpio, 61u);
    EXPECT_FALSE(p.board_enable_active_high);
    EXPECT_EQ(p.asic_reset_gpios, (std::vector<std::uint32_t>{49, 60, 27, 22}));
    EXPECT_EQ(p.chain_count, 2);
    EXPECT_EQ(p.asic_rst_retry_chain, std::optional<std::uint8_t>(0));
    EXPECT_EQ(p.rail_open_core_mv, 15000);
    EXPECT_EQ(p.rail_steady_mv, 13800);
    EXPECT_FALSE(p.run_miscctrl_triple_write);
    EXPECT_FALSE(p.drop_rail_to_steady);
}

}  // namespace
}  // namespace brovand_hal::platform::beaglebone_cold_boot
