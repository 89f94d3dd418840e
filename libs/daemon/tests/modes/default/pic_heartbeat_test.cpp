// The voltage controllers' heartbeat threads over the simulated hash-board
// bus: PIC16 and dsPIC33 models behind the real I2C service thread, every
// wait on the fake hardware clock. The runtime service runs on the test
// thread; a hook on the clock's sleeps scripts the world between its ticks.

#include <brovand/modes/default/dispatcher_wiring.hpp>
#include <brovand/modes/default/pic_heartbeat.hpp>

#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_asic/sim/sim_pic16.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/i2c/bus.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/i2c_board.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brovand::daemon {
namespace {

using namespace std::chrono_literals;
using brovand_asic::PicType;
using brovand_asic::sim::SimDspic33;
using brovand_asic::sim::SimPic16;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
namespace wd = brovand::work_dispatcher;
namespace bsync = brovand_common::sync;
namespace blog = brovand_common::log;

// Firmware byte given to the simulated PIC16s and to PicFirmwareClass::classify, which the service
// then logs as Stock(0x5A). Sharing one constant keeps the model and the service's firmware
// setting in step.
constexpr std::uint8_t STOCK_FW = 0x5A;
// The chip id in a request, not its bus address, decides which kind of controller the service
// thinks it is addressing. In these tests 0x1387 is served on the PIC16 path and 0x1398 on the
// dsPIC path.
constexpr std::uint16_t BM1387 = 0x1387;
constexpr std::uint16_t BM1398 = 0x1398;

// The simulated board plus the real I2C service thread running on it. Member order matters: the
// base board and the two environment overrides are built before the constructor body spawns the
// service, so its thread starts with both variables already unset. Destruction runs backwards, so
// the service handle goes before the overrides and the board.
struct HashBoardBus : brovand_hal::sim::I2cBoard {
    // Both variables are unset for the fixture's whole life, so the result does not depend on the
    // shell that runs the tests. A test that wants one set lays its own override on top, as the
    // dsPIC clamp test does.
    EnvOverride faithful = EnvOverride::unset(std::string(brovand_hal::i2c::ENV_DSPIC_BOSMINER_FAITHFUL));
    EnvOverride lab = EnvOverride::unset(std::string(brovand_asic::dspic::ENV_ALLOW_LAB_OVERVOLT));
    std::optional<brovand_hal::i2c::I2cServiceHandle> service;

    HashBoardBus() {
        auto h = brovand_hal::i2c::spawn_i2c_service(env, false, {});
        EXPECT_TRUE(h.has_value());
        if (h) service.emplace(std::move(*h));
    }

    // The model is shared between the bus, where the service thread drives it, and the test, which
    // reads its heartbeat count, DAC code and frames from the returned pointer. An address that
    // never gets such a call has no target, so transfers to it are NACKed; several tests rely on
    // that for a dead controller.
    std::shared_ptr<SimPic16> pic16(std::uint8_t addr) {
        auto pic = std::make_shared<SimPic16>(STOCK_FW, 0xFF, true);
        bus0->attach(addr, pic);
        return pic;
    }
    // The dsPIC model takes the board's fake clock, so its timing follows the same simulated time
    // as the service under test.
    std::shared_ptr<SimDspic33> dspic(std::uint8_t addr) {
        auto d = std::make_shared<SimDspic33>(clock);
        bus0->attach(addr, d);
        return d;
    }
};

// One question's reply channel. The sender is optional because a request may carry none, and tests
// move `tx` straight into the request; the receiver stays here to be read after the run. A Reply
// serves one request only, which is why the tests declare one for each command they send.
struct Reply {
    std::optional<wd::RuntimeVoltageReplyReceiver> rx;
    std::optional<wd::RuntimeVoltageReplySender> tx;
    Reply() {
        auto [s, r] = bsync::oneshot::channel<wd::RuntimeVoltageOutcome>();
        tx.emplace(std::move(s));
        rx.emplace(std::move(r));
    }
    // The answer, once the worker has given it.
    [[nodiscard]] std::optional<wd::RuntimeVoltageOutcome> answer() {
        // Two layers are unwrapped here: an empty optional means the worker has not answered,
        // while a refusal is an answer that holds an error string. Comparing the result with
        // applied() or refused() therefore also fails when no reply came. The value is moved out,
        // so call this once per Reply.
        auto got = rx->try_recv();
        if (!got) return std::nullopt;
        return std::move(*got);
    }
};

// Success carries the millivolts the service reports back, which can differ from the request:
// 10000 mV on a PIC16 is answered with 9402.
wd::RuntimeVoltageOutcome applied(std::uint16_t mv) { return wd::voltage_reply::Applied{mv}; }
wd::RuntimeVoltageOutcome refused(std::string text) { return std::unexpected(std::move(text)); }

// The runtime service on the test thread. `at_tick_end(n)` runs in the
// sleep after tick n; the service stops after `ticks` ticks.
struct Runtime {
    using Channel = std::pair<bsync::mpsc::Sender<wd::RuntimeVoltageRequest>, wd::RuntimeVoltageReceiver>;

    HashBoardBus board;
    // Both halves come from one call but end up in different members: the sender in `tx` for the
    // test, the receiver in `params` for the service. Members are initialised in declaration
    // order, so board and channel must stay above tx and params, whose initialisers read them.
    Channel channel = bsync::mpsc::channel<wd::RuntimeVoltageRequest>(VOLTAGE_QUEUE_CAPACITY);
    bsync::mpsc::Sender<wd::RuntimeVoltageRequest> tx;
    HeartbeatServiceParams params;
    std::function<void(int)> at_tick_end = [](int) {};

    // The params are filled with the least a run needs. Tests adjust `params` between construction
    // and run(): addresses, deferred chains, flags. Whatever they leave alone keeps the defaults
    // of HeartbeatServiceParams.
    explicit Runtime(PicType mode)
        : tx(std::move(channel.first)),
          params{.commands = std::move(channel.second),
                 .service = *board.service,
                 .clock = board.clock,
                 .mode = mode,
                 .stop = bsync::CancellationToken{}} {}

    // ASSERT_TRUE needs a void function and returns only from this one, so a full or closed queue
    // marks the test failed while the tick hook carries on. Requests may be sent before run(), in
    // which case they wait for the first tick.
    void send(wd::RuntimeVoltageRequest request) { ASSERT_TRUE(tx.try_send(std::move(request))); }

    // Runs the service to completion on the calling thread, with the tick hook as the only place
    // where a test can act in between. It works once per Runtime, because the params, and the
    // queue's receiver with them, are moved into the service.
    void run(int ticks) {
        // Copied out before the params are moved away below. The copies share their state with the
        // service's own, so the hook can watch the tick flag and cancel the run from inside a
        // sleep. Tests that touch thermal_emergency, curtailed or voltage_lockout from a hook copy
        // them before run() for the same reason.
        const SharedFlag active = params.tick_active;
        const bsync::CancellationToken stop = params.stop;
        // The hook captures by value and its call operator is const, so a plain int could not be
        // incremented; the shared counter can.
        auto done = std::make_shared<int>(0);
        // Only the sleep between ticks runs with the tick flag lowered.
        board.clock->on_sleep([=, this](brovand_hal::HwClock::Instant) {
            if (active->load()) return;
            ++*done;
            at_tick_end(*done);
            // Cancelling comes after at_tick_end, so the last tick's callback still runs. A
            // request sent at the end of tick n is served in tick n + 1, hence tests call run()
            // with at least one tick more than the last one in which they send.
            if (*done >= ticks) stop.cancel();
        });
        run_heartbeat_service(std::move(params));
        // The hook holds `this` and, through at_tick_end, references to the test's locals.
        // Clearing it keeps later sleeps on the clock from calling into them.
        board.clock->on_sleep({});
    }
};

// The opcode is the third byte of a frame, so shorter frames cannot match. Tests use it with 0x10,
// the voltage write, to show that a refused or dropped change never reached the controller.
bool has_opcode(const std::vector<std::vector<std::uint8_t>>& frames, std::uint8_t op) {
    return std::any_of(frames.begin(), frames.end(), [op](const auto& f) { return f.size() >= 3 && f[2] == op; });
}

// Matches by prefix because heartbeat lines carry a measured time in microseconds that no test can
// predict. The messages come back in the order in which they were captured, which lets callers
// index them.
std::vector<std::string> messages_starting(const CaptureSubscriber& capture, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
        if (e.message.starts_with(prefix)) out.push_back(e.message);
    }
    return out;
}

