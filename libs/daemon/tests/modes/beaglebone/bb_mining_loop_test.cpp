// The BeagleBone mining loop over a pty chain (the BM1362 chain model, or
// frames injected by hand) with the pool side played by the test, the dsPIC
// controllers and their LM75 sensors on the simulated bus, and the pool
// events as the router reports them.

#include <brovand/modes/beaglebone/mining_loop.hpp>
#include <brovand/modes/beaglebone/pool_events.hpp>

#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_stratum/sim/v1_pool_sim.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/chain_stepping_clock.hpp>

#include "bb_rig.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace brovand::am3_bb_mining {
namespace {

using namespace std::chrono_literals;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
namespace work = brovand_stratum::work;
using brovand_stratum::ShareSubmission;
using brovand_stratum::StratumEvent;

constexpr std::string_view SHUTDOWN = "am3-bb: shutdown requested — exiting mining loop";

work::StratumJob test_job(std::string id = "j1") {
    work::StratumJob job;
    job.job_id = std::move(id);
    for (std::size_t i = 0; i < 32; ++i) job.prev_hash[i] = static_cast<std::uint8_t>(i + 1);
    job.target.fill(0xFF);
    job.target[0] = 0;  // a hash with 8 leading zero bits
    job.version = 0x20000000;
    job.nbits = 0x1d00ffff;
    job.ntime = 0x65000000;
    job.extranonce2_size = 4;
    job.coinbase1 = {0x01, 0x02, 0x03};
    job.coinbase2 = {0x04, 0x05};
    job.extranonce1 = {0x06};
    job.clean_jobs = true;
    return job;
}

work::StratumWork work_for(const work::StratumJob& job, std::uint64_t extranonce2) {
    work::WorkCounter counter{extranonce2, job.version_mask};
    return work::build_work(counter, job);
}

// Nonces of `w` that meet its target, from `from` on.
std::vector<std::uint32_t> valid_nonces(const work::StratumWork& w, std::size_t count, std::uint32_t from = 0) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t n = from; out.size() < count; ++n) {
        if (work::header_check(w.header_with_version(w.version, n), w.target).meets) out.push_back(n);
    }
    return out;
}

// The first nonce of `w` that misses its target.
std::uint32_t missing_nonce(const work::StratumWork& w) {
    std::uint32_t n = 0;
    while (work::header_check(w.header_with_version(w.version, n), w.target).meets) ++n;
    return n;
}

// The counter value of an extranonce2 text (little-endian bytes).
std::uint64_t en2_value(const std::string& hex) {
    std::uint64_t v = 0;
    for (std::size_t i = hex.size(); i >= 2; i -= 2) v = v << 8 | std::stoull(hex.substr(i - 2, 2), nullptr, 16);
    return v;
}

std::vector<std::uint8_t> reply(std::uint32_t nonce, std::uint8_t job_id, std::uint8_t flags = 0x80) {
    return {0xAA,
            0x55,
            static_cast<std::uint8_t>(nonce),
            static_cast<std::uint8_t>(nonce >> 8),
            static_cast<std::uint8_t>(nonce >> 16),
            static_cast<std::uint8_t>(nonce >> 24),
            0,
            static_cast<std::uint8_t>((job_id << 1) & 0xF0),
            0,
            0,
            flags};
}

// One chain on a pty, the dsPIC bus, and the pool's ends of the queues.
struct LoopRig {
    test::BbRig bb{1};
    EnvOverride prefer_kernel = EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    std::unique_ptr<brovand_hal::sim::ChainPtyPeer> peer = brovand_hal::sim::ChainPtyPeer::create(bb.tmp, "/dev/ttyUSB0");
    std::optional<Am3BbMiningTransport> transport;
    boost::asio::io_context io;  // never run: the pool side is the test's
    std::optional<JobSender> jobs;
    std::optional<ShareReceiver> shares;
    bool pool_started = false;
    std::shared_ptr<std::atomic<std::uint64_t>> liveness = std::make_shared<std::atomic<std::uint64_t>>(0);
    brovand::config::BrovandConfig config;

    LoopRig() {
        config.pool.url = "stratum+tcp://user:pw@127.0.0.1:3333";
        config.pool.worker = "bc1qworker";
        // The tty's read deadline runs on a clock of its own that moves on as
        // it is read, so a read of an idle line ends without real waiting.
        brovand_hal::HwEnv link_env = bb.env;
        link_env.clock = std::make_shared<brovand_hal::sim::SteppingClock>(5ms);
        auto backend = brovand_hal::serial_chain::SerialChainBackend::open(link_env, 0, "/dev/ttyUSB0", 115200);
        EXPECT_TRUE(backend.has_value());
        if (!backend) return;
        EXPECT_TRUE((*backend)->set_vtime_zero().has_value());
        std::vector<std::unique_ptr<Am335xUartTransport>> links;
        links.push_back(std::make_unique<Am335xUartTransport>(std::move(*backend), bb.clock));
        transport.emplace(std::move(links));
    }

