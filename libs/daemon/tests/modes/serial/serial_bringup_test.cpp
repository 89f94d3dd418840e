// The serial bring-up against simulated hardware: the energize gate over
// hash-board EEPROMs, the passthrough drain, the PIC firmware ladder, the
// power stages per family, and the teardown every way out of a run takes.
#include "serial_rig.hpp"

#include <brovand/modes/power_cut.hpp>
#include <brovand/modes/serial/passthrough_gate.hpp>
#include <brovand/modes/serial/power.hpp>
#include <brovand/modes/serial/probes.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/chain_stepping_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace brovand::serial_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using test::SerialRig;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(SerialPicProbe, ReplyValidityAndClasses) {
    // The version is compared only when the reply is expected to be valid, so the number in an
    // invalid row such as the lone 0x42 has no effect.
    struct Case {
        Bytes reply;
        VersionReply expected;
        const char* klass;
    };
    // A framed reply needs 0x17 among its first two bytes, on either side of 0x05, and has the
    // version third: 05 17 89 gives 0x89, while 05 00 89 is refused. A short reply has the version
    // first, as in 89 00. Noise is recognised by each byte being twice the one before, so 05 0A 14
    // (5, 10, 20) is noise in spite of its leading 0x05.
    const Case cases[] = {
        {{0x05, 0x17, 0x89, 0x00, 0x00}, {true, 0x89}, "valid-fw"},
        {{0x17, 0x05, 0x86}, {true, 0x86}, "valid-fw"},
        {{0x05, 0x00, 0x89}, {false, 0}, "unknown"},
        {{0xB9}, {true, 0xB9}, "valid-fw"},
        {{0x01, 0x02, 0x04, 0x08, 0x10}, {false, 0}, "shift-left-bus-noise"},
        {{0x05, 0x0A, 0x14}, {false, 0}, "shift-left-bus-noise"},
        {{0x89, 0x00}, {true, 0x89}, "valid-fw"},
        {{}, {false, 0}, "empty"},
        {{0x00, 0x00}, {false, 0}, "all-zero"},
        {{0xFF, 0xFF, 0xFF}, {false, 0}, "all-ff"},
        {{0x42}, {false, 0x42}, "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(brovand_common::text::debug_hex_bytes(c.reply));
        // Validity and class come from two separate functions, and the table holds them together:
        // every valid row is classed valid-fw and no invalid row is.
        const VersionReply got = classify_version_reply(c.reply, c.reply.size());
        EXPECT_EQ(got.valid, c.expected.valid);
        if (c.expected.valid) {
            EXPECT_EQ(got.version, c.expected.version);
        }
        EXPECT_EQ(version_reply_class(c.reply), c.klass);
    }
}

TEST(SerialPicProbe, RecentSamplesAreTheLastSixOldestFirst) {
    std::vector<std::string> samples;
    EXPECT_EQ(format_recent_samples(samples), "");
    for (int i = 1; i <= 8; ++i) samples.push_back("s" + std::to_string(i));
    // Of eight samples the first two are dropped. Below, a list shorter than six is joined as it
    // is, without padding.
    EXPECT_EQ(format_recent_samples(samples), "s3 | s4 | s5 | s6 | s7 | s8");
    samples.resize(2);
    EXPECT_EQ(format_recent_samples(samples), "s1 | s2");
}

TEST(SimSerialPicProbe, LadderReadsTheFirmwareOrReportsEverySample) {
    SerialRig rig;
    rig.add_dspics(2);
    const auto service = rig.spawn_service();
    auto fw = probe_pic_version(rig.env, service, 0x21);
    ASSERT_TRUE(fw.has_value()) << fw.error().display_chain();
    EXPECT_EQ(*fw, 0x89);

    // The address stops acknowledging only after a good read, so the same service and controller
    // are seen both answering and failing.
    rig.bus0->nack_address(0x21, true);
    CaptureSubscriber logs;
    auto failed = probe_pic_version(rig.env, service, 0x21);
    ASSERT_FALSE(failed.has_value());
    const std::string text = failed.error().display_chain();
    EXPECT_TRUE(text.starts_with("BM1362 direct PIC service GET_VERSION failed at 0x21: no valid framed/short 0x17 "
                                 "response after 3 attempts; recent samples: framed-55aa0417001b#1:transaction-error:"))
        << text;
    // Two forms of the request with three attempts each make six samples, and six samples have
    // five separators between them. Six is also the most the formatter keeps, so none is lost from
    // the error text.
    EXPECT_EQ(std::count(text.begin(), text.end(), '|'), 5);
    EXPECT_EQ(logs.with_message("BM1362 direct PIC GET_VERSION transaction failed").size(), 6U);
}

// ---- energize gate -----------------------------------------------------------

TEST(SimSerialEnergizeGate, OutcomesFollowTheProbesAndSwitches) {
    struct Case {
        const char* name;
        std::optional<std::string> slot0;
        const char* strict;
        const char* degraded;
        bool passes;
        const char* line;
    };
    const std::string known("\x04\x11\x00\x00", 4);
    const std::string unknown("\x07\x07\x00\x00", 4);
    // Only slot 0 and the two switches vary. An unknown board passes with a telemetry line unless
    // strict is on, and strict accepts 1 and true in either case but not yes. Accepting degraded
    // hardware lets the board through even under strict. The refused row has no line here, since
    // its text is taken from the error further down.
    const Case cases[] = {
        {"known board, strict", known, "1", nullptr, true, "serial-mining: energize gate ACCEPTED"},
        {"unknown board, not strict", unknown, nullptr, nullptr, true,
         "serial-mining: [ENERGIZE-REFUSED telemetry-only — would refuse if BROVA_AM2_STRICT_SKU_REFUSE=1] "
         "chain=0 reason=malformed-preamble evidence=[0x07 0x07]"},
        {"unknown board, strict", unknown, "TRUE", nullptr, false, nullptr},
        {"unknown board, strict, degraded accepted", unknown, "true", "1", true, nullptr},
        {"strict 'yes' is not strict", unknown, "yes", nullptr, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SerialRig rig;
        if (c.slot0) rig.tmp.write("/sys/bus/i2c/devices/1-0050/eeprom", *c.slot0);
        // Slots 1 and 2 are the same in every case: 256 bytes of 0xFF read as a blank EEPROM, and
        // a single byte counts as unreadable. Neither causes a refusal, as the strict case with a
        // known board in slot 0 passes.
        rig.tmp.write("/sys/bus/i2c/devices/1-0051/eeprom", std::string(256, '\xFF'));
        rig.tmp.write("/sys/bus/i2c/devices/1-0052/eeprom", std::string(1, '\x04'));
        // The optionals create an override only when the case asks for one and drop it at the end
        // of the iteration, so no switch leaks into the next case.
        std::optional<EnvOverride> strict;
        std::optional<EnvOverride> degraded;
        if (c.strict) strict.emplace("BROVA_AM2_STRICT_SKU_REFUSE", c.strict);
        if (c.degraded) degraded.emplace("BROVA_AM2_ACCEPT_DEGRADED_HARDWARE", c.degraded);
        CaptureSubscriber logs;
        auto gate = run_energize_gate(rig.env);
        EXPECT_EQ(gate.has_value(), c.passes);
        const auto probes = logs.with_message("serial-mining: hashboard-SKU energize-gate probes");
        ASSERT_EQ(probes.size(), 1U);
        // The probe results are logged once whether the gate passes or refuses, so this is checked
        // before the outcome is looked at.
        EXPECT_NE(probes[0].field("probes")->find("BlankEeprom { chain: 1 }, EepromUnreadable { chain: 2 }"),
                  std::string::npos)
            << *probes[0].field("probes");
        if (c.line) {
            EXPECT_TRUE(logs.contains(c.line));
        }
        if (!c.passes) {
            const std::string prefix = "serial-mining hashboard-SKU energize gate refused: ";
            const std::string text = gate.error().display_chain();
            // This must stop the test on a mismatch, because substr below throws when the text is
            // shorter than the prefix. The log line carries the same reason as the error, only
            // without that prefix.
            ASSERT_TRUE(text.starts_with(prefix));
            EXPECT_EQ(logs.with_message("serial-mining: [ENERGIZE-REFUSED] " + text.substr(prefix.size())).size(), 1U);
        }
    }
}

TEST(SimSerialEnergizeGate, SlowSlotSpendsTheSharedDeadline) {
    SerialRig rig;
    // Only slot 0 has an EEPROM file, so slots 1 and 2 never become ready and both end in a
    // timeout.
    rig.tmp.write("/sys/bus/i2c/devices/1-0050/eeprom", std::string("\x04\x11\x01", 3));
    CaptureSubscriber logs;
    auto gate = run_energize_gate(rig.env);
    EXPECT_TRUE(gate.has_value());
    const auto probes = logs.with_message("serial-mining: hashboard-SKU energize-gate probes");
    ASSERT_EQ(probes.size(), 1U);
    EXPECT_NE(probes[0].field("probes")->find("EepromReadinessTimeout { chain: 1 }, EepromReadinessTimeout { chain: 2 }"),
              std::string::npos);
    // Slot 1 is retried until the 2 s deadline; slot 2 gets a single try.
    const auto slept = rig.clock->sleeps();
    // The shared budget shows in the count: 40 waits of 50 ms make the 2 s. A deadline of its own
    // for slot 2 would have added another 40.
    EXPECT_EQ(std::count(slept.begin(), slept.end(), brovand_hal::HwClock::Duration(50ms)), 40);
}

// ---- passthrough --------------------------------------------------------------

// A passthrough line with line noise behind its backlog: every read returns
// at once (an idle passthrough line waits up to 0.1 s of real time).
struct PassthroughRig {
    brovand_common::sim::TempRoot tmp;
    EnvOverride prefer = EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    std::shared_ptr<brovand_hal::sim::SteppingClock> clock = std::make_shared<brovand_hal::sim::SteppingClock>(5ms);
    brovand_hal::HwEnv env;
    std::unique_ptr<brovand_hal::sim::ChainPtyPeer> peer;
    // No chain model is attached to the peer, so the line carries just what a test injects or
    // starts, and whatever the code under test writes stays visible as received bytes.
    PassthroughRig() {
        env.root = tmp.root();
        env.clock = clock;
        env.mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
        peer = brovand_hal::sim::ChainPtyPeer::create(tmp, "/dev/ttyS2");
    }
};

TEST(SimSerialPassthrough, DrainCountsTheBacklogForFiveSeconds) {
    PassthroughRig rig;
    auto link = brovand_hal::serial_chain::SerialChainBackend::open_passthrough(rig.env, 0, "/dev/ttyS2");
    ASSERT_TRUE(link.has_value());
    (*link)->set_response_len(9);
    // Each frame is the two bytes AA 55 followed by nine more, which matches the response length
    // of 9 set above. The last byte differs from frame to frame: 0x80, 0x81, 0x82.
    for (int i = 0; i < 3; ++i) {
        rig.peer->inject(Bytes{0xAA, 0x55, 1, 2, 3, 4, 5, 6, 7, 8, static_cast<std::uint8_t>(0x80 | i)});
    }
    // The noise starts after the three frames are queued, so it lies behind them. It keeps the
    // reads returning but must not be counted as frames.
    rig.peer->start(true);
    const auto start = rig.clock->now();
    EXPECT_EQ(drain_passthrough_backlog(rig.env, **link), 3U);
    // The drain uses its full window on the rig's clock and does not leave early once the backlog
    // has been read.
    EXPECT_GE(rig.clock->now() - start, 5s);
    rig.peer->stop();
}

TEST(SimSerialPassthrough, OpensKeepingTheLineAndWritesNothing) {
    PassthroughRig rig;
    rig.peer->start(true);
    SerialSelection selection;
    selection.response_len = 7;
    CaptureSubscriber logs;
    auto chain = open_passthrough_chain(rig.env, selection, "/dev/ttyS2");
    // Stopped ahead of the first ASSERT, which would otherwise leave the test with the noise still
    // running.
    rig.peer->stop();
    ASSERT_TRUE(chain.has_value()) << chain.error().display_chain();
    // The length of 7 comes from the selection, which shows that the opened link takes it over.
    EXPECT_EQ((*chain)->response_len(), 7U);
    const auto drained = logs.with_message("Passthrough serial backlog drained before own work dispatch");
    ASSERT_EQ(drained.size(), 1U);
    EXPECT_EQ(drained[0].field("drained_frames"), "0");
    EXPECT_EQ(drained[0].field("window_ms"), "5000");
    EXPECT_TRUE(logs.contains("Opening /dev/ttyS2 in preserve-state passthrough mode"));
    EXPECT_TRUE(logs.contains("Phase 3: SKIPPED - passthrough mode does not own PIC voltage state"));
    // One more pump picks up anything still waiting on the line before the check that nothing was
    // written.
    rig.peer->pump();
    EXPECT_TRUE(rig.peer->received().empty());

    auto missing = open_passthrough_chain(rig.env, selection, "/dev/ttyS5");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().display_chain().starts_with("Failed to open passthrough serial backend: "));
}

