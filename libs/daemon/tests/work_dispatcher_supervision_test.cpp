// Chain supervision: curtailment sleep and wake from either tick, the
// board-wide nonce stall alarm, the rotating board temperature poll and its
// staleness rule, the zero-nonce alarms, and the low-power snapshot.

#include <brovand/work_dispatcher/supervision.hpp>

#include <brovand_asic/drivers/driver.hpp>
#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_hal/fpga_chain.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "work_dispatcher_sim_board.hpp"
#include "work_dispatcher_test_support.hpp"

namespace {

namespace wd = brovand::work_dispatcher;
namespace fc = brovand_hal::fpga_chain;
namespace drivers = brovand_asic::drivers;
using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;
using wd_board::ChainSpec;
using namespace std::chrono_literals;

// A driver that reads board temperatures per chain engine: a value, or a
// failed read when none is set; counts the reads.
class BoardSensorDriver final : public drivers::AsicDriver {
public:
    std::uint16_t chip_id() const override { return 0x1387; }
    std::string_view name() const override { return "SENSOR"; }
    std::uint32_t core_count() const override { return 1; }
    std::uint32_t response_len() const override { return 9; }
    std::uint32_t init_baud() const override { return 115200; }
    std::uint32_t fast_baud() const override { return 115200; }
    drivers::AsicResult<void> init_chain(const drivers::Chain&, std::uint8_t, std::uint16_t) const override {
        return {};
    }
    drivers::AsicResult<void> set_frequency(const drivers::Chain&, std::uint8_t, std::uint16_t) const override {
        return {};
    }
    drivers::AsicResult<std::optional<std::uint16_t>> read_chip_frequency(const drivers::Chain&, std::uint8_t,
                                                                          std::uint16_t) const override {
        return std::optional<std::uint16_t>{};
    }
    drivers::AsicResult<void> set_voltage(brovand_asic::pic::Pic16DirectHandle&, std::uint16_t) const override {
        return {};
    }
    drivers::AsicResult<std::uint16_t> send_work(const drivers::Chain&, const drivers::AsicWork& w) const override {
        return w.work_id;
    }
    drivers::AsicResult<drivers::DecodedNonce> decode_nonce(std::uint32_t, std::uint32_t) const override {
        return drivers::DecodedNonce{};
    }
    std::uint32_t job_interval_ms(std::uint8_t) const override { return 0; }
    std::uint32_t ticket_mask(std::uint32_t d) const override { return d; }
    drivers::PllConfig pll_config(std::uint16_t) const override { return {}; }
    // An erased or unset chain gives nullopt, the failed read the poll has to cope with, and any
    // other chain gives its stored value.
    std::optional<float> read_board_temperature(const drivers::Chain& chain) const override {
        // Logged before the lookup, so a failed read counts as well and the rotation tests can see
        // an attempt that produced no value.
        reads.push_back(chain.chain_id());
        const auto it = temps.find(chain.chain_id());
        if (it == temps.end()) return std::nullopt;
        return it->second;
    }

    // By the engine's chain number (the chain position in SimBoard).
    std::map<std::uint8_t, float> temps;
    // Mutable because the interface makes the read const while the tests still need the order of
    // the calls.
    mutable std::vector<std::uint8_t> reads;
};

// Holds in one place the state that the supervision steps work on, so consecutive calls to curtail
// and poll see what the last one left: the asleep flag, the rotor, the cells and the stamps. The
// default board has three chains with the middle one inactive. A position on the board therefore
// differs from an index among the active chains: position 2 is active index 1.
class SimSupervision : public ::testing::Test {
protected:
    // The tracker is sized for the two active chains of the default board. The four-chain fixture
    // keeps that size, which is harmless there because it just polls temperatures and poll does
    // not take the tracker.
    explicit SimSupervision(std::vector<ChainSpec> specs = {{0x1387}, {0x1387, false}, {0x1387}})
        : board(std::move(specs)), ring(256), tracker(2, board.clock.now()) {
        // A cell and a stamp are made for each position, inactive chains included, because the
        // tests address them by position, as in cells[2].
        for (std::size_t i = 0; i < board.chains.size(); ++i) {
            cells.push_back(std::make_shared<std::atomic<std::uint32_t>>(0));
            times.push_back(std::make_shared<std::atomic<std::uint32_t>>(0));
        }
        // Sample stamps count whole seconds from this instant: a poll made 7 s later stores 7.
        daemon_start = board.clock.now();
    }