    MiningLoopInputs inputs() {
        MiningLoopInputs in;
        in.config = config;
        in.transport = &*transport;
        in.total_chips = 126;
        in.executor = brovand_common::sim::detail::executor_of(io);
        in.dspic_i2c = bb.i2c();
        in.active_dspic_addrs = {0x20};
        in.liveness = liveness;
        in.clock = bb.clock;
        in.start_pool = [this](brovand_common::runtime::TaskScope&, JobSender j, ShareReceiver s, StatusSender) {
            pool_started = true;
            jobs.emplace(std::move(j));
            shares.emplace(std::move(s));
        };
        return in;
    }

    // The state the loop publishes, its chains at what the bring-up set: the
    // configured 650 MHz is past the PLL table and ran at 597, and the rail
    // at its steady voltage.
    static brovand_common::sync::watch::Receiver<brovand_api::MinerState> published_by(MiningLoopInputs& in) {
        in.config.mining.frequency_mhz = 650;
        in.chain_frequency_mhz = 597;
        in.chain_voltage_mv = 14000;
        auto [tx, rx] = brovand_common::sync::watch::channel(brovand_api::MinerState{});
        in.status = std::move(tx);
        return std::move(rx);
    }

    // Work frames the chain received so far.
    std::size_t frames_received() {
        peer->pump();
        return peer->received().size() / 88;
    }
    std::vector<ShareSubmission> drain_shares() {
        std::vector<ShareSubmission> out;
        while (auto s = shares->try_recv()) out.push_back(std::move(*s));
        return out;
    }

    // Runs the loop: `job` goes out once the pool side exists, `frames` come
    // back once the chain has the first work frame, and the run is cancelled
    // `sleeps_after` clock sleeps later.
    brovand_common::Status run_injecting(work::StratumJob job, std::vector<std::vector<std::uint8_t>> frames,
                                         int sleeps_after) {
        bool sent = false;
        bool injected = false;
        int sleeps = 0;
        MiningLoopInputs in = inputs();
        const brovand_common::sync::CancellationToken cancel = in.cancel;
        bb.clock->on_sleep([&](auto) {
            if (!jobs) return;  // the dsPIC bus sleeps before the pool side starts
            if (!sent) sent = jobs->try_send(job).has_value();
            if (!injected && frames_received() >= 1) {
                for (const auto& f : frames) peer->inject(f);
                injected = true;
            } else if (injected && ++sleeps == sleeps_after) {
                cancel.cancel();
            }
        });
        brovand_common::Status ran = run_mining_loop(std::move(in));
        bb.clock->on_sleep(nullptr);
        return ran;
    }
};

TEST(BbMiningLoopSettings, DerivedValues) {
    EXPECT_EQ(mining_tick_us(20000, 1), 20000u);
    EXPECT_EQ(mining_tick_us(20000, 3), 6666u);
    EXPECT_EQ(mining_tick_us(20000, 50), 500u);
    EXPECT_EQ(mining_tick_us(20000, 0), 20000u);
    struct PollCase {
        float s;
        std::uint64_t ms;
    };
    for (const PollCase c : {PollCase{0.2F, 1000}, PollCase{5.0F, 5000}, PollCase{2.4996F, 2500},
                             PollCase{std::numeric_limits<float>::quiet_NaN(), 1000}}) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(thermal_poll_ms(c.s), c.ms);
    }
    struct FanCase {
        std::uint8_t min, max, start, cap;
    };
    for (const FanCase c : {FanCase{5, 100, 10, 30}, FanCase{40, 100, 30, 30}, FanCase{0, 8, 8, 8}}) {
        SCOPED_TRACE(testing::Message() << int(c.min) << "/" << int(c.max));
        EXPECT_EQ(fan_start_pwm(c.min, c.max), c.start);
        EXPECT_EQ(fan_pwm_cap(c.max), c.cap);
    }
}

// A measured fan at 0 while driven stops mining on the third poll in a row;
// a spinning set, an undriven set or a recovered fan resets the count. Fans
// without a tach line are not watched, which is said once.
TEST(BbMiningLoopSettings, FanStallWatchStopsOnTheThirdStalledPoll) {
    using Fans = std::vector<std::pair<std::uint8_t, std::uint32_t>>;
    const Fans spinning{{0, 1800}, {1, 1750}, {2, 1820}, {3, 1790}};
    const Fans one_stalled{{0, 1800}, {1, 0}, {2, 1820}, {3, 1790}};
    // Fans 0 and 3 have no tach line; the measured ones stall.
    const Fans measured_stalled{{1, 0}, {2, 0}};
    struct Poll {
        Fans fans;
        std::uint8_t duty;
        bool stops;
    };
    struct Case {
        const char* name;
        std::vector<Poll> polls;
    };
    const std::vector<Case> cases = {
        {"three stalled polls", {{one_stalled, 30, false}, {one_stalled, 30, false}, {one_stalled, 30, true}}},
        {"a spinning poll between",
         {{one_stalled, 30, false}, {one_stalled, 30, false}, {spinning, 30, false}, {one_stalled, 30, false},
          {one_stalled, 30, false}, {one_stalled, 30, true}}},
        {"not driven", {{one_stalled, 0, false}, {one_stalled, 0, false}, {one_stalled, 0, false}}},
        {"unmeasured fans left out", {{measured_stalled, 30, false}, {measured_stalled, 30, false},
                                      {measured_stalled, 30, true}}},
        {"nothing measured", {{{}, 30, false}, {{}, 30, false}, {{}, 30, false}, {{}, 30, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureSubscriber capture;
        FanStallWatch watch;
        std::optional<std::string> stop;
        for (std::size_t i = 0; i < c.polls.size(); ++i) {
            stop = watch.poll(c.polls[i].fans, c.polls[i].duty);
            EXPECT_EQ(stop.has_value(), c.polls[i].stops) << "poll " << i;
        }
        const bool unwatched = c.polls.front().fans.empty();
        EXPECT_EQ(capture.with_message("am3-bb: no fan tachometer is armed - a stalled fan cannot be detected; the "
                                       "fail-closed LM75 supervisor is the only thermal stop")
                      .size(),
                  unwatched ? 1u : 0u);
    }
    FanStallWatch watch;
    (void)watch.poll(one_stalled, 30);
    (void)watch.poll(one_stalled, 30);
    EXPECT_EQ(watch.poll(one_stalled, 30),
              "am3-bb: fan 1 reads 0 RPM at 30% PWM on 3 thermal polls in a row - fan stalled, stopping mining (check "
              "the fan, its connector and its power)");
}

TEST(BbMiningLoopSettings, FanPidSlewsWithinStartAndCap) {
    FanPid pid{0, 0, 10, 10, 30};
    std::uint8_t prev = pid.pwm;
    for (float t : {90.0F, 74.0F, 74.0F, 74.0F, 74.0F, 74.0F, 74.0F, 74.0F, 74.0F, 20.0F, 20.0F, 20.0F}) {
        const auto pwm = pid.step(t, 55, 75);
        ASSERT_TRUE(t >= 75 ? !pwm.has_value() : pwm.has_value());
        if (!pwm) continue;
        EXPECT_LE(std::abs(int(*pwm) - int(prev)), 3);
        EXPECT_GE(*pwm, 10);
        EXPECT_LE(*pwm, 30);
        prev = *pwm;
    }
    EXPECT_EQ(prev, 21);  // up to the cap 3 a poll, then back down 3 a poll
    EXPECT_FALSE(pid.step(std::numeric_limits<float>::quiet_NaN(), 55, 75).has_value());
}

TEST(BbMiningLoop, StartUpRefusalsComeBeforeThePoolSide) {
    struct Case {
        const char* name;
        std::function<void(MiningLoopInputs&)> change;
        std::string error;
    };
    const std::string pool_error =
        "am3-bb: mining loop requires a non-empty pool.url AND pool.worker — set a real BTC address. (Use "
        "BROVA_AM3_BB_STUB_LOOP=1 for a cold-boot/enum-only run with no pool.)";
    const std::vector<Case> cases = {
        {"blank worker", [](MiningLoopInputs& in) { in.config.pool.worker = "  "; }, pool_error},
        {"no url", [](MiningLoopInputs& in) { in.config.pool.url = ""; }, pool_error},
        {"no dsPIC service", [](MiningLoopInputs& in) { in.dspic_i2c.reset(); },
         "am3-bb: runtime LM75 thermal supervisor requires dsPIC I2C access"},
        {"no active dsPIC", [](MiningLoopInputs& in) { in.active_dspic_addrs.clear(); },
         "am3-bb: thermal supervisor requires at least one active dsPIC"},
        {"hot before the pool",
         [](MiningLoopInputs& in) { in.config.thermal.dangerous_temp_c = 40; },
         "am3-bb: hashboard temperature 45.0 C reached dangerous threshold 40.0 C during pre-stratum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig;
        MiningLoopInputs in = rig.inputs();
        c.change(in);
        const auto ran = run_mining_loop(std::move(in));
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().display_chain(), c.error);
        EXPECT_FALSE(rig.pool_started);
    }
}

TEST(BbMiningLoop, CancelledBeforeTheFirstCycleEndsCleanlyWithZeroCounters) {
    LoopRig rig;
    CaptureSubscriber logs(brovand_common::log::Level::Info);
    MiningLoopInputs in = rig.inputs();
    in.cancel.cancel();
    ASSERT_TRUE(run_mining_loop(std::move(in)).has_value());
    const auto done = logs.with_message(SHUTDOWN);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("total_work"), "0");
    EXPECT_EQ(done[0].field("shares_submitted"), "0");
    EXPECT_FALSE(done[0].field("best_target_miss_difficulty").has_value());
    EXPECT_EQ(rig.frames_received(), 0u);
    const auto banner = logs.events();
    const auto active = std::find_if(banner.begin(), banner.end(),
                                     [](const auto& e) { return e.message.starts_with("=== am3-bb MINING ACTIVE"); });
    ASSERT_NE(active, banner.end());
    EXPECT_EQ(active->field("pool"), "stratum+tcp://127.0.0.1:3333");
    EXPECT_EQ(active->field("work_codec"), "serial88");
}

// The boards are powered once the loop runs: a stop within its first status
// period still leaves the API the chains to show switched off, not a unit
// with none at all.
TEST(BbMiningLoop, TheChainsAreListedFromTheFirstCycle) {
    LoopRig rig;
    MiningLoopInputs in = rig.inputs();
    const auto published = LoopRig::published_by(in);
    const brovand_common::sync::CancellationToken cancel = in.cancel;
    // The stop comes at the loop's first pause, long before a status period.
    rig.bb.clock->on_sleep([&](auto) {
        if (rig.pool_started) cancel.cancel();
    });
    ASSERT_TRUE(run_mining_loop(std::move(in)).has_value());
    rig.bb.clock->on_sleep(nullptr);
    ASSERT_TRUE(rig.pool_started);
    const brovand_api::MinerState state = *published.borrow();
    ASSERT_EQ(state.chains.size(), 1U);
    EXPECT_EQ(state.chains[0].status, "Active");
    EXPECT_EQ(state.chains[0].voltage_mv, 14000);
    EXPECT_EQ(state.chains[0].frequency_mhz, 597);
    EXPECT_DOUBLE_EQ(state.hashrate_ghs, 0.0);
}

TEST(BbMiningLoop, ClosedJobQueueEndsWithSuccess) {
    LoopRig rig;
    CaptureSubscriber logs(brovand_common::log::Level::Info);
    rig.bb.clock->on_sleep([&](auto) { rig.jobs.reset(); });
    ASSERT_TRUE(run_mining_loop(rig.inputs()).has_value());
    EXPECT_TRUE(logs.contains("am3-bb: Stratum job channel closed — exiting mining loop"));
    EXPECT_FALSE(logs.contains(SHUTDOWN));
}

// The chain model hashes the frames the loop sends and answers with real
// nonces; every share the loop hands on meets the job's target.
TEST(BbMiningLoop, ChainModelNoncesBecomeValidShares) {
    LoopRig rig;
    brovand_asic::sim::ChainModelConfig chain = brovand_asic::sim::ChainModelConfig::family(0x1362, 4);
    chain.hashing_chips = {1};
    chain.nonce_range = 1024;
    auto model = brovand_asic::sim::ChainModel::attach_pty(*rig.peer, chain);
    CaptureSubscriber logs(brovand_common::log::Level::Info);
    std::vector<ShareSubmission> shares;
    const work::StratumJob job = test_job();
    bool sent = false;
    rig.bb.clock->on_sleep([&](auto) {
        if (!rig.jobs) return;
        if (!sent) sent = rig.jobs->try_send(job).has_value();
        rig.peer->pump();
        model->process_uart_work(*rig.peer);
        for (auto& s : rig.drain_shares()) shares.push_back(std::move(s));
        if (shares.size() >= 3) rig.jobs.reset();
    });
    ASSERT_TRUE(run_mining_loop(rig.inputs()).has_value());
    ASSERT_GE(shares.size(), 3u);
    for (const ShareSubmission& s : shares) {
        SCOPED_TRACE(s.extranonce2 + "/" + s.nonce);
        EXPECT_EQ(s.job_id, "j1");
        EXPECT_EQ(s.worker, "bc1qworker");
        EXPECT_EQ(s.ntime, "65000000");
        EXPECT_FALSE(s.version_bits.has_value());
        const auto w = work_for(job, en2_value(s.extranonce2));
        EXPECT_EQ(w.extranonce2, s.extranonce2);
        const auto nonce = static_cast<std::uint32_t>(std::stoul(s.nonce, nullptr, 16));
        EXPECT_TRUE(work::header_meets_target(w.header_with_version(w.version, nonce), job.target));
        ASSERT_TRUE(s.achieved_difficulty.has_value());
        EXPECT_GT(*s.achieved_difficulty, 5.9e-8);
    }
    EXPECT_EQ(model->bad_work_frames(), 0u);
    EXPECT_TRUE(logs.contains("am3-bb: first BM1362 work frame dispatched"));
}

// Frames injected after the first work frame: one valid nonce twice, a
// non-job frame, a nonce for an empty slot and one that misses the target.
TEST(BbMiningLoop, CountsDuplicatesMissesAndForeignFrames) {
    LoopRig rig;
    CaptureSubscriber logs(brovand_common::log::Level::Info);
    const work::StratumJob job = test_job();
    const auto w0 = work_for(job, 0);
    const std::uint32_t good = valid_nonces(w0, 1)[0];
    const std::uint32_t miss = missing_nonce(w0);
    const std::vector<std::vector<std::uint8_t>> frames = {reply(good, 0), reply(good, 0), reply(good, 0, 0x00),
                                                           reply(good, 64), reply(miss, 0)};
    ASSERT_TRUE(rig.run_injecting(job, frames, 3).has_value());
    const auto shares = rig.drain_shares();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].nonce, fmt::format("{:08x}", good));
    EXPECT_EQ(shares[0].extranonce2, "00000000");
    EXPECT_EQ(logs.with_message("am3-bb: VALID SHARE submitted to pool").size(), 1u);
    EXPECT_EQ(logs.with_message("am3-bb: non-job BM1362 serial frame ignored").size(), 1u);
    const auto missed = logs.with_message("am3-bb: nonce did not validate against recent work history");
    ASSERT_EQ(missed.size(), 1u);
    EXPECT_EQ(missed[0].field("history_len"), "1");
    EXPECT_EQ(missed[0].field("assumed_job_response"), "false");
    EXPECT_FALSE(missed[0].field("best_current_pool_diff").value_or("").empty());
    const auto done = logs.with_message(SHUTDOWN);
    ASSERT_EQ(done.size(), 1u);
    struct Counter {
        const char* name;
        const char* value;
    };
    for (const Counter c : {Counter{"total_rx_frames", "5"}, Counter{"total_nonces", "4"}, Counter{"non_job_frames", "1"},
                            Counter{"shares_submitted", "1"}, Counter{"dup_nonces", "1"}, Counter{"bad_nonces", "2"},
                            Counter{"target_miss_nonces", "1"}, Counter{"unknown_job_nonces", "1"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(done[0].field(c.name), c.value);
    }
    EXPECT_TRUE(done[0].field("best_target_miss_difficulty").has_value());
}

// Non-job frames and misses are logged only for the first frames of a run;
// the totals count every one.
TEST(BbMiningLoop, NoisyFrameEventsStopAfterTheFirstEight) {
    LoopRig rig;
    CaptureSubscriber logs(brovand_common::log::Level::Info);
    const work::StratumJob job = test_job();
    const std::uint32_t miss = missing_nonce(work_for(job, 0));
    std::vector<std::vector<std::uint8_t>> frames(10, reply(miss, 0, 0x00));
    frames.insert(frames.end(), 10, reply(miss, 0));
    ASSERT_TRUE(rig.run_injecting(job, frames, 5).has_value());
    EXPECT_EQ(logs.with_message("am3-bb: non-job BM1362 serial frame ignored").size(), 8u);
    EXPECT_EQ(logs.with_message("am3-bb: nonce did not validate against recent work history").size(), 8u);
    const auto done = logs.with_message(SHUTDOWN);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("non_job_frames"), "10");
    EXPECT_EQ(done[0].field("total_nonces"), "10");
    EXPECT_EQ(done[0].field("target_miss_nonces"), "10");
}

// A summary is due once 15 s have passed since the last one (or the start).
TEST(BbMiningLoop, SummaryIsDueEveryFifteenSeconds) {
    struct Case {
        std::chrono::milliseconds run_for;
        std::size_t summaries;
    };
    for (const Case c : {Case{14900ms, 0}, Case{15100ms, 1}, Case{29900ms, 1}, Case{30100ms, 2}}) {
        SCOPED_TRACE(c.run_for.count());
        LoopRig rig;
        CaptureSubscriber logs(brovand_common::log::Level::Info);
        MiningLoopInputs in = rig.inputs();
        const brovand_common::sync::CancellationToken cancel = in.cancel;
        std::optional<brovand_hal::HwClock::Duration> started;
        PoolStarter start = in.start_pool;
        in.start_pool = [&, start](brovand_common::runtime::TaskScope& scope, JobSender j, ShareReceiver s,
                                   StatusSender st) {
            started = rig.bb.clock->elapsed();
            start(scope, std::move(j), std::move(s), std::move(st));
        };
        rig.bb.clock->on_sleep([&](auto) {
            if (started && rig.bb.clock->elapsed() - *started >= c.run_for) cancel.cancel();
        });
        ASSERT_TRUE(run_mining_loop(std::move(in)).has_value());
        const auto alive = logs.with_message("am3-bb: mining loop alive");
        EXPECT_EQ(alive.size(), c.summaries);
        if (!alive.empty()) {
            EXPECT_EQ(alive[0].field("uptime_s"), "15");
            EXPECT_EQ(alive[0].field("rx_raw_bytes"), "[0]");
            EXPECT_FALSE(alive[0].field("fan_pid_pwm").has_value());  // no PWM outputs: no PID
        }
    }
}

// The thermal and fan PID set-up warnings follow the two switches, in order,
// and the guard summary says what runs.
TEST(BbMiningLoop, ThermalAndFanSetUpEventsFollowTheSwitches) {
    constexpr std::string_view SUPERVISOR_OFF = "am3-bb: lab override active - runtime LM75 thermal supervisor disabled";
    constexpr std::string_view NOT_STARTED =
        "am3-bb: fan PID not started - the fail-closed LM75 supervisor is disabled, so there is no validated thermal "
        "proof to drive a PID from";
    constexpr std::string_view PARKED =
        "am3-bb: lab override active - continuous fan PID parked; fan stays pinned at the quiet safe floor by the run "
        "guard (fail-closed LM75 supervisor still fully active)";
    constexpr std::string_view NO_PWM =
        "am3-bb: continuous fan PID requested but BeagleBone PWM is unavailable; fail-closed LM75 supervisor + "
        "run-guard quiet cap remain in force";
    constexpr std::string_view GUARD =
        "am3-bb: quiet thermal guard active (fail-closed LM75 hard-stop + continuous capped fan PID)";
    const std::vector<std::string_view> set_up = {SUPERVISOR_OFF, NOT_STARTED, PARKED, NO_PWM, GUARD};
    struct Case {
        const char* name;
        bool skip_thermal;
        bool disable_pid;
        std::vector<std::string_view> messages;
        const char* supervisor_enabled;
    };
    const std::vector<Case> cases = {
        {"supervisor off", true, false, {SUPERVISOR_OFF, NOT_STARTED, GUARD}, "false"},
        {"supervisor and PID off", true, true, {SUPERVISOR_OFF, PARKED, GUARD}, "false"},
        {"PID off", false, true, {PARKED, GUARD}, "true"},
        {"no PWM outputs", false, false, {NO_PWM, GUARD}, "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvOverride thermal = c.skip_thermal ? EnvOverride("BROVA_AM3_BB_SKIP_THERMAL_SUPERVISOR", "")
                                             : EnvOverride::unset("BROVA_AM3_BB_SKIP_THERMAL_SUPERVISOR");
        EnvOverride pid = c.disable_pid ? EnvOverride("BROVA_AM3_BB_DISABLE_FAN_PID", "0")
                                        : EnvOverride::unset("BROVA_AM3_BB_DISABLE_FAN_PID");
        LoopRig rig;
        CaptureSubscriber logs(brovand_common::log::Level::Info);
        MiningLoopInputs in = rig.inputs();
        in.cancel.cancel();
        ASSERT_TRUE(run_mining_loop(std::move(in)).has_value());
        std::vector<std::string_view> got;
        const auto events = logs.events();
        for (const auto& e : events) {
            if (std::find(set_up.begin(), set_up.end(), e.message) != set_up.end()) got.push_back(e.message);
        }
        EXPECT_EQ(got, c.messages);
        const auto guard = logs.with_message(GUARD);
        ASSERT_EQ(guard.size(), 1u);
        EXPECT_EQ(guard[0].field("supervisor_enabled"), c.supervisor_enabled);
        EXPECT_EQ(guard[0].field("fan_pid_enabled"), "false");
    }
}

// The router has stopped reading and the share queue is full: the loop
// waits one tick at a time (liveness still), yet a shutdown ends it within
// a tick and a dangerous board still stops it.
TEST(BbMiningLoop, FullShareQueueStillServesShutdownAndThermalPolls) {
    const work::StratumJob job = test_job();
    const std::vector<std::uint32_t> nonces = valid_nonces(work_for(job, 0), SHARE_QUEUE_CAPACITY + 4);
    for (const bool hot : {false, true}) {
        SCOPED_TRACE(hot ? "dangerous LM75 while blocked" : "shutdown while blocked");
        LoopRig rig;
        CaptureSubscriber logs(brovand_common::log::Level::Info);
        MiningLoopInputs in = rig.inputs();
        const brovand_common::sync::CancellationToken cancel = in.cancel;
        bool sent = false;
        bool injected = false;
        bool blocked = false;
        int still = 0;
        int sleeps_after_block = 0;
        std::uint64_t last = 0;
        rig.bb.clock->on_sleep([&](auto) {
            if (!rig.jobs) return;
            if (!sent) sent = rig.jobs->try_send(job).has_value();
            if (!injected) {
                if (rig.frames_received() == 0) return;
                for (const std::uint32_t n : nonces) rig.peer->inject(reply(n, 0));
                injected = true;
                return;
            }
            if (blocked) {
                ++sleeps_after_block;
                return;
            }
            const std::uint64_t now = rig.liveness->load();
            still = now == last ? still + 1 : 0;
            last = now;
            if (still < 5) return;
            blocked = true;
            if (!hot) {
                cancel.cancel();
                return;
            }
            for (std::uint8_t sensor = 0x48; sensor <= 0x4B; ++sensor) rig.bb.dspics[0]->set_temp_c(sensor, 90);
        });
        const auto ran = run_mining_loop(std::move(in));
        EXPECT_TRUE(blocked);
        EXPECT_EQ(rig.liveness->load(), last);
        EXPECT_EQ(rig.drain_shares().size(), SHARE_QUEUE_CAPACITY);
        if (hot) {
            ASSERT_FALSE(ran.has_value());
            EXPECT_EQ(ran.error().display_chain(),
                      "am3-bb: hashboard temperature 90.0 C reached dangerous threshold 75.0 C during runtime");
        } else {
            ASSERT_TRUE(ran.has_value());
            EXPECT_EQ(sleeps_after_block, 0);
            const auto done = logs.with_message(SHUTDOWN);
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].field("shares_submitted"), std::to_string(SHARE_QUEUE_CAPACITY));
        }
    }
}

