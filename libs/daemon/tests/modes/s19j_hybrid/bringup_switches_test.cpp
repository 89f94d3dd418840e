// The lab switches of the hybrid bring-up between the dsPIC wake-up and the
// chip-rail proof: the re-verify ladders that move a controller out of its
// boot loader, the trust-rail echo read, the other active controllers and
// their refusals, the cold_boot_init options and the rail evidence. Whole
// runs end at the diagnostic stop after the enable (or at the refusal) and
// must leave the unit cold.
#include "../../../src/modes/s19j_hybrid/frame.hpp"
#include "bus0_rig.hpp"
#include "hybrid_unit_rig.hpp"

#include <brovand_common/sim/stop_when_logged.hpp>
#include <brovand_hal/sim/pl_gpio_bank.hpp>
#include <brovand_hal/sim/uart_16550_model.hpp>
#include <brovand_hal/sim/uart_identity.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>

namespace brovand::s19j_hybrid_mining {
namespace {

using namespace test;
using brovand_asic::sim::SimDspic33;
using brovand_common::Status;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sync::CancellationToken;
using namespace std::chrono_literals;

constexpr std::string_view DIAG_STOP_TEXT =
    "BROVA_AM2_DIAG_STOP_AFTER_DSPIC_ENABLE=1: diagnostic stop after dsPIC SetVoltage/ENABLE classification (no "
    "chain UART probe, no BM1362 init, no Stratum, no work dispatch)";

// A unit that gets past both fan gates and stops right after the chip-rail
// phases.
struct RailRig {
    UnitRig unit;
    std::unique_ptr<brovand_hal::sim::FanBlocks> fans;
    std::optional<EnvOverride> diag;