    // The context is rebuilt per call with the clock's current reading, while the curtailed flag
    // lives in the fixture and is updated by the step. That flag is what lets the second of two
    // ticks see that the transition has already been handled.
    wd::CurtailmentChange curtail(bool flag, wd::CurtailmentTick tick) {
        wd::CurtailmentContext ctx{board.chains, ring, cells, times, tracker, board.clock.now()};
        return wd::curtailment_step(flag, curtailed, tick, ctx);
    }
    // Turns the fixture's switches into the poll's inputs. A missing driver is passed as a null
    // pointer, and rotor carries the turn from one poll to the next.
    std::vector<wd::TemperatureReading> poll(bool read_all = false) {
        wd::TemperaturePoll p{driver_present ? &driver : nullptr, skip, read_all, pause, board.chains, cells, times,
                              daemon_start, board.clock.now(), stats.get()};
        return wd::poll_board_temperatures(rotor, p);
    }
    // Counts the control-register writes that carry the TX reset bit. The engine's write log keeps
    // growing through a test, so the figure is a running total: 1 after a sleep, 2 after the wake
    // that follows.
    std::size_t tx_resets(std::size_t pos) const {
        std::size_t n = 0;
        for (const auto& w : board.engines[pos]->writes())
            if (w.block == fc::Block::WorkTx && w.offset == fc::WORK_TX_CTRL_REG && (w.value & fc::FIFO_RST_TX)) ++n;
        return n;
    }

    CaptureSubscriber logs{Level::Debug};
    // Must stay above the tracker: members are initialised in declaration order, and the tracker
    // takes its start instant from this board's clock.
    wd_board::SimBoard board;
    wd::WorkRing ring;
    wd::HashrateTracker tracker;
    std::vector<wd::SharedCell> cells;
    std::vector<wd::SharedCell> times;
    brovand_common::clock::Instant daemon_start;
    bool curtailed = false;
    BoardSensorDriver driver;
    bool driver_present = true;
    bool skip = false;
    std::atomic<bool> pause{false};
    std::uint32_t rotor = 0;
    // Stays null unless a test creates it, so the polls also run without statistics.
    std::unique_ptr<brovand_autotuner::chip_stats::ChipStats> stats;
};

// Both the dispatch tick and the supervision tick call the same step, and whichever finds the flag
// changed does the work. The test lets a different tick come first for the sleep and for the wake.
TEST_F(SimSupervision, CurtailmentSleepsAndWakesOnceWhicheverTickSeesItFirst) {
    using C = wd::CurtailmentChange;
    using T = wd::CurtailmentTick;
    // The ring, a cell, a stamp and the nonce count are all made nonzero first, so that the zeros
    // checked after the sleep prove a clear and not an untouched start.
    const auto job = wd_test::small_job();
    ring.store(3, wd_test::make_work(job, 0x1387, 1));
    // A temperature travels as the bit pattern of its float in a 32-bit atomic, hence the bit_cast
    // on both sides.
    cells[0]->store(std::bit_cast<std::uint32_t>(61.5F));
    times[0]->store(12);
    tracker.count_nonce(0);

    // The dispatch tick sees the flag first; three supervision ticks follow.
    EXPECT_EQ(curtail(true, T::Dispatch), C::Slept);
    // Repeats from either tick report Asleep rather than Slept, which is what keeps the flush at
    // one per transition.
    EXPECT_EQ(curtail(true, T::Supervision), C::Asleep);
    EXPECT_EQ(curtail(true, T::Supervision), C::Asleep);
    EXPECT_EQ(curtail(true, T::Dispatch), C::Asleep);
    EXPECT_TRUE(curtailed);
    EXPECT_EQ(ring.occupied(), 0U);
    EXPECT_EQ(cells[0]->load(), 0U);
    EXPECT_EQ(times[0]->load(), 0U);
    EXPECT_EQ(tracker.total_nonces(), 0U);
    // Four calls with the flag set, yet one reset: the repeats touched no FIFO.
    EXPECT_EQ(tx_resets(0), 1U);
    EXPECT_EQ(tx_resets(1), 0U) << "inactive chains are never flushed";
    EXPECT_EQ(logs.with_message("Curtailment sleep active — pausing work dispatch and flushing FPGA FIFOs").size(), 1U);
    // The step announces the transition and leaves the snapshot message out.
    EXPECT_FALSE(logs.contains("Curtailment sleep active — publishing low-power dispatcher snapshot"));

    // This time the supervision tick sees the wake first.
    EXPECT_EQ(curtail(false, T::Supervision), C::Woke);
    EXPECT_EQ(curtail(false, T::Dispatch), C::Running);
    EXPECT_FALSE(curtailed);
    // The wake flushes once more, so the running total goes from 1 to 2.
    EXPECT_EQ(tx_resets(0), 2U);
    EXPECT_EQ(logs.with_message("Curtailment wake detected — resetting hashrate tracker for clean resume").size(), 1U);
    EXPECT_FALSE(logs.contains("Curtailment wake complete — resuming work dispatch"));
    // A fresh tracker computes nothing until a whole window has passed.
    board.clock.advance(4s);
    // The wake restarted the window, and 4 s is too short to fill it. The 5 s step in the
    // silent-chain test below is enough.
    EXPECT_FALSE(tracker.update(board.clock.now(), 256));

    // Started while curtailed: already asleep, nothing flushed again.
    curtailed = true;
    // The flag and the stored state already agree, so there is no transition to report and the
    // reset total stays at 2.
    EXPECT_EQ(curtail(true, T::Supervision), C::Asleep);
    EXPECT_EQ(tx_resets(0), 2U);
}

// The snapshot is a pure function of the cap, the number of chains and the wall time, so its
// figures can be checked without a board.
TEST(DispatcherLowPowerSnapshot, CapFiguresOnlyWithACap) {
    // The odd 123 ms show that the timestamp is kept in milliseconds and not cut to whole seconds.
    const auto wall = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'767'225'600'123));
    const auto capped = wd::low_power_snapshot(3000, 2, wall);
    EXPECT_EQ(capped.source, "curtailment");
    EXPECT_DOUBLE_EQ(capped.board_watts, 25.0);
    EXPECT_DOUBLE_EQ(capped.wall_watts, 25.0);
    // 25 W times 3.412 BTU/h per watt gives 85.3.
    EXPECT_DOUBLE_EQ(capped.btu_per_hour, 85.3);
    EXPECT_EQ(capped.chain_power_w, (std::vector<double>{0.0, 0.0}));
    EXPECT_TRUE(capped.limiters.empty());
    EXPECT_TRUE(capped.warming_up);
    EXPECT_EQ(capped.updated_at_ms, 1'767'225'600'123U);
    EXPECT_EQ(capped.cap_watts, 3000U);
    // Headroom is the cap less the fixed draw: 3000 - 25 = 2975.
    EXPECT_DOUBLE_EQ(capped.headroom_watts, 2975.0);
    EXPECT_DOUBLE_EQ(capped.overage_watts, 0.0);
    EXPECT_DOUBLE_EQ(capped.utilization_pct, 25.0 / 3000.0 * 100.0);
    EXPECT_EQ(capped.throttling, std::optional<bool>(false));

    // A cap below the fixed 25 W: the overage is 25 - 20 = 5, and the headroom stops at 0 instead
    // of going to -5.
    const auto tiny = wd::low_power_snapshot(20, 1, wall);
    EXPECT_DOUBLE_EQ(tiny.overage_watts, 5.0);
    EXPECT_DOUBLE_EQ(tiny.headroom_watts, 0.0);
    // A cap of zero must give 0 percent and not a division by zero.
    EXPECT_DOUBLE_EQ(wd::low_power_snapshot(0, 1, wall).utilization_pct, 0.0);
    // Without a cap throttling is unknown, which is an empty value and not false.
    EXPECT_EQ(wd::low_power_snapshot(std::nullopt, 1, wall).throttling, std::nullopt);
}