// ---- PIC16 codes ---------------------------------------------------------------------

TEST(PicHeartbeatCodes, MillivoltsToPic16CodeAndBack) {
    struct Case {
        std::uint16_t mv;
        std::uint8_t code;
    };
    const Case cases[] = {{9400, 6}, {9000, 75}, {8800, 109}, {8400, 177}, {9406, 5}, {10000, 0}, {0, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mv);
        EXPECT_EQ(pic16_code_for_mv(c.mv), c.code);
    }
    // The service's floor code, in the truncated millivolts it stands for.
    EXPECT_EQ(pic16_mv_for_code(6), 9402);
}

// ---- runtime service, PIC16 mode -------------------------------------------------------

TEST(SimPicHeartbeatService, Pic16SetVoltageWaitsForFiveStableTicksAndAnswersTheCommittedVoltage) {
    CaptureSubscriber capture;
    Runtime rt(PicType::Pic16F1704);
    auto a = rt.board.pic16(0x55);
    auto b = rt.board.pic16(0x56);
    rt.params.pic_addresses = {0x55, 0x56};
    rt.params.firmware = PicFirmwareClass::classify(STOCK_FW);

    Reply first, fourth, low, high, foreign, verify, off, unknown;
    rt.send(wd::voltage_request::Set{0x55, BM1387, 9000, 6, std::move(first.tx)});
    rt.at_tick_end = [&](int tick) {
        if (tick == 4) rt.send(wd::voltage_request::Set{0x55, BM1387, 9000, 6, std::move(fourth.tx)});
        if (tick == 5) {
            rt.send(wd::voltage_request::Set{0x55, BM1387, 9000, 6, std::move(low.tx)});
            // Above the PIC16 ceiling: the service raises the code to 6.
            rt.send(wd::voltage_request::Set{0x56, BM1387, 10000, 7, std::move(high.tx)});
            rt.send(wd::voltage_request::Set{0x56, BM1398, 9000, 7, std::move(foreign.tx)});
            rt.send(wd::voltage_request::Verify{0x55, BM1387, 9000, 6, std::move(verify.tx)});
        }
        if (tick == 6) {
            // An id the catalogue lacks is this service's own kind.
            rt.send(wd::voltage_request::Disable{0x56, 0, 7, std::move(off.tx), {}});
            // The id 0x1391 is not in the chip catalogue either, so this Set also falls back to
            // the service's own PIC16 kind and is applied. It is the last write to 0x55, leaving
            // the DAC at code 177 for 8400 mV.
            rt.send(wd::voltage_request::Set{0x55, 0x1391, 8400, std::nullopt, std::move(unknown.tx)});
        }
    };
    rt.run(7);

    EXPECT_EQ(first.answer(), refused("PIC heartbeat not stable: 0 < 5 ticks"));
    EXPECT_EQ(fourth.answer(), refused("PIC heartbeat not stable: 4 < 5 ticks"));
    // The early request logs the same warning with "have 0", so matching the full text with "have
    // 4" picks out exactly one event.
    const auto blocked = capture.with_message("Runtime voltage BLOCKED: PIC heartbeat not stable (need 5 ticks, have 4)");
    ASSERT_EQ(blocked.size(), 1U);
    EXPECT_EQ(blocked[0].field("stable_heartbeat_ticks"), std::optional<std::string>("4"));
    EXPECT_EQ(blocked[0].field("pic_addr"), std::optional<std::string>("0x55"));

    EXPECT_EQ(low.answer(), applied(9000));
    // 10000 mV converts to code 0, which is raised to 6, and the answer is that code's voltage,
    // 9402. A request that needed no raising is answered with its own number: 9000 mV comes back
    // as 9000.
    EXPECT_EQ(high.answer(), applied(9402));
    EXPECT_EQ(foreign.answer(),
              refused("Runtime heartbeat service is in PIC16 mode; non-PIC16 voltage apply is unsupported on this path"));
    // A PIC16 voltage is never read back, so the verification succeeds with an empty value, and
    // the skip is logged.
    EXPECT_EQ(verify.answer(), wd::RuntimeVoltageOutcome(wd::voltage_reply::Verified{std::nullopt}));
    EXPECT_EQ(off.answer(), wd::RuntimeVoltageOutcome(wd::voltage_reply::Disabled{}));
    EXPECT_EQ(unknown.answer(), applied(8400));

    EXPECT_EQ(a->dac(), std::optional<std::uint8_t>(177));
    EXPECT_EQ(b->min_dac(), std::optional<std::uint8_t>(6));
    EXPECT_FALSE(b->rail_on());
    const auto committed = capture.with_message("Runtime voltage apply: PIC16 target committed");
    // Three commits: 9000 mV and the raised 10000 mV in one tick, then 8400 mV in the next. The
    // refused BM1398 request adds none. Events are in order, so index 0 is the 9000 mV write to
    // chain 6, code 75.
    ASSERT_EQ(committed.size(), 3U);
    EXPECT_EQ(committed[0].field("pic_val"), std::optional<std::string>("75"));
    EXPECT_EQ(committed[0].field("chain_id"), std::optional<std::string>("Some(6)"));
    const auto skipped = capture.with_message(
        "Runtime voltage verification skipped for PIC16F1704 to avoid parser-corrupting I2C_RDWR reads");
    ASSERT_EQ(skipped.size(), 1U);
    EXPECT_EQ(skipped[0].field("firmware"), std::optional<std::string>("Stock(0x5A)"));
    EXPECT_TRUE(capture.contains("Runtime voltage disable: PIC16 output disabled"));
    EXPECT_EQ(a->heartbeats(), 7);
    EXPECT_EQ(capture.with_message("PIC heartbeat stopping — voltage controllers will auto-shutdown via PIC watchdog (~64s)")
                  .size(),
              1U);
    // The queue went with the thread: later senders find it closed.
    EXPECT_TRUE(rt.tx.is_closed());
}

// The flag goes up only after tick 6, when the count is already past five, so the refusal can come
// from nothing but the thermal check. Heartbeats carry on regardless: seven ticks, seven
// heartbeats.
TEST(SimPicHeartbeatService, ThermalEmergencyRefusesSetVoltageWithNoBusTraffic) {
    CaptureSubscriber capture;
    Runtime rt(PicType::Pic16F1704);
    auto pic = rt.board.pic16(0x55);
    rt.params.pic_addresses = {0x55};
    Reply hot;
    const SharedFlag thermal = rt.params.thermal_emergency;
    rt.at_tick_end = [&, thermal](int tick) {
        if (tick != 6) return;
        thermal->store(true);
        rt.send(wd::voltage_request::Set{0x55, BM1387, 9000, 6, std::move(hot.tx)});
    };
    rt.run(7);

    EXPECT_EQ(hot.answer(), refused("thermal emergency active; refusing SetVoltage"));
    const auto blocked = capture.with_message("Runtime voltage BLOCKED: thermal emergency active");
    ASSERT_EQ(blocked.size(), 1U);
    EXPECT_EQ(blocked[0].field("target_mv"), std::optional<std::string>("9000"));
    EXPECT_FALSE(has_opcode(pic->frames(), 0x10));
    EXPECT_EQ(pic->heartbeats(), 7);
}

// Chains 6 and 7 on controllers 0x55 and 0x56, both left at 9.40 V by
// bring-up for a reduction to 8800 mV.
std::pair<std::shared_ptr<SimPic16>, std::shared_ptr<SimPic16>> two_deferred_chains(Runtime& rt) {
    auto a = rt.board.pic16(0x55);
    auto b = rt.board.pic16(0x56);
    rt.params.pic_addresses = {0x55, 0x56};
    rt.params.chain_voltage_mv = 8800;
    rt.params.deferred_reductions = {{6, 0x55}, {7, 0x56}};
    return {a, b};
}