// A PWM output that remembers every duty it was given.
struct RecordingFan final : brovand_hal::FanBackend {
    void set_pwm(std::uint8_t percent) override { duties.push_back(percent); }
    std::uint32_t fan_rpm() override { return 3000; }
    std::uint8_t current_pwm_percent() override { return duties.empty() ? 0 : duties.back(); }
    std::vector<std::pair<std::uint8_t, std::uint32_t>> fan_rpms() override { return {{0, 3000}}; }
    std::uint8_t fan_count() override { return 1; }
    bool tach_available() override { return true; }
    std::vector<std::uint8_t> duties;
};

// Every hash-board sensor dies mid-run: the first poll without a reading
// runs the fans at the cap (no PID step on the bridged reading), and once
// the short bridge is spent the run ends with the refusal (the entry's
// teardown then takes the rails off).
TEST(BbMiningLoop, SensorsDyingMidRunRunTheFansAtTheCapThenEndTheRun) {
    LoopRig rig;
    rig.config.thermal.fan_min_pwm = 10;
    rig.config.thermal.fan_max_pwm = 100;
    MiningLoopInputs in = rig.inputs();
    auto fan = std::make_shared<RecordingFan>();
    in.fan = fan;
    const auto start = rig.bb.clock->now();
    std::optional<std::size_t> died_at;
    rig.bb.clock->on_sleep([&](auto now) {
        if (died_at || now - start < 20s) return;
        for (std::uint8_t sensor = 0x48; sensor <= 0x4B; ++sensor) rig.bb.dspics[0]->set_sensor(sensor, std::nullopt);
        died_at = fan->duties.size();
    });
    const auto ran = run_mining_loop(std::move(in));
    ASSERT_FALSE(ran.has_value());
    EXPECT_TRUE(ran.error().display_chain().starts_with(
        "am3-bb: no valid LM75 temperature samples during runtime after "))
        << ran.error().display_chain();
    ASSERT_TRUE(died_at);
    ASSERT_GT(fan->duties.size(), *died_at);
    const std::uint8_t cap = fan_pwm_cap(100);
    EXPECT_LT(fan->duties[*died_at - 1], cap);
    for (std::size_t i = *died_at; i < fan->duties.size(); ++i) EXPECT_EQ(fan->duties[i], cap) << i;
    EXPECT_LE(rig.bb.clock->now() - start, 20s + 30s);
}