    explicit RailRig(bool diag_stop = true) {
        if (diag_stop) {
            diag.emplace("BROVA_AM2_DIAG_STOP_AFTER_DSPIC_ENABLE", "1");
        } else {
            diag.emplace(EnvOverride::unset("BROVA_AM2_DIAG_STOP_AFTER_DSPIC_ENABLE"));
        }
        fans = unit.spinning_fans();
    }
    // The ".25"-class board with the Kovu supply interface.
    void xil25() const {
        unit.tmp.write("/etc/brovaos/platform", "zynq-bm3-am2\n");
        unit.tmp.write("/etc/brovaos/board_target", "am2-xil-25\n");
    }
    Status run(CancellationToken token = {}) { return run_rig(unit, std::move(token)); }
    // The unit left cold: PWR_CONTROL off, the supply's heartbeat stopped.
    void expect_cold() {
        EXPECT_EQ(unit.pwr_control(), "0");
        const std::size_t beats = unit.supply_heartbeats();
        unit.hw->advance(5s);
        EXPECT_EQ(unit.supply_heartbeats(), beats) << "a heartbeat thread outlived the run";
        EXPECT_FALSE(unit.dspic->rail_on());
    }
};

std::size_t count_containing(const CaptureSubscriber& logs, std::string_view part) {
    std::size_t n = 0;
    for (const auto& e : logs.events()) n += e.message.find(part) != std::string::npos;
    return n;
}

// The first line containing `part`, whole, for a failure message.
std::string line_with(const CaptureSubscriber& logs, std::string_view part) {
    for (const auto& e : logs.events()) {
        if (e.message.find(part) != std::string::npos) return e.body;
    }
    return "";
}

// ---- the rung maxima, the echo read, the options, the proxy verdict ----------

TEST(HybridBringupSwitches, RungMaximaReadPlainDecimalsCappedAtSixteen) {
    struct Case {
        std::optional<std::string> value;
        std::uint32_t max;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 0}, {"3", 3}, {"+3", 3}, {"40", 16}, {"16", 16}, {"3x", 0}, {"-1", 0},
        {"", 0},           {"+", 0}, {" 3", 0}, {"4294967296", 0},       {"0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EnvOverride env = c.value ? EnvOverride("BROVA_AM2_DSPIC_RESET_JUMP_REVERIFY_MAX", *c.value)
                                  : EnvOverride::unset("BROVA_AM2_DSPIC_RESET_JUMP_REVERIFY_MAX");
        EXPECT_EQ(detail::reverify_max("BROVA_AM2_DSPIC_RESET_JUMP_REVERIFY_MAX"), c.max);
    }
}

TEST(HybridBringupSwitches, DumyReadNeedsTwoEqualKnownSamplesAndNamesWhatItSaw) {
    {
        SCOPED_TRACE("echo of a framed application");
        Bus0Rig rig;
        rig.bus0->attach(0x20, std::make_shared<SimDspic33>(rig.clock, 0x8A));
        auto fw = detail::dumy_read(*rig.service, *rig.clock, 0x20);
        ASSERT_TRUE(fw.has_value()) << fw.error().display_chain();
        EXPECT_EQ(*fw, 0x8A);
    }
    {
        SCOPED_TRACE("zeros on every read");
        Bus0Rig rig;
        auto dspic = std::make_shared<SimDspic33>(rig.clock);
        dspic->set_noise(SimDspic33::Noise::AllZero, 100);
        rig.bus0->attach(0x20, dspic);
        auto fw = detail::dumy_read(*rig.service, *rig.clock, 0x20);
        ASSERT_FALSE(fw.has_value());
        EXPECT_EQ(fw.error().display_chain(),
                  "dumy_read at 0x20: no stable known FW byte after 3 attempts; samples: "
                  "dumy#1:[Some(0),Some(0)] | dumy#2:[Some(0),Some(0)] | dumy#3:[Some(0),Some(0)]");
    }
    {
        SCOPED_TRACE("two noisy reads, then a stable attempt");
        Bus0Rig rig;
        auto dspic = std::make_shared<SimDspic33>(rig.clock, 0x89);
        dspic->set_noise(SimDspic33::Noise::AllFf, 2);
        rig.bus0->attach(0x20, dspic);
        auto fw = detail::dumy_read(*rig.service, *rig.clock, 0x20);
        ASSERT_TRUE(fw.has_value()) << fw.error().display_chain();
        EXPECT_EQ(*fw, 0x89);
    }
    {
        SCOPED_TRACE("nobody at the address");
        Bus0Rig rig;
        auto fw = detail::dumy_read(*rig.service, *rig.clock, 0x21);
        ASSERT_FALSE(fw.has_value());
        EXPECT_EQ(fw.error().display_chain(),
                  "dumy_read at 0x21: no stable known FW byte after 3 attempts; samples: ");
    }
}

TEST(HybridBringupSwitches, ColdBootOptionsNeedExactlyOneOnTheXil25Board) {
    struct Case {
        const char* name;
        bool xil25;
        const char* value;
        std::optional<std::string> interval;
        bool on;
        std::uint64_t interval_ms;
    };
    const std::vector<Case> cases = {
        {"one on the board", true, "1", std::nullopt, true, 300},
        {"spaces around one", true, " 1 ", "+700", true, 700},
        {"true is not one", true, "true", "700", false, 300},
        {"yes is not one", true, "yes", "700", false, 300},
        {"another board", false, "1", "700", false, 300},
        {"interval 0", true, "1", "0", true, 300},
        {"interval abc", true, "1", "abc", true, 300},
        {"interval lone plus", true, "1", "+", true, 300},
        {"interval 20", true, "1", "20", true, 50},
        {"interval 5000", true, "1", "5000", true, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brovand_common::sim::TempRoot tmp;
        if (c.xil25) {
            tmp.write("/etc/brovaos/platform", "zynq-bm3-am2\n");
            tmp.write("/etc/brovaos/board_target", "am2-xil-25\n");
        }
        EnvOverride a{"BROVA_AM2_DSPIC_POSTJUMP_HEARTBEAT_KEEPALIVE", c.value};
        EnvOverride b{"BROVA_AM2_DSPIC_REJUMP_BEFORE_ENABLE", c.value};
        EnvOverride d{"BROVA_AM2_DSPIC_SKIP_SETVOLTAGE_KEEP_ENABLE", c.value};
        EnvOverride e{"BROVA_AM2_DSPIC_BOSMINER_MINIMAL_ENABLE", c.value};
        EnvOverride i = c.interval ? EnvOverride("BROVA_AM2_DSPIC_KEEPALIVE_INTERVAL_MS", *c.interval)
                                   : EnvOverride::unset("BROVA_AM2_DSPIC_KEEPALIVE_INTERVAL_MS");
        Bus0Rig rig;
        auto handle = brovand_asic::dspic::DspicHandle::create(*rig.service, rig.clock, 0x20, 0x89);
        // Whatever an earlier step set is overwritten.
        handle.bosminer_minimal_enable = !c.on;
        detail::resolve_cold_boot_options(tmp.root(), handle);
        EXPECT_EQ(handle.postjump_keepalive, c.on);
        EXPECT_EQ(handle.rejump_before_enable, c.on);
        EXPECT_EQ(handle.skip_setvoltage_keep_enable, c.on);
        EXPECT_EQ(handle.bosminer_minimal_enable, c.on);
        EXPECT_EQ(handle.keepalive_interval_ms, c.interval_ms);
    }
}

TEST(HybridBringupSwitches, RailProxyVerdictFromTwoBoardReadings) {
    const double nan = std::nan("");
    struct Case {
        double read1;
        double read2;
        std::string_view verdict;
        double lm75;
    };
    const std::vector<Case> cases = {
        {27.0, 28.0, "RAIL_COLD", 28.0},  // not above 28, and up only 1.0
        {27.0, 28.5, "RAIL_UP", 28.5},    // up 1.5
        {30.0, nan, "RAIL_UP", 30.0},     // one reading, above ambient
        {25.0, nan, "RAIL_COLD", 25.0},
        {nan, nan, "UNAVAILABLE", nan},
        {nan, 29.0, "RAIL_UP", 29.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} -> {}", c.read1, c.read2));
        const auto p = detail::rail_proxy_verdict(c.read1, c.read2);
        EXPECT_EQ(p.verdict, c.verdict);
        if (std::isnan(c.lm75)) {
            EXPECT_TRUE(std::isnan(p.lm75_c));
        } else {
            EXPECT_DOUBLE_EQ(p.lm75_c, c.lm75);
        }
        EXPECT_EQ(std::isnan(p.delta_c), std::isnan(c.read1) || std::isnan(c.read2));
    }
}

// After an enumeration that found chips, an armed open-core run brings the
// rail back to 13700 mV; without chips or without the experiment nothing is
// sent, and a refused SetVoltage leaves the open-core target standing.
TEST(HybridBringupSwitches, OpenCoreRampDownOnlyAfterChipsWereFound) {
    struct Case {
        const char* name;
        bool armed;
        std::uint32_t chips;
        bool nack;
        std::uint16_t target_after;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"ramped down", true, 126, false, 13700, "AM2 .25 open-core ramp-DOWN complete: chip rail set to steady 13700 mV"},
        {"no chips found", true, 0, false, 15140, nullptr},
        {"experiment not armed", false, 126, false, 15140, nullptr},
        {"controller refuses", true, 126, true, 15140, "AM2 .25 open-core ramp-DOWN set_voltage(13700 mV) failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bus0Rig rig;
        auto dspic = std::make_shared<SimDspic33>(rig.clock, 0x89);
        rig.bus0->attach(0x20, dspic);
        HybridLaunch launch;
        launch.hw = rig.env;
        detail::RunFrame frame(std::move(launch));
        frame.i2c = *rig.service;
        frame.pic_fw = 0x89;
        frame.pic_identified = true;
        frame.open_core_armed = c.armed;
        frame.unique_chips = c.chips;
        frame.target_mv = 15140;
        if (c.nack) dspic->nack_transfers(1, 1'000'000);
        CaptureSubscriber logs;
        detail::open_core_ramp_down(frame);
        EXPECT_EQ(frame.target_mv, c.target_after);
        if (c.line) {
            EXPECT_TRUE(any_message_starts(logs, c.line));
        } else {
            EXPECT_FALSE(any_message_starts(logs, "open-core ramp-DOWN"));
            EXPECT_TRUE(dspic->received_bytes().empty());
        }
        if (c.target_after == 13700) {
            EXPECT_NEAR(dspic->setpoint_mv(), 13700, 200);
        }
    }
}

// ---- identification on a whole unit -----------------------------------------

// A controller found in its boot loader on the .25 board: the rung the
// switches pick moves it to the application (or gives up with the last byte
// read), and the run goes on to the energize either way.
TEST(SimHybridBringup, ReverifyLaddersTakeABootLoaderControllerToTheApplication) {
    struct Case {
        const char* name;
        bool xil25;
        const char* reset_jump_max;
        const char* jump_max;
        bool stuck;
        const char* expect_line;  // a line the rung must log; empty: no rung
        int resets;               // RESET frames the controller executed
        std::uint8_t fw_at_enable;
    };
    const std::vector<Case> cases = {
        {"RESET->JUMP reaches the application in one cycle", true, "3", "2", false,
         "Rung 2 (RESET→JUMP): dsPIC reached fw=0x89 (FRAMED app mode) after 1 full RESET→JUMP cycle(s)", 1, 0x89},
        {"RESET->JUMP exhausts its cycles", true, "2", "", true,
         "Rung 2 (RESET→JUMP): re-verify exhausted 2 cycle(s) without reaching fw=0x89; continuing with fw=0x82", 2,
         0x82},
        {"JUMP-only reaches the application without a RESET", true, "0", "+2", false,
         "Rung 2: dsPIC reached fw=0x89 (FRAMED app mode) after 1 JUMP-only re-verify attempt(s)", 0, 0x89},
        {"malformed maxima switch both rungs off", true, "3x", "-1", false, "", 0, 0x82},
        {"another board never runs a rung", false, "3", "3", false, "", 0, 0x82},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvOverride rj{"BROVA_AM2_DSPIC_RESET_JUMP_REVERIFY_MAX", c.reset_jump_max};
        EnvOverride j{"BROVA_AM2_DSPIC_JUMP_REVERIFY_MAX", c.jump_max};
        EnvOverride dwell{"BROVA_AM2_DSPIC_RESET_DWELL_MS", "100"};
        EnvOverride force = EnvOverride::unset("BROVA_AM2_FORCE_FW89_ENCODING");
        RailRig rig;
        auto boot = std::make_shared<SimDspic33>(rig.unit.hw, 0x89, /*start_in_app=*/false);
        boot->set_stuck_in_bootloader(c.stuck);
        rig.unit.dspic = boot;
        rig.unit.bus0->attach(0x20, boot);
        if (c.xil25) rig.xil25();
        CaptureSubscriber logs;
        const Status ran = rig.run();
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().display_chain(), DIAG_STOP_TEXT);
        if (*c.expect_line) {
            EXPECT_TRUE(any_message_starts(logs, c.expect_line));
        } else {
            EXPECT_EQ(count_containing(logs, "Rung 2"), 0U);
        }
        EXPECT_EQ(boot->resets(), c.resets);
        // The byte the energize used is the last one the ladder read.
        EXPECT_TRUE(any_message_starts(logs, "Phase 3: PIC cold_boot_init starting"));
        EXPECT_EQ(boot->version(), c.fw_at_enable);
        // No cold-start warning: the first read found the boot loader.
        EXPECT_FALSE(any_message_starts(logs, "D8-6 COLD-PRECONDITION NOT MET"));
        rig.expect_cold();
    }
}

// Application firmware at the first read on the .25 board: the run was
// engaged by another miner before it. Only a warning, and only there.
TEST(SimHybridBringup, ApplicationFirmwareAtTheFirstReadWarnsOfAWarmStartOnTheXil25BoardOnly) {
    for (const bool xil25 : {true, false}) {
        SCOPED_TRACE(xil25 ? "xil-25" : "other board");
        RailRig rig;
        if (xil25) rig.xil25();
        CaptureSubscriber logs;
        const Status ran = rig.run();
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().display_chain(), DIAG_STOP_TEXT);
        EXPECT_EQ(any_message_starts(logs, "D8-6 COLD-PRECONDITION NOT MET: standalone run but dsPIC reports app-mode "
                                           "fw=0x89"),
                  xil25);
        rig.expect_cold();
    }
}

// The RESET->JUMP rung lands on the degraded firmware: the rung stops there,
// and the degraded gate refuses the voltage path unless exactly "1" trusts it.
TEST(SimHybridBringup, RungLandingOnDegradedFirmwareIsRefusedUnlessTrustedWithOne) {
    for (const char* trust : {"true", "1"}) {
        SCOPED_TRACE(trust);
        EnvOverride rj{"BROVA_AM2_DSPIC_RESET_JUMP_REVERIFY_MAX", "3"};
        EnvOverride dwell{"BROVA_AM2_DSPIC_RESET_DWELL_MS", "100"};
        EnvOverride trusted{"BROVA_AM2_TRUST_DEGRADED_FW", trust};
        RailRig rig;
        auto degraded = std::make_shared<SimDspic33>(rig.unit.hw, 0x86, /*start_in_app=*/false);
        rig.unit.dspic = degraded;
        rig.unit.bus0->attach(0x20, degraded);
        rig.xil25();
        CaptureSubscriber logs;
        const Status ran = rig.run();
        ASSERT_FALSE(ran.has_value());
        EXPECT_TRUE(logs.contains("Rung 2 (RESET→JUMP): GET_VERSION read non-0x82/non-0x89 fw — stopping re-verify "
                                  "(downstream fw gate handles it)"));
        EXPECT_TRUE(any_message_starts(logs, "Rung 2 (RESET→JUMP): re-verify exhausted 3 cycle(s) without reaching "
                                             "fw=0x89; continuing with fw=0x86"));
        EXPECT_EQ(degraded->resets(), 1);
        if (std::string_view(trust) == "1") {
            EXPECT_EQ(ran.error().display_chain(), DIAG_STOP_TEXT);
        } else {
            EXPECT_EQ(ran.error().display_chain(),
                      "PIC 0x20: dsPIC AM2 cold boot voltage enable refused for fw=0x86 by default: degraded-voltage "
                      "path is not production-trusted; set BROVA_AM2_TRUST_DEGRADED_FW=1 only in a lab after "
                      "independent rail verification");
            EXPECT_FALSE(any_message_starts(logs, "Phase 3: PIC cold_boot_init starting"));
            EXPECT_FALSE(rig.unit.supply->output_on());
        }
        rig.expect_cold();
    }
}

// A controller whose GET_VERSION never decodes: refused by default; with the
// lab trust-rail fall-back the echo read names the firmware, the rail is
// enabled without any SetVoltage and every read-back is skipped; an echo read
// that finds nothing defaults to the framed protocol, and a failed enable
// then stops the unit cold.
TEST(SimHybridBringup, TrustRailFallbackReadsTheEchoByteAndEnablesWithoutSetVoltage) {
    struct Case {
        const char* name;
        bool trust;
        bool zeros;  // every read answers 0x00
        std::string error;
        std::vector<std::string> present;
    };
    const std::vector<Case> cases = {
        {"refused without the lab switch", false, true,
         "PIC GET_VERSION failed at 0x20: dsPIC ACKs but returned no valid framed/short response.", {}},
        {"echo byte recovered", true, false, std::string(DIAG_STOP_TEXT),
         {"TRUST-RAIL: dumy_read recovered FW byte; using detected protocol", "PIC service dumy_read stable FW byte",
          "Phase 3 (trust-rail): SetVoltage SKIPPED", "ENABLE (trust-rail) ack received from dsPIC 0x20",
          "Phase 2b-extended: SKIPPED long reset hold on bosminer-handoff path"}},
        {"no echo and no enable", true, true, "trust-rail ENABLE_VOLTAGE failed",
         {"TRUST-RAIL: dumy_read also failed; defaulting to 0x89 framing (best-effort)",
          "ENABLE_VOLTAGE failed in trust-rail mode; hard-stopping instead of blind chain init"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvOverride trust = c.trust ? EnvOverride("BROVA_AM2_TRUST_RAIL_FALLBACK", "1")
                                    : EnvOverride::unset("BROVA_AM2_TRUST_RAIL_FALLBACK");
        RailRig rig;
        auto broken = std::make_shared<SimDspic33>(rig.unit.hw, 0x8A);
        broken->set_noise(SimDspic33::Noise::AllZero, 1'000'000);
        rig.unit.dspic = broken;
        rig.unit.bus0->attach(0x20, broken);
        CaptureSubscriber logs;
        // The noise ends once GET_VERSION has given up, unless the case
        // keeps it: the echo read then sees the firmware byte.
        std::atomic<bool> cleared{false};
        if (!c.zeros) {
            rig.unit.hw->on_sleep([&logs, &cleared, broken](brovand_hal::HwClock::Instant) {
                if (cleared.load() || !any_message_starts(logs, "continuing after dsPIC GET_VERSION failure")) return;
                if (cleared.exchange(true)) return;
                broken->set_noise(SimDspic33::Noise::None, 0);
            });
        }
        const Status ran = rig.run();
        rig.unit.hw->on_sleep({});
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().display_chain().rfind(c.error, 0), 0U) << ran.error().display_chain();
        for (const std::string& line : c.present) EXPECT_TRUE(any_message_starts(logs, line)) << line;
        EXPECT_FALSE(broken->last_dac_step().has_value()) << "a SetVoltage reached an unidentified controller";
        EXPECT_FALSE(broken->last_bare_mv().has_value());
        EXPECT_FALSE(any_message_starts(logs, "dsPIC voltage feedback"));
        EXPECT_FALSE(any_message_starts(logs, "dsPIC 0x3B read failed"));
        rig.expect_cold();
    }
}

// ---- the other active controllers ---------------------------------------------

// With every active controller switched on, the second board's controller is
// warmed, beaten, set and enabled; when it is the chain's own controller and
// a real ACK is required, each failure refuses the chain instead.
TEST(SimHybridBringup, OtherActiveControllersAreEnabledOrRefuseTheChainTheyFeed) {
    struct Case {
        const char* name;
        bool attached;
        SimDspic33::EnableFault fault;
        bool chain_pic;         // 0x21 feeds the chain UART
        bool require_real_ack;
        std::string error;      // empty: the run goes on to the diagnostic stop
        bool lose_one_beat = false;
    };
    const std::vector<Case> cases = {
        {"healthy second controller", true, SimDspic33::EnableFault::None, true, true, ""},
        {"enable refused on the chain's controller", true, SimDspic33::EnableFault::AllFf, true, true,
         "Target chain dsPIC 0x21 ENABLE_VOLTAGE failed under BROVA_AM2_REQUIRE_REAL_ENABLE_ACK=1; refusing BM1362 "
         "enum on /dev/ttyS2 without real target-rail ACK"},
        {"absent chain controller fails its warm-up", false, SimDspic33::EnableFault::None, true, true,
         "Target chain dsPIC 0x21 warmup failed under BROVA_AM2_REQUIRE_REAL_ENABLE_ACK=1; refusing BM1362 enum on "
         "/dev/ttyS2 without target-rail proof"},
        {"enable refused, real ACK not required", true, SimDspic33::EnableFault::AllFf, true, false, ""},
        {"enable refused on a controller that feeds no chain", true, SimDspic33::EnableFault::AllFf, false, true, ""},
        {"one heartbeat lost on the chain's controller", true, SimDspic33::EnableFault::None, true, true,
         "Target chain dsPIC 0x21 had only 4 stable heartbeat(s) under BROVA_AM2_REQUIRE_REAL_ENABLE_ACK=1; refusing "
         "BM1362 enum on /dev/ttyS2 without target-rail proof",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvOverride all{"BROVA_AM2_VOLTAGE_ENABLE_ALL_ACTIVE_PICS", "yes"};
        EnvOverride real = c.require_real_ack ? EnvOverride("BROVA_AM2_REQUIRE_REAL_ENABLE_ACK", "1")
                                              : EnvOverride::unset("BROVA_AM2_REQUIRE_REAL_ENABLE_ACK");
        EnvOverride chain = c.chain_pic ? EnvOverride("BROVA_AM2_CHAIN_UART_OVERRIDE", "/dev/ttyS2")
                                        : EnvOverride::unset("BROVA_AM2_CHAIN_UART_OVERRIDE");
        RailRig rig;
        auto second = std::make_shared<SimDspic33>(rig.unit.hw, 0x89);
        second->set_enable_fault(c.fault);
        if (c.attached) rig.unit.bus0->attach(0x21, second);
        CaptureSubscriber logs;
        // Every thread that sleeps runs the hook: arm the loss exactly once.
        std::atomic<bool> lost{false};
        if (c.lose_one_beat) {
            rig.unit.hw->on_sleep([&logs, &lost, second](brovand_hal::HwClock::Instant) {
                if (lost.load() || !any_message_starts(logs, "Wave-25.9: warmup chain emitted OK on 0x21")) return;
                if (lost.exchange(true)) return;
                second->nack_transfers(1, 1);
            });
        }
        const Status ran = rig.run();
        rig.unit.hw->on_sleep({});
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().display_chain(), c.error.empty() ? std::string(DIAG_STOP_TEXT) : c.error);
        EXPECT_TRUE(any_message_starts(logs, "Wave-25.9: best-effort warmup + voltage-enable on other active dsPIC"));
        if (c.attached && c.fault == SimDspic33::EnableFault::None && !c.lose_one_beat) {
            EXPECT_TRUE(logs.contains("Wave-25.10: 0x21 ENABLE_VOLTAGE accepted; rail unverified until Phase 4 chain "
                                      "enumeration"));
            EXPECT_NEAR(second->setpoint_mv(), 13700, 200);
        }
        if (!c.error.empty()) {
            // Refused before the diagnostic stop: both controllers were
            // switched off by the refusal itself.
            EXPECT_FALSE(logs.contains("AM2 diagnostic stop after dsPIC SetVoltage/ENABLE classification — no chain "
                                       "UART probe, no BM1362 init, no Stratum, no work dispatch"));
        }
        EXPECT_FALSE(second->rail_on());
        rig.expect_cold();
    }
}

// ---- the open-core experiment --------------------------------------------------

TEST(SimHybridBringup, OpenCoreTargetNeedsTheLabOvervoltSwitchAsExactlyOne) {
    struct Case {
        const char* overvolt;
        const char* open_core_mv;
        std::uint16_t target_mv;
        bool announced;
    };
    const std::vector<Case> cases = {
        {"", "16000", 13700, false},
        {" 1 ", "16000", 13700, false},
        {"1", "16000", 15140, true},
        {"1", "12000", 13700, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("overvolt '{}' mv {}", c.overvolt, c.open_core_mv));
        EnvOverride open{"BROVA_AM2_OPEN_CORE_VOLTAGE", "1"};
        EnvOverride mv{"BROVA_AM2_OPEN_CORE_MV", c.open_core_mv};
        EnvOverride lab = *c.overvolt ? EnvOverride("BROVA_AM2_ALLOW_LAB_OVERVOLT", c.overvolt)
                                      : EnvOverride::unset("BROVA_AM2_ALLOW_LAB_OVERVOLT");
        RailRig rig;
        rig.xil25();
        CaptureSubscriber logs;
        const Status ran = rig.run();
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().display_chain(), DIAG_STOP_TEXT);
        EXPECT_EQ(any_message_starts(logs, "AM2 .25 OPEN-CORE experiment ARMED"), c.announced);
        const auto events = logs.events();
        bool found = false;
        for (const auto& e : events) {
            if (e.message.find("Phase 3: PIC cold_boot_init starting") == std::string::npos) continue;
            found = true;
            EXPECT_EQ(e.field("target_mv"), std::to_string(c.target_mv));
        }
        EXPECT_TRUE(found);
        // The framed DAC step's lower edge lies within 200 mV below the target.
        EXPECT_NEAR(rig.unit.dspic->max_on_mv(), c.target_mv, 200);
        EXPECT_LE(rig.unit.dspic->max_on_mv(), c.target_mv);
        rig.expect_cold();
    }
}

// ---- the hash-board resets ---------------------------------------------------------

// The faithful switches make the reset phase fail closed, and the EBR order
// brings the rail up while the resets are held low. Every stop cuts
// PWR_CONTROL; the runs that go on reach the diagnostic stop.
TEST(SimHybridBringup, ResetSequencingSwitchRowsFailClosedOrRunTheirOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        std::uint64_t hold_ms;
        bool lines;         // the four reset lines exist in sysfs
        bool xil25;
        std::string error;  // prefix; empty: the run reaches the diagnostic stop
        std::vector<std::string> lines_logged;
    };
    const std::vector<Case> cases = {
        {"faithful hold below 1800", {{"BROVA_AM2_HB_RESET_BOSMINER_FAITHFUL", "1"}}, 1799, true, false,
         "Phase 2b-extended: faithful HB_RESET hold requires am2_reset_hold_ms >= 1800, got 1799", {}},
        {"re-point alone is faithful", {{"BROVA_AM2_HB_RESET_REPOINT", "1"}}, 1799, true, false,
         "Phase 2b-extended: faithful HB_RESET hold requires am2_reset_hold_ms >= 1800, got 1799", {}},
        {"faithful hold on the bank that fails", {{"BROVA_AM2_HB_RESET_BOSMINER_FAITHFUL", "1"}}, 1800, false, false,
         "Phase 2b-extended: faithful HB_RESET hold failed before enum: ", {}},
        {"hold failure tolerated outside faithful mode", {}, 1800, false, false, "",
         {"Phase 2b-extended: devmem multi-slot reset hold FAILED"}},
        {"faithful hold on sysfs lines", {{"BROVA_AM2_HB_RESET_REPOINT", "1"}}, 1800, true, false, "",
         {"Phase 2b-extended: HB0..3_RESET held LOW 1800 ms"}},
        {"trust-rail hand-over skips the hold", {{"BROVA_AM2_TRUST_RAIL_FALLBACK", "1"}}, 4000, false, false, "",
         {"Phase 2b-extended: SKIPPED long reset hold on bosminer-handoff path"}},
        {"EBR without the sysfs path",
         {{"BROVA_AM2_BM1362_RE018_COLD_SEQUENCE", "1"}, {"BROVA_AM2_ENABLE_BEFORE_RESET_RELEASE", "1"}}, 4000, true,
         true, "Phase 2b-ext(EBR): HB_RESET assert-LOW failed before rail enable: ", {}},
        {"EBR on sysfs lines",
         {{"BROVA_AM2_BM1362_RE018_COLD_SEQUENCE", "1"},
          {"BROVA_AM2_ENABLE_BEFORE_RESET_RELEASE", "1"},
          {"BROVA_AM2_HB_RESET_REPOINT", "1"}},
         1800, true, true, "",
         {"Phase 2b-ext(EBR): bosminer-faithful order", "Phase 2b-ext(EBR): energizing chip rail",
          "Phase 2b-ext(EBR): HB_RESET released HIGH AFTER rail energized"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<EnvOverride> env;
        for (const char* name : {"BROVA_AM2_HB_RESET_BOSMINER_FAITHFUL", "BROVA_AM2_HB_RESET_REPOINT",
                                 "BROVA_AM2_TRUST_RAIL_FALLBACK", "BROVA_AM2_BM1362_RE018_COLD_SEQUENCE",
                                 "BROVA_AM2_ENABLE_BEFORE_RESET_RELEASE"}) {
            env.push_back(EnvOverride::unset(name));
        }
        for (const auto& [name, value] : c.env) env.emplace_back(name, value);
        RailRig rig;
        rig.unit.config.mining.am2_reset_hold_ms = c.hold_ms;
        if (c.xil25) rig.xil25();
        if (c.lines) {
            for (std::uint32_t gpio = 897; gpio <= 900; ++gpio) rig.unit.sysfs->add_gpio(gpio, "1", "out");
        }
        // The EBR order: the chip rail must be on while HB0 is still held low.
        std::atomic<bool> rail_under_reset{false};
        auto dspic = rig.unit.dspic;
        auto sysfs = rig.unit.sysfs;
        rig.unit.hw->on_sleep([&rail_under_reset, dspic, sysfs, lines = c.lines](brovand_hal::HwClock::Instant) {
            if (lines && dspic->rail_on() && sysfs->gpio_attr(897, "value") == "0") rail_under_reset = true;
        });
        CaptureSubscriber logs;
        const Status ran = rig.run();
        rig.unit.hw->on_sleep({});
        ASSERT_FALSE(ran.has_value());
        if (c.error.empty()) {
            EXPECT_EQ(ran.error().display_chain(), DIAG_STOP_TEXT);
        } else {
            EXPECT_EQ(ran.error().display_chain().rfind(c.error, 0), 0U) << ran.error().display_chain();
            EXPECT_FALSE(any_message_starts(logs, "Phase 3: PIC cold_boot_init starting"));
        }
        for (const std::string& line : c.lines_logged) EXPECT_TRUE(any_message_starts(logs, line)) << line;
        EXPECT_EQ(rail_under_reset.load(), std::string_view(c.name) == "EBR on sysfs lines");
        if (c.lines) {
            EXPECT_EQ(rig.unit.sysfs->gpio_attr(897, "value"), "1");
        }
        rig.expect_cold();
    }
}

// ---- the faithful retry of the chain initialisation -------------------------------

// With the faithful switch, each failed initialisation below the attempt
// bound is followed by a checked hold of the resets: at least 1800 ms and
// at most 10 s, on the four slots (the .25 board's two), then the next
// attempt. A board control that cannot be opened, or a hold that does not
// take, stops the run there with the unit cold; no chip on the chain ever
// answers here, so every run but a stopped one ends in a failure. A stop
// asked for as a re-pulse begins cuts its hold short and no attempt follows.
TEST(SimHybridBringup, FaithfulRetryHoldsTheResetsBetweenFailedInitsAndStopsOnAFailedHold) {
    enum class Break : std::uint8_t { None, BoardControl, Bank, Stop };
    struct Case {
        const char* name;
        std::uint64_t hold_ms;
        bool xil25;
        const char* max_attempts;
        Break broken;
        std::size_t retries;           // re-pulse warnings
        std::size_t holds;             // re-pulse holds that ran
        std::uint64_t repulse_hold_ms;
        const char* slots;
        std::string error;             // prefix of the run's error
    };
    const std::vector<Case> cases = {
        {"long hold capped at 10 s", 60000, false, "3", Break::None, 2, 2, 10000, "[0, 1, 2, 3]",
         "Phase 4-7 ASIC init failed"},
        {"configured hold on the .25 board's slots", 2500, true, "2", Break::None, 1, 1, 2500, "[0, 2]",
         "Phase 4-7 ASIC init failed"},
        {"one attempt when the bound is 0", 1800, false, "0", Break::None, 0, 0, 1800, "", "Phase 4-7 ASIC init failed"},
        {"board control gone before the re-pulse", 1800, false, "3", Break::BoardControl, 1, 0, 1800, "",
         "HB_RESET faithful re-pulse: BoardControl::open failed: "},
        {"reset bank unmappable before the re-pulse", 1800, false, "3", Break::Bank, 1, 0, 1800, "",
         "HB_RESET faithful re-pulse failed before retry: "},
        {"stop asked for as the first re-pulse begins", 1800, false, "3", Break::Stop, 1, 1, 1800, "[0, 1, 2, 3]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brovand_hal::sim::UartCellsReset uart_cells;
        EnvOverride faithful{"BROVA_AM2_HB_RESET_BOSMINER_FAITHFUL", "1"};
        EnvOverride attempts{"BROVA_AM2_HB_RESET_MAX_ATTEMPTS", c.max_attempts};
        EnvOverride repoint = EnvOverride::unset("BROVA_AM2_HB_RESET_REPOINT");
        EnvOverride fallback = EnvOverride::unset("BROVA_AM2_UART_FALLBACK_SCAN");
        RailRig rig(/*diag_stop=*/false);
        rig.unit.config.mining.am2_reset_hold_ms = c.hold_ms;
        rig.unit.mem->place(0x41001000, 4096, std::make_shared<brovand_hal::sim::Uart16550Model>());
        auto bank = brovand_hal::sim::PlGpioBank::place_in(*rig.unit.mem, rig.unit.hw);
        bank->set_data(0x1F);  // every reset released
        if (c.xil25) rig.xil25();
        // Once the chip rail is on, the break under test (the rail comes
        // up before the chain initialisation).
        std::atomic<bool> broke{false};
        std::atomic<std::int64_t> rail_on_at{-1};
        auto dspic = rig.unit.dspic;
        auto mem = rig.unit.mem;
        auto hw = rig.unit.hw;
        const std::filesystem::path uio17 = rig.unit.tmp.path("/dev/uio17");
        rig.unit.hw->on_sleep([&, dspic, mem, hw, uio17, broken = c.broken](brovand_hal::HwClock::Instant) {
            if (!dspic->rail_on() || broke.exchange(true)) return;
            rail_on_at = std::chrono::duration_cast<std::chrono::milliseconds>(hw->elapsed()).count();
            if (broken == Break::BoardControl) {
                std::error_code ec;
                std::filesystem::remove(uio17, ec);
            } else if (broken == Break::Bank) {
                mem->fail_map(brovand_hal::sim::PlGpioBank::PHYS, EINVAL);
            }
        });
        CaptureSubscriber logs;
        CancellationToken token;
        std::optional<brovand_common::sim::StopWhenLogged> stop;
        if (c.broken == Break::Stop) stop.emplace(token, "BM1362 init failed — re-pulsing HB_RESET");
        const Status ran = rig.run(token);
        stop.reset();
        rig.unit.hw->on_sleep({});
        if (c.broken == Break::Stop) {
            EXPECT_TRUE(ran.has_value()) << ran.error().display_chain();
        } else {
            ASSERT_FALSE(ran.has_value());
            EXPECT_EQ(ran.error().display_chain().rfind(c.error, 0), 0U) << ran.error().display_chain();
        }
        EXPECT_EQ(count_containing(logs, "BM1362 init failed — re-pulsing HB_RESET"), c.retries);
        // The holds after the rail came on are the re-pulses.
        ASSERT_GE(rail_on_at.load(), 0);
        std::size_t holds = 0;
        for (const auto& e : logs.with_message("am2 hashboard resets held (multi-slot simultaneous, AXI-GPIO 0x41210000)")) {
            if (e.field("hold_ms") != std::to_string(c.repulse_hold_ms) || e.field("slots") != c.slots) continue;
            ++holds;
        }
        // Phase 2b-extended holds the same configured time on the same slots
        // once before the rail.
        const std::size_t before_rail = c.hold_ms == c.repulse_hold_ms && *c.slots != '\0' ? 1 : 0;
        EXPECT_EQ(holds, c.holds + before_rail);
        // Each re-pulse drove its slots low together for at least its hold
        // (other threads' sleeps move the shared clock too) and released
        // them; the teardown's single-slot pulses are not re-pulses.
        const std::uint32_t held_low = c.xil25 ? 0xAU : 0x0U;
        std::size_t lows = 0;
        std::optional<std::int64_t> low_since;
        for (const auto& store : bank->data_stores()) {
            const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(store.at).count();
            if (at < rail_on_at.load()) continue;
            if (!low_since && (store.value & 0xF) == held_low) {
                low_since = at;
            } else if (low_since && (store.value & 0xF) == 0xF) {
                if (c.broken == Break::Stop) {
                    EXPECT_LT(at - *low_since, static_cast<std::int64_t>(c.repulse_hold_ms));
                } else {
                    EXPECT_GE(at - *low_since, static_cast<std::int64_t>(c.repulse_hold_ms));
                }
                low_since.reset();
                ++lows;
            }
        }
        EXPECT_FALSE(low_since.has_value()) << "a re-pulse left its resets low";
        EXPECT_EQ(lows, c.holds);
        rig.expect_cold();
    }
}

// ---- the FPGA pre-init before enumeration ----------------------------------------

// Fix-C programs the chain-common block before the first enumeration, on the
// .25 board only; the enumeration then fails here (no chips answer) and the
// failure ladder leaves the unit cold.
TEST(SimHybridBringup, FpgaPreinitProgramsTheChainBlockBeforeEnumerationOnTheXil25BoardOnly) {
    for (const bool xil25 : {true, false}) {
        SCOPED_TRACE(xil25 ? "xil-25" : "other board");
        brovand_hal::sim::UartCellsReset uart_cells;
        EnvOverride preinit{"BROVA_AM2_FPGA_CTRL_PREINIT", "1"};
        RailRig rig(/*diag_stop=*/false);
        // The chain UART's registers, so the post-enable RX gate opens it.
        rig.unit.mem->place(0x41001000, 4096, std::make_shared<brovand_hal::sim::Uart16550Model>());
        if (xil25) rig.xil25();
        CaptureSubscriber logs;
        const Status ran = rig.run();
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().display_chain().rfind("Phase 4-7 ASIC init failed", 0), 0U) << ran.error().display_chain();
        namespace fc = brovand_hal::fpga_chain;
        if (xil25) {
            EXPECT_TRUE(any_message_starts(logs, "Fix-C: FPGA chain-common CTRL+BAUD pre-programmed before cold enum"))
                << line_with(logs, "Fix-C");
            EXPECT_EQ(rig.unit.engine->peek(fc::Block::Common, fc::AM2_CTRL), 0x00901002U);
            EXPECT_EQ(rig.unit.engine->peek(fc::Block::Common, fc::BAUD_REG), 108U);
        } else {
            EXPECT_FALSE(any_message_starts(logs, "Fix-C"));
            EXPECT_EQ(rig.unit.engine->peek(fc::Block::Common, fc::AM2_CTRL), 0U);
        }
        rig.expect_cold();
    }
}

// ---- every powered controller is fed -----------------------------------------------

// The most beats of `selected` that fall strictly between two beats of
// `other`, or after its last one, counted from `other`'s first beat (none:
// every beat of `selected`).
std::size_t most_beats_between(const std::vector<brovand_hal::HwClock::Instant>& selected,
                               const std::vector<brovand_hal::HwClock::Instant>& other) {
    if (other.empty()) return selected.size();
    std::size_t most = 0;
    for (std::size_t k = 0; k < other.size(); ++k) {
        const auto from = other[k];
        const auto to = k + 1 < other.size() ? std::optional{other[k + 1]} : std::nullopt;
        const auto between = std::count_if(selected.begin(), selected.end(),
                                           [&](auto at) { return at > from && (!to || at < *to); });
        most = std::max(most, static_cast<std::size_t>(between));
    }
    return most;
}

// A controller the run powers beside the selected one gets the heartbeat
// too, with or without the keep-alive switch: unfed, its watchdog would cut
// its rail a minute into mining and take its board's sensors with it.
TEST(SimHybridBringup, EveryControllerTheRunPowersIsFedWhileItsRailIsOn) {
    for (const bool keepalive_switch : {false, true}) {
        SCOPED_TRACE(keepalive_switch ? "keep-alive switch on" : "keep-alive switch off");
        brovand_hal::sim::UartCellsReset uart_cells;
        EnvOverride all{"BROVA_AM2_VOLTAGE_ENABLE_ALL_ACTIVE_PICS", "1"};
        EnvOverride keepalive = keepalive_switch ? EnvOverride("BROVA_AM2_HEARTBEAT_ALL_ACTIVE_PICS", "1")
                                                 : EnvOverride::unset("BROVA_AM2_HEARTBEAT_ALL_ACTIVE_PICS");
        RailRig rig(/*diag_stop=*/false);
        rig.unit.mem->place(0x41001000, 4096, std::make_shared<brovand_hal::sim::Uart16550Model>());
        auto second = std::make_shared<SimDspic33>(rig.unit.hw, 0x89);
        rig.unit.bus0->attach(0x21, second);
        CaptureSubscriber logs;
        const Status ran = rig.run();
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().display_chain().rfind("Phase 4-7 ASIC init failed", 0), 0U) << ran.error().display_chain();
        ASSERT_TRUE(logs.contains("Wave-25.10: 0x21 ENABLE_VOLTAGE accepted; rail unverified until Phase 4 chain "
                                  "enumeration"));
        EXPECT_EQ(count_containing(logs, "PIC heartbeat also keepaliving active dsPIC 0x21"), 1U);
        // Fed beside the selected controller from the heartbeat's start, so
        // never silent for the minute after which a controller's watchdog
        // cuts its rail. Unfed it gets a handful of beats over the run while
        // the selected one gets dozens. The counts and the silence before
        // the heartbeat starts vary with when each rail came on, so neither
        // is compared exactly with the selected controller's. The silence is
        // counted in the selected controller's beats, not in seconds: the
        // virtual clock moves with every thread's sleeps, so a heartbeat
        // thread that a loaded host leaves unscheduled reads as minutes of
        // silence on both controllers.
        EXPECT_GE(second->heartbeats() * 2, rig.unit.dspic->heartbeats());
        EXPECT_LE(most_beats_between(rig.unit.dspic->heartbeat_times(), second->heartbeat_times()), 2U);
        EXPECT_FALSE(second->rail_on());
        rig.expect_cold();
    }
}

// ---- the dsPIC wake-up --------------------------------------------------------------

// The Phase 0d variants, the bus prime of the other controllers, the idle
// heartbeats (or the single settle) and the sensor warm-ups: which bytes
// reach which controller, and whether cold_boot_init may skip its own
// heartbeat loop.
TEST(SimHybridBringup, WakeUpVariantsSendTheirSequenceAndDecideTheWarmupLoop) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        bool config_warmup;
        bool xil25;
        bool second_controller;  // a dsPIC at 0x21 (0x22 stays absent)
        bool fail_first_idle_beat;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        const char* skip_warmup_loop;
        std::function<void(const SimDspic33& selected, const SimDspic33& second)> check;
    };
    const std::vector<Case> cases = {
        {"bare with jump, five beats", {{"BROVA_AM2_PIC_RESET_AND_START_APP", "1"}}, true, false, false, false,
         {"Phase 0d: PIC reset+start-app warmup (variant=s9-era-bare-with-jump)",
          "Phase 0d: warmup complete (5/5 stable heartbeats)"},
         {"Phase 0d-post"}, "true",
         [](const SimDspic33& sel, const SimDspic33&) {
             EXPECT_GE(sel.resets(), 1);
             EXPECT_GE(sel.jumps(), 1);
         }},
        {"one idle beat lost", {{"BROVA_AM2_PIC_RESET_AND_START_APP", "1"}}, true, false, false, true,
         {"Phase 0d: idle heartbeat failed (non-fatal, continuing)", "Phase 0d: warmup complete (4/5 stable heartbeats)"},
         {}, "false", nullptr},
        {"bare without jump", {{"BROVA_AM2_PIC_RESET_AND_START_APP", "1"}, {"BROVA_AM2_PIC_RESET_NO_JUMP", "1"}}, true,
         false, false, false, {"(variant=s9-era-bare-no-jump)"}, {}, nullptr,
         [](const SimDspic33& sel, const SimDspic33&) {
             EXPECT_GE(sel.resets(), 1);
             EXPECT_EQ(sel.jumps(), 0);
         }},
        {"faithful settle in place of the beats",
         {{"BROVA_AM2_PIC_RESET_AND_START_APP", "1"}, {"BROVA_AM2_DSPIC_BOSMINER_FAITHFUL", "1"}}, true, false, false,
         false, {"Phase 0d (Wave-42): 500 ms settle complete"}, {"Phase 0d: idle heartbeat OK"}, "true", nullptr},
        {"configuration switch wins over the environment", {{"BROVA_AM2_PIC_RESET_AND_START_APP", "1"}}, false, false,
         false, false, {"Phase 0d: warmup disabled by config"}, {"Phase 0d: PIC reset+start-app warmup"}, "false",
         [](const SimDspic33& sel, const SimDspic33&) { EXPECT_EQ(sel.resets(), 0); }},
        {"gate closed", {}, true, false, false, false, {"Phase 0d: warmup config enabled but env gate"},
         {"Phase 0d: PIC reset+start-app warmup"}, "false", nullptr},
        {"standalone recipe on the .25 board", {{"BROVA_AM2_STANDALONE_RE_FIX", "1"}}, true, true, false, false,
         {"(variant=wave56-standalone-re-fix-framed)", "Phase 0d-post (Wave-55f): LM75A passthrough warmup ENGAGED"},
         {}, nullptr, nullptr},
        {"strace variant wins over the standalone recipe",
         {{"BROVA_AM2_STANDALONE_RE_FIX", "1"}, {"BROVA_AM2_PIC_RESET_STRACE_DERIVED", "1"}}, true, true, false, false,
         {"(variant=wave28-strace-derived)"}, {}, nullptr, nullptr},
        {"LM75 pass-through needs exactly one", {{"BROVA_AM2_DSPIC_BOSMINER_LM75_PASSTHROUGH", "true"}}, true, false,
         false, false, {}, {"Phase 0d-post"}, nullptr, nullptr},
        {"LM75 pass-through on one, skip switch wins",
         {{"BROVA_AM2_DSPIC_BOSMINER_LM75_PASSTHROUGH", "1"}, {"BROVA_AM2_SKIP_LM75_PASSTHROUGH", "1"}}, true, false,
         false, false, {}, {"Phase 0d-post"}, nullptr, nullptr},
        {"LM75 pass-through on one", {{"BROVA_AM2_DSPIC_BOSMINER_LM75_PASSTHROUGH", "1"}}, true, false, false, false,
         {"Phase 0d-post (Wave-55f): LM75A passthrough warmup ENGAGED"}, {}, nullptr, nullptr},
        {"sensor-only on the selected chain controller", {{"BROVA_AM2_DSPIC_SENSOR_ONLY", "1"}}, true, false, false,
         false, {"SENSOR_ONLY set but effective-chain dsPIC addr == selected addr (0x20)"}, {"Phase 0d-post"}, nullptr,
         nullptr},
        {"bus prime warms the present controller and skips the absent one",
         {{"BROVA_AM2_PIC_RESET_AND_START_APP", "1"}, {"BROVA_AM2_VOLTAGE_ENABLE_ALL_ACTIVE_PICS", "1"}}, true, false,
         true, false,
         {"Phase 0d (Wave-55l): bus-prime warmup on 0x21 BEFORE selected 0x20",
          "Phase 0d (Wave-55l): bus-prime warmup on 0x21 OK", "Phase 0d bus-prime: skipping ABSENT dsPIC 0x22"},
         {"bus-prime warmup on 0x22"}, "true",
         [](const SimDspic33&, const SimDspic33& second) { EXPECT_GE(second.resets(), 1); }},
        {"EEPROM bus warm-up", {{"BROVA_AM2_EEPROM_BUS_WARMUP", "1"}}, true, false, false, false,
         {"EEPROM bus warm-up OK", "EEPROM bus warm-up read failed"}, {}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<EnvOverride> env;
        for (const char* name :
             {"BROVA_AM2_PIC_RESET_AND_START_APP", "BROVA_AM2_PIC_RESET_NO_JUMP", "BROVA_AM2_PIC_RESET_STRACE_DERIVED",
              "BROVA_AM2_STANDALONE_RE_FIX", "BROVA_AM2_DSPIC_BOSMINER_FAITHFUL",
              "BROVA_AM2_DSPIC_BOSMINER_LM75_PASSTHROUGH", "BROVA_AM2_SKIP_LM75_PASSTHROUGH",
              "BROVA_AM2_DSPIC_SENSOR_ONLY", "BROVA_AM2_VOLTAGE_ENABLE_ALL_ACTIVE_PICS", "BROVA_AM2_EEPROM_BUS_WARMUP"}) {
            env.push_back(EnvOverride::unset(name));
        }
        for (const auto& [name, value] : c.env) env.emplace_back(name, value);
        RailRig rig;
        rig.unit.config.mining.am2_dspic_warmup_before_get_version = c.config_warmup;
        if (c.xil25) rig.xil25();
        auto second = std::make_shared<SimDspic33>(rig.unit.hw, 0x89);
        if (c.second_controller) rig.unit.bus0->attach(0x21, second);
        CaptureSubscriber logs;
        // Every thread that sleeps runs the hook: arm the loss exactly once.
        std::atomic<bool> nacked{false};
        if (c.fail_first_idle_beat) {
            auto dspic = rig.unit.dspic;
            rig.unit.hw->on_sleep([&logs, &nacked, dspic](brovand_hal::HwClock::Instant) {
                if (nacked.load() || !any_message_starts(logs, "running 5×1Hz idle heartbeats")) return;
                if (nacked.exchange(true)) return;
                dspic->nack_transfers(1, 1);
            });
        }
        const Status ran = rig.run();
        rig.unit.hw->on_sleep({});
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().display_chain(), DIAG_STOP_TEXT);
        for (const std::string& line : c.present) EXPECT_TRUE(any_message_starts(logs, line)) << line;
        for (const std::string& line : c.absent) EXPECT_FALSE(any_message_starts(logs, line)) << line_with(logs, line);
        if (c.skip_warmup_loop) {
            bool found = false;
            for (const auto& e : logs.events()) {
                if (e.message.find("Phase 3: PIC cold_boot_init starting") == std::string::npos) continue;
                found = true;
                EXPECT_EQ(e.field("skip_warmup_loop"), c.skip_warmup_loop);
            }
            EXPECT_TRUE(found);
        }
        if (c.check) c.check(*rig.unit.dspic, *second);
        EXPECT_FALSE(second->rail_on());
        rig.expect_cold();
    }
}