// Once the daemon is shutting down the service keeps every controller fed
// and serves voltage-off and read-back, but raises no voltage: the deferred
// reduction falling due and a SetVoltage both end in a warning.
TEST(SimPicHeartbeatService, VoltageLockoutDropsReductionsAndSetVoltageButKeepsHeartbeatsAndDisable) {
    CaptureSubscriber capture;
    Runtime rt(PicType::Pic16F1704);
    auto [a, b] = two_deferred_chains(rt);
    const bsync::CancellationToken lockout = rt.params.voltage_lockout;
    Reply set, off, verify;
    rt.at_tick_end = [&, lockout](int tick) {
        if (tick != 3) return;
        lockout.cancel();
        rt.send(wd::voltage_request::Set{0x55, BM1387, 9000, 6, std::move(set.tx)});
        rt.send(wd::voltage_request::Disable{0x56, BM1387, 7, std::move(off.tx), {}});
        rt.send(wd::voltage_request::Verify{0x55, BM1387, 9000, 6, std::move(verify.tx)});
    };
    rt.run(9);

    EXPECT_EQ(set.answer(), refused("daemon shutting down; refusing SetVoltage"));
    const auto blocked = capture.with_message("Runtime voltage BLOCKED: daemon shutting down");
    ASSERT_EQ(blocked.size(), 1U);
    EXPECT_EQ(blocked[0].level, blog::Level::Warn);
    EXPECT_EQ(blocked[0].field("target_mv"), std::optional<std::string>("9000"));
    EXPECT_EQ(blocked[0].field("pic_addr"), std::optional<std::string>("0x55"));
    EXPECT_EQ(off.answer(), wd::RuntimeVoltageOutcome(wd::voltage_reply::Disabled{}));
    EXPECT_EQ(verify.answer(), wd::RuntimeVoltageOutcome(wd::voltage_reply::Verified{std::nullopt}));

    // 0x56 was switched off first, which withdrew its reduction.
    const auto withdrawn =
        capture.with_message("Deferred voltage reduction withdrawn — controller output switched off");
    ASSERT_EQ(withdrawn.size(), 1U);
    EXPECT_EQ(withdrawn[0].field("pic_addr"), std::optional<std::string>("0x56"));
    const auto dropped = capture.with_message("Deferred voltage reduction dropped — daemon shutting down");
    // Of the two deferred chains, the Disable for 0x56 has already removed one by the time the
    // other falls due, which leaves a count of 1. Nine ticks go well past the five-tick window,
    // and the drop is still logged just once.
    ASSERT_EQ(dropped.size(), 1U);
    EXPECT_EQ(dropped[0].level, blog::Level::Warn);
    EXPECT_EQ(dropped[0].field("count"), std::optional<std::string>("1"));
    EXPECT_FALSE(capture.contains("Applying deferred voltage reduction after stable heartbeat window"));
    EXPECT_FALSE(has_opcode(a->frames(), 0x10));
    EXPECT_FALSE(has_opcode(b->frames(), 0x10));
    EXPECT_FALSE(b->rail_on());
    EXPECT_EQ(a->heartbeats(), 9);
    EXPECT_EQ(b->heartbeats(), 9);
}

// A dead controller must not hold the others back for ever. While 0x56 is Active its failures keep
// the count at zero; once ten failures put it in BackingOff it is left out of the judgement. Ticks
// 10 to 14 then give the five stable ticks that the Set needs.
TEST(SimPicHeartbeatService, SilentControllerBacksOffToReprobesWithoutBlockingTheStableCount) {
    CaptureSubscriber capture;
    Runtime rt(PicType::Pic16F1704);
    auto good = rt.board.pic16(0x55);
    // 0x56 has no board: every heartbeat is NACKed.
    rt.params.pic_addresses = {0x55, 0x56};
    Reply set;
    rt.at_tick_end = [&](int tick) {
        // 0x56 backs off on tick 10, which then counts as stable: five
        // stable ticks by the end of tick 14.
        if (tick == 14) rt.send(wd::voltage_request::Set{0x55, BM1387, 9000, 6, std::move(set.tx)});
    };
    rt.run(75);

    EXPECT_EQ(set.answer(), applied(9000));
    const auto fails = messages_starting(capture, "DIAG_HB: tick=");
    std::vector<std::string> silent;
    for (const auto& m : fails) {
        if (m.find("PIC=0x56 FAIL") != std::string::npos) silent.push_back(m);
    }
    // Failures 1-3, the 10th, then one reprobe about every 30 s.
    ASSERT_EQ(silent.size(), 6U);
    const char* expected_tail[] = {"consecutive=1 state=Active",      "consecutive=2 state=Active",
                                   "consecutive=3 state=Active",      "consecutive=10 state=BackingOff",
                                   "consecutive=11 state=Dead",       "consecutive=12 state=Dead"};
    for (std::size_t i = 0; i < silent.size(); ++i) {
        SCOPED_TRACE(silent[i]);
        EXPECT_TRUE(silent[i].ends_with(expected_tail[i]));
    }
    EXPECT_TRUE(silent[0].starts_with("DIAG_HB: tick=1 PIC=0x56 FAIL us="));
    EXPECT_TRUE(silent[3].starts_with("DIAG_HB: tick=10 PIC=0x56 FAIL us="));
    // The change to backing off is logged as an error of its own, while the failure lines stay at
    // warning level even for the tenth failure.
    const auto backing = capture.with_message(
        "PIC 0x56 heartbeat failed 10 times — backing off, reprobe every 30s (dead PIC or stuck I2C bus)");
    ASSERT_EQ(backing.size(), 1U);
    EXPECT_EQ(backing[0].level, blog::Level::Error);
    for (const auto& e : capture.events()) {
        if (e.message.find("PIC=0x56 FAIL") != std::string::npos) {
            EXPECT_EQ(e.level, blog::Level::Warn);
        }
    }

    // Success lines of the healthy controller: ticks 1-20, then 30 and 60.
    std::vector<std::string> ok;
    for (const auto& m : fails) {
        // Cutting the message at " PIC=" drops the address and the measured time, leaving
        // "DIAG_HB: tick=N" to compare exactly. Over 75 ticks that makes 22 lines: 20 early ones
        // plus ticks 30 and 60.
        if (m.find("PIC=0x55 OK") != std::string::npos) ok.push_back(m.substr(0, m.find(" PIC=")));
    }
    std::vector<std::string> expected_ok;
    for (int t = 1; t <= 20; ++t) expected_ok.push_back("DIAG_HB: tick=" + std::to_string(t));
    expected_ok.push_back("DIAG_HB: tick=30");
    expected_ok.push_back("DIAG_HB: tick=60");
    EXPECT_EQ(ok, expected_ok);
    EXPECT_EQ(good->heartbeats(), 75);
}

// The address is NACKed from the end of tick 2 to the end of tick 9, so ticks 3 to 9 fail. Seven
// failures stay below the ten that start a back-off, so the controller is still tried on each tick
// and recovers on tick 10 with the stable count starting again from zero.
TEST(SimPicHeartbeatService, ControllerBackAfterSevenFailuresRecoversAndTheStableCountRestarts) {
    CaptureSubscriber capture;
    Runtime rt(PicType::Pic16F1704);
    auto pic = rt.board.pic16(0x55);
    rt.params.pic_addresses = {0x55};
    Reply early, ready;
    rt.at_tick_end = [&](int tick) {
        if (tick == 2) rt.board.bus0->nack_address(0x55, true);
        if (tick == 9) rt.board.bus0->nack_address(0x55, false);
        // Answered again from tick 10: stable 4 by the end of tick 13.
        if (tick == 13) rt.send(wd::voltage_request::Set{0x55, BM1387, 9000, 6, std::move(early.tx)});
        if (tick == 14) rt.send(wd::voltage_request::Set{0x55, BM1387, 9000, 6, std::move(ready.tx)});
    };
    rt.run(15);

    EXPECT_EQ(capture.with_message("PIC 0x55 heartbeat recovered after 7 failures").size(), 1U);
    EXPECT_EQ(early.answer(), refused("PIC heartbeat not stable: 4 < 5 ticks"));
    EXPECT_EQ(ready.answer(), applied(9000));
    // Failures 4 to 7 are silent.
    EXPECT_EQ(messages_starting(capture, "DIAG_HB: tick=").size(), 15U - 7U + 3U);
    EXPECT_EQ(pic->dac(), std::optional<std::uint8_t>(75));
}

// The reduction runs on tick 5 for both chains: 0x55 succeeds and 0x57 fails. Tick 6 retries only
// the failed one, and tick 7 succeeds because its board is attached at the end of tick 6. That
// gives three announcements with counts 2, 1 and 1, two failures and two successes.
TEST(SimPicHeartbeatService, DeferredReductionAfterFiveStableTicksRetriesFailedChains) {
    CaptureSubscriber capture;
    Runtime rt(PicType::Pic16F1704);
    auto a = rt.board.pic16(0x55);
    auto b = rt.board.pic16(0x56);
    std::shared_ptr<SimPic16> late;
    // 0x57 is deferred but not on the heartbeat list. Were it listed, its missing board would
    // count as heartbeat failures and the stable window would not be reached on tick 5.
    rt.params.pic_addresses = {0x55, 0x56};
    rt.params.chain_voltage_mv = 8800;
    // 0x57's board is not there yet: its write fails until tick 7.
    rt.params.deferred_reductions = {{6, 0x55}, {8, 0x57}};
    rt.at_tick_end = [&](int tick) {
        if (tick == 6) late = rt.board.pic16(0x57);
    };
    rt.run(9);

    const auto announced = capture.with_message("Applying deferred voltage reduction after stable heartbeat window");
    ASSERT_EQ(announced.size(), 3U);
    EXPECT_EQ(announced[0].field("count"), std::optional<std::string>("2"));
    EXPECT_EQ(announced[0].field("stable_heartbeat_ticks"), std::optional<std::string>("5"));
    EXPECT_EQ(announced[0].field("target_mv"), std::optional<std::string>("8800"));
    EXPECT_EQ(announced[1].field("count"), std::optional<std::string>("1"));
    EXPECT_EQ(announced[2].field("count"), std::optional<std::string>("1"));
    const auto failed = capture.with_message("Deferred voltage failed — retry next tick");
    ASSERT_EQ(failed.size(), 2U);
    EXPECT_EQ(failed[0].field("chain_id"), std::optional<std::string>("8"));
    EXPECT_EQ(failed[0].field("pic_addr"), std::optional<std::string>("0x57"));
    EXPECT_TRUE(failed[0].field("error").has_value());
    const auto done = capture.with_message("Deferred voltage reduction applied");
    ASSERT_EQ(done.size(), 2U);
    EXPECT_EQ(done[0].field("pic_val"), std::optional<std::string>("109"));
    EXPECT_EQ(a->dac(), std::optional<std::uint8_t>(109));
    EXPECT_EQ(late->dac(), std::optional<std::uint8_t>(109));
    // Not on the deferred list: untouched.
    EXPECT_EQ(b->dac(), std::nullopt);
}

// The reduction's write switches the output on, so it never reaches a
// controller that was switched off (a sleep, a thermal stop) or runs while
// thermal protection holds the boards off. A controller switched back on at
// the restart voltage (a wake, a thermal restart) is lowered again after its
// own stable window; a plain SetVoltage to 9.40 V is left as asked.
TEST(SimPicHeartbeatService, ASwitchedOffControllerLosesItsReductionAndAReEnableDefersItAgain) {
    CaptureSubscriber capture;
    Runtime rt(PicType::Pic16F1704);
    auto [a, b] = two_deferred_chains(rt);
    const SharedFlag thermal = rt.params.thermal_emergency;
    Reply off, back, plain;
    std::size_t a_writes_while_off = 0;
    std::optional<std::uint8_t> b_dac_while_hot;
    rt.at_tick_end = [&, thermal](int tick) {
        if (tick == 2) {
            thermal->store(true);
            rt.send(wd::voltage_request::Disable{0x55, BM1387, 6, std::move(off.tx), {}});
        }
        if (tick == 8) {
            // Sampled at the end of tick 8, several ticks after the five-tick window would have
            // passed. An empty DAC shows that the reduction of 0x56 is held back by the thermal
            // flag, although that controller was never switched off.
            b_dac_while_hot = b->dac();
            a_writes_while_off = static_cast<std::size_t>(
                std::ranges::count_if(a->frames(), [](const auto& f) { return f.size() >= 3 && f[2] == 0x10; }));
            thermal->store(false);
            // The trailing true marks this Set as a re-enable, which is what makes the service
            // defer the reduction again. The Set at tick 16 asks for the same 9400 mV without it,
            // and so stays at 9400.
            rt.send(wd::voltage_request::Set{0x55, BM1387, 9400, std::nullopt, std::move(back.tx), true});
        }
        if (tick == 16) rt.send(wd::voltage_request::Set{0x56, BM1387, 9400, 7, std::move(plain.tx)});
    };
    // Ticks 17 to 22 follow the plain Set, one more than a stable window, so a reduction wrongly
    // deferred for 0x56 would have had time to run and bring its DAC to 109.
    rt.run(22);

    EXPECT_EQ(off.answer(), wd::RuntimeVoltageOutcome(wd::voltage_reply::Disabled{}));
    const auto withdrawn =
        capture.with_message("Deferred voltage reduction withdrawn — controller output switched off");
    ASSERT_EQ(withdrawn.size(), 1U);
    EXPECT_EQ(withdrawn[0].field("chain_id"), std::optional<std::string>("6"));
    EXPECT_EQ(a_writes_while_off, 0U);
    EXPECT_EQ(b_dac_while_hot, std::nullopt);

    EXPECT_EQ(back.answer(), applied(9400));
    const auto again =
        capture.with_message("Voltage reduction DEFERRED again after the re-enable at the restart voltage");
    ASSERT_EQ(again.size(), 1U);
    EXPECT_EQ(again[0].field("chain_id"), std::optional<std::string>("6"));
    const auto announced = capture.with_message("Applying deferred voltage reduction after stable heartbeat window");
    // A single announcement for both chains shows that the re-enable restarts the wait for the
    // whole list. Otherwise 0x56, held back only by the thermal flag, would have been lowered by
    // itself as soon as the flag cleared.
    ASSERT_EQ(announced.size(), 1U);
    EXPECT_EQ(announced[0].field("count"), std::optional<std::string>("2"));
    EXPECT_EQ(a->dac(), std::optional<std::uint8_t>(109));
    EXPECT_TRUE(a->rail_on());

    EXPECT_EQ(plain.answer(), applied(9400));
    EXPECT_NE(b->dac(), std::optional<std::uint8_t>(109));
    EXPECT_EQ(capture.with_message("Deferred voltage reduction applied").size(), 2U);
}

// While a curtailment sleep holds the boards off (the fans at the standby
// duty) nothing but the wake's own re-enable switches a controller on: a
// tuner's SetVoltage is refused with no bus write, and the reduction bring-up
// deferred waits for the wake.
TEST(SimPicHeartbeatService, ACurtailmentSleepRefusesEverySetVoltageButTheWakesOwn) {
    CaptureSubscriber capture;
    Runtime rt(PicType::Pic16F1704);
    auto [a, b] = two_deferred_chains(rt);
    const SharedFlag curtailed = rt.params.curtailed;
    curtailed->store(true);
    Reply tuner, wake, later;
    std::optional<std::uint8_t> b_dac_asleep;
    rt.at_tick_end = [&, curtailed](int tick) {
        if (tick == 6) {
            b_dac_asleep = b->dac();
            rt.send(wd::voltage_request::Set{0x55, BM1387, 9000, 6, std::move(tuner.tx)});
            rt.send(wd::voltage_request::Set{0x55, BM1387, 9400, std::nullopt, std::move(wake.tx), true});
        }
        if (tick == 7) curtailed->store(false);
        // By this point the reductions have run for both chains, so an ordinary Set to 0x56 is
        // accepted again and is not followed by another reduction.
        if (tick == 14) rt.send(wd::voltage_request::Set{0x56, BM1387, 9000, 7, std::move(later.tx)});
    };
    rt.run(16);

    EXPECT_EQ(tuner.answer(), refused("curtailment sleep active; refusing SetVoltage"));
    const auto blocked = capture.with_message("Runtime voltage BLOCKED: curtailment sleep active");
    ASSERT_EQ(blocked.size(), 1U);
    EXPECT_EQ(blocked[0].field("target_mv"), std::optional<std::string>("9000"));
    EXPECT_EQ(b_dac_asleep, std::nullopt);
    EXPECT_EQ(wake.answer(), applied(9400));
    EXPECT_EQ(later.answer(), applied(9000));
    // Both reductions ran once the wake was complete, after the re-enable's
    // stable window.
    const auto announced = capture.with_message("Applying deferred voltage reduction after stable heartbeat window");
    ASSERT_EQ(announced.size(), 1U);
    EXPECT_EQ(announced[0].field("count"), std::optional<std::string>("2"));
    EXPECT_EQ(a->dac(), std::optional<std::uint8_t>(109));
}

// Both values mean there is nothing to lower. Taken literally, 0 mV would convert to code 255, the
// lowest output, so the service must drop it before any write. Eight ticks are enough for a
// five-tick window to have fired.
TEST(SimPicHeartbeatService, NoReductionAtZeroOrAtTheCeilingVoltage) {
    for (const std::uint16_t mv : {std::uint16_t{0}, std::uint16_t{9400}}) {
        SCOPED_TRACE(mv);
        CaptureSubscriber capture;
        Runtime rt(PicType::Pic16F1704);
        auto pic = rt.board.pic16(0x55);
        rt.params.pic_addresses = {0x55};
        rt.params.chain_voltage_mv = mv;
        rt.params.deferred_reductions = {{6, 0x55}};
        rt.run(8);
        EXPECT_FALSE(capture.contains("Applying deferred voltage reduction after stable heartbeat window"));
        EXPECT_FALSE(has_opcode(pic->frames(), 0x10));
    }
}

// With no controllers to judge, a tick has no failure and so counts as stable; five of them open
// the way for a Set. The Set still reaches 0x55, since the address list governs heartbeats and not
// which controllers may be commanded.
TEST(SimPicHeartbeatService, EmptyControllerListCountsEveryTickStable) {
    Runtime rt(PicType::Pic16F1704);
    // A controller the service does not feed.
    auto pic = rt.board.pic16(0x55);
    Reply set;
    rt.at_tick_end = [&](int tick) {
        if (tick == 5) rt.send(wd::voltage_request::Set{0x55, BM1387, 9000, 6, std::move(set.tx)});
    };
    rt.run(6);
    EXPECT_EQ(set.answer(), applied(9000));
    EXPECT_EQ(pic->heartbeats(), 0);
}

// Neither request carries a reply sender. The Disable fails because nothing answers at 0x57, and
// with no caller to tell, the error goes to the log. The Verify touches no bus in PIC16 mode and
// so cannot fail, which leaves exactly one warning. One tick is enough, as neither command waits
// for a stable heartbeat.
TEST(SimPicHeartbeatService, FailedCommandWithoutCallerLogsOneWarning) {
    CaptureSubscriber capture;
    Runtime rt(PicType::Pic16F1704);
    rt.send(wd::voltage_request::Disable{0x57, BM1387, 8, std::nullopt, {}});
    rt.send(wd::voltage_request::Verify{0x57, BM1387, 9000, 8, std::nullopt});
    rt.run(1);
    const auto warned = capture.with_message("Runtime voltage command failed without waiting caller");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_TRUE(warned[0].field("error").has_value());
}

// ---- runtime service, general mode (dsPIC) ----------------------------------------------

TEST(SimPicHeartbeatService, DspicSetVoltageAfterStableTicksAnswersTheClampedVoltage) {
    struct Case {
        const char* lab;
        wd::RuntimeVoltageOutcome expected;
        std::optional<std::uint8_t> dac_step;
    };
    const Case cases[] = {
        {nullptr, applied(14500), 9},
        {"1", refused("PIC error on addr 0x20: dsPIC service voltage 16000 mV outside safe range 11940..=15140 mV"),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lab ? c.lab : "unset");
        CaptureSubscriber capture;
        Runtime rt(PicType::DsPic33EP);
        // Declared after `rt`, so it overlays the fixture's own unset of the same variable and is
        // undone before the fixture goes. It takes effect although the bus service is already
        // running.
        std::optional<EnvOverride> lab;
        if (c.lab) lab.emplace(std::string(brovand_asic::dspic::ENV_ALLOW_LAB_OVERVOLT), c.lab);
        auto d = rt.board.dspic(0x20);
        rt.params.pic_addresses = {0x20};
        Reply early, set;
        rt.send(wd::voltage_request::Set{0x20, BM1398, 13000, 1, std::move(early.tx)});
        rt.at_tick_end = [&](int tick) {
            if (tick == 5) rt.send(wd::voltage_request::Set{0x20, BM1398, 16000, 1, std::move(set.tx)});
        };
        rt.run(6);

        EXPECT_EQ(early.answer(), refused("PIC heartbeat not stable: 0 < 5 ticks"));
        EXPECT_EQ(set.answer(), c.expected);
        EXPECT_EQ(d->last_dac_step(), c.dac_step);
        // Holds in both cases: no output was ever switched on above the 14500 mV cap, whether the
        // request was lowered or refused.
        EXPECT_LE(d->max_on_mv(), 14500);
        const bool clamped = capture.contains(
            "dsPIC service set_voltage exceeded the 14500 mV hard cap — clamped DOWN (set "
            "BROVA_AM2_ALLOW_LAB_OVERVOLT=1 only in a lab for the AMTC pre-open)");
        EXPECT_EQ(clamped, c.lab == nullptr);
        if (c.expected) {
            EXPECT_TRUE(d->rail_on());
            EXPECT_TRUE(capture.contains("Runtime voltage apply: dsPIC target committed"));
        }
    }
}

// Requests for 0x21 carry the ids 0x1366 and 0x1372, which belong to boards without a voltage
// controller. They are answered by the id even though a dsPIC sits at that address: Set and
// Disable are refused, while Verify succeeds with nothing to report.
TEST(SimPicHeartbeatService, DspicVerifyDisableAndPerKindRefusals) {
    CaptureSubscriber capture;
    Runtime rt(PicType::DsPic33EP);
    auto a = rt.board.dspic(0x20);
    auto b = rt.board.dspic(0x21);
    rt.params.pic_addresses = {0x20, 0x21};
    Reply set, verify, off, nopic_set, nopic_off, nopic_verify, low;
    rt.at_tick_end = [&](int tick) {
        if (tick == 5) {
            rt.send(wd::voltage_request::Set{0x20, BM1398, 13000, 1, std::move(set.tx)});
            rt.send(wd::voltage_request::Set{0x21, BM1398, 11000, 2, std::move(low.tx)});
            rt.send(wd::voltage_request::Set{0x21, 0x1366, 13000, 2, std::move(nopic_set.tx)});
            rt.send(wd::voltage_request::Disable{0x21, 0x1366, 2, std::move(nopic_off.tx), {}});
            rt.send(wd::voltage_request::Verify{0x21, 0x1372, 13000, 2, std::move(nopic_verify.tx)});
        }
        if (tick == 6) {
            // Queued ahead of the Disable for the same controller, so the read-back is tried while
            // the rail is still on, and its refusal cannot be put down to the switch-off.
            rt.send(wd::voltage_request::Verify{0x20, BM1398, 13000, 1, std::move(verify.tx)});
            // The shutdown's request: chip id 0, this service's kind.
            rt.send(wd::voltage_request::Disable{0x20, 0, 1, std::move(off.tx), {}});
        }
    };
    rt.run(7);

    EXPECT_EQ(set.answer(), applied(13000));
    EXPECT_EQ(low.answer(),
              refused("PIC error on addr 0x21: dsPIC service voltage 11000 mV outside safe range 11940..=15140 mV"));
    // The 11000 mV request is refused below the 11940 mV limit, before anything is written, so the
    // DAC has no step and the rail stays off.
    EXPECT_EQ(b->last_dac_step(), std::nullopt);
    EXPECT_FALSE(b->rail_on());
    EXPECT_EQ(nopic_set.answer(), refused("NoPic architecture has no runtime voltage controller"));
    EXPECT_EQ(nopic_off.answer(), refused("NoPic architecture has no runtime voltage disable path"));
    EXPECT_EQ(nopic_verify.answer(), wd::RuntimeVoltageOutcome(wd::voltage_reply::Verified{std::nullopt}));

    // A fresh handle speaks the framed protocol, whose firmware has no
    // rail read-back: the controller layer's refusal is the answer.
    EXPECT_EQ(verify.answer(), refused("PIC error on addr 0x20: dsPIC service read_voltage(0x3B): not a fw=0x89/0x8A "
                                       "rail-voltage command; use measure_voltage(0x3A) ADC decode"));
    EXPECT_FALSE(capture.contains("Runtime voltage verification: dsPIC readback complete"));
    EXPECT_EQ(off.answer(), wd::RuntimeVoltageOutcome(wd::voltage_reply::Disabled{}));
    EXPECT_FALSE(a->rail_on());
    const auto disabled = capture.with_message("Runtime voltage disable: dsPIC output disabled");
    ASSERT_EQ(disabled.size(), 1U);
    EXPECT_EQ(disabled[0].level, blog::Level::Warn);
    EXPECT_EQ(b->heartbeats(), 7);
}

// LM75 words of the test's readings.
constexpr std::uint16_t C45_5 = 0x2D80;
constexpr std::uint16_t C51_25 = 0x3340;
constexpr std::uint16_t C127 = 0x7F00;

// On 0x20 one sensor is silent, two give 45.5 and 51.25 degrees, and one gives 127. The published
// value is 51.25, so the 127 reading is thrown out as invalid and is not taken as the maximum.
// 0x21 has no working sensor, and 0x22 has no slot to publish to.
TEST(SimPicHeartbeatService, DspicBoardTemperatureIsTheHottestValidSensorEveryFifthTick) {
    Runtime rt(PicType::DsPic33EP);
    auto a = rt.board.dspic(0x20);
    auto b = rt.board.dspic(0x21);
    auto c = rt.board.dspic(0x22);
    a->set_sensor(0x48, std::nullopt);
    a->set_sensor(0x49, C45_5);
    a->set_sensor(0x4A, C127);
    a->set_sensor(0x4B, C51_25);
    for (const std::uint8_t s : brovand_asic::dspic::LM75_SENSORS) b->set_sensor(s, std::nullopt);
    rt.params.pic_addresses = {0x20, 0x21, 0x22};
    // 0x22 has no chain slot.
    rt.params.slot_of_pic = {{0x20, 0}, {0x21, 1}};
    // A marker that no real reading here would produce, so an untouched cell can be told apart
    // from one that was written.
    constexpr std::uint32_t OLD = 0xDEAD;
    for (int i = 0; i < 2; ++i) {
        rt.params.board_temperature_cells.push_back(std::make_shared<std::atomic<std::uint32_t>>(OLD));
        rt.params.board_temperature_times.push_back(std::make_shared<std::atomic<std::uint32_t>>(OLD));
    }
    // The vectors are copied because run() moves the params away; the copies point at the same
    // atomics that the service writes to.
    const auto cells = rt.params.board_temperature_cells;
    const auto times = rt.params.board_temperature_times;
    boost::asio::io_context io;
    auto reference = std::make_shared<brovand_common::sim::TestClock>(io);
    rt.params.reference_clock = reference;
    // The reference lies 42 seconds before the test clock's present, and that clock does not move
    // during the run, so the time stored with a reading is exactly 42.
    rt.params.reference = reference->now() - 42s;
    std::optional<std::uint32_t> after_four;
    rt.at_tick_end = [&](int tick) {
        if (tick == 4) after_four = cells[0]->load();
    };
    rt.run(5);

    EXPECT_EQ(after_four, std::optional<std::uint32_t>(OLD));
    // The cell is a 32-bit atomic that carries the bits of a float, so it has to be cast back bit
    // for bit; reading it as an integer would give a meaningless number.
    EXPECT_EQ(std::bit_cast<float>(cells[0]->load()), 51.25F);
    EXPECT_EQ(times[0]->load(), 42U);
    // No valid reading: both cells keep their values.
    EXPECT_EQ(cells[1]->load(), OLD);
    EXPECT_EQ(times[1]->load(), OLD);
    // Heartbeats only.
    std::vector<std::uint8_t> heartbeats;
    for (int i = 0; i < 5; ++i) heartbeats.insert(heartbeats.end(), DSPIC_HEARTBEAT_FRAME.begin(), DSPIC_HEARTBEAT_FRAME.end());
    // The received bytes form one flat stream, so five heartbeat frames are joined for the
    // comparison. Any sensor read sent to 0x22 would add bytes and break the match.
    EXPECT_EQ(c->received_bytes(), heartbeats);
}

// ---- service start ------------------------------------------------------------------------

std::shared_ptr<DaemonContext> context_on(const HashBoardBus& board, config::BrovandConfig config = {}) {
    DaemonSeams seams;
    seams.hw = board.env;
    return DaemonContext::create(std::move(config), "", bsync::CancellationToken{}, seams);
}

// Waits (yielding, bounded by a generous real deadline) for another thread.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Starting the runtime service first stops the init heartbeat, so the two do not feed the same
// controllers at once. The first start below fails for want of an I2C service, yet the init thread
// is gone by then; the second succeeds with the list of bring-up threads empty.
TEST(SimPicHeartbeatService, StartStopsTheInitHeartbeatAndEndsOnTheStopToken) {
    CaptureSubscriber capture;
    HashBoardBus board;
    board.dspic(0x20);
    board.dspic(0x21);
    auto ctx = context_on(board);
    auto init = spawn_pic_heartbeat_init_thread(InitHeartbeatStart{.pics = std::make_shared<InitPicList>(),
                                                                   .kind = PicType::DsPic33EP,
                                                                   .service = *board.service,
                                                                   .clock = board.clock});
    ASSERT_TRUE(init);
    // Kept because `init->thread` is moved into the context's list on the next line, while the
    // flag is still needed to see that the start asked the thread to stop.
    const SharedFlag init_stop = init->stop;
    ctx->bringup_threads.adopt(std::string(INIT_HEARTBEAT_THREAD), std::move(init->thread));

    // Without the I2C service the start fails, after stopping the init heartbeat.
    auto [tx0, rx0] = bsync::mpsc::channel<wd::RuntimeVoltageRequest>(VOLTAGE_QUEUE_CAPACITY);
    auto missing = start_pic_heartbeat_service(
        *ctx, HeartbeatServiceStart{.kind = PicType::DsPic33EP, .pic_addresses = {0x20}, .commands = std::move(rx0)});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), NO_I2C_SERVICE_ERROR);
    EXPECT_TRUE(init_stop->load());
    // The thread's own line and the run's.
    EXPECT_EQ(capture.with_message("Init heartbeat thread stopped").size(), 2U);
    EXPECT_TRUE(ctx->bringup_threads.empty());

    ctx->i2c_service = board.service;
    auto [tx, rx] = bsync::mpsc::channel<wd::RuntimeVoltageRequest>(VOLTAGE_QUEUE_CAPACITY);
    ASSERT_TRUE(start_pic_heartbeat_service(
        *ctx, HeartbeatServiceStart{.kind = PicType::DsPic33EP, .pic_addresses = {0x20, 0x21}, .commands = std::move(rx)}));
    const auto inventory =
        capture.with_message("v0.11.0: PIC heartbeat via I2C service — 2 PIC(s), channel-serialized, single fd");
    ASSERT_EQ(inventory.size(), 1U);
    EXPECT_EQ(inventory[0].field("addresses"), std::optional<std::string>("0x20, 0x21"));
    EXPECT_EQ(inventory[0].field("firmware"), std::optional<std::string>("Unknown"));
    EXPECT_EQ(ctx->bringup_threads.names(), (std::vector<std::string>{"pic-heartbeat"}));

    // The worker answers through the queue while it runs.
    Reply disable;
    ASSERT_TRUE(tx.try_send(wd::voltage_request::Disable{0x20, 0, 1, std::move(disable.tx), {}}));
    // Blocks until the worker replies; here the service has a real thread of its own, unlike the
    // runs on the test thread. A Disable is answered whatever the stable count is, so no
    // particular tick has to be awaited.
    auto answer = disable.rx->blocking_recv();
    ASSERT_TRUE(answer && answer->has_value());

    // The stop token alone ends the thread.
    ctx->heartbeat_stop.cancel();
    // Checked before stop_and_join, which would ask the thread to stop by itself. The queue closes
    // when the worker lets go of its receiver, so seeing it closed here shows that the cancelled
    // token was enough.
    EXPECT_TRUE(eventually([&] { return tx.is_closed(); }));
    EXPECT_TRUE(ctx->bringup_threads.stop_and_join(PIC_HEARTBEAT_THREAD));
    EXPECT_TRUE(capture.contains("PIC heartbeat stopping — voltage controllers will auto-shutdown via PIC watchdog (~64s)"));
}

// The first start uses a starter that refuses with EAGAIN. The error text must carry the system
// message, no thread may be listed, and the queue must be closed so that senders do not wait on a
// worker that never ran. The second start still finds the deferred chain, so the failed one has
// not used it up.
TEST(SimPicHeartbeatService, StartTakesTheDeferredChainsAndReportsARefusedThread) {
    CaptureSubscriber capture;
    HashBoardBus board;
    auto pic = board.pic16(0x55);
    config::BrovandConfig config;
    config.mining.voltage_mv = 8800;
    auto ctx = context_on(board, std::move(config));
    ctx->i2c_service = board.service;
    ctx->deferred_voltage_reductions = {{6, 0x55}};

    auto [tx0, rx0] = bsync::mpsc::channel<wd::RuntimeVoltageRequest>(VOLTAGE_QUEUE_CAPACITY);
    auto refused_start = start_pic_heartbeat_service(
        *ctx, HeartbeatServiceStart{.commands = std::move(rx0), .starter = [](ThreadBody) {
            return std::expected<std::jthread, brovand_hal::OsError>(
                std::unexpected(brovand_hal::OsError::from_errno(EAGAIN)));
        }});
    ASSERT_FALSE(refused_start);
    EXPECT_EQ(refused_start.error().message(),
              "failed to spawn PIC heartbeat thread: Resource temporarily unavailable (os error 11)");
    EXPECT_TRUE(ctx->bringup_threads.empty());
    EXPECT_TRUE(tx0.is_closed());

    // A profile without addresses logs no inventory and still starts; the
    // deferred chain is lowered to the configured voltage once it is stable.
    auto [tx, rx] = bsync::mpsc::channel<wd::RuntimeVoltageRequest>(VOLTAGE_QUEUE_CAPACITY);
    ASSERT_TRUE(start_pic_heartbeat_service(*ctx, HeartbeatServiceStart{.commands = std::move(rx)}));
    EXPECT_TRUE(capture.with_message("v0.11.0: PIC heartbeat via I2C service — 0 PIC(s), channel-serialized, single fd")
                    .empty());
    EXPECT_EQ(ctx->bringup_threads.names(), (std::vector<std::string>{"pic-heartbeat"}));
    // The configured 8800 mV is code 109. With no controllers listed each tick counts as stable,
    // so the write comes after five ticks of simulated time.
    EXPECT_TRUE(eventually([&] { return pic->dac() == std::optional<std::uint8_t>(109); }));
    // The context's thread list stops it too.
    ctx->bringup_threads.stop_and_join_all();
    EXPECT_TRUE(tx.is_closed());
}

// The daemon's stop token alone locks the service out of voltage changes:
// a run stopped before its graceful shutdown reached Step 5a lowers nothing.
TEST(SimPicHeartbeatService, StartedUnderACancelledDaemonStopTokenLowersNothing) {
    CaptureSubscriber capture;
    HashBoardBus board;
    auto pic = board.pic16(0x55);
    DaemonSeams seams;
    seams.hw = board.env;
    config::BrovandConfig config;
    config.mining.voltage_mv = 8800;
    const bsync::CancellationToken daemon_stop;
    auto ctx = DaemonContext::create(std::move(config), "", daemon_stop, seams);
    ctx->i2c_service = board.service;
    ctx->deferred_voltage_reductions = {{6, 0x55}};
    // Cancelled before the start, so the service is locked out from its first tick. It must still
    // start and feed the controller, since heartbeats are not a voltage change.
    daemon_stop.cancel();

    auto [tx, rx] = bsync::mpsc::channel<wd::RuntimeVoltageRequest>(VOLTAGE_QUEUE_CAPACITY);
    ASSERT_TRUE(start_pic_heartbeat_service(
        *ctx, HeartbeatServiceStart{.pic_addresses = {0x55}, .commands = std::move(rx)}));
    // Seven heartbeats take the service past the five-tick window, so the reduction has fallen due
    // and been dropped. The thread is then joined before the log and the frames are read, which
    // stops them changing under the checks.
    EXPECT_TRUE(eventually([&] { return pic->heartbeats() >= 7; }));
    ctx->bringup_threads.stop_and_join_all();
    EXPECT_EQ(capture.with_message("Deferred voltage reduction dropped — daemon shutting down").size(), 1U);
    EXPECT_FALSE(has_opcode(pic->frames(), 0x10));
}

// ---- init heartbeat -------------------------------------------------------------------------

// Raises the pause flag when it is addressed.
class PausingTarget final : public brovand_hal::sim::I2cTarget {
public:
    explicit PausingTarget(SharedFlag pause) : m_pause(std::move(pause)) {}
    bool start(bool) override { return true; }
    bool write_byte(std::uint8_t) override { return true; }
    std::uint8_t read_byte() override { return 0; }
    // Called at the end of a transfer, so `writes` counts whole transactions and not bytes. Only
    // the first raises the pause, which lets the second sweep run through. The counter is atomic
    // because the I2C service thread calls this while the test owns the object.
    void stop() override {
        ++writes;
        if (writes == 1) m_pause->store(true);
    }
    std::atomic<int> writes{0};

private:
    SharedFlag m_pause;
};

// Runs the init heartbeat on the test thread for three sweeps: 0x55 and 0x57 in the first, then
// 0x56 as well. The hook scripts the steps between sweeps: the list grows, the pause comes on
// after the second and goes off after ten polls, and stop follows the third.
TEST(SimInitHeartbeat, FeedsTheGrowingListStaysOffTheBusWhilePausedAndStops) {
    CaptureSubscriber capture;
    HashBoardBus board;
    auto a = board.pic16(0x55);
    auto b = board.pic16(0x56);
    auto pics = std::make_shared<InitPicList>();
    pics->addrs = {0x55, 0x57};
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto pause = std::make_shared<std::atomic<bool>>(false);

    int sweeps = 0;
    int paused_polls = 0;
    int heartbeats_when_paused = -1;
    board.clock->on_sleep([&](brovand_hal::HwClock::Instant) {
        // The hook is not told which wait it is in, so it looks at the duration just recorded. A
        // pause poll and the gap between sweeps have different lengths, and other waits on the
        // clock are ignored.
        const auto last = board.clock->sleeps().back();
        if (last == INIT_HEARTBEAT_PAUSE_POLL) {
            if (++paused_polls == 10) pause->store(false);  // one second held off
            return;
        }
        if (last != INIT_HEARTBEAT_INTERVAL) return;
        ++sweeps;
        if (sweeps == 1) {
            // The hook runs on the thread that does the sweeping, so this lock can be taken only
            // because the sweep does not hold the list's mutex while it sleeps. Anyone else adding
            // an address must take the mutex as well.
            std::lock_guard lock(pics->mutex);
            pics->addrs.push_back(0x56);
        }
        if (sweeps == 2) {
            pause->store(true);
            heartbeats_when_paused = a->heartbeats();
        }
        if (sweeps == 3) stop->store(true);
    });
    pic_heartbeat_init_thread(InitHeartbeatStart{.pics = pics,
                                                 .firmware = PicFirmwareClass::classify(STOCK_FW),
                                                 .kind = PicType::Pic16F1704,
                                                 .service = *board.service,
                                                 .clock = board.clock},
                              stop, pause);
    board.clock->on_sleep({});

    // Two heartbeats when the pause begins and three at the end: the ten polls in between added
    // none, and the only later one came from the sweep after the pause was lifted.
    EXPECT_EQ(heartbeats_when_paused, 2);
    EXPECT_EQ(paused_polls, 10);
    EXPECT_EQ(a->heartbeats(), 3);
    // Added after the first sweep: fed from the second on.
    EXPECT_EQ(b->heartbeats(), 2);
    const auto started =
        capture.with_message("Init heartbeat thread started — 500ms interval, dynamic PIC list, FPGA-pause aware");
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0].field("firmware"), std::optional<std::string>("Stock(0x5A)"));
    EXPECT_EQ(messages_starting(capture, "INIT_HB_OK: PIC 0x55 us=").size(), 3U);
    std::vector<brovand_common::sim::CapturedEvent> failed;
    for (const auto& e : capture.events()) {
        if (e.message.starts_with("INIT_HB_FAIL: PIC 0x57 us=")) failed.push_back(e);
    }
    ASSERT_EQ(failed.size(), 3U);
    EXPECT_EQ(failed[0].level, blog::Level::Warn);
    EXPECT_EQ(failed[0].field("addr"), std::optional<std::string>("0x57"));
    EXPECT_TRUE(failed[0].field("error").has_value());
    EXPECT_EQ(capture.with_message("Init heartbeat thread stopped").size(), 1U);
}