// The loop's own pool router on the daemon's runtime, against the V1 pool
// simulator on loopback: a chain-model nonce for block 100000 becomes a
// share the pool judges valid.
brovand_common::runtime::Task<void> serve_one_share(brovand_stratum::sim::V1PoolSim* pool, std::atomic<int>* valid) {
    std::unique_ptr<brovand_stratum::sim::V1PoolConn> conn = co_await pool->accept();
    if (!conn) co_return;
    (void)co_await conn->serve_handshake();
    (void)co_await conn->set_difficulty(1.0 / 16777216.0);
    (void)co_await conn->notify(brovand_stratum::sim::SimJob::block_100000());
    while (true) {
        std::optional<brovand_stratum::sim::SubmitRecord> record = co_await conn->serve_submit();
        if (!record) co_return;
        if (record->valid) valid->fetch_add(1);
    }
}

// The share reaches the pool through the router, and the runtime state the
// loop publishes counts what the pool accepted and shows the chain hashing.
TEST(BbMiningLoop, RouterCarriesAChainShareToTheV1PoolAndThePublishedStateCountsIt) {
    constexpr std::uint32_t BLOCK_100000_NONCE = 0x10572b0f;
    LoopRig rig;
    auto chain = brovand_asic::sim::ChainModelConfig::family(0x1362, 126);
    chain.hashing_chips = {(BLOCK_100000_NONCE >> 18) & 0x7F};
    chain.zero_bits = 32;
    chain.nonce_range = 256;
    chain.nonce_start = BLOCK_100000_NONCE - 128;
    auto model = brovand_asic::sim::ChainModel::attach_pty(*rig.peer, chain);
    auto runtime = brovand_common::runtime::Runtime::create();
    ASSERT_TRUE(runtime.has_value());
    auto pool = brovand_stratum::sim::V1PoolSim::start((*runtime)->executor());
    ASSERT_TRUE(pool.has_value());
    std::atomic<int> valid{0};
    std::optional<brovand_common::runtime::TaskScope> pool_side((*runtime)->executor());
    pool_side->spawn(serve_one_share(pool->get(), &valid));

    MiningLoopInputs in = rig.inputs();
    in.config.pool.url = (*pool)->url();
    in.executor = (*runtime)->executor();
    in.pool_clock = std::make_shared<brovand_common::clock::RealClock>();
    in.start_pool = {};
    const auto published = LoopRig::published_by(in);
    const brovand_common::sync::CancellationToken cancel = in.cancel;
    rig.bb.clock->on_sleep([&](auto) {
        rig.peer->pump();
        model->process_uart_work(*rig.peer);
        // The pool judged a share and a status period later the state shows
        // it, or (a failing run) a virtual day passed.
        const auto state = published.borrow();
        const bool shown = state->accepted > 0 && state->hashrate_ghs > 0.0;
        if ((valid.load() > 0 && shown) || rig.bb.clock->elapsed() > std::chrono::hours(24)) cancel.cancel();
    });
    CaptureSubscriber logs(brovand_common::log::Level::Info);
    ASSERT_TRUE(run_mining_loop(std::move(in)).has_value());
    rig.bb.clock->on_sleep(nullptr);
    EXPECT_GE(valid.load(), 1);
    const auto shares = logs.with_message("am3-bb: VALID SHARE submitted to pool");
    ASSERT_FALSE(shares.empty());
    EXPECT_EQ(shares[0].field("nonce"), "0x10572B0F");
    EXPECT_EQ(shares[0].field("job_id"), "b100000");
    const brovand_api::MinerState state = *published.borrow();
    EXPECT_EQ(state.accepted, static_cast<std::uint64_t>(valid.load()));
    EXPECT_EQ(state.rejected, 0U);
    ASSERT_EQ(state.chains.size(), 1U);
    EXPECT_EQ(state.chains[0].status, "Active");
    EXPECT_EQ(state.chains[0].chips, 126);
    EXPECT_EQ(state.chains[0].frequency_mhz, 597);
    EXPECT_EQ(state.chains[0].voltage_mv, 14000);
    EXPECT_GT(state.chains[0].hashrate_ghs, 0.0);
    EXPECT_GT(state.uptime_s, 0U);
    // The pool asks less than the chips' ticket difficulty of 256, so each
    // share is one nonce and stands for 256 x 2^32 hashes, not the pool's
    // difficulty's worth.
    ASSERT_LT(state.pool.difficulty, 256.0);
    const double hashes = static_cast<double>(shares.size()) * 256.0 * 4294967296.0;
    EXPECT_GE(state.hashrate_ghs, hashes / static_cast<double>(state.uptime_s + 1) / 1e9);
    EXPECT_LE(state.hashrate_ghs, hashes / static_cast<double>(state.uptime_s) / 1e9);
    pool_side.reset();
}