// ---- the rail evidence ------------------------------------------------------------

// Framed firmware refuses 0x3B cleanly: only the .25 board falls through to
// the 0x3A measure, and only there does the chain controller's evidence
// follow when it is the selected one. A bare (0x86) controller answers 0x3B
// itself.
TEST(SimHybridBringup, RailEvidenceFollowsTheFirmwareAndTheBoard) {
    struct Case {
        const char* name;
        bool xil25;
        bool bare;
        bool lm75_proxy;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"framed, other board", false, false, false,
         {"dsPIC 0x3B read failed (selected PIC 0x20)"},
         {"BLK-5 fall-through", "EFFECTIVE chain PIC", "DIE-TEMP RAIL PROXY", "RAW FRAMED TELEMETRY DUMP"}},
        {"framed, xil-25", true, false, false,
         {"dsPIC 0x3B read failed (selected PIC 0x20)", "via BLK-5 fall-through (selected PIC 0x20",
          "via BLK-5 fall-through (EFFECTIVE chain PIC 0x20", "DIE-TEMP RAIL PROXY (EFFECTIVE chain PIC 0x20): max LM75",
          "RAW FRAMED TELEMETRY DUMP (0x20) summary"},
         {"rail-proxy verdict"}},
        {"framed, xil-25, LM75 proxy", true, false, true,
         {"AM2 .25 rail-proxy verdict: lm75=40.00C delta=NaNC verdict=RAIL_UP", "RAW FRAMED TELEMETRY DUMP (0x20) summary"},
         {"DIE-TEMP RAIL PROXY"}},
        {"bare (0x86), other board", false, true, false,
         {"dsPIC voltage feedback (selected PIC 0x20", "dsPIC ANALOG-ADC rail measure (selected PIC 0x20"},
         {"dsPIC 0x3B read failed", "EFFECTIVE chain PIC"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvOverride proxy = c.lm75_proxy ? EnvOverride("BROVA_AM2_LM75_RAIL_PROXY", "1")
                                         : EnvOverride::unset("BROVA_AM2_LM75_RAIL_PROXY");
        EnvOverride delta{"BROVA_AM2_LM75_RAIL_PROXY_DELTA_MS", "0"};
        EnvOverride force = EnvOverride::unset("BROVA_AM2_FORCE_FW89_ENCODING");
        RailRig rig;
        // The bare controller is the degraded application, trusted here.
        EnvOverride trusted{"BROVA_AM2_TRUST_DEGRADED_FW", "1"};
        if (c.bare) {
            auto bare = std::make_shared<SimDspic33>(rig.unit.hw, 0x86);
            rig.unit.dspic = bare;
            rig.unit.bus0->attach(0x20, bare);
        }
        for (std::uint8_t s = 0x48; s <= 0x4B; ++s) rig.unit.dspic->set_temp_c(s, 40);
        if (c.xil25) rig.xil25();
        CaptureSubscriber logs;
        const Status ran = rig.run();
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().display_chain(), DIAG_STOP_TEXT);
        for (const std::string& line : c.present) EXPECT_TRUE(any_message_starts(logs, line)) << line;
        for (const std::string& line : c.absent) EXPECT_FALSE(any_message_starts(logs, line)) << line_with(logs, line);
        rig.expect_cold();
    }
}

