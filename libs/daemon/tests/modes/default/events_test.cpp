/*
 * Pins the exact log output of the daemon's event routines: severity, target, text, and the names
 * and order of the structured fields. One table pairs a deferred call to a routine with what it
 * must write. The first test plays each row into a fresh capturing subscriber and compares the
 * single event that arrives. The second plays the whole table into one subscriber limited to
 * warnings. The last calls three routines directly to check how field values are formatted, which
 * the table does not cover. A capture has to exist before a routine is called, since the checks
 * read only what it recorded.
 */
#include <brovand/modes/default/events.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace events = brovand::daemon::events;
using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;

// One row of the table: a call and the event it must produce. Rows are built by position, so the
// order of the members matters to every initializer below.
struct Case {
    // Held as a callable so that building the table logs nothing; the routine runs when a test
    // invokes it, with its subscriber already in place.
    std::function<void()> emit;
    // Read by the first test only; the threshold test judges the level each captured event carries
    // instead.
    Level level;
    // The full text after formatting, compared for equality, so a changed dash, space or digit
    // fails the row.
    std::string message;
    // Field names only, in the order they are written. Values are not compared here, and an empty
    // list means the event must carry no fields.
    std::vector<std::string> fields;
};

// Builds a new table on each call. The lambdas capture nothing and hold their arguments as
// literals, so rows do not depend on each other and can be replayed in any test.
std::vector<Case> catalogue() {
    // Long texts are split into adjacent literals, which join with nothing between them, so each
    // piece must carry its own space at the break. Arguments show up rounded in the text: 52.31
    // and 71.0 become "52.3C" and "71.0C". Some reach only the fields, as 105.0 does in temp_c for
    // the emergency shutdown, and some only the text, as the idle PWM 10 does. The ATM step has
    // two rows because an absent ceiling reads "cleared (at nominal max)" yet still writes the
    // ceiling_mhz field.
    return {
        {[] { events::xadc_temp_read_failed("EIO", 3); }, Level::Error,
         "XADC temp read FAILED — keeping fan command within the home safety cap while board-temp supervision "
         "continues",
         {"error", "consecutive"}},
        {[] { events::curtailment_sleep_nopic_psu_disable_failed("e"); }, Level::Error,
         "Curtailment sleep: failed to disable NoPic PSU", {"error"}},
        {[] { events::curtailment_sleep_unexpected_voltage_reply(0x20, "Applied(8800)"); }, Level::Warn,
         "Curtailment sleep: unexpected voltage reply", {"pic_addr", "reply"}},
        {[] { events::curtailment_sleep_voltage_channel_unavailable(); }, Level::Warn,
         "Curtailment sleep: runtime voltage channel unavailable", {}},
        {[] { events::curtailment_wake_nopic_psu_enable_failed("e"); }, Level::Error,
         "Curtailment wake: failed to enable NoPic PSU", {"error"}},
        {[] { events::curtailment_wake_unexpected_voltage_reply(0x20, "Disabled"); }, Level::Warn,
         "Curtailment wake: unexpected voltage reply", {"pic_addr", "reply"}},
        {[] { events::curtailment_wake_voltage_channel_unavailable(); }, Level::Warn,
         "Curtailment wake: runtime voltage channel unavailable", {}},
        {[] { events::thermal_control_board_temp(52.31, 71.0); }, Level::Debug,
         "Thermal control using board temp 71.0C (die temp 52.3C)", {"die_temp", "max_board_temp"}},
        {[] { events::xadc_die_temp_appended(52.5); }, Level::Debug,
         "SAF-2: appended XADC die temp to thermal input for board-sensor cross-check", {"die_temp_c"}},
        {[] { events::skip_board_temp_using_die_temp(45.0); }, Level::Debug,
         "skip_board_temp: using XADC die temp 45.0C for thermal control", {"die_temp_c"}},
        {[] { events::board_temp_fallback_to_die_temp(45.0); }, Level::Debug,
         "Board temp sensors returned no data — using XADC die temp 45.0C as fallback", {"die_temp_c"}},
        {[] { events::xadc_blind_escalating(5); }, Level::Error,
         "THERMAL-7: XADC blind for 5 consecutive ticks with no board-temp fallback — no thermal proof; escalating "
         "to fail-closed EmergencyShutdown",
         {"consecutive"}},
        {[] { events::board_temp_blind_escalating(7); }, Level::Error,
         "THERMAL-8: non-XADC board-temp pipeline blind for 7 consecutive ticks with no die-temp readback (45.0C is "
         "a fallback, not a measurement) — no thermal proof; escalating to fail-closed EmergencyShutdown",
         {"consecutive"}},
        {[] { events::atm_profile_step("down", 650, 700, 25); }, Level::Info,
         "ATM profile-step: thermal supervisor stepped the active profile down (AtmStep freq ceiling = 650 MHz)",
         {"direction", "ceiling_mhz", "nominal_mhz", "step_mhz"}},
        {[] { events::atm_profile_step("up", std::nullopt, 700, 25); }, Level::Info,
         "ATM profile-step: thermal supervisor stepped the active profile up (AtmStep freq ceiling = cleared (at "
         "nominal max))",
         {"direction", "ceiling_mhz", "nominal_mhz", "step_mhz"}},
        {[] { events::night_mode_fan_cap(80, 40); }, Level::Debug, "Night mode: capping fan PWM 80 -> 40",
         {"pwm_before", "night_max"}},
        {[] { events::night_mode_frequency_cap(500); }, Level::Debug, "Night mode: frequency capped to 500 MHz",
         {"night_max_freq"}},
        {[] { events::thermal_throttle(92.5F, 100, 15, 5400); }, Level::Warn,
         "THERMAL THROTTLE — chips are running hot! Fans maxed out, reducing frequency by 15% to cool down. This is "
         "normal under heavy load or high ambient temps.",
         {"temp_c", "fan_pwm", "freq_reduction_pct", "fan_rpm"}},
        {[] { events::emergency_thermal_shutdown(105.0F); }, Level::Error,
         "EMERGENCY THERMAL SHUTDOWN — disabling all hash boards. The miner will cool down and attempt to restart.",
         {"temp_c"}},
        {[] { events::thermal_emergency_nopic_psu_disabled(); }, Level::Warn, "Thermal emergency: NoPic PSU disabled",
         {}},
        {[] { events::thermal_emergency_nopic_psu_disable_failed("e"); }, Level::Error,
         "Thermal emergency: failed to disable NoPic PSU", {"error"}},
        {[] { events::thermal_emergency_unexpected_disable_reply(0x21, "Applied(1)"); }, Level::Error,
         "Thermal emergency: unexpected voltage-disable reply", {"addr", "reply"}},
        {[] { events::fan_failure_detected(); }, Level::Error,
         "FAN FAILURE DETECTED — fan RPM reads zero but PWM is set! Shutting down hash boards. Check: fan connector, "
         "fan power, fan blades obstructed.",
         {}},
        {[] { events::fan_failure_nopic_psu_disabled(); }, Level::Warn, "Fan failure: NoPic PSU disabled", {}},
        {[] { events::fan_failure_nopic_psu_disable_failed("e"); }, Level::Error,
         "Fan failure: failed to disable NoPic PSU", {"error"}},
        {[] { events::fan_failure_unexpected_disable_reply(0x22, "Verified(None)"); }, Level::Error,
         "Fan failure: unexpected voltage-disable reply", {"addr", "reply"}},
        {[] { events::thermal_restart(13200); }, Level::Info,
         "Thermal: Temperature cooled to safe levels — restarting mining. Re-enabling voltage to the platform-safe "
         "restart target.",
         {"restart_voltage_mv"}},
        {[] { events::thermal_restart_nopic_needs_daemon_restart(); }, Level::Warn,
         "Thermal restart: NoPic platforms require a full daemon restart to replay cold boot init", {}},
        {[] { events::thermal_restart_controller_reenabled(0x20, 13180); }, Level::Info,
         "Thermal restart: controller re-enabled at safe restart voltage", {"addr", "actual_mv"}},
        {[] { events::thermal_restart_unexpected_apply_reply(0x20, "Disabled"); }, Level::Error,
         "Thermal restart: unexpected voltage-apply reply", {"addr", "reply"}},
        {[] { events::recovery_restart_scheduled(2, "hashrate below floor", 40000.0, 70000.0); }, Level::Warn,
         "PH-3 auto-recovery: scheduling graceful daemon restart", {"attempt", "reason", "observed_ghs", "floor_ghs"}},
        {[] { events::recovery_budget_not_persisted(); }, Level::Error,
         "PH-3 auto-recovery: could not persist ladder budget — NOT restarting (fail-closed)", {}},
        {[] { events::history_persist_failed("disk full", "/data/brova/history.json"); }, Level::Warn,
         "Failed to persist history to disk", {"error", "path"}},
        {[] { events::shutdown_chain_voltage_disabled(7); }, Level::Info,
         "Chain 7 voltage DISABLED — ASIC chips powered down", {"chain_id"}},
        {[] { events::shutdown_voltage_disable_failed(1, 0x20, "boom"); }, Level::Warn,
         "Shutdown voltage disable failed on runtime I2C thread — watchdog remains the safety net",
         {"chain_id", "pic_addr", "error"}},
        {[] { events::shutdown_voltage_reply_dropped(1, 0x20); }, Level::Warn,
         "Shutdown voltage disable reply channel dropped — watchdog remains the safety net", {"chain_id", "pic_addr"}},
        {[] { events::shutdown_voltage_disable_timed_out(1, 0x20); }, Level::Warn,
         "Timed out waiting for shutdown voltage disable — watchdog remains the safety net", {"chain_id", "pic_addr"}},
        {[] { events::shutdown_fans_idle(10); }, Level::Info,
         "Step 9: Fans commanded back to home idle PWM 10; cool-down complete", {}},
        {[] { events::shutdown_watchdog_disarmed(); }, Level::Info,
         "Step 10: Watchdog disarmed (magic close) — SoC will NOT auto-reboot", {}},
        {[] { events::shutdown_chains_unconfirmed(); }, Level::Warn,
         "Shutdown finished but one or more chains were NOT confirmed de-energized by software — the PIC/dsPIC "
         "hardware watchdog (~5-64 s) is now the only thing cutting voltage. Do NOT warm-restart until power is "
         "confirmed off (wait out the watchdog or AC-cycle).",
         {}},
        {[] { events::shutdown_all_powered_down(); }, Level::Info,
         "All hash boards powered down, fans commanded to idle, watchdog disarmed. Safe to unplug or restart.", {}},
    };
}