TEST_F(SimSupervision, StallAlarmIsBoardWideRaisedOnceAndCleared) {
    using S = wd::StallChange;
    bool alarm = false;
    const auto t0 = board.clock.now();
    // Different values per register make a swapped field visible in the dump. The engine at
    // position 2 is left alone and has to print zeros.
    board.engines[0]->poke(fc::Block::Common, fc::CTRL_REG, 0x1C);
    board.engines[0]->poke(fc::Block::Common, fc::WORK_TIME, 0x40507);
    board.engines[0]->poke(fc::Block::Common, fc::BAUD_REG, 0x6C);
    board.engines[0]->poke(fc::Block::Common, fc::ERR_COUNTER, 17);
    board.engines[0]->push_nonce(1, 2);

    EXPECT_EQ(wd::nonce_stall_check(alarm, std::nullopt, t0 + 100s, 0, board.chains), S::None)
        << "no alarm before the first nonce";
    // The limit is inclusive: 29.999 s is quiet and exactly 30 s raises.
    EXPECT_EQ(wd::nonce_stall_check(alarm, t0, t0 + 29s + 999ms, 40, board.chains), S::None);
    EXPECT_EQ(wd::nonce_stall_check(alarm, t0, t0 + 30s, 40, board.chains), S::Raised);
    // Still stalled after 40 s, but the alarm is already up, so neither a second change nor a
    // second dump follows.
    EXPECT_EQ(wd::nonce_stall_check(alarm, t0, t0 + 40s, 40, board.chains), S::None);
    EXPECT_EQ(wd::nonce_stall_check(alarm, t0 + 38s, t0 + 45s, 41, board.chains), S::None) << "7 s old: still raised";
    EXPECT_TRUE(alarm);
    // Clearing asks for a much fresher nonce than raising does: one 7 s old leaves the alarm up
    // and one 3 s old takes it down. The gap keeps a thin trickle of nonces from flipping the
    // alarm.
    EXPECT_EQ(wd::nonce_stall_check(alarm, t0 + 47s, t0 + 50s, 42, board.chains), S::Cleared);
    EXPECT_FALSE(alarm);

    const auto stall = logs.with_message("NONCE STALL: 40 nonces received previously, none for 30s. Dumping "
                                         "per-chain FPGA state.");
    ASSERT_EQ(stall.size(), 1U);
    EXPECT_EQ(stall[0].field("stall_secs"), "30");
    std::vector<std::string> diag;
    // The two leading spaces are part of the message text.
    for (const auto& e : logs.events())
        if (e.message.starts_with("  DIAG")) diag.push_back(e.message);
    ASSERT_EQ(diag.size(), 2U) << "one line per active chain";
    // The lines name the chains ch5 and ch7, not by their positions 0 and 2. Registers are
    // zero-padded to eight hex digits, so 0x40507 prints as 0x00040507, and RX_DATA is true here
    // because of the nonce pushed above.
    EXPECT_EQ(diag[0], "  DIAG ch5: CTRL=0x0000001C WORK_TIME=0x00040507 BAUD=0x0000006C ERR_CNT=17 RX_DATA=true");
    EXPECT_EQ(diag[1], "  DIAG ch7: CTRL=0x00000000 WORK_TIME=0x00000000 BAUD=0x00000000 ERR_CNT=0 RX_DATA=false");
    EXPECT_TRUE(logs.contains("Nonce stall detector cleared; local nonce flow observed, share proof pending"));
}

TEST_F(SimSupervision, OneSilentChainShowsZeroHashrateWithoutTheBoardAlarm) {
    bool alarm = false;
    const auto start = board.clock.now();
    // All 50 nonces go to active index 0, so index 1 has to compute to exactly zero.
    for (int i = 0; i < 50; ++i) tracker.count_nonce(0);
    board.clock.advance(5s);
    ASSERT_TRUE(tracker.update(board.clock.now(), 256));
    EXPECT_GT(tracker.chain_hashrate()[0], 0.0);
    EXPECT_EQ(tracker.chain_hashrate()[1], 0.0);
    // The other chain's nonces keep the board-wide last-nonce instant fresh.
    board.clock.advance(60s);
    // The last nonce is 1 s old although 65 s have passed in all, so the silent chain alone does
    // not trip the alarm.
    EXPECT_EQ(wd::nonce_stall_check(alarm, board.clock.now() - 1s, board.clock.now(), 50, board.chains),
              wd::StallChange::None);
    // Guards the test itself: more than the 30 s limit has to have gone by for the quiet result to
    // mean anything.
    EXPECT_GT(board.clock.now() - start, 30s);
}