// A stop while the rail proxy waits for the boards to warm (the chip rail is
// on) ends the wait at once: no verdict after it, the unit left cold.
TEST(SimHybridBringup, StopDuringTheRailProxyWaitEndsItAtOnce) {
    EnvOverride proxy{"BROVA_AM2_LM75_RAIL_PROXY", "1"};
    EnvOverride delta{"BROVA_AM2_LM75_RAIL_PROXY_DELTA_MS", "60000"};
    EnvOverride force = EnvOverride::unset("BROVA_AM2_FORCE_FW89_ENCODING");
    EnvOverride trusted{"BROVA_AM2_TRUST_DEGRADED_FW", "1"};
    RailRig rig;
    for (std::uint8_t s = 0x48; s <= 0x4B; ++s) rig.unit.dspic->set_temp_c(s, 40);
    rig.xil25();
    CaptureSubscriber logs;
    CancellationToken token;
    // The line just before the wait: the first pause after it is the wait.
    rig.unit.hw->on_sleep([&logs, token](brovand_hal::HwClock::Instant) {
        if (!token.is_cancelled() && any_message_starts(logs, "via BLK-5 fall-through (EFFECTIVE chain PIC")) {
            token.cancel();
        }
    });
    const Status ran = run_rig(rig.unit, token);
    rig.unit.hw->on_sleep({});
    ASSERT_TRUE(any_message_starts(logs, "via BLK-5 fall-through (EFFECTIVE chain PIC"));
    EXPECT_TRUE(ran.has_value()) << ran.error().display_chain();
    EXPECT_FALSE(any_message_starts(logs, "AM2 .25 rail-proxy verdict")) << line_with(logs, "rail-proxy verdict");
    EXPECT_FALSE(any_message_starts(logs, "RAW FRAMED TELEMETRY DUMP"));
    rig.expect_cold();
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining
