// Sleep, wake, reboot, fan and the PSU override through the whole router.
#include "route_call_fixture.hpp"

#include <brovand_api/board_power.hpp>
#include <brovand_api/routes/actions/device_actions.hpp>
#include <brovand_api/routes/actions/fan_mode.hpp>
#include <brovand_api/routes/actions/reboot.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>
#include <brovand_thermal/curtailment.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

using brovand_api::http::Method;
using brovand_api::http::Response;
using brovand_api_types::OperatingMode;
using brovand_thermal::SleepState;
using namespace std::chrono_literals;
namespace rest = brovand_api::rest;
namespace audit = brovand_api_types::audit_log;

// Parses without exceptions: a body that is not JSON comes back as a discarded value, so a
// comparison with the expected JSON fails in the test that made the request.
nlohmann::json body_of(const Response& r) { return nlohmann::json::parse(r.body, nullptr, false); }

// Shared ground for the sleep, fan and PSU tests, and the base of the reboot tests. A test shapes
// `state` first, calls a route through the whole router, then checks the answer, the cell or
// register behind it, and the audit records. A unit without grant() is one whose hardware is not
// identified, which the action gate refuses.
class EnergyActions : public brovand_api::test::RouteCallFixture {
protected:
    // Every write capability, and sleep support when asked.
    void grant(bool sleep_supported = true) {
        // All three identity fields are filled in because a missing identity is refused before the
        // action's own checks run. Passing false for sleep support keeps the identity, so the
        // request gets past the gate and meets the 501 answer.
        brovand_api_types::hardware_info::HardwareInfo info;
        info.chip_type = "BM1387";
        info.identification_confidence = "exact";
        info.control_board = "am1-s9";
        info.sleep_wake_supported = sleep_supported;
        state->hardware_info->set(info);
    }

    // A granted unit in `mode` whose fans its thermal control left at `pwm`.
    const brovand_hal::sim::FanBlocks& fans_at(OperatingMode mode, std::uint32_t pwm) {
        // The returned reference points into m_fans, so it holds until the next fans_at() call or
        // the end of the test. The mode cell is replaced, not changed in place, and both duties
        // are set, so a test can tell an untouched fan from a written one.
        grant();
        state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(mode);
        const brovand_hal::sim::FanBlocks& fans = m_fans.emplace(tmp, brovand_hal::sim::FanBlocks::Layout{});
        // 0x10 is the register pwm0() reads back and 0x14 the one pwm1() reads.
        fans.fan_control().write(0x10, pwm);
        fans.fan_control().write(0x14, pwm);
        return fans;
    }

    // The guard lives just for this call. A test must not keep one across a request, since the
    // route needs the same cell.
    SleepState sleep_state() {
        auto guard = state->curtailment->try_lock();
        EXPECT_TRUE(guard.has_value());
        return (*guard)->state;
    }
    void set_sleep_state(SleepState s) {
        // ASSERT needs a void function, which is why this helper can use it while sleep_state(),
        // which returns a value, uses EXPECT.
        auto guard = state->curtailment->try_lock();
        ASSERT_TRUE(guard.has_value());
        (*guard)->state = s;
    }

private:
    // Empty until fans_at() fills it, so a test can also run on a board with no fan block, or
    // place a block with its own layout.
    std::optional<brovand_hal::sim::FanBlocks> m_fans;
};

// ---- sleep and wake -------------------------------------------------------------