// ---- power stages and teardown -------------------------------------------------

SerialSelection family(std::uint16_t chip_id, bool nopic) {
    SerialSelection s;
    s.chip_id = chip_id;
    // Sets at most one family flag: 0x1398 turns on is_bm1398 alone, and an id not listed here
    // turns on none. Tests use this to enter a power stage directly, without running the detection
    // that normally fills the selection.
    s.is_bm1398 = chip_id == 0x1398;
    s.is_bm1366 = chip_id == 0x1366;
    s.is_bm1368 = chip_id == 0x1368;
    s.is_bm1370 = chip_id == 0x1370;
    s.is_bm1362 = chip_id == 0x1362;
    s.nopic = nopic;
    return s;
}

TEST(SimSerialPower, DspicInitSkipsAFailedBoardAndTeardownDisablesTheOthers) {
    SerialRig rig;
    rig.add_dspics(3);
    rig.bus0->nack_address(0x21, true);
    brovand::config::BrovandConfig config;
    // This voltage lies outside the range for the BM1398 profile, so the stage must replace it.
    // The log lines below expect 13.80 V and a single warning, not one per board.
    config.mining.voltage_mv = 11939;
    CaptureSubscriber logs;
    {
        auto state = rig.state(config, family(0x1398, false));
        // The stage needs the I2C service in the state beforehand and does not start one itself;
        // the test without a service shows the error.
        state->i2c = rig.spawn_service();
        ASSERT_TRUE(dspic_voltage_init(*state));
        EXPECT_TRUE(rig.dspics[0]->rail_on());
        EXPECT_FALSE(rig.dspics[1]->rail_on());
        EXPECT_TRUE(rig.dspics[2]->rail_on());
        ASSERT_TRUE(state->guard.heartbeat_targets().has_value());
        // Only boards that were switched on become heartbeat targets. The teardown works from this
        // list, which is why it later logs two switch-offs and leaves 0x21 out.
        EXPECT_EQ(state->guard.heartbeat_targets()->addrs, (std::vector<std::uint8_t>{0x20, 0x22}));
        EXPECT_TRUE(logs.contains("Phase 1: dsPIC voltage init at [32, 33, 34]"));
        EXPECT_TRUE(logs.contains("dsPIC 0x20: voltage 13.80 V, DC-DC enabled"));
        EXPECT_EQ(logs.with_message("Serial BM1398 cold boot received out-of-range dsPIC voltage — using profile default")
                      .size(),
                  1U);
        // The 21 s ASIC boot wait, in the steps a stop can cut short.
        const auto slept = rig.clock->sleeps();
        // The wait is 42 steps of 500 ms, 21 s in all. Earlier sleeps may come before it, so only
        // the last 42 are examined, and the size check keeps end() - 42 inside the vector.
        ASSERT_GE(slept.size(), 42U);
        EXPECT_TRUE(std::all_of(slept.end() - 42, slept.end(),
                                [](auto d) { return d == brovand_hal::HwClock::Duration(500ms); }));
    }
    EXPECT_FALSE(rig.dspics[0]->rail_on());
    EXPECT_FALSE(rig.dspics[2]->rail_on());
    const auto off = logs.with_message("serial am2 dsPIC voltage disabled during teardown (cut-hash-before-noise)");
    ASSERT_EQ(off.size(), 2U);
    EXPECT_EQ(off[0].field("addr"), "0x20");
    // No one called the teardown here; the reason drop marks the one run by the destructor of the
    // state.
    EXPECT_EQ(off[0].field("reason"), "drop");
    EXPECT_EQ(off[1].field("addr"), "0x22");
}