// Goes through the table row by row and compares the recorded event with the row, part by part. A
// routine that writes nothing, or writes twice, fails on the count before its contents are looked
// at.
TEST(DaemonEvents, EachRoutineWritesItsLevelTextAndFieldsInOrder) {
    for (const Case& c : catalogue()) {
        // Names the row in a failure, since all rows share the same check lines.
        SCOPED_TRACE(c.message);
        // Made anew for each row, so the count below covers this row alone. It has no level
        // argument, and the Debug rows rely on that default letting them through.
        CaptureSubscriber capture;
        c.emit();
        const auto seen = capture.events();
        // Fatal on purpose: seen[0] below would be out of range on an empty capture. It also ends
        // the test, so rows after a failing one are not tried.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].level, c.level);
        // The same target is expected of every routine. The cold boot tests keep only lines with
        // this target, so an event under another one would vanish from their checks.
        EXPECT_EQ(seen[0].target, "brovand::daemon");
        EXPECT_EQ(seen[0].message, c.message);
        std::vector<std::string> names;
        // Collected in written order, so the vector comparison catches a missing, extra, renamed
        // or swapped field.
        for (const auto& f : seen[0].fields) names.push_back(f.name);
        EXPECT_EQ(names, c.fields);
    }
}

// Runs every row against a single subscriber set to Warn and checks both sides of the threshold.
TEST(DaemonEvents, BelowTheSubscriberLevelNothingIsWritten) {
    CaptureSubscriber capture(Level::Warn);
    for (const Case& c : catalogue()) c.emit();
    // Relies on Level being ordered by severity, with Error above Warn. This loop alone would also
    // pass on an empty capture, which is why the two named checks follow.
    for (const auto& e : capture.events()) EXPECT_GE(e.level, Level::Warn) << e.message;
    // An Info event, one step under the threshold, so it must be absent.
    EXPECT_FALSE(capture.contains("Chain 7 voltage DISABLED — ASIC chips powered down"));
    // A Warn event, exactly at the threshold, which shows that the limit is inclusive and that the
    // capture was recording at all.
    EXPECT_TRUE(capture.contains("Failed to persist history to disk"));
}

// Checks field values as strings. The inputs are picked so that a wrong format shows.
TEST(DaemonEvents, AddressesTwoUpperHexDigitsTemperaturesOneDecimal) {
    CaptureSubscriber capture;
    // Address 10 needs both a leading zero and a hex letter, so it tells "0x0A" apart from "0xA",
    // "0x0a" and plain "10".
    events::shutdown_voltage_reply_dropped(6, 10);
    // 45.0 must keep its trailing zero, and 70.04 must lose its second decimal and come out as
    // "70.0".
    events::thermal_control_board_temp(45.0, 70.04);
    events::thermal_throttle(92.5F, 100, 15, 5400);
    const auto seen = capture.events();
    // Guards the indexing below; the three events are expected in the order of the calls.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].field("pic_addr"), "0x0A");
    // Chain ids stay plain decimal, unlike the controller address in the same event.
    EXPECT_EQ(seen[0].field("chain_id"), "6");
    EXPECT_EQ(seen[1].field("die_temp"), "45.0");
    EXPECT_EQ(seen[1].field("max_board_temp"), "70.0");
    // This temperature is passed as a float where the others are double literals, and it must get
    // the same single decimal.
    EXPECT_EQ(seen[2].field("temp_c"), "92.5");
}

}  // namespace
