// The serial mode's operator events: how their values are written (hex
// forms, byte dumps, lists, optional numbers, fixed decimals) and the order
// in which a bring-up emits them, on simulated chains and units.
#include "serial_rig.hpp"

#include <brovand/modes/serial/bm1362_chain.hpp>
#include <brovand/modes/serial/bringup.hpp>
#include <brovand/modes/serial/events.hpp>
#include <brovand/modes/serial/power.hpp>
#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_hal/sim/apw_models.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <numeric>

namespace brovand::serial_mining {
namespace {

namespace blog = brovand_common::log;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The messages of the captured events that are among `rows`, in the order
// they were logged.
std::vector<std::string> logged_rows(const CaptureSubscriber& logs, std::span<const std::string_view> rows) {
    // Only exact message texts under the serial mode's target pass, so other events may fall
    // between the rows unnoticed. A repeated event is kept twice and a missing one leaves a gap,
    // and both make the later comparison with the full list fail.
    std::vector<std::string> out;
    for (const auto& e : logs.events()) {
        if (e.target != TARGET) continue;
        if (std::find(rows.begin(), rows.end(), e.message) != rows.end()) out.push_back(e.message);
    }
    return out;
}

// Turns the views into owned strings, so that the expected list has the same type as the result of
// logged_rows and a failed comparison prints both lists.
std::vector<std::string> as_strings(std::span<const std::string_view> rows) {
    return {rows.begin(), rows.end()};
}

// A table test: each case emits one event through its function and states the level, the message
// and the fields it must produce. A new form needs only a new row.
TEST(SerialEvents, ValuesAreWrittenInTheirForms) {
    struct Case {
        const char* name;
        // The lambdas capture the local buffers below by reference, which holds because they run
        // in the loop of this same test.
        std::function<void()> emit;
        blog::Level level;
        std::string message;
        // A vector of pairs rather than a map, so the order of the fields is part of what is
        // checked.
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // Eleven bytes, longer than either preview, so a wrong cut shows: the rolling-family event
    // must stop after nine bytes (at 80) and the BM1398 event after seven (at 0A).
    const Bytes reply = {0x0F, 0x2B, 0x57, 0x10, 0x02, 0x60, 0x0A, 0x00, 0x80, 0xEE, 0xFF};
    Bytes payload(84);
    // The 8-bit counter wraps after 0xFF: sixteen bytes F0 to FF, then 00, 01, 02, 03 complete the
    // twenty of the preview. The other 64 of the 84 payload bytes must not appear.
    std::iota(payload.begin(), payload.end(), std::uint8_t{0xF0});
    const std::array<std::uint8_t, 3> dspics = {0x20, 0x21, 0x22};
    const std::array<std::uint8_t, 2> chains = {0, 2};
    // The work event carries this text twice, at the end of its message and in its hex field, so
    // both are compared with the same string.
    const std::string preview = "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF 00 01 02 03";
    // Inputs are picked so that padding, rounding and number base show in the text. A nonce or
    // mirror word fills eight hex digits (0xBEEF gives 0x0000BEEF), version bits four and a bus
    // address two. 11940 becomes 11.94V, 25.125 becomes 25.1 and 85 keeps its decimal as 85.0. The
    // dsPIC list is the exception to hex addresses: 0x20 is written as 32. An optional number
    // reads Some(0.93) or None.
    const Case cases[] = {
        {"nonce of a rolling family: words, version bits, the first 9 reply bytes",
         [&] { events::nonce_received(7, 0x10572B0F, 48, 2, 0x0A00, reply); }, blog::Level::Info, "Nonce #7",
         {{"nonce", "0x10572B0F"}, {"job_id", "48"}, {"midstate_idx", "2"}, {"vbits", "0x0A00"},
          {"raw", "0F 2B 57 10 02 60 0A 00 80"}}},
        {"BM1398 nonce: no version bits, the first 7 reply bytes",
         [&] { events::nonce_received_bm1398(10, 0xBEEF, 8, 3, reply); }, blog::Level::Info, "Nonce #10 (BM1398)",
         {{"nonce", "0x0000BEEF"}, {"job_id", "8"}, {"midstate_idx", "3"}, {"raw", "0F 2B 57 10 02 60 0A"}}},
        {"validation", [] { events::validation(0x10572B0F, 0x20000000, 0x0A00, 1, true); }, blog::Level::Info,
         "VALIDATION: meets=true",
         {{"nonce", "0x10572B0F"}, {"rolled_ver", "0x20000000"}, {"vbits", "0x0A00"}, {"midstate_idx", "1"},
          {"meets", "true"}}},
        {"unsupported version bits", [] { events::unsupported_version(4, 120, 0x000F); }, blog::Level::Debug,
         "Serial nonce referenced unsupported version metadata",
         {{"midstate_idx", "4"}, {"resp_job_id", "120"}, {"version_bits_raw", "0x000F"}}},
        {"duplicate", [] { events::duplicate_share(42, 1, 0); }, blog::Level::Debug,
         "Duplicate serial share candidate ignored",
         {{"generation", "42"}, {"nonce", "0x00000001"}, {"midstate_idx", "0"}}},
        {"work: the first 20 payload bytes", [&] { events::work_sent(2, 24, "job7", payload); }, blog::Level::Info,
         "WORK #2 sent: " + preview, {{"job_id", "24"}, {"pool_job", "job7"}, {"hex", preview}}},
        {"frame on the wire", [] { events::full_frame_on_wire(Bytes{0x55, 0xAA, 0x21, 0x0A, 0xFF, 0xFF}); },
         blog::Level::Info, "FULL FRAME ON WIRE (6 bytes): 55 AA 21 0A FF FF", {}},
        {"dsPIC addresses as decimal numbers", [&] { events::dspic_voltage_init_started(dspics); },
         blog::Level::Info, "Phase 1: dsPIC voltage init at [32, 33, 34]", {}},
        {"BM1366 dsPIC voltage: two decimals, no space before V",
         [] { events::bm1366_dspic_voltage_enabled(0x2A, 11940); }, blog::Level::Info,
         "dsPIC 0x2A: voltage 11.94V, DC-DC enabled", {}},
        {"PLL fallback", [] { events::bm1362_pll_fallback(300, 0x50A00141, 400); }, blog::Level::Warn,
         "BM1362 traced init only has a live PLL param for 525 MHz; falling back to lookup-derived PLL value",
         {{"requested_mhz", "300"}, {"traced_only_mhz", "525"}, {"fallback_pll", "0x50A00141"},
          {"fallback_actual_mhz", "400"}}},
        {"direct-path PSU override: a known model's efficiency",
         [] { events::bm1362_psu_override("APW3", 12.0, 907, 0.93); }, blog::Level::Info,
         "BM1362 direct: PSU OVERRIDE (Kovu bypass) — skipping Apw121215a probe/cold-boot/heartbeat; PWR_CONTROL "
         "asserted; rail voltage recorded (NOT the chip voltage)",
         {{"model", "APW3"}, {"rail_v", "12.0"}, {"gpio", "907"}, {"efficiency", "Some(0.93)"}}},
        {"NoPic PSU override: an unknown model has none",
         [] { events::nopic_psu_override_informational("bench", 12.5, std::nullopt); }, blog::Level::Info,
         "NoPic (am3-aml): PSU OVERRIDE honored as INFORMATIONAL — PSU enable is GPIO-437-only + kernel-managed "
         "TAS5782M voltage, so there is no smart-PSU probe to bypass; declared model + efficiency recorded for "
         "telemetry",
         {{"model", "bench"}, {"rail_v", "12.5"}, {"efficiency", "None"}}},
        {"hottest board temperature with one decimal", [] { events::board_temps_responded(2, 25.125F); },
         blog::Level::Info, "Board temperature sensors responded after PSU enable",
         {{"sensors", "2"}, {"hottest_c", "25.1"}}},
        {"APW address", [] { events::bm1362_apw_bringup("kernel_i2c", 0x0B); }, blog::Level::Info,
         "Phase -1: APW bring-up for BM1362 direct path", {{"transport", "kernel_i2c"}, {"addr", "0x0B"}}},
        {"PIC address in the message", [] { events::bm1362_pic_init(0x0A); }, blog::Level::Info,
         "Phase 1: PIC init at I2C 0x0A (Pic0x89 flow)", {}},
        {"glitch mirror word", [] { events::glitch_mirror_observed(2, "/dev/ttyS2", 0xABCD); }, blog::Level::Info,
         "am2 Braiins glitch mirror observed for direct BM1362 path (diagnostic only)",
         {{"phys_idx", "2"}, {"serial_device", "/dev/ttyS2"}, {"value", "0x0000ABCD"}}},
        {"uart_trans chains", [&] { events::uart_trans_routing("/dev/ttyO1,/dev/ttyO4", chains); },
         blog::Level::Info, "Routing BM1362 /dev/ttyO* work through userspace uart_trans",
         {{"serial_device", "/dev/ttyO1,/dev/ttyO4"}, {"selected_chains", "[0, 2]"}}},
        {"mining banner", [] { events::mining_active(108, "BM1368", "/dev/ttyS2", 500); }, blog::Level::Info,
         "=== MINING ACTIVE — 108 BM1368 chips on /dev/ttyS2 at 500 MHz ===", {}},
        {"status line: TH/s with two decimals", [] { events::status_line(1.5, 100, 3, 61); }, blog::Level::Info,
         "1.50 TH/s — 100 nonces, 3 shares, 61s uptime", {}},
        {"fan cap clamp", [] { events::fan_cap_clamped(100, 64); }, blog::Level::Warn,
         "am3-aml fan cap exceeds degraded-tach safety policy — CLAMPING PWM>64 down to 64 (set "
         "BROVA_AM3_AML_ACCEPT_DEGRADED_TACH=1 to opt back into Advanced/HashrateMax once per-fan tach is verified)",
         {{"requested_cap", "100"}, {"applied_cap", "64"}}},
        {"dangerous temperature", [] { events::dangerous_temp(85.0F); }, blog::Level::Error,
         std::string(events::DANGEROUS_TEMP_MESSAGE), {{"temp", "85.0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so the count of one below covers this case's event alone.
        CaptureSubscriber logs;
        c.emit();
        const auto got = logs.events();
        // Must be an ASSERT, since got[0] is read next. A failure leaves the whole test, so the
        // cases after it do not run; the trace names the one that failed.
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(got[0].target, TARGET);
        EXPECT_EQ(got[0].level, c.level);
        EXPECT_EQ(got[0].message, c.message);
        // Copied into plain name and value pairs so that one comparison covers names, values,
        // order and any surplus field.
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& f : got[0].fields) fields.emplace_back(f.name, f.value);
        EXPECT_EQ(fields, c.fields);
    }
}

// The capture accepts Warn and above, while the three events are Info, Info and Debug, as the
// table test shows. What is checked is that none of them reaches the subscriber.
TEST(SerialEvents, DisabledLevelFormatsNothing) {
    CaptureSubscriber logs(blog::Level::Warn);
    const Bytes reply(9, 0x80);
    events::nonce_received(1, 1, 0, 0, 0, reply);
    events::work_sent(1, 0, "j", reply);
    events::duplicate_share(1, 1, 0);
    EXPECT_TRUE(logs.events().empty());
}

// ---- BM1362 chain initialisation ----------------------------------------------

constexpr std::array<std::string_view, 14> BM1362_INIT_ROWS = {
    "am2 Braiins glitch mirror open failed (Braiins-am2 only) — continuing (non-fatal)",
    "Step 3: Assigning addresses to 4 chips",
    "Enumeration complete: 4 chips addressed (interval=64)",
    "Step 4: Healthy traced 115200 broadcast block complete",
    "BM1362 traced init only has a live PLL param for 525 MHz; falling back to lookup-derived PLL value",
    "Step 5: traced PLL preamble applied",
    "Step 6: Host baud upgraded to 3.125 Mbaud",
    "POST-BAUD PROBE: 4 responses (after step 6 fast-baud switch)",
    "Step 7: Per-chip init loop after fast-baud switch (4 chips, 5 regs each)",
    "Step 7: Per-chip init complete",
    "Step 8: Skipping synthetic post-baud nonce-range/version-mask tail on BM1362 direct path",
    "POST-FINAL PROBE: 4 responses (after post-baud BM1362 direct config)",
    "=== BM1362 INIT COMPLETE — 4 chips at 500 MHz ===",
    "Serial RX flushed after init",
};

// The row list is tied to this rig: 4 chips and 500 MHz appear inside the texts, so changing
// either here means changing the rows too. The request of 500 MHz is deliberate, because the
// fallback warning belongs to frequencies other than the traced 525.
TEST(SimSerialEvents, Bm1362InitLogsItsStepsInOrderWithTheWordInUse) {
    test::UnitRig rig(0x1362, 4);
    // These three switches are unset so that a value in the environment of whoever runs the tests
    // cannot stop the sequence early or send it down another branch.
    EnvOverride stop = EnvOverride::unset("BROVA_BM1362_STOP_AFTER_PRE_PLL_PROBE");
    EnvOverride relay = EnvOverride::unset("BROVA_BM1362_ENABLE_UART_RELAY_LAB");
    EnvOverride glitch = EnvOverride::unset("BROVA_BRAIINS_GLITCH_UIO");
    CaptureSubscriber logs;
    // /dev/ttyS2 runs the glitch-mirror read; this tree has no mirror block.
    auto link = init_bm1362_chain(rig.env, "/dev/ttyS2", 4, 500);
    // The error text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(link.has_value()) << link.error().display_chain();
    // One comparison covers presence, order and repetition of all the steps. The first row, the
    // mirror that could not be opened, is a warning the sequence must survive.
    EXPECT_EQ(logged_rows(logs, BM1362_INIT_ROWS), as_strings(BM1362_INIT_ROWS));
    // Index 4 is the PLL fallback warning. Inserting a row before it in the list shifts this
    // index.
    const auto fallback = logs.with_message(std::string(BM1362_INIT_ROWS[4]));
    ASSERT_EQ(fallback.size(), 1U);
    EXPECT_EQ(fallback[0].field("fallback_pll"), "0x50C80141");
    const auto step6 = logs.with_message("Step 6: Host baud upgraded to 3.125 Mbaud");
    ASSERT_EQ(step6.size(), 1U);
    // The same word as in the fallback warning: the value that was announced must also be the one
    // reported as in use when the baud is raised.
    EXPECT_EQ(step6[0].field("pll"), "0x50C80141");
    EXPECT_EQ(step6[0].field("fast_uart"), "0x00003011");
    EXPECT_EQ(step6[0].field("misc_ctrl"), "0x00C100B0");
}

// ---- bring-up order on whole units --------------------------------------------

TEST(SimSerialEvents, S19jProDirectBringUpLogsSlotBannerGatePowerChainAndPhase3InOrder) {
    // A whole unit is built here, because bring_up goes from slot detection through the energize
    // gate and the power stages to the chain, and each stage needs its simulated counterpart.
    test::UnitRig rig(0x1362, 4);
    // The polarity is fixed from both sides, one switch set and its opposite unset, so the
    // environment cannot bring in a conflicting setting.
    EnvOverride active_high("BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH", "1");
    EnvOverride active_low = EnvOverride::unset("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW");
    rig.sysfs->add_gpio(907);
    // The controller sits at 0x21 and is built with 0x89. Both values come back below as the
    // pic_addr and fw fields, which ties the logged values to the simulated part.
    rig.bus0->attach(0x21, std::make_shared<brovand_asic::sim::SimDspic33>(rig.clock, 0x89));
    rig.bus0->attach(0x10, std::make_shared<brovand_hal::sim::Apw12Model>(rig.clock));
    for (const char* slot : {"1-0050", "1-0051", "1-0052"}) {
        // The length of 4 is needed because the contents hold zero bytes: built from the bare
        // literal, the string would end after the first two.
        rig.tmp.write(std::string("/sys/bus/i2c/devices/") + slot + "/eeprom", std::string("\x04\x11\x00\x00", 4));
    }
    auto config = test::config_for(std::nullopt, 525);
    // Must agree with the four chips of the rig, and the banner, the Phase 2 row and the
    // completion row all repeat the number.
    config.mining.serial_chip_count = 4;
    // The order carries the safety rules: the gate accepts before the supply is brought up, the
    // hashboard reset is pulsed before the PIC enables its voltage, and the chips are initialised
    // only after that. The PIC heartbeat thread comes last.
    constexpr std::array<std::string_view, 15> rows = {
        "BM1362 direct PIC address selected from serial slot",
        "=== S19J PRO SERIAL MINING (BM1362, 4 chips) ===",
        "serial-mining: hashboard-SKU energize-gate probes",
        "serial-mining: energize gate ACCEPTED",
        "Phase -1: APW bring-up for BM1362 direct path",
        "BM1362 direct service path: PWR_CONTROL asserted",
        "BM1362 direct PSU service heartbeat thread spawned",
        "Phase 1: PIC init at I2C 0x21 (Pic0x89 flow)",
        "BM1362 direct PIC FW version",
        "Phase 1b: Pulsing am2 hashboard reset before PIC voltage enable",
        "Phase 1c: Waiting 2s after HB reset for fan/autoconfig gate ('Fans OK' window)",
        "BM1362 direct PIC cold_boot_init returned OK (SetVoltage 13.7V applied + ENABLE_VOLTAGE accepted at "
        "protocol level — ACK/echo only); rail engagement UNVERIFIED until the post-enable chain-UART probe / chain "
        "enumeration below",
        "Phase 2: Full BM1362 ASIC init (4 chips)",
        "=== BM1362 INIT COMPLETE — 4 chips at 525 MHz ===",
        "Phase 3: Starting PIC heartbeat thread",
    };
    CaptureSubscriber logs;
    {
        // The inner block ends the run state, and with it the threads the bring-up started, before
        // the log is examined. The capture stands outside so that it outlives them.
        SerialRunState state(rig.env, config, brovand_common::sync::CancellationToken{});
        // The bring-up opens its fans through this hook, so simulated ones can take the place of
        // fan hardware.
        state.open_fans = test::steady_fans();
        auto up = bring_up(state);
        ASSERT_TRUE(up.has_value()) << up.error().display_chain();
    }
    EXPECT_EQ(logged_rows(logs, rows), as_strings(rows));
    const auto slot = logs.with_message(std::string(rows[0]));
    ASSERT_EQ(slot.size(), 1U);
    EXPECT_EQ(slot[0].field("pic_addr"), "0x21");
    const auto fw = logs.with_message("BM1362 direct PIC FW version");
    ASSERT_EQ(fw.size(), 1U);
    EXPECT_EQ(fw[0].field("fw"), "0x89");
    const auto hb = logs.with_message("BM1362 direct PSU service heartbeat thread spawned");
    ASSERT_EQ(hb.size(), 1U);
    EXPECT_EQ(hb[0].field("hz"), "1");
}

// Covers the branch where the first probe already finds the chips talking: the open link is kept
// and the chips are configured as they run, with no cold initialisation.
TEST(SimSerialEvents, ChipsAnsweringAtOneMegabaudKeepTheLiveHandleForTheWarmInit) {
    test::UnitRig rig(0x1368, 108);
    // The quotient is about 1,041,667 baud, some 4 percent above the nominal rate, which is the
    // figure the probe row and the chain handle report.
    rig.chain->set_all_baud_divisors(11);  // 12.5 MHz / 12: left at 1,000,000 baud
    test::s21_board(rig);
    // Two of these rows record steps that are skipped, the board reset and the PIC heartbeat. They
    // are listed because the NoPic path has to pass them by and say so.
    constexpr std::array<std::string_view, 12> rows = {
        "=== S21 SERIAL MINING (BM1368, 108 chips, NoPic) ===",
        "serial-mining: hashboard-SKU energize-gate probes",
        "Phase 1: PSU enable (NoPic model, TAS5782M kernel-managed)",
        "Board temperature sensors responded after PSU enable",
        "Phase 1b: Skipping GPIO board reset (NoPic — reset kills voltage)",
        "CHIPS ALIVE at 1000000 baud: 108 responses!",
        "Using passthrough at 1000000 baud (existing live ASIC/UART state)",
        "=== BM1368 WARM INIT (chips alive at 3M, full register config) ===",
        "Warm init: 108 chips re-addressed at 3M",
        "Warm init: per-chip config complete",
        "=== BM1368 WARM INIT COMPLETE — 108 chips at 3 Mbaud ===",
        "Phase 3: SKIPPED — NoPic model, no PIC heartbeat needed",
    };
    CaptureSubscriber logs;
    // Unlike the test above, the state stays alive to the end, since its chain handle is read
    // after the bring-up.
    SerialRunState state(rig.env, test::config_for("s21", 500), brovand_common::sync::CancellationToken{});
    state.open_fans = test::steady_fans();
    auto up = bring_up(state);
    ASSERT_TRUE(up.has_value()) << up.error().display_chain();
    // Shows that the handle was left at the rate that got answers. The warm-init rows cannot show
    // it, as their texts name 3M at this rate too.
    EXPECT_EQ(state.chain->baud(), 1'000'000U);
    EXPECT_EQ(logged_rows(logs, rows), as_strings(rows));
    // Needs its own check: logged_rows drops whatever is not in its list, so an extra cold
    // initialisation would go unseen there.
    EXPECT_FALSE(logs.contains("Phase 2: Full BM1368 ASIC init (108 chips)"));
    // No PLL write reached chip 0, so the warm path left its frequency alone although the
    // configuration asks for 500 MHz.
    EXPECT_TRUE(rig.chain->pll_history(0).empty());
}

// Calls the power stage directly, without the rest of the bring-up, and with no I2C service in the
// state. A missing supply service is tolerated and logged, but a missing PIC service ends the
// stage.
TEST(SimSerialEvents, Bm1362DirectPathWithoutTheI2cServiceStopsAtPhase1BeforeThePulse) {
    test::SerialRig rig;
    SerialSelection s;
    s.is_bm1362 = true;
    s.pic_addr = 0x21;
    auto state = rig.state(brovand::config::BrovandConfig{}, s);
    CaptureSubscriber logs;
    auto powered = bm1362_direct_power(*state);
    ASSERT_FALSE(powered.has_value());
    // The stage must fail rather than open the bus itself, because two owners of /dev/i2c-0 could
    // interleave their transfers to the same controller.
    EXPECT_EQ(powered.error().display_chain(), "BM1362 direct PIC service missing; refusing second /dev/i2c-0 owner");
    // The first three rows are expected and the last three are forbidden. Listing all six makes
    // the filter pick up a forbidden one if it is ever logged.
    constexpr std::array<std::string_view, 6> rows = {
        "Phase -1: APW bring-up for BM1362 direct path",
        "BM1362 direct path APW service unavailable; continuing without explicit PSU bootstrap",
        "Phase 1: PIC init at I2C 0x21 (Pic0x89 flow)",
        "BM1362 direct PIC FW version",
        "Phase 1b: Pulsing am2 hashboard reset before PIC voltage enable",
        "Phase 1c: Waiting 2s after HB reset for fan/autoconfig gate ('Fans OK' window)",
    };
    EXPECT_EQ(logged_rows(logs, rows), as_strings(std::span(rows).first(3)));
    // Neither the reset pulse nor its 2 s pause.
    EXPECT_FALSE(logs.contains("Failed to detect Zynq platform for am2 reset pulse"));
    // The clock records every requested sleep, so the pause is looked for by its exact length and
    // waits of other lengths remain allowed.
    const auto slept = rig.clock->sleeps();
    EXPECT_EQ(std::count(slept.begin(), slept.end(), brovand_hal::HwClock::Duration(2s)), 0);
}

}  // namespace
}  // namespace brovand::serial_mining