// One board at the dangerous temperature before its rail goes on stops the
// unit there, as the mining loop's dangerous-temperature stop does: it and
// the boards after it get neither a voltage set nor an enable, and the
// teardown switches off the one before it.
TEST(SimSerialPower, DspicInitStopsAtABoardAlreadyAtTheDangerousTemperature) {
    SerialRig rig;
    rig.add_dspics(3);
    // All sensors of the middle board read exactly the limit of 75, so the test also fixes that
    // the comparison is at or above, not strictly above.
    for (const std::uint8_t sensor : brovand_asic::dspic::LM75_SENSORS) rig.dspics[1]->set_temp_c(sensor, 75);
    brovand::config::BrovandConfig config;
    config.thermal.dangerous_temp_c = 75;
    CaptureSubscriber logs;
    {
        auto state = rig.state(config, family(0x1398, false));
        state->i2c = rig.spawn_service();
        auto r = dspic_voltage_init(*state);
        // Unlike a board that does not answer, which is skipped, a hot board ends the whole stage
        // with an error.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display_chain(),
                  "HASH BOARD TOO HOT TO SWITCH ON — dsPIC voltage init stopped: PIC error on addr 0x21: hash board "
                  "reads 75.0 °C before its rail is switched on, at or above the dangerous limit of 75 °C — rail left "
                  "off");
        EXPECT_TRUE(rig.dspics[0]->rail_on());
        // An absent rail would not be enough here: the board must not have received a voltage set
        // or an enable at all, even one undone later.
        EXPECT_TRUE(rig.dspics[1]->energising_writes().empty());
        EXPECT_TRUE(rig.dspics[2]->energising_writes().empty());
        ASSERT_TRUE(state->guard.heartbeat_targets().has_value());
        // The first board was already on when the stage stopped. It has to be in the guard's list
        // by then, or the teardown would not switch it off.
        EXPECT_EQ(state->guard.heartbeat_targets()->addrs, (std::vector<std::uint8_t>{0x20}));
        EXPECT_FALSE(logs.contains("Waiting 21s for ASIC boot (DC-DC ramp + power-on-reset)..."));
    }
    EXPECT_FALSE(rig.dspics[0]->rail_on());
}

TEST(SimSerialPower, DspicInitWithoutServiceFails) {
    SerialRig rig;
    auto state = rig.state(brovand::config::BrovandConfig{}, family(0x1366, false));
    auto r = dspic_voltage_init(*state);
    ASSERT_FALSE(r.has_value());
    // The family named in the message comes from the selection, not from the hardware.
    EXPECT_EQ(r.error().display_chain(), "AM2 serial I2C service missing for BM1366 dsPIC init");
}

TEST(SimSerialPower, OrderlyTeardownThenDropLogsOnce) {
    SerialRig rig;
    rig.add_dspics(1);
    CaptureSubscriber logs;
    auto state = rig.state(brovand::config::BrovandConfig{}, family(0x1366, false));
    state->guard.add_heartbeat_targets(rig.spawn_service(), {0x20}, 0, false, 0);
    state->guard.teardown("shutdown");
    // Destroys the state and with it the guard. The earlier teardown has already done the work, so
    // no second line with the reason drop may appear.
    state.reset();
    const auto off = logs.with_message("serial am2 dsPIC voltage disabled during teardown (cut-hash-before-noise)");
    ASSERT_EQ(off.size(), 1U);
    EXPECT_EQ(off[0].field("reason"), "shutdown");
}

// A controller that did not take its disable may leave its board powered:
// the teardown says so, and the record the fans are parked by hears of it.
TEST(SimSerialPower, ATeardownTellsThePowerCutRecordOfADisableThatFailed) {
    for (const bool deaf : {false, true}) {
        SCOPED_TRACE(deaf);
        SerialRig rig;
        rig.add_dspics(2);
        // Only the second controller goes deaf. The first must still be switched off, as the last
        // check in the loop confirms, so one failure does not cut the teardown short.
        if (deaf) rig.dspics[1]->nack_transfers(0, 100000);
        auto record = std::make_shared<brovand::modes::PowerCutRecord>();
        TeardownGuard guard(rig.env);
        guard.set_power_cut_record(record);
        guard.add_heartbeat_targets(rig.spawn_service(), {0x20, 0x21}, 0, false, 0);
        // The return value and the shared record must agree, since the caller sees one and the fan
        // handling the other.
        EXPECT_EQ(guard.teardown("shutdown"), !deaf);
        EXPECT_EQ(record->confirmed(), !deaf);
        EXPECT_FALSE(rig.dspics[0]->rail_on());
    }
}