TEST_F(SimSupervision, TemperaturePollRotatesStoresAndKeepsTheLastGoodSample) {
    driver.temps = {{0, 61.5F}, {2, 70.25F}};
    // Built from the active chains, so its temperature index 1 below is board position 2.
    stats = std::make_unique<brovand_autotuner::chip_stats::ChipStats>(board.clock, board.active_list());
    // Moves the clock off the start so that the stamp is 7 and not 0, which counts as no sample.
    board.clock.advance(7s);

    EXPECT_EQ(poll(), (std::vector<wd::TemperatureReading>{{0, 61.5F}}));
    EXPECT_EQ(poll(), (std::vector<wd::TemperatureReading>{{2, 70.25F}}));
    EXPECT_EQ(poll(), (std::vector<wd::TemperatureReading>{{0, 61.5F}}));
    EXPECT_EQ(driver.reads, (std::vector<std::uint8_t>{0, 2, 0})) << "inactive chain 1 never read";
    EXPECT_EQ(std::bit_cast<float>(cells[2]->load()), 70.25F);
    EXPECT_EQ(times[2]->load(), 7U);
    EXPECT_EQ(stats->board_temp_c()[1], std::optional<float>(70.25F));

    // A failed read keeps the cells.
    driver.temps.erase(2);
    board.clock.advance(5s);
    // After 0, 2, 0 the turn is back at chain 2, whose value was just removed, so this is the poll
    // that fails.
    EXPECT_TRUE(poll().empty());
    EXPECT_TRUE(logs.contains("Board temperature read failed — preserving last good sample until stale timeout"));
    EXPECT_EQ(std::bit_cast<float>(cells[2]->load()), 70.25F);
    // The clock reads 12 by now but the stamp stays at 7. Renewing it on a failed read would keep
    // an old temperature from ever going stale.
    EXPECT_EQ(times[2]->load(), 7U);

    driver.temps[2] = 50.0F;
    // Reading all chains ignores the turn and returns the active ones in board order.
    EXPECT_EQ(poll(true), (std::vector<wd::TemperatureReading>{{0, 61.5F}, {2, 50.0F}}));

    struct Gate {
        const char* name;
        bool driver;
        bool skip;
        bool pause;
    };
    // Each gate is closed on its own while the other two stay open, with read_all set and values
    // waiting in the driver. The empty read log shows that the sensor was not touched, not just
    // that its result was dropped.
    for (const Gate& g : {Gate{"no driver", false, false, false}, Gate{"skipped", true, true, false},
                          Gate{"paused", true, false, true}}) {
        SCOPED_TRACE(g.name);
        driver_present = g.driver;
        skip = g.skip;
        pause = g.pause;
        driver.reads.clear();
        EXPECT_TRUE(poll(true).empty());
        EXPECT_TRUE(driver.reads.empty());
    }
}

class SimSupervisionFour : public SimSupervision {
protected:
    SimSupervisionFour() : SimSupervision({{0x1387}, {0x1387}, {0x1387}, {0x1387}}) {}
};

TEST_F(SimSupervisionFour, OneChainPerTickInTurn) {
    // No temperatures are set here, so all five reads fail, and the turn moves on regardless. The
    // fifth poll wraps to chain 0.
    for (int i = 0; i < 5; ++i) (void)poll();
    EXPECT_EQ(driver.reads, (std::vector<std::uint8_t>{0, 1, 2, 3, 0}));
}