TEST(BbPoolEvents, LogsTheFourKindsAndEndsWhenTheQueueCloses) {
    boost::asio::io_context io;
    CaptureSubscriber logs(brovand_common::log::Level::Info);
    auto [tx, rx] = brovand_common::sync::mpsc::channel<StratumEvent>(16);
    for (StratumEvent e : {StratumEvent(StratumEvent::StateChanged{brovand_stratum::PoolConnectionState::Alive}),
                           StratumEvent(StratumEvent::DifficultyChanged{512.0}),
                           StratumEvent(StratumEvent::PoolMessage{"maintenance"}),
                           StratumEvent(StratumEvent::ShareAccepted{"a1", 512.0, std::nullopt}),
                           StratumEvent(StratumEvent::Latency{12}),
                           StratumEvent(StratumEvent::ShareRejected{"r1", 23, "Low difficulty share", std::nullopt}),
                           StratumEvent(StratumEvent::ShareRejected{"r2", 21, "Stale", std::nullopt})}) {
        ASSERT_TRUE(tx.try_send(std::move(e)).has_value());
    }
    { auto gone = std::move(tx); }
    auto done = brovand_common::sim::run_until(io, pool_event_task(std::move(rx)));
    ASSERT_TRUE(done.has_value());
    std::vector<std::string> lines;
    for (const auto& e : logs.events()) {
        if (e.target == "brovand::am3_bb_mining") lines.push_back(e.body);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "brovand::am3_bb_mining: am3-bb: pool state state=Mining",
                         "brovand::am3_bb_mining: am3-bb: pool difficulty difficulty=512",
                         "brovand::am3_bb_mining: am3-bb: SHARE ACCEPTED job_id=\"a1\"",
                         "brovand::am3_bb_mining: am3-bb: SHARE REJECTED job_id=\"r1\" error=\"Low difficulty share\"",
                         "brovand::am3_bb_mining: am3-bb: SHARE REJECTED job_id=\"r2\" error=\"Stale\"",
                     }));
}

}  // namespace
}  // namespace brovand::am3_bb_mining