TEST(SimSerialHeartbeatTargets, AddedAddressesStaySortedWithoutDuplicates) {
    SerialRig rig;
    TeardownGuard guard(rig.env);
    const auto service = rig.spawn_service();
    guard.add_heartbeat_targets(service, {0x22}, 0, false, 0);
    // The second call overlaps the first. The result is the sorted union of both, so 0x22 is
    // neither listed twice nor the older entry replaced.
    guard.add_heartbeat_targets(service, {0x20, 0x22}, 0, false, 0);
    ASSERT_TRUE(guard.heartbeat_targets().has_value());
    EXPECT_EQ(guard.heartbeat_targets()->addrs, (std::vector<std::uint8_t>{0x20, 0x22}));
}

TEST(SimSerialPower, NoPicPsuEnableIsUndoneByTheHookHoweverTheRunEnds) {
    SerialRig rig;
    rig.amlogic_board();
    CaptureSubscriber logs;
    {
        auto state = rig.state(brovand::config::BrovandConfig{}, family(0x1368, true));
        ASSERT_TRUE(nopic_psu_enable(*state));
        EXPECT_TRUE(state->nopic_psu_enabled);
        EXPECT_EQ(state->board_temps, 1U);
        // GPIO 437 is the supply's enable line: it reads 1 while the run holds the supply on and 0
        // once the state has been destroyed.
        EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "1");
        const auto temps = logs.with_message("Board temperature sensors responded after PSU enable");
        ASSERT_EQ(temps.size(), 1U);
        EXPECT_EQ(temps[0].field("hottest_c"), "25.0");
        EXPECT_TRUE(logs.contains("Phase 1b: Skipping GPIO board reset (NoPic — reset kills voltage)"));
    }
    EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "0");
    // The parked fan setting. The next test writes a cap of 64 as 64000, so on the same scale this
    // is 30.
    EXPECT_EQ(rig.read("/sys/class/pwm/pwmchip0/pwm0/duty_cycle"), "30000");
    EXPECT_EQ(rig.read("/sys/class/pwm/pwmchip0/pwm1/duty_cycle"), "30000");
}

// A supply that will not switch off may leave hot boards powered: the fans
// stay at the run's cap rather than park, and the run's power cut is told
// unconfirmed, so what follows the run does not report the hardware off.
TEST(SimSerialPower, NoPicHookHoldsTheFansWhenThePsuWillNotSwitchOff) {
    SerialRig rig;
    rig.amlogic_board();
    // Every later write to the line fails with EACCES, so the switch-off cannot take effect.
    rig.sysfs->fail_writes("/sys/class/gpio/gpio437/value", EACCES);
    CaptureSubscriber logs;
    EXPECT_FALSE(shutdown_nopic_psu_and_fans(rig.env, true, 64));
    EXPECT_EQ(logs.with_message("Failed to disable NoPic PSU during shutdown").size(), 1U);
    EXPECT_EQ(rig.read("/sys/class/pwm/pwmchip0/pwm0/duty_cycle"), "64000");
    EXPECT_EQ(rig.read("/sys/class/pwm/pwmchip0/pwm1/duty_cycle"), "64000");
    logs.clear();
    // With the supply marked as not enabled there is nothing to undo. The call succeeds and logs
    // nothing, although the line still refuses writes.
    EXPECT_TRUE(shutdown_nopic_psu_and_fans(rig.env, false, 64));
    EXPECT_TRUE(logs.events().empty());

    auto cut = std::make_shared<brovand::modes::PowerCutRecord>();
    {
        auto state = rig.state(brovand::config::BrovandConfig{}, family(0x1368, true));
        state->guard.set_power_cut_record(cut);
        // Set by hand, as though an enable had succeeded earlier. Leaving the block then runs the
        // release against the stuck line.
        state->nopic_psu_enabled = true;
        state->fans.cap = 64;
    }
    EXPECT_FALSE(cut->confirmed());
}