TEST(DispatcherSupervision, StalenessAndTheEnvironmentSwitch) {
    struct Stale {
        std::uint32_t stamp;
        std::uint64_t now;
        bool stale;
    };
    // The limit is 30 s, inclusive: 40 - 10 = 30 is fresh and 41 - 10 = 31 is stale. A stamp of 0
    // means no sample and is stale even at 5 s. A stamp ahead of now is fresh, so the unsigned
    // difference must not wrap around.
    for (const Stale& c : {Stale{0, 5, true}, Stale{10, 40, false}, Stale{10, 41, true}, Stale{50, 40, false}}) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(wd::board_sample_stale(c.stamp, c.now), c.stale);
        EXPECT_EQ(wd::shown_temperature(66.5F, c.stamp, c.now), c.stale ? std::nullopt : std::optional<float>(66.5F));
    }

    for (const char* on : {"1", "TRUE", "True", "true"}) {
        SCOPED_TRACE(on);
        brovand_common::sim::EnvOverride env(std::string(wd::READ_ALL_CHAINS_PER_TICK_ENV), on);
        EXPECT_TRUE(wd::read_all_chains_per_tick_from_env());
    }
    // The match is exact: no trimming, as "true " shows, and no other words for yes. These values
    // go straight to the parser and leave the environment alone.
    for (const char* off : {"yes", "on", "2", "true ", "", "0"}) {
        SCOPED_TRACE(off);
        EXPECT_FALSE(wd::parse_read_all_chains_per_tick(std::string(off)));
    }
    EXPECT_FALSE(wd::parse_read_all_chains_per_tick(std::nullopt));
}

TEST_F(SimSupervision, ZeroNonceWarningEveryTickAlarmOnceAfterAMinute) {
    using Z = wd::ZeroNonceChange;
    bool alarm = false;
    const auto start = board.clock.now();
    // The two active chains get opposite FIFO states, so the warning has to show both spellings of
    // both flags.
    board.engines[0]->push_nonce(1, 2);
    board.engines[2]->set_work_tx_full(true);
    // The alarm flag is shared by all the calls, so their order matters: the one made at 60 s
    // latches it for the one at 65 s.
    auto check = [&](std::chrono::seconds at, bool has_job, std::uint64_t dispatched, std::uint64_t nonces) {
        return wd::zero_nonce_checks(alarm, wd::ZeroNonceCheck{has_job, dispatched, nonces, start, start + at,
                                                               board.chains});
    };

    // No job, nothing dispatched, or a single nonce each silence the check, even at 70 s, which is
    // past the alarm limit.
    EXPECT_EQ(check(70s, false, 10, 0), Z::None);
    EXPECT_EQ(check(70s, true, 0, 0), Z::None);
    EXPECT_EQ(check(70s, true, 10, 1), Z::None);
    EXPECT_TRUE(logs.events().empty());

    EXPECT_EQ(check(59s, true, 120, 0), Z::Warned);
    // The minute is inclusive: 59 s just warns and 60 s alarms. At 65 s the latched alarm brings
    // the result back to a plain warning.
    EXPECT_EQ(check(60s, true, 130, 0), Z::Alarmed);
    EXPECT_EQ(check(65s, true, 140, 0), Z::Warned);
    EXPECT_TRUE(alarm);

    const auto alarms = logs.with_message(
        "ZERO NONCE ALARM: 130 work items dispatched over 60s with 0 nonces back. Something is fundamentally wrong. "
        "Check: (1) PIC voltage actually enabled? (2) gate_block cleared? (3) FPGA UART not in BREAK state? (4) "
        "ASICs powered?");
    EXPECT_EQ(alarms.size(), 1U);
    std::size_t warnings = 0;
    for (const auto& e : logs.events())
        if (e.message.starts_with("NO NONCES after")) ++warnings;
    // The warnings come from 59, 60 and 65 s: the tick that raises the alarm logs its warning too.
    EXPECT_EQ(warnings, 3U);
    EXPECT_TRUE(logs.contains("NO NONCES after 59s — 120 work items dispatched, 0 nonces back. FIFO state: [ch5: "
                              "RX_DATA=YES, TX_FULL=no, ch7: RX_DATA=no, TX_FULL=YES]. If this persists >30s, check: "
                              "(1) register writes reaching ASICs? (2) baud mismatch? (3) voltage on? (4) hash board "
                              "connected?"));
}

}  // namespace