TEST_F(EnergyActions, SleepAndWakeMoveOnlyForwardAndAuditOnlyTheMove) {
    // The capability is granted before the loop, so each answer in the table comes from the sleep
    // state alone.
    grant();
    state->curtailment = std::make_shared<brovand_thermal::SleepStateCell>();
    struct Case {
        const char* route;
        SleepState from;
        int code;
        const char* status;
        const char* message;
        SleepState after;
    };
    // Both routes from each of the four states named here. A move that starts gives 202: Active to
    // EnteringSleep, or Sleeping to Waking. Asking for the direction already taken gives 200 and
    // changes nothing. Asking to turn round in mid-transition gives 409, and the state stays as it
    // was.
    const std::vector<Case> cases{
        {"/api/action/sleep", SleepState::Active, 202, "ok",
         "Sleep transition started. Hash boards will power down and fans will move to the standby envelope.",
         SleepState::EnteringSleep},
        {"/api/action/sleep", SleepState::EnteringSleep, 200, "ok", "Miner is already entering sleep or sleeping.",
         SleepState::EnteringSleep},
        {"/api/action/sleep", SleepState::Sleeping, 200, "ok", "Miner is already entering sleep or sleeping.",
         SleepState::Sleeping},
        {"/api/action/sleep", SleepState::Waking, 409, "error",
         "Wake transition already in progress. Wait for wake to finish before requesting sleep again.",
         SleepState::Waking},
        {"/api/action/wake", SleepState::Sleeping, 202, "ok",
         "Wake transition started. Controller outputs will be restored on the next thermal tick.", SleepState::Waking},
        {"/api/action/wake", SleepState::Active, 200, "ok", "Miner is already waking or active.", SleepState::Active},
        {"/api/action/wake", SleepState::Waking, 200, "ok", "Miner is already waking or active.", SleepState::Waking},
        {"/api/action/wake", SleepState::EnteringSleep, 409, "error",
         "Sleep transition still in progress. Wait for sleep to complete before waking.", SleepState::EnteringSleep},
    };
    // Audit records pile up over the whole loop, so the expected total is carried along. It ends
    // at 2 after eight requests, one for each accepted move; a record written for a repeat or a
    // refusal would make the next size check fail.
    std::size_t audited = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " from " + std::string(brovand_thermal::sleep_state_name(c.from)));
        set_sleep_state(c.from);
        const Response r = post(c.route, "");
        EXPECT_EQ(r.status, c.code);
        // Refusals reach the client through the error-body normaliser.
        if (c.code >= 300) {
            // The whole body is compared, so the refusal must carry no state or supported field.
            // The status column of the 409 rows therefore plays no part here.
            EXPECT_EQ(body_of(r), (nlohmann::json{{"code", "legacy_error"}, {"error", c.message}}));
        } else {
            // Compared as text, not as parsed JSON: dump() writes compactly with sorted keys, so
            // the answer must have exactly that form, with message, state, status and supported in
            // this order.
            EXPECT_EQ(r.body, nlohmann::json({{"message", c.message},
                                              {"state", brovand_thermal::sleep_state_name(c.after)},
                                              {"status", c.status},
                                              {"supported", true}})
                                  .dump());
        }
        // Checked for refusals and repeats too, where `after` equals `from`.
        EXPECT_EQ(sleep_state(), c.after);
        if (c.code == 202) ++audited;
        const auto records = audit_records();
        ASSERT_EQ(records.size(), audited);
        if (c.code == 202) {
            EXPECT_EQ(records.back().actor, "rest_dashboard");
            // std::get throws when the record holds another kind of event, which also fails the
            // test.
            const auto& event = std::get<audit::Free>(records.back().event);
            EXPECT_EQ(event.category, "curtailment");
            EXPECT_EQ(event.message, std::string(c.route) == "/api/action/sleep" ? "Curtailment sleep requested via API"
                                                                                : "Curtailment wake requested via API");
        }
    }
}

// While the off-grid controller holds the boards asleep (deep sleep, a
// sensor it cannot read) a wake would be undone at its next sample: it is
// refused with the controller's reason. Otherwise it goes ahead.
TEST_F(EnergyActions, AWakeTheOffGridControllerWouldUndoIsRefused) {
    grant();
    state->curtailment = std::make_shared<brovand_thermal::SleepStateCell>();
    // The sending end stays in the test and the receiving end goes into `state`, so each row can
    // publish a new status without building the router's state again.
    auto [status_tx, status_rx] =
        brovand_common::sync::watch::channel(std::optional<brovand_thermal::OffGridStatus>{});
    state->offgrid_status.emplace(status_rx);
    struct Case {
        bool enabled;
        const char* mode;
        const char* message;
        int code;
    };
    // The last row has the same fault as the first with the controller disabled, and the wake goes
    // through: the fault counts just while the controller is enabled. The third row shows that an
    // enabled controller in Normal does not block a wake.
    const Case cases[] = {
        {true, "SensorFault", "INA226 not configured", 409},
        {true, "DeepSleep", "", 409},
        {true, "Normal", "", 202},
        {false, "SensorFault", "INA226 not configured", 202},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        brovand_thermal::OffGridStatus shown;
        shown.enabled = c.enabled;
        shown.state = c.mode;
        shown.message = c.message;
        // Published before the request, so the route judges the wake by this row's status.
        status_tx.send_replace(shown);
        // Reset for each row because an accepted wake leaves the cell in Waking. Without it the
        // fourth row would start from Waking and be answered 200 as already waking, not 202.
        set_sleep_state(SleepState::Sleeping);
        const Response r = post("/api/action/wake", "");
        EXPECT_EQ(r.status, c.code) << r.body;
        if (c.code == 409) {
            // The reason is the controller's state, followed by its message when there is one:
            // "SensorFault: INA226 not configured", but plain "DeepSleep" with no trailing colon.
            const std::string why = *c.message ? std::string(c.mode) + ": " + c.message : std::string(c.mode);
            EXPECT_EQ(body_of(r)["error"], std::string(rest::WAKE_REFUSED_OFFGRID) + why + ")");
            EXPECT_EQ(sleep_state(), SleepState::Sleeping);
        }
    }
}

// Goes through the refusals from the outside in: no identity, no sleep support, a protective stop,
// then a stopping daemon. The order of the steps matters, because each one removes the cause of
// the refusal before it, and the state and audit are checked after each cause but the first.
TEST_F(EnergyActions, SleepWithoutSupportOrCapabilityChangesNothing) {
    state->curtailment = std::make_shared<brovand_thermal::SleepStateCell>();
    set_sleep_state(SleepState::Sleeping);
    // No identity: the gate refuses first.
    const Response gated = post("/api/action/wake", "");
    // This has to run before the first grant(), which would give the unit an identity.
    EXPECT_EQ(gated.status, 409);
    EXPECT_EQ(body_of(gated).value("kind", ""), "unknown-hardware");

    grant(false);
    // The cell is still Sleeping here, a state from which a supported unit would accept a wake.
    // The unchanged state checked below thus shows that the refusal stopped a move that was
    // otherwise possible.
    for (const char* route : {"/api/action/sleep", "/api/action/wake"}) {
        SCOPED_TRACE(route);
        const Response r = post(route, "");
        EXPECT_EQ(r.status, 501);
        // The refusal reaches the client through the error-body normaliser.
        const nlohmann::json b = body_of(r);
        EXPECT_EQ(b.value("code", ""), "legacy_error");
        EXPECT_FALSE(b.value("error", "").empty());
    }
    EXPECT_EQ(body_of(post("/api/action/sleep", "")).value("error", ""),
              "Sleep mode is not supported on this hardware/runtime path.");
    EXPECT_EQ(sleep_state(), SleepState::Sleeping);
    EXPECT_TRUE(audit_records().empty());

    // Both moves refused with `error`, the state and the audit untouched.
    const auto refused_both_ways = [&](const std::string& error) {
        // Each route starts from the state in which it would be accepted with 202. A 409 can then
        // come from the stop or the shutdown and not from the transition rules, which answer 409
        // as well.
        for (const auto& [route, from] : {std::pair{"/api/action/sleep", SleepState::Active},
                                          std::pair{"/api/action/wake", SleepState::Sleeping}}) {
            SCOPED_TRACE(route);
            set_sleep_state(from);
            const Response r = post(route, "");
            EXPECT_EQ(r.status, 409);
            EXPECT_EQ(body_of(r).value("error", ""), error);
            EXPECT_EQ(sleep_state(), from);
        }
        // Still empty after the gate, the 501 answers and these refusals, since no move has been
        // accepted anywhere in this test.
        EXPECT_TRUE(audit_records().empty());
    };

    // A protective stop holds the boards off: a sleep would drop the fans of
    // boards still cooling and a wake could not bring them back. The answer
    // names the stop.
    grant();
    brovand_api::MinerState held;
    held.mining_stopped_reason = "FAN FAILURE — 0 RPM";
    // Just the receiver is kept. The sender goes away at the end of this statement, and the route
    // must still be able to read the last value sent.
    state->runtime_rx = brovand_common::sync::watch::channel(std::move(held)).second;
    refused_both_ways(std::string(rest::CURTAILMENT_REFUSED_PROTECTIVE_STOP) + "FAN FAILURE — 0 RPM");
    // Puts back a state with no stop reason, so the next refusal can come from the shutdown alone.
    state->runtime_rx = brovand_common::sync::watch::channel(brovand_api::MinerState{}).second;

    // Once the mining has begun to stop nothing would carry a move out.
    state->shutdown.cancel();
    // Comes last because the cancelled shutdown is not undone within the test.
    refused_both_ways(std::string(rest::CURTAILMENT_REFUSED_STOPPING));
}

// ---- fan ----------------------------------------------------------------------

TEST(FanModeParse, WindowsAndRefusals) {
    struct Case {
        OperatingMode op;
        const char* mode;
        std::optional<std::uint8_t> custom;
        bool loud;
        std::optional<int> pwm;  // none: refused
    };
    // Without `loud` the duty ends at 30 in the modes tried; with it the end is 30 for home, 60
    // for standard and 100 for hacker. The floors are 10, 20 and 0. A missing custom duty is
    // raised to the floor, so standard gives 20, while an explicit one below it is refused: 19 in
    // standard and 5 in home, yet 0 passes in hacker.
    const std::vector<Case> cases{
        {OperatingMode::Standard, "custom", std::nullopt, false, 20},
        {OperatingMode::Home, "performance", std::nullopt, false, 30},
        {OperatingMode::Home, "performance", std::nullopt, true, 30},
        {OperatingMode::Standard, "performance", std::nullopt, true, 60},
        {OperatingMode::Hacker, "performance", std::nullopt, true, 100},
        {OperatingMode::Hacker, "performance", std::nullopt, false, 30},
        {OperatingMode::Hacker, "custom", 0, false, 0},
        {OperatingMode::Home, "custom", 5, false, std::nullopt},
        {OperatingMode::Standard, "custom", 19, true, std::nullopt},
        {OperatingMode::Standard, "custom", 20, false, 20},
        {OperatingMode::Home, "Balanced", std::nullopt, false, 10},  // case matters: quiet
        {OperatingMode::Home, "balanced", std::nullopt, false, 30},
        {OperatingMode::Standard, "quiet", 90, true, 20},  // a custom duty only counts for "custom"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(brovand_api_types::to_string(c.op)) + " " + c.mode);
        const auto got = rest::FanMode::parse(c.op, c.mode, c.custom, c.loud);
        if (c.pwm) {
            // The streamed error() is evaluated just when the assertion fails, that is, when there
            // is an error to read.
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.pwm);
        } else {
            EXPECT_FALSE(got.has_value());
        }
    }
    // The text names both the floor and the mode, so it changes with either; the fan route passes
    // the same text on with status 400.
    EXPECT_EQ(rest::FanMode::parse(OperatingMode::Home, "custom", 5, false).error(),
              "Custom PWM 5 is below safety minimum 10 for home mode. Switch to Hacker mode to override.");
}

TEST_F(EnergyActions, FanRouteWritesTheWindowedDutyAndReadsItBack) {
    grant();
    // The layout is filled in before the blocks are built from it. The 2 comes back as `uio` in
    // each answer below, which shows that the route found the block by looking for it and did not
    // assume a fixed number.
    brovand_hal::sim::FanBlocks::Layout layout;
    layout.fan_control = 2;
    const brovand_hal::sim::FanBlocks fans(tmp, layout);
    // 40 × 60 = 2400, the max_rpm expected in each answer.
    fans.set_tach(1, 40);  // 2400 rpm
    struct Case {
        OperatingMode op;
        std::string body;
        int pwm;
        int requested;
        const char* mode;
    };
    // `requested` is the duty after it is read and held to 0..100, `pwm` the duty after the mode's
    // window. So 250 becomes 100 in both and is not reported as clamped, 37.9 is cut to 37 and -5
    // becomes 0. A duty given as a string is ignored for the default 10, and a string "true" does
    // not turn on loud. A body that is not an object counts as one with no fields.
    const std::vector<Case> cases{
        {OperatingMode::Standard, R"({"mode":"custom"})", 20, 10, "custom"},
        {OperatingMode::Standard, R"([1,2])", 20, 10, "quiet"},
        {OperatingMode::Hacker, R"(null)", 10, 10, "quiet"},
        {OperatingMode::Hacker, R"({"mode":"custom","target_pwm":250,"allow_loud":true})", 100, 100, "custom"},
        {OperatingMode::Hacker, R"({"mode":"custom","target_pwm":37.9,"allow_loud":true})", 37, 37, "custom"},
        {OperatingMode::Hacker, R"({"mode":"custom","target_pwm":-5})", 0, 0, "custom"},
        {OperatingMode::Hacker, R"({"mode":"custom","target_pwm":"90"})", 10, 10, "custom"},
        {OperatingMode::Standard, R"({"mode":"performance","allow_loud":"true"})", 30, 100, "performance"},
        {OperatingMode::Home, R"({"mode":"LOUD"})", 10, 10, "LOUD"},
    };
    // The rows share one pair of fans, so their order matters: each row finds the duty the last
    // one left. The performance row asks for 100 and is capped at 30, which is accepted because
    // the row before left the fans at 10. Right after the row that sets 100 it would be a capped
    // request that slows the fans, which the route refuses.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(c.op);
        const Response r = post("/api/fan", c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        const nlohmann::json b = body_of(r);
        EXPECT_EQ(b["pwm"], c.pwm);
        EXPECT_EQ(b["requested_pwm"], c.requested);
        // Standard with no duty given is 10 raised to 20, so clamped is true when the window
        // raises a duty as well as when it lowers one.
        EXPECT_EQ(b["clamped"], c.pwm != c.requested);
        // The mode comes back as it was sent, so "LOUD" is echoed although it is handled as quiet.
        // A body without a mode reports "quiet".
        EXPECT_EQ(b["mode"], c.mode);
        EXPECT_EQ(fans.pwm0(), static_cast<std::uint32_t>(c.pwm));
        EXPECT_EQ(fans.pwm1(), static_cast<std::uint32_t>(c.pwm));
        EXPECT_EQ(b["commanded_pwm"], c.pwm);
        EXPECT_EQ(b["uio"], 2);
        EXPECT_EQ(b["variant"], "Am1S9");
        EXPECT_EQ(b["max_rpm"], 2400);
        // The bound is inclusive: the rows at 10 and 0 carry the warning, the rows at 20 and above
        // do not.
        EXPECT_EQ(b["physical_floor_warning"], c.pwm <= 10);
        EXPECT_EQ(b["message"], "Fan PWM command accepted for " + std::string(c.mode) + " (PWM " +
                                    std::to_string(c.pwm) + ")");
    }
    const auto records = audit_records();
    // One record for each accepted request. The first names pwm=20, the duty written, and not the
    // 10 that was requested.
    ASSERT_EQ(records.size(), cases.size());
    EXPECT_EQ(std::get<audit::Free>(records.front().event),
              (audit::Free{"fan", "Fan PWM set via API: mode=custom pwm=20 allow_loud=false"}));
}

// Three refusals from three layers: the hardware access, the mode's floor and the shutdown. The
// block is created after the first request, which needs a board without one.
TEST_F(EnergyActions, FanRefusalsTouchNothing) {
    grant();
    state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(OperatingMode::Home);
    // No fan block on this board.
    Response r = post("/api/fan", R"({"mode":"quiet"})");
    EXPECT_EQ(r.status, 500);
    // The message names the system path and not the temporary root the test runs under.
    EXPECT_EQ(body_of(r)["error"],
              "Failed to write fan PWM via HAL/UIO: open fan-control UIO failed: fan controller error: no "
              "'fan-control' UIO found under /sys/class/uio");

    const brovand_hal::sim::FanBlocks fans(tmp, brovand_hal::sim::FanBlocks::Layout{});
    // 55 is a duty that neither request below could leave behind: one asks for 5, and quiet in
    // home mode gives 10. Finding it again shows that nothing was written.
    fans.fan_control().write(0x10, 55);
    r = post("/api/fan", R"({"mode":"custom","target_pwm":5})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["error"],
              "Custom PWM 5 is below safety minimum 10 for home mode. Switch to Hacker mode to override.");
    EXPECT_EQ(fans.pwm0(), 55U);

    // Once the daemon stops, a write would undo its cool-down.
    state->shutdown.cancel();
    // Quiet is accepted in home mode and the block now exists, so the shutdown is the one reason
    // left for a refusal.
    r = post("/api/fan", R"({"mode":"quiet"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(body_of(r)["error"], "Fan control refused: the daemon is stopping and runs its own cool-down");
    EXPECT_EQ(fans.pwm0(), 55U);
    EXPECT_TRUE(audit_records().empty());
}

// Boards held off by a protective stop may still be hot: the fans may be
// raised but not lowered under the stop's cooling duty, whoever asks.
TEST_F(EnergyActions, FansAreNotLoweredWhileAProtectiveStopHoldsTheBoardsOff) {
    // Hacker mode has no floor above 0, so the refusal of duty 0 below can come from the
    // protective stop and not from the window.
    const brovand_hal::sim::FanBlocks& fans = fans_at(OperatingMode::Hacker, 30);
    brovand_api::MinerState held;
    held.mining_stopped_reason = "EMERGENCY THERMAL SHUTDOWN — dangerous temperature";
    state->runtime_rx = brovand_common::sync::watch::channel(std::move(held)).second;

    // The limit is the duty the fans run at, 30 here. Both 0 and the 10 that quiet gives lie below
    // it.
    Response r = post("/api/fan", R"({"mode":"custom","target_pwm":0})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(body_of(r)["error"], std::string(rest::FAN_REFUSED_PROTECTIVE_STOP) +
                                       "PWM 0 is below the 30 % the fans run at (EMERGENCY THERMAL SHUTDOWN — "
                                       "dangerous temperature)");
    r = post("/api/fan", R"({"mode":"quiet"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(fans.pwm0(), 30U);
    EXPECT_EQ(fans.pwm1(), 30U);
    EXPECT_TRUE(audit_records().empty());

    // The same duty, or more air, goes through.
    r = post("/api/fan", R"({"mode":"custom","target_pwm":30})");
    // Equal counts as allowed: 30 against 30 does not lower the fans, so the check must be
    // strictly less than.
    EXPECT_EQ(r.status, 200) << r.body;
    r = post("/api/fan", R"({"mode":"performance","allow_loud":true})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(fans.pwm0(), 100U);

    // Once the stop has ended the fans are the operator's again.
    state->runtime_rx = brovand_common::sync::watch::channel(brovand_api::MinerState{}).second;
    // The same request that was refused at the start, now from 100 down to 0, so the changed
    // answer is due to the stop having ended.
    r = post("/api/fan", R"({"mode":"custom","target_pwm":0})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(fans.pwm0(), 0U);
}

// A request for more air than the window allows never slows fans that a hot
// unit's thermal control runs faster than that window.
TEST_F(EnergyActions, ACappedRequestForMoreAirDoesNotLowerTheFans) {
    // The rule compares three numbers: the duty asked for, the duty after the cap and the duty
    // running. It refuses when the request is not below the running duty but the capped result is.
    // Here 100 is asked, the cap gives 30 and the fans run at 100.
    const brovand_hal::sim::FanBlocks& fans = fans_at(OperatingMode::Standard, 100);
    Response r = post("/api/fan", R"({"mode":"custom","target_pwm":100})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(body_of(r)["error"], "Fan control refused: PWM 100 is capped at 30 on this path, below the 100 % the "
                                   "fans run at; they keep their duty");
    EXPECT_EQ(fans.pwm0(), 100U);
    // Standard mode's loud window ends at 60: still slower than the fans run.
    r = post("/api/fan", R"({"mode":"custom","target_pwm":100,"allow_loud":true})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(fans.pwm0(), 100U);
    // Asked for less air, the write goes through, capped as before.
    r = post("/api/fan", R"({"mode":"custom","target_pwm":50})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(fans.pwm0(), 30U);
    r = post("/api/fan", R"({"mode":"custom","target_pwm":25})");
    // 25 lies inside standard's window of 20 to 30, so it is written as asked.
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(fans.pwm0(), 25U);
}

// ---- reboot -------------------------------------------------------------------

class RebootAction : public EnergyActions {
protected:
    // Replaces the pieces a reboot touches: commands go to a runner that records them, and the
    // delayed sequence runs in a task scope on the test's own executor and clock. The kernel
    // folder is made in the temporary root so that the sysrq files can be written there.
    RebootAction() {
        runner = std::make_shared<brovand_common::sim::FakeCommandRunner>();
        state->runner = runner;
        state->background_tasks =
            std::make_shared<brovand_common::runtime::TaskScope>(brovand_common::runtime::Executor(io.get_executor()));
        tmp.mkdir("/proc/sys/kernel");
    }
    ~RebootAction() override {
        // Cancels first, then lets the clock run until nothing is pending, so a sequence still
        // waiting ends early and does not go on to its commands. This happens here because the
        // fixture's clock and state are destroyed after this body.
        state->background_tasks->cancel();
        clock->run_until_idle();
    }
    std::shared_ptr<brovand_common::sim::FakeCommandRunner> runner;
};

TEST_F(RebootAction, AnswersFirstThenRebootsAndForcesItWhenStillUp) {
    grant();
    // Created before the request so that it sees the log lines of the whole sequence.
    brovand_common::sim::CaptureSubscriber capture;
    const auto asked_at = clock->now();
    const Response r = post("/api/action/reboot", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"message":"System reboot initiated — device will restart in ~30 seconds","status":"ok"})");
    // One millisecond short of the 3 s between the answer and the first command, which leaves the
    // client time to receive the answer.
    clock->advance(2999ms);
    EXPECT_TRUE(runner->calls().empty());

    // The fake "reboot" returns: the board is still up after 25 s.
    auto done = brovand_common::sim::run_until(io, *clock, state->background_tasks->join_all());
    // Ends when the background task has finished, on simulated time: 3 s + 25 s + 25 s = 53 s.
    ASSERT_TRUE(done && *done);
    // Then 25 s more for the forced reboot, after which it is told as failed.
    EXPECT_EQ(clock->now() - asked_at, 53s);
    std::vector<std::vector<std::string>> argv;
    for (const auto& call : runner->calls()) argv.push_back(call.argv());
    // The seed file lies under the temporary root, while the source stays the real device name,
    // since the fake runner just records the arguments.
    const std::string seed = "of=" + tmp.path("/data/keys/random-seed").string();
    // The order is part of the check: the random seed is saved and synced before the first reboot,
    // and the disks are synced again before the forced one.
    EXPECT_EQ(argv, (std::vector<std::vector<std::string>>{{"dd", "if=/dev/urandom", seed, "bs=512", "count=1"},
                                                           {"sync"},
                                                           {"reboot"},
                                                           {"sync"},
                                                           {"reboot", "-f"}}));
    // On Linux, 1 in sysrq enables all its functions and b in sysrq-trigger restarts the machine
    // at once, without a sync. In the temporary root they are plain files, so the values written
    // can be read back.
    EXPECT_EQ(tmp.read("/proc/sys/kernel/sysrq"), "1");
    EXPECT_EQ(tmp.read("/proc/sysrq-trigger"), "b");
    EXPECT_TRUE(capture.contains("reboot did not take effect after 25s — forcing kernel sysrq reboot"));
    // No mode took the boards down here: they are not said to be off.
    EXPECT_TRUE(capture.contains(std::string(brovand_api::rest::REBOOT_FAILED_MINING_MESSAGE)));
    const auto records = audit_records();
    // The forced second attempt adds no record of its own; the audit tells of the request, not of
    // the commands.
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(std::get<audit::Free>(records[0].event), (audit::Free{"system", "System reboot requested via API"}));
}

// A mode's power-down that takes its time and notes what had run before it.
class RecordingPowerDown final : public brovand_api::BoardPowerDown {
public:
    RecordingPowerDown(std::shared_ptr<brovand_common::clock::Clock> clock,
                       std::shared_ptr<brovand_common::sim::FakeCommandRunner> runner)
        : m_clock(std::move(clock)), m_runner(std::move(runner)) {}
    // Counts the commands on entry and again after 12 s. The second count is the one that catches
    // a sequence that starts the power-down without waiting for it: its first commands would run
    // at 3 s, well inside the 12.
    brovand_common::runtime::Task<void> power_down() override {
        commands_before = m_runner->calls().size();
        ++runs;
        co_await m_clock->sleep(12s);
        commands_before_end = m_runner->calls().size();
    }
    int runs = 0;
    // The expected counts are 0, so both start at 99: a power-down that never ran, or never
    // finished, cannot pass for one that found no commands.
    std::size_t commands_before = 99;
    std::size_t commands_before_end = 99;

private:
    std::shared_ptr<brovand_common::clock::Clock> m_clock;
    std::shared_ptr<brovand_common::sim::FakeCommandRunner> m_runner;
};

TEST_F(RebootAction, BoardsArePoweredDownBeforeAnyRebootCommand) {
    grant();
    auto boards = std::make_shared<RecordingPowerDown>(clock, runner);
    state->board_power_down = boards;
    // The test keeps the receiver and hands the sender to `state`, so it can read what the reboot
    // sequence publishes about the boards once it has failed.
    auto [shown_tx, shown_rx] = brovand_common::sync::watch::channel(brovand_api::MinerState{});
    state->runtime_tx = shown_tx;
    const auto asked_at = clock->now();
    ASSERT_EQ(post("/api/action/reboot", "").status, 200);
    auto done = brovand_common::sim::run_until(io, *clock, state->background_tasks->join_all());
    ASSERT_TRUE(done && *done);
    EXPECT_EQ(boards->runs, 1);
    EXPECT_EQ(boards->commands_before, 0U);
    EXPECT_EQ(boards->commands_before_end, 0U);
    // Then the whole sequence, the forced reboot included.
    EXPECT_EQ(runner->calls().size(), 5U);
    EXPECT_EQ(tmp.read("/proc/sysrq-trigger"), "b");
    // 12 s of power-down on top of the 53 s of the plain sequence: the wait before the first
    // command starts after the boards are off.
    EXPECT_EQ(clock->now() - asked_at, 65s);
    // A board still up after all that tells why its boards are off.
    EXPECT_EQ(shown_rx.borrow()->mining_stopped_reason, std::string(brovand_api::rest::REBOOT_FAILED_MESSAGE));
}

TEST_F(RebootAction, WithoutTheCapabilityNoTaskStarts) {
    const Response r = post("/api/action/reboot", "");
    EXPECT_EQ(r.status, 409);
    // Longer than the 53 s a full sequence takes, so a task started in spite of the refusal would
    // have left commands behind.
    clock->advance(60s);
    EXPECT_TRUE(runner->calls().empty());
    EXPECT_TRUE(audit_records().empty());
}

// Once the daemon has begun to stop, its exit would cut the reboot off
// before any reboot command ran: it is refused rather than reported as
// under way.
TEST_F(RebootAction, RefusedOnceTheDaemonIsStopping) {
    // Granted first, so the 409 comes from the shutdown and not from the missing capability, which
    // gives the same status.
    grant();
    state->shutdown.cancel();
    const Response r = post("/api/action/reboot", "");
    EXPECT_EQ(r.status, 409);
    // Compared as raw text, so the key order counts: the normalised error puts `error` before
    // `code`, unlike the sorted keys of the success bodies.
    EXPECT_EQ(r.body, R"({"error":"Reboot refused: the daemon is stopping","code":"legacy_error"})");
    clock->advance(60s);
    EXPECT_TRUE(runner->calls().empty());
    EXPECT_TRUE(audit_records().empty());
}

// ---- PSU override ---------------------------------------------------------------

TEST_F(EnergyActions, PsuOverrideSavesReadsBackAndRemoves) {
    grant();
    // The old override holds a key that the request does not mention, next to two settings that
    // have nothing to do with it. That tells replacing the table from merging into it, and from
    // rewriting the whole file.
    tmp.write("/data/brovand.toml",
              "[general]\nhostname = \"rig\"\n\n[power]\nsource_profile = \"grid\"\n\n[power.psu_override]\n"
              "no_smbus_peer = true\nmodel = \"APW3\"\n");
    Response r = post("/api/config/psu-override", R"({"enabled":true,"model":"APW12","voltage_v":12.5})");
    ASSERT_EQ(r.status, 200);
    nlohmann::json b = body_of(r);
    EXPECT_EQ(b["status"], "ok");
    EXPECT_EQ(b["persisted"], true);
    EXPECT_EQ(b["message"],
              "PSU override active: APW12 at 12.50V — no Kovu device needed. Restart brovand to apply efficiency changes.");
    const std::string saved = tmp.read("/data/brovand.toml");
    // The old key is gone, so the override table is replaced as a whole; the two checks below show
    // that the other tables are kept.
    EXPECT_EQ(saved.find("no_smbus_peer"), std::string::npos);
    EXPECT_NE(saved.find("hostname = \"rig\""), std::string::npos);
    EXPECT_NE(saved.find("source_profile = \"grid\""), std::string::npos);

    b = body_of(get("/api/config/psu-override"));
    EXPECT_EQ(b["active"], true);
    EXPECT_EQ(b["model"], "APW12");
    EXPECT_EQ(b["voltage_v"], 12.5);
    // With a voltage set, the range shrinks to that one value with two decimals.
    EXPECT_EQ(b["voltage_range"], "12.50 V (fixed)");
    EXPECT_EQ(b["psu_hardware_variant"], nullptr);
    // The four named models and "custom", which comes last and has the full range that the voltage
    // check allows.
    ASSERT_EQ(b["available_models"].size(), 5U);
    EXPECT_EQ(b["available_models"][4], (nlohmann::json{{"id", "custom"}, {"name", "Custom / Other"},
                                                         {"voltage_range", "10.00 - 20.00 V"}}));

    // Disabling checks no model; the table goes, the rest stays.
    r = post("/api/config/psu-override", R"({"enabled":false,"model":"nope"})");
    b = body_of(r);
    EXPECT_EQ(b["message"], "PSU override disabled — auto-detect via I2C");
    EXPECT_EQ(tmp.read("/data/brovand.toml").find("psu_override"), std::string::npos);
    EXPECT_EQ(body_of(get("/api/config/psu-override"))["active"], false);
    // Disabling must also clear the voltage range held in memory, not just the table in the file.
    const auto info = state->hardware_info->get();
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->psu_voltage_range.has_value());
    // Turning the override off is audited as well as turning it on.
    EXPECT_EQ(audit_records().size(), 2U);
    EXPECT_EQ(std::get<audit::Free>(audit_records().front().event).message,
              "PSU override updated: enabled=true, model=APW12, voltage_v=12.50, persisted=true");
}

TEST_F(EnergyActions, PsuOverrideRefusalsAndFileChoice) {
    grant();
    struct Case {
        const char* body;
        const char* message;
    };
    // Model names are case-sensitive. The second row is disabled and still refused, so the voltage
    // is checked either way, while the model is checked just when enabling. 9.99 and 20.01 lie
    // right outside the range of 10 to 20.
    const std::vector<Case> refused{
        {R"({"enabled":true,"model":"apw12"})", "Unknown PSU model 'apw12'. Allowed: APW3, APW7, APW9, APW12, custom."},
        {R"({"enabled":false,"voltage_v":48})", "Voltage must be between 10.0V and 20.0V"},
        {R"({"enabled":true,"voltage_v":20.01})", "Voltage must be between 10.0V and 20.0V"},
        {R"({"enabled":true,"voltage_v":9.99})", "Voltage must be between 10.0V and 20.0V"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.body);
        const Response r = post("/api/config/psu-override", c.body);
        // These refusals answer 200 and tell the failure in `status`, so they keep their own body
        // and do not become a legacy_error. A client has to read the body to notice them.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_of(r), (nlohmann::json{{"message", c.message}, {"status", "error"}}));
    }
    EXPECT_TRUE(audit_records().empty());

    // No file at all: applied in memory only.
    Response r = post("/api/config/psu-override", R"({"enabled":true,"voltage_v":20,"voltage_v2":"x"})");
    nlohmann::json b = body_of(r);
    EXPECT_EQ(b["status"], "warning");
    EXPECT_EQ(b["persisted"], false);
    EXPECT_EQ(b["model"], "APW7");
    EXPECT_TRUE(b["message"].get<std::string>().ends_with(" (NOT saved to disk — config file read-only)"));
    // The model is in use although nothing was saved, and the check below shows that no new file
    // was created for it.
    EXPECT_EQ(state->hardware_info->get()->psu_model, "APW7");
    EXPECT_FALSE(tmp.exists("/data/brovand.toml"));

    // Only the fallback file: written there, and an integer voltage reads 12.0.
    tmp.write("/etc/brovand.toml", "[power.psu_override]\nenabled = true\nmodel = \"APW9\"\nvoltage_v = 13\n");
    EXPECT_EQ(body_of(get("/api/config/psu-override"))["voltage_v"], 12.0);
    // A voltage given as a string is not converted: "14" is ignored and the default 12.0 is used
    // and saved.
    r = post("/api/config/psu-override", R"({"enabled":true,"model":"APW9","voltage_v":"14"})");
    b = body_of(r);
    EXPECT_EQ(b["status"], "ok");
    EXPECT_EQ(b["voltage_v"], 12.0);
    // The file that exists is the one updated; saving does not create the preferred file beside
    // it.
    EXPECT_FALSE(tmp.exists("/data/brovand.toml"));
    // Written with a decimal point, so that it reads back as a float and not as an integer, which
    // the lookup above passed over for the default.
    EXPECT_NE(tmp.read("/etc/brovand.toml").find("voltage_v = 12.0"), std::string::npos);
}

}  // namespace