// The pause comes up while 0x20 is being fed, so the check has to be made between controllers and
// not just before a sweep. 0x21 is skipped in the first sweep and fed in the second, which gives
// two transfers to the first target and one to the second.
TEST(SimInitHeartbeat, DspicSweepReopensTheBusAndAPauseAbandonsTheRestOfIt) {
    HashBoardBus board;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto pause = std::make_shared<std::atomic<bool>>(false);
    auto first = std::make_shared<PausingTarget>(pause);
    board.bus0->attach(0x20, first);
    auto second = board.dspic(0x21);
    auto pics = std::make_shared<InitPicList>();
    pics->addrs = {0x20, 0x21};

    int polls = 0;
    int sweeps = 0;
    board.clock->on_sleep([&](brovand_hal::HwClock::Instant) {
        const auto last = board.clock->sleeps().back();
        // The short circuit makes each counter move only on its own kind of sleep. The third poll
        // lifts the pause, and the second gap between sweeps ends the run.
        if (last == INIT_HEARTBEAT_PAUSE_POLL && ++polls == 3) pause->store(false);
        if (last == INIT_HEARTBEAT_INTERVAL && ++sweeps == 2) stop->store(true);
    });
    // The service has opened its bus once it has answered.
    ASSERT_TRUE(board.service->set_default_timeout());
    board.adapter->clear_log();
    pic_heartbeat_init_thread(InitHeartbeatStart{.pics = pics,
                                                 .kind = PicType::DsPic33EP,
                                                 .service = *board.service,
                                                 .clock = board.clock},
                              stop, pause);
    board.clock->on_sleep({});

    // The first sweep stopped after 0x20 raised the pause; the second ran whole.
    EXPECT_EQ(first->writes.load(), 2);
    EXPECT_EQ(second->heartbeats(), 1);
    // One reopen (default timeout) before each sweep.
    int timeouts = 0;
    for (const auto& r : board.adapter->ioctls()) {
        if (r.kind == brovand_hal::sim::I2cIoctlRecord::Kind::Timeout) ++timeouts;
    }
    EXPECT_EQ(timeouts, 2);
}

// The registry is handed only a name and a std::jthread, so stopping has to travel through the
// thread's own stop token. The shared stop flag must be raised by then as well, for code that
// watches the flag.
TEST(SimInitHeartbeat, RunsOnItsOwnThreadUntilTheRegistryStopsIt) {
    CaptureSubscriber capture;
    HashBoardBus board;
    auto pics = std::make_shared<InitPicList>();
    // The name the thread ran under, read on it as its body returns: past
    // the kernel's 15 characters a name is refused whole, not cut.
    auto name = std::make_shared<std::string>();
    // Wraps the normal starter so the name can be read on the thread itself, after the body has
    // had its chance to set it. The lambda is mutable because the stored body is called as a
    // non-const object.
    ThreadStarter named_start = [name](ThreadBody body) {
        return start_os_thread([name, body = std::move(body)](std::stop_token halt) mutable {
            body(std::move(halt));
            // Sixteen bytes hold the kernel's 15 characters and the terminator; "pic-heartbeat-i"
            // fills them exactly. The string is read by the test only after stop_and_join has
            // joined the thread that writes it.
            std::array<char, 16> got{};
            if (pthread_getname_np(pthread_self(), got.data(), got.size()) == 0) *name = got.data();
        });
    };
    auto spawned = spawn_pic_heartbeat_init_thread(InitHeartbeatStart{
        .pics = pics, .service = *board.service, .clock = board.clock, .starter = std::move(named_start)});
    ASSERT_TRUE(spawned);
    EXPECT_FALSE(spawned->stop->load());
    EXPECT_FALSE(spawned->pause->load());
    BringUpThreads threads;
    threads.adopt(std::string(INIT_HEARTBEAT_THREAD), std::move(spawned->thread));
    EXPECT_TRUE(threads.stop_and_join(INIT_HEARTBEAT_THREAD));
    EXPECT_TRUE(spawned->stop->load());
    EXPECT_EQ(*name, "pic-heartbeat-i");
    EXPECT_EQ(capture.with_message("Init heartbeat thread stopped").size(), 1U);
    // An empty list: the thread never touched the bus.
    EXPECT_EQ(board.bus0->transfers(), 0U);
}

// A thread that cannot be started comes back as the bare system error, without the prefix that the
// runtime service's start adds. The "started" line is written by the thread itself, so it must be
// missing here.
TEST(InitHeartbeat, RefusedThreadStartGivesTheSystemError) {
    CaptureSubscriber capture;
    HashBoardBus board;
    auto refused_start = spawn_pic_heartbeat_init_thread(InitHeartbeatStart{
        .pics = std::make_shared<InitPicList>(),
        .service = *board.service,
        .clock = board.clock,
        .starter = [](ThreadBody) {
            return std::expected<std::jthread, brovand_hal::OsError>(
                std::unexpected(brovand_hal::OsError::from_errno(EAGAIN)));
        }});
    ASSERT_FALSE(refused_start);
    EXPECT_EQ(refused_start.error().to_string(), "Resource temporarily unavailable (os error 11)");
    EXPECT_FALSE(capture.contains("Init heartbeat thread started — 500ms interval, dynamic PIC list, FPGA-pause aware"));
}

// One heartbeat per controller just before dispatch starts; a silent one is
// logged and the rest go on.
TEST(SimPreDispatchHeartbeat, OneHeartbeatPerControllerFailuresLogged) {
    CaptureSubscriber capture;
    HashBoardBus board;
    auto dspic = std::make_shared<brovand_asic::sim::SimDspic33>(board.clock);
    board.bus0->attach(0x20, dspic);
    const std::vector<std::uint8_t> addrs{0x20, 0x22};
    ASSERT_TRUE(pre_dispatch_heartbeat(board.service, board.clock, PicType::DsPic33EP, addrs));
    EXPECT_EQ(dspic->heartbeats(), 1);
    EXPECT_TRUE(capture.contains("PRE_DISPATCH_HB: dsPIC 0x20 OK"));
    const auto fail = capture.events();
    bool warned = false;
    for (const auto& e : fail) {
        // The error text after "FAIL: " is not fixed here, so the line is found by its prefix and
        // the flag records whether it was logged as a warning. It stays false when no such line
        // exists.
        if (e.message.starts_with("PRE_DISPATCH_HB: dsPIC 0x22 FAIL: ")) warned = e.level == brovand_common::log::Level::Warn;
    }
    EXPECT_TRUE(warned);

    auto pic = std::make_shared<brovand_asic::sim::SimPic16>(0x5A, 0xFF, true);
    board.bus0->attach(0x55, pic);
    const std::vector<std::uint8_t> pics{0x55, 0x57};
    ASSERT_TRUE(pre_dispatch_heartbeat(board.service, board.clock, PicType::Pic16F1704, pics));
    EXPECT_EQ(pic->heartbeats(), 1);
    EXPECT_TRUE(capture.contains("PRE_DISPATCH_HB: PIC 0x55 OK"));
    bool pic_warned = false;
    for (const auto& e : capture.events()) {
        if (e.message.starts_with("PRE_DISPATCH_HB: PIC 0x57 FAIL: ")) pic_warned = true;
    }
    EXPECT_TRUE(pic_warned);
}

}  // namespace
}  // namespace brovand::daemon