// A supply whose PMBus refuses the enable, and whose line then will not go
// low again: the enable's own switch-off fails.
class StuckOnSupply final : public brovand_hal::sim::I2cTarget {
public:
    // The callback runs at the first transfer on the bus. The test uses it to jam the enable line
    // at that moment, after the line has been raised but before it can be lowered again.
    explicit StuckOnSupply(std::function<void()> on_first) : m_on_first(std::move(on_first)) {}
    bool start(bool /*read*/) override {
        // The exchange empties the member before the old callback is called, so it runs once
        // however many transfers follow. Returning false refuses the address each time.
        if (m_on_first) std::exchange(m_on_first, nullptr)();
        return false;
    }
    bool write_byte(std::uint8_t /*byte*/) override { return false; }
    std::uint8_t read_byte() override { return 0xFF; }
    void stop() override {}

private:
    std::function<void()> m_on_first;
};

// An enable that fails half-way over such a supply: the run's release cuts
// once more, holds the fans at the cap when that fails too, and tells the
// cut unconfirmed.
TEST(SimSerialPower, AnEnableThatFailsHalfWayOverAStuckSupplyLeavesTheCutUnconfirmed) {
    SerialRig rig;
    rig.sysfs->add_gpio(437);
    // Jamming the line from the outset would also block the enable from raising it, and the supply
    // would never be stuck on. Waiting for the first PMBus transfer lets the line go high first.
    rig.bus1->attach(brovand_hal::platform::amlogic::PSU_I2C_ADDR, std::make_shared<StuckOnSupply>([&rig] {
        rig.sysfs->fail_writes("/sys/class/gpio/gpio437/value", EACCES);
    }));
    // The duty files start at 0, so the 64000 found later must have been written during the enable
    // or the release.
    rig.tmp.write("/sys/class/pwm/pwmchip0/pwm0/duty_cycle", "0");
    rig.tmp.write("/sys/class/pwm/pwmchip0/pwm1/duty_cycle", "0");
    auto cut = std::make_shared<brovand::modes::PowerCutRecord>();
    {
        auto state = rig.state(brovand::config::BrovandConfig{}, family(0x1368, true));
        state->guard.set_power_cut_record(cut);
        state->fans.cap = 64;
        EXPECT_FALSE(nopic_psu_enable(*state));
    }
    // Still high after the failed enable and the release, so both attempts to switch off came to
    // nothing.
    EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "1");
    EXPECT_EQ(rig.read("/sys/class/pwm/pwmchip0/pwm0/duty_cycle"), "64000");
    EXPECT_FALSE(cut->confirmed());
}

TEST(SimSerialPower, ResetPulseOnlyForTheFourAm2Slots) {
    SerialRig rig;
    CaptureSubscriber logs;
    // This port belongs to none of the four slots, so the call returns without a word in the log.
    pulse_am2_hashboard_reset(rig.env, "/dev/ttyS5");
    EXPECT_TRUE(logs.events().empty());
    pulse_am2_hashboard_reset(rig.env, "/dev/ttyS4");
    const auto warned = logs.events();
    ASSERT_EQ(warned.size(), 1U);
    // The slot is the port number less one: /dev/ttyS4 is slot 3, the last of the four.
    EXPECT_EQ(warned[0].field("slot"), "3");
}

}  // namespace
}  // namespace brovand::serial_mining
