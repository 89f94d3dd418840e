/*
 * Runs the single-chain and dual-chain serial work loops whole, against simulated chips on a pty,
 * a simulated dsPIC and virtual timers, and tests the guard, teardown, work-building and rail-read
 * helpers on their own. In the loop tests LoopRig builds the hardware side, serial_inputs or
 * dual_inputs moves its link and the queue ends into the loop, and run_loop plays a script beside
 * it until the loop returns. Configuration has to be set before launch() copies it, and a test's
 * own switch override has to follow the rig, whose members preset the same variables.
 */
#include <brovand/modes/s19j_hybrid/chain.hpp>

#include <algorithm>
#include <set>
#include <tuple>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bus0_rig.hpp"

#include <brovand/modes/s19j_hybrid/dual_chain.hpp>
#include <brovand/modes/s19j_hybrid/run_guards.hpp>
#include <brovand/modes/s19j_hybrid/serial_loop_common.hpp>
#include <brovand/modes/s19j_hybrid/status.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/misc.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_common/sync/oneshot.hpp>
#include <brovand_hal/serial_chain.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/chain_stepping_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/uart_16550_model.hpp>
#include <brovand_hal/sim/uart_identity.hpp>

namespace brovand::s19j_hybrid_mining {
namespace {

using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TestClock;
using Bytes = std::vector<std::uint8_t>;
namespace dcmd = brovand_api_types::dispatcher::command;
namespace dsp = brovand_api_types::dispatcher;
using namespace std::chrono_literals;

// The whole degrees go into the high byte: 60 becomes 60 * 256 = 0x3C00. Going through the signed
// type keeps the two's complement form for temperatures below zero, so -1 becomes 0xFF00.
std::uint16_t lm75_word(int c) { return static_cast<std::uint16_t>(static_cast<std::int16_t>(c * 256)); }

// One chain on a pty (`hashing` chips find nonces on the work they get),
// its dsPIC with LM75s on bus 0 and the die's XADC files, the loop's timers
// on a test clock and its blocking steps on a stepping clock.
struct LoopRig {
    // Members are built from top to bottom and destroyed in reverse, so this one is in place
    // before the port is opened and goes last. The same rule puts io ahead of the test clock that
    // is built on it, and link, the last member, goes first.
    brovand_hal::sim::UartCellsReset uart_cells;
    brovand_common::sim::TempRoot temp;
    EnvOverride prefer = EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    std::unique_ptr<brovand_hal::sim::ChainPtyPeer> peer;
    // Shared ownership, because the HwEnv copies from hw_env() hold this clock too and may still
    // have it after the rig. The blocking steps use it, while the loop's timers use the test clock
    // below.
    std::shared_ptr<brovand_hal::sim::SteppingClock> hw_clock =
        std::make_shared<brovand_hal::sim::SteppingClock>(std::chrono::milliseconds(1));
    std::shared_ptr<brovand_asic::sim::ChainModel> model;
    std::shared_ptr<brovand_hal::sim::Uart16550Model> uart_regs = std::make_shared<brovand_hal::sim::Uart16550Model>();
    std::shared_ptr<brovand_hal::sim::FakePhysMem> mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
    test::Bus0Rig bus;
    std::shared_ptr<brovand_asic::sim::SimDspic33> pic = std::make_shared<brovand_asic::sim::SimDspic33>(bus.clock, 0x89);
    EnvOverride force = EnvOverride::unset("BROVA_AM2_FORCE_FW89_ENCODING");
    EnvOverride throttle = EnvOverride::unset("BROVA_AM2_THERMAL_GRADED_THROTTLE");
    // "off" selects the short teardown, so the loop tests do not go through the stepped one with
    // its rail walk and waits. That sequence has its own tests under HybridRunGuards.
    EnvOverride teardown = EnvOverride("BROVA_AM2_SAFE_TEARDOWN", "off");
    EnvOverride autotune = EnvOverride::unset("BROVA_AM2_FREQUENCY_AUTOTUNE");
    EnvOverride midrun = EnvOverride::unset("BROVA_AM2_MID_RUN_NONCE_STALL_TIMEOUT_S");
    boost::asio::io_context io;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(io);
    brovand::config::BrovandConfig config;
    std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> link;

    // `hashing` lists the chips that find nonces; an empty list gives a chain that still answers
    // commands but never produces. The chain has four chips in either case.
    explicit LoopRig(std::vector<std::size_t> hashing, std::string_view device = "/dev/ttyS1") {
        peer = brovand_hal::sim::ChainPtyPeer::create(temp, device);
        auto mc = brovand_asic::sim::ChainModelConfig::family(0x1362, 4);
        mc.hashing_chips = std::move(hashing);
        // A small nonce window keeps the simulated search cheap, but the same work soon yields
        // nonces already seen. A test that needs fresh shares late in its run therefore sends a
        // new job.
        mc.nonce_range = 1024;
        model = brovand_asic::sim::ChainModel::attach_pty(*peer, std::move(mc));
        // The UART registers must be mapped before the open below, which gets this memory through
        // the env.
        mem->place(0x41001000, 4096, uart_regs);
        brovand_hal::HwEnv env = hw_env();
        auto opened = brovand_hal::serial_chain::SerialChainBackend::open(env, 0, device, 115200);
        // A fatal ASSERT cannot be used in a constructor, so a failed open is only recorded here
        // and link stays null.
        EXPECT_TRUE(opened.has_value());
        if (opened) link = std::move(*opened);
        // The chips answer commands as they arrive and the work every few
        // polls of the host.
        hw_clock->on_now([p = peer.get(), m = model.get()](int n) {
            // The hook holds raw pointers to the peer and the model, which is why the destructor
            // clears it before the members go. Commands are pumped on each clock read, work on
            // every eighth, so replies to commands do not wait for the hashing.
            p->pump();
            if (n % 8 == 0) (void)m->process_uart_work(*p);
        });
        bus.bus0->attach(0x20, pic);
        // 60 °C lies under both limits that supervisor() sets, 75 and 90, so a test that does not
        // change the boards gets neither a throttle step nor a trip.
        boards(60);
        const std::string dir = "/sys/bus/iio/devices/iio:device0/";
        // With offset 0 and scale 1 the raw value is the reading itself, in the thousandths of a
        // degree that IIO uses: 40000 is 40 °C, so the die gives no reason to trip.
        bus.tmp.write(dir + "in_temp0_raw", "40000\n");
        bus.tmp.write(dir + "in_temp0_offset", "0\n");
        bus.tmp.write(dir + "in_temp0_scale", "1\n");
        config.pool.worker = "rig.worker";
        // The throttle starts from this value when no chain frequency is recorded, so 525 has to
        // differ from the frequencies the tests record or set. Otherwise they could not tell which
        // of the two was used.
        config.mining.frequency_mhz = 525;
        // The tests of the no-nonce guard raise this to one second. The mid-run limit derived from
        // 0 is 0 as well, as the guard defaults test shows.
        config.mining.am2_no_nonce_timeout_s = 0;
        current_chain_freq_mhz().store(0);
    }
    ~LoopRig() {
        // Drops the raw peer and model pointers while both still exist. The clock is shared, so a
        // later read by another holder would otherwise run the hook on destroyed objects.
        hw_clock->on_now({});
        current_chain_freq_mhz().store(0);
    }

    // Sets the four sensors 0x48 to 0x4B alike, so it does not matter to a test which of them the
    // supervisor reads or whether it takes the highest.
    void boards(int c) const {
        for (std::uint8_t s = 0x48; s < 0x4C; ++s) pic->set_sensor(s, lm75_word(c));
    }

    brovand_hal::HwEnv hw_env() {
        brovand_hal::HwEnv env;
        env.root = temp.root();
        env.clock = hw_clock;
        env.mem = mem;
        return env;
    }

    // The thresholds give the tests three bands: 60 °C is normal, 80 °C is hot and may throttle,
    // 95 °C trips. Root and clock come from the controller bus rig, where the die sensor files
    // were written, and not from the root that hw_env() gives the serial side.
    Am2ThermalSupervisor supervisor() {
        Am2ThermalSupervisor sup;
        sup.root = bus.tmp.root();
        sup.clock = bus.clock;
        sup.pic_service = *bus.service;
        sup.dspic_addr = 0x20;
        sup.fw_version_known = true;
        sup.fw_version = 0x89;
        sup.hot_temp_c = 75.0F;
        sup.dangerous_temp_c = 90.0F;
        return sup;
    }

    std::shared_ptr<HybridLaunch> launch() {
        auto l = std::make_shared<HybridLaunch>();
        // The configuration is copied here, so a change to rig.config after launch() does not
        // reach the loop.
        l->config = config;
        l->hw = hw_env();
        l->clock = clock;
        return l;
    }

    // The register-0x08 words the chips were sent so far, in order.
    std::vector<std::uint32_t> pll_words() {
        // Lets the chips take what is still on the line first; without it the last frames before
        // the loop ended could be missing from the list.
        peer->pump();
        const Bytes line = peer->received();
        std::vector<std::uint32_t> out;
        // A frame is 11 bytes: six of header, address and register, four of data and a last one
        // that is not read but must have arrived. The scan moves one byte at a time, so frames of
        // other kinds and lengths are passed over without being parsed.
        for (std::size_t i = 0; i + 11 <= line.size(); ++i) {
            if (line[i] == 0x55 && line[i + 1] == 0xAA && line[i + 2] == 0x51 && line[i + 3] == 0x09 &&
                line[i + 4] == 0x00 && line[i + 5] == 0x08) {
                // The data is big-endian: the bytes 50 C8 01 41 give 0x50C80141. Each byte is
                // widened before its shift, so the top one cannot run into a sign bit.
                out.push_back(std::uint32_t{line[i + 6]} << 24 | std::uint32_t{line[i + 7]} << 16 |
                              std::uint32_t{line[i + 8]} << 8 | line[i + 9]);
            }
        }
        return out;
    }
};

brovand_stratum::work::StratumJob open_job(std::string id, bool clean = true) {
    brovand_stratum::work::StratumJob job;
    job.job_id = std::move(id);
    job.prev_hash.fill(0x33);
    // The highest possible target: whatever a nonce hashes to meets it, so the simulated chips'
    // finds become shares without real mining. Apart from the id and the clean flag, two jobs from
    // this function are identical.
    job.target.fill(0xFF);
    job.merkle_root.fill(0x44);
    job.version = 0x20000000;
    job.nbits = 0x1703A30C;
    job.ntime = 0x66000000;
    job.extranonce1 = {0x06};
    job.extranonce2_size = 4;
    job.coinbase1 = {0x01, 0x02};
    job.coinbase2 = {0x03, 0x04};
    job.clean_jobs = clean;
    return job;
}

// The test's ends of the two channels. They are optional because the input builders fill them in
// later, and because resetting shares_rx is how a test plays a pool client that has gone away. The
// object must outlive the loop: the scripts keep pointers into it.
struct Queues {
    std::optional<brovand_common::sync::mpsc::Sender<brovand_stratum::work::StratumJob>> jobs_tx;
    std::optional<brovand_common::sync::mpsc::Receiver<brovand_stratum::ShareSubmission>> shares_rx;
};

// Two rigs' chains on one dual-chain loop, without a controller bus.
DualChainDispatchInputs dual_inputs(LoopRig& a, LoopRig& b, std::shared_ptr<HybridLaunch> launch, Queues& q) {
    auto [jtx, jrx] = brovand_common::sync::mpsc::channel<brovand_stratum::work::StratumJob>(8);
    // The duplicate test reads its shares after a whole second of mining by two chains, so this
    // queue has more room than the single-chain one.
    auto [stx, srx] = brovand_common::sync::mpsc::channel<brovand_stratum::ShareSubmission>(4096);
    q.jobs_tx.emplace(std::move(jtx));
    q.shares_rx.emplace(std::move(srx));
    // The values are positional and must follow the field order of DualChainDispatchInputs. The
    // two nullopts are the controller service and the thermal supervisor, 2000 is the supervision
    // interval in milliseconds, and the tail gives 4 chips, both dsPIC addresses and the known
    // firmware 0x89. Both links are moved out, so a rig serves one loop.
    return DualChainDispatchInputs{std::nullopt,
                                   std::nullopt,
                                   2000,
                                   std::move(launch),
                                   std::move(jrx),
                                   std::move(stx),
                                   std::make_shared<std::atomic<std::uint64_t>>(0),
                                   std::make_shared<HybridShareCounters>(),
                                   std::make_shared<SharedPoolTelemetry>(),
                                   std::move(a.link),
                                   std::move(b.link),
                                   4,
                                   0x20,
                                   0x22,
                                   true,
                                   0x89};
}

SerialDispatchInputs serial_inputs(LoopRig& rig, std::shared_ptr<HybridLaunch> launch, Queues& q) {
    auto [jtx, jrx] = brovand_common::sync::mpsc::channel<brovand_stratum::work::StratumJob>(8);
    auto [stx, srx] = brovand_common::sync::mpsc::channel<brovand_stratum::ShareSubmission>(1024);
    q.jobs_tx.emplace(std::move(jtx));
    q.shares_rx.emplace(std::move(srx));
    // Takes the rig's link, so a second call on the same rig would hand over a null one. Thermal
    // supervision and the tuning engine are not set here; tests that need them fill them in before
    // starting the loop.
    SerialDispatchInputs in{std::move(launch), std::move(rig.link), std::move(jrx), std::move(stx)};
    in.dspic = *rig.bus.service;
    in.dspic_fw = 0x89;
    in.dspic_addr = 0x20;
    in.chip_count = 4;
    in.supervision_interval_ms = 2000;
    in.supervision_ticks = std::make_shared<std::atomic<std::uint64_t>>(0);
    in.counters = std::make_shared<HybridShareCounters>();
    in.telemetry = std::make_shared<SharedPoolTelemetry>();
    return in;
}

// Runs the loop with `script` beside it; the loop's result.
brovand_common::Status run_loop(LoopRig& rig, Task<brovand_common::Status> loop, std::function<Task<void>()> script) {
    // The lambda has no captures and takes both arguments by value, so the coroutine frame owns
    // them. That matters for `play`: a script is itself a coroutine whose captures live in the
    // function object, and the frame keeps that object alive until the script has finished.
    auto driver = [](Task<brovand_common::Status> body, std::function<Task<void>()> play)
        -> Task<brovand_common::Status> {
        TaskScope scope(co_await boost::asio::this_coro::executor);
        // The loop is spawned first, and the script is awaited before the join. A script may
        // therefore return early, as in the trip tests, and the loop runs on; in the other tests
        // the script itself has to bring about the end, by cancelling or by closing the share
        // queue.
        auto handle = scope.spawn(std::move(body));
        Task<void> playing = play();
        co_await std::move(playing);
        auto joined = co_await handle.join();
        if (!joined) co_return brovand_common::fail("loop did not end normally");
        co_return std::move(*joined);
    };
    brovand_common::sim::Budget budget;
    budget.handlers = 20'000'000;
    // Virtual seconds, so the longest script, with its nine seconds without a pool, fits without
    // real waiting. A loop that does not end uses up the budget and comes back as an error and not
    // as a hung test.
    budget.virtual_time = std::chrono::seconds(20);
    auto result = brovand_common::sim::run_until(rig.io, *rig.clock, driver(std::move(loop), std::move(script)), budget);
    // Either level can be empty when the run did not finish, so both are checked before the value
    // is taken.
    if (!result || !*result) return brovand_common::fail("budget spent");
    return std::move(**result);
}

std::size_t first_index(const CaptureSubscriber& logs, std::string_view message) {
    const auto events = logs.events();
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i].message == message) return i;
    // A missing message gives the position past the last event. In an "earlier than" comparison an
    // earlier line that was not logged therefore fails the test, since no index is greater than
    // this one.
    return events.size();
}

TEST(SimHybridSerialLoop, GuardTripsEndInTheTripsError) {
    struct Case {
        const char* name;
        bool hashing;
        int board_c;
        std::string error_prefix;
    };
    // The first case trips on silence at a normal temperature, the second on heat while chips do
    // find nonces, so one guard cannot pass for the other. The overheat prefix ends in a colon
    // because the supervisor's own reason follows it in the error.
    const Case cases[] = {
        {"no nonces", false, 60, "AM2 serial-dispatch no-nonce stall — forcing home hard-stop"},
        {"overheat", true, 95,
         "AM2 serial-dispatch runtime thermal supervisor tripped — forcing home hard-stop: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig(c.hashing ? std::vector<std::size_t>{0, 1} : std::vector<std::size_t>{});
        // Has to come before launch(), which copies the configuration. The overheat case gets the
        // same limit but has two hashing chips.
        rig.config.mining.am2_no_nonce_timeout_s = 1;
        rig.boards(c.board_c);
        auto launch = rig.launch();
        Queues q;
        auto in = serial_inputs(rig, launch, q);
        in.thermal = rig.supervisor();
        CaptureSubscriber logs;
        auto* jobs = &*q.jobs_tx;
        // Sends one job and returns; nothing here cancels, so the loop can end only by its own
        // guard or by the budget, and the error text tells the two apart.
        const auto status = run_loop(rig, run_serial_work_dispatch(std::move(in)), [jobs]() -> Task<void> {
            auto sending = jobs->send(open_job("j1"));
            (void)co_await std::move(sending);
        });
        ASSERT_FALSE(status.has_value());
        EXPECT_TRUE(status.error().message().starts_with(c.error_prefix)) << status.error().message();
        // The script did not cancel, so this shows that the trip cancels the whole launch and with
        // it whatever else watches that token.
        EXPECT_TRUE(launch->cancel.is_cancelled());
        // The teardown ran after the trip.
        EXPECT_LT(first_index(logs, c.error_prefix.substr(0, 30) == "AM2 serial-dispatch no-nonce s"
                                        ? "AM2 serial-dispatch no-nonce stall — forcing home hard-stop"
                                        : "AM2 serial-dispatch runtime thermal supervisor tripped — forcing home "
                                          "hard-stop"),
                  first_index(logs, "AM2 serial-dispatch: PIC voltage disabled on teardown"));
        EXPECT_TRUE(logs.contains("AM2 serial-work-dispatch loop stopped"));
    }
}

TEST(SimHybridSerialLoop, CancellationIsSuccess) {
    LoopRig rig({0, 1});
    auto launch = rig.launch();
    Queues q;
    auto in = serial_inputs(rig, launch, q);
    auto* jobs = &*q.jobs_tx;
    auto* shares = &*q.shares_rx;
    std::size_t got = 0;
    const auto status = run_loop(rig, run_serial_work_dispatch(std::move(in)), [&, jobs, shares]() -> Task<void> {
        auto sending = jobs->send(open_job("j1"));
        (void)co_await std::move(sending);
        // Waiting for shares and not for a time proves that work really went out and nonces came
        // back before the stop. If the queue closes early the loop breaks, the cancel still runs,
        // and the count of 5 reports the failure.
        while (got < 5) {
            auto next = shares->recv();
            auto share = co_await std::move(next);
            if (!share) break;
            EXPECT_EQ(share->job_id, "j1");
            ++got;
        }
        // The same token a trip cancels, but cancelled from outside: the loop then returns success
        // and not an error.
        launch->cancel.cancel();
    });
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(got, 5U);
}

// A pool away for longer than the mid-run stall limit is no stall: its
// switch flushes the job, the chips get no work and find no nonces, and
// the loop mines on once a job comes back.
TEST(SimHybridSerialLoop, PoolAwayLongerThanTheStallLimitIsNoStall) {
    LoopRig rig({0, 1});
    // Declared after the rig, whose own member unsets this variable. The limit is three seconds,
    // and the pool stays away for nine.
    EnvOverride stall("BROVA_AM2_MID_RUN_NONCE_STALL_TIMEOUT_S", "3");
    auto launch = rig.launch();
    Queues q;
    auto in = serial_inputs(rig, launch, q);
    auto* jobs = &*q.jobs_tx;
    auto* shares = &*q.shares_rx;
    auto clock = rig.clock;
    std::size_t before = 0;
    std::size_t after = 0;
    // Starts as true so that a script which returns before it samples the token fails the test
    // instead of passing by default.
    bool stopped_while_away = true;
    const auto status =
        run_loop(rig, run_serial_work_dispatch(std::move(in)), [&, jobs, shares, clock]() -> Task<void> {
            auto sending = jobs->send(open_job("j1"));
            (void)co_await std::move(sending);
            while (before < 2) {
                auto next = shares->recv();
                auto share = co_await std::move(next);
                if (!share) co_return;
                ++before;
            }
            // A job with nothing set but clean_jobs is the flush marker: it takes the current job
            // away and puts no new one in its place.
            brovand_stratum::work::StratumJob flush;
            flush.clean_jobs = true;
            auto flushing = jobs->send(std::move(flush));
            (void)co_await std::move(flushing);
            co_await clock->sleep(9s);
            // Sampled after three times the stall limit and before the script cancels anything, so
            // a true value could come only from the loop.
            stopped_while_away = launch->cancel.is_cancelled();
            // Throws away shares of j1 that were still queued, so that those received from here on
            // can be required to carry j2.
            while (shares->try_recv()) {
            }
            auto back = jobs->send(open_job("j2"));
            (void)co_await std::move(back);
            while (after < 2) {
                auto next = shares->recv();
                auto share = co_await std::move(next);
                if (!share) break;
                EXPECT_EQ(share->job_id, "j2");
                ++after;
            }
            launch->cancel.cancel();
        });
    EXPECT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(before, 2U);
    EXPECT_FALSE(stopped_while_away);
    EXPECT_EQ(after, 2U);
}

// The tuning engine as the loop meets it: plays `commands` (each answered
// before the next), then waits for its cancellation and says so.
brovand::daemon::FullTuningRun scripted_engine(std::vector<std::uint16_t> chain_freqs,
                                               std::shared_ptr<std::vector<std::string>> answers) {
    // The returned function is a coroutine that captures, and the captures live in the function
    // object, not in the coroutine frame. Whoever starts the engine must keep that object until
    // the engine has ended. The answers are shared with the test, which reads them after the loop
    // is gone.
    return [chain_freqs, answers](brovand_autotuner::tuner::AutoTuner&, std::vector<brovand_autotuner::tuner::TuningChainInfo>,
                                  brovand_autotuner::tuner::StatsReceiver,
                                  brovand_autotuner::tuner::CommandSender commands,
                                  brovand_common::sync::CancellationToken cancel) -> Task<void> {
        for (const std::uint16_t mhz : chain_freqs) {
            auto [ack, done] = brovand_common::sync::oneshot::channel<dsp::AckResult<dsp::Done>>();
            auto sending = commands.send(dsp::DispatcherCommand(dcmd::SetChainFreq{0, mhz, std::move(ack)}));
            (void)co_await std::move(sending);
            auto answer = done.recv();
            // Waiting for the answer before the next frequency keeps the PLL words on the line in
            // the order of the list.
            auto got = co_await std::move(answer);
            answers->push_back(got && std::holds_alternative<dsp::Done>(*got) ? "done" : "failed");
        }
        // Reached when the engine was given no frequencies. With a list, each command has already
        // added an answer, and the engine goes straight to waiting.
        if (answers->empty() || chain_freqs.empty()) {
            // Every other command, answered as the path promises.
            auto [v_ack, v_done] = brovand_common::sync::oneshot::channel<dsp::AckResult<std::uint16_t>>();
            auto s1 = commands.send(dsp::DispatcherCommand(dcmd::SetVoltage{0, 13000, std::move(v_ack)}));
            (void)co_await std::move(s1);
            auto v = v_done.recv();
            auto vr = co_await std::move(v);
            // Here the expected answer is the error text: on this path voltage writes are refused,
            // and the test compares the exact words. A success would be noted as "?".
            answers->push_back(vr && std::holds_alternative<std::string>(*vr) ? std::get<std::string>(*vr) : "?");
            auto [c_ack, c_done] = brovand_common::sync::oneshot::channel<dsp::AckResult<std::uint16_t>>();
            // Asks for 300 MHz on a single chip, but this path can change only the whole chain and
            // not below 400. The answer is the frequency applied, 400, and not the one requested.
            auto s2 = commands.send(dsp::DispatcherCommand(dcmd::SetChipFreq{0, 5, 300, std::move(c_ack)}));
            (void)co_await std::move(s2);
            auto c = c_done.recv();
            auto cr = co_await std::move(c);
            answers->push_back(cr && std::holds_alternative<std::uint16_t>(*cr)
                                   ? fmt::format("{}", std::get<std::uint16_t>(*cr))
                                   : "?");
            auto [vv_ack, vv_done] =
                brovand_common::sync::oneshot::channel<dsp::AckResult<std::optional<std::uint16_t>>>();
            auto s3 = commands.send(dsp::DispatcherCommand(dcmd::VerifyVoltage{0, 13000, std::move(vv_ack)}));
            (void)co_await std::move(s3);
            auto vv = vv_done.recv();
            auto vvr = co_await std::move(vv);
            // The label says that the answer was of the value kind and not an error text; the
            // value inside, which may be none, is not looked at.
            answers->push_back(vvr && std::holds_alternative<std::optional<std::uint16_t>>(*vvr) ? "verify-0" : "?");
            auto [b_ack, b_done] = brovand_common::sync::oneshot::channel<dsp::Done>();
            auto s4 = commands.send(dsp::DispatcherCommand(dcmd::Barrier{std::move(b_ack)}));
            (void)co_await std::move(s4);
            auto b = b_done.recv();
            auto br = co_await std::move(b);
            answers->push_back(br ? "barrier" : "?");
            auto [m_ack, m_done] = brovand_common::sync::oneshot::channel<std::optional<std::uint64_t>>();
            auto s5 = commands.send(dsp::DispatcherCommand(dcmd::BeginMeasurement{0, std::move(m_ack)}));
            (void)co_await std::move(s5);
            auto m = m_done.recv();
            auto mr = co_await std::move(m);
            // The number belongs to the measurement window and is not fixed, so the test checks
            // the prefix and then cuts it off before comparing the list.
            answers->push_back(mr && *mr ? fmt::format("window-{}", **mr) : "?");
            auto [l_ack, l_done] = brovand_common::sync::oneshot::channel<dsp::AckResult<dsp::Done>>();
            auto s6 = commands.send(dsp::DispatcherCommand(dcmd::SetFrequencyLimit{0, 450, {}, std::move(l_ack)}));
            (void)co_await std::move(s6);
            auto l = l_done.recv();
            auto lr = co_await std::move(l);
            answers->push_back(lr ? "limit" : "?");
            auto [q_ack, q_done] = brovand_common::sync::oneshot::channel<dsp::AckResult<dsp::Done>>();
            auto s7 = commands.send(dsp::DispatcherCommand(dcmd::PrepareI2cQuietWindow{std::move(q_ack)}));
            (void)co_await std::move(s7);
            auto qq = q_done.recv();
            auto qr = co_await std::move(qq);
            answers->push_back(qr ? "quiet" : "?");
            // The one command without an acknowledgement, so nothing is added for it: nine
            // commands give eight answers. The next command goes through the same queue, and its
            // answer shows that the loop carried on.
            auto s8 = commands.send(dsp::DispatcherCommand(dcmd::UpdateWorkTime{0, 400}));
            (void)co_await std::move(s8);
            auto [cl_ack, cl_done] = brovand_common::sync::oneshot::channel<dsp::AckResult<dsp::Done>>();
            auto s9 = commands.send(dsp::DispatcherCommand(dcmd::SetChipFrequencyLimit{0, 1, 450, {}, std::move(cl_ack)}));
            (void)co_await std::move(s9);
            auto cl = cl_done.recv();
            auto clr = co_await std::move(cl);
            answers->push_back(clr ? "chip-limit" : "?");
        }
        // The engine ends on its token alone. The loop has to cancel it and wait for it, and the
        // log line below lets the test see that this came before the loop's own end.
        auto waiting = cancel.cancelled();
        co_await std::move(waiting);
        BROVAND_INFO("test::engine", "engine saw its cancellation");
    };
}

TEST(SimHybridSerialLoop, TunerCommandsAndItsEndBeforeTheStopLine) {
    LoopRig rig({0, 1});
    rig.config.autotuner.am2_frequency_autotune = true;
    auto launch = rig.launch();
    Queues q;
    auto in = serial_inputs(rig, launch, q);
    auto answers = std::make_shared<std::vector<std::string>>();
    in.run_full_tuning = scripted_engine({}, answers);
    CaptureSubscriber logs;
    auto* jobs = &*q.jobs_tx;
    // A reference to the optional and not a pointer to the receiver, because the script destroys
    // the receiver through it to close the channel.
    auto& shares = q.shares_rx;
    auto clock = rig.clock;
    const auto status = run_loop(rig, run_serial_work_dispatch(std::move(in)), [&, jobs, clock]() -> Task<void> {
        auto sending = jobs->send(open_job("j1"));
        (void)co_await std::move(sending);
        // Leaves time for the engine to play all its commands before the pool client goes away;
        // the list of eight answers depends on it.
        auto later = clock->sleep(3s);
        co_await std::move(later);
        // The pool client goes away: the next share ends the loop. (A new
        // block empties the duplicate set, which the model's small nonce
        // window fills quickly.)
        shares.reset();
        auto next_block = jobs->send(open_job("j2"));
        (void)co_await std::move(next_block);
    });
    EXPECT_TRUE(status.has_value());
    ASSERT_EQ(answers->size(), 8U);
    EXPECT_TRUE((*answers)[4].starts_with("window-"));
    (*answers)[4] = "window";
    EXPECT_EQ(*answers, (std::vector<std::string>{"am2 freq-only: voltage writes are hard-refused", "400", "verify-0",
                                                  "barrier", "window", "limit", "quiet", "chip-limit"}));
    EXPECT_TRUE(logs.contains("Share channel closed"));
    // The engine was stopped and waited for before the loop ended.
    const std::size_t engine_end = first_index(logs, "engine saw its cancellation");
    // Checks that the engine's line was logged at all, since a missing one would give
    // events.size().
    EXPECT_LT(engine_end, logs.events().size());
    EXPECT_LT(engine_end, first_index(logs, "AM2 serial-work-dispatch loop stopped"));
    // SetChipFreq for one chip went to the whole chain, clamped to 400.
    const auto words = rig.pll_words();
    ASSERT_FALSE(words.empty());
    // The last word on the line is the chain's final frequency: its fbdiv byte 0xA0 is 160, which
    // at 2.5 MHz a step is 400 MHz.
    EXPECT_EQ(words.back(), 0x50A00141U);
}

TEST(SimHybridSerialLoop, ThrottleStepsFromTheFrequencyLastApplied) {
    struct Case {
        const char* name;
        std::uint16_t recorded;
        std::vector<std::uint16_t> tuner;
        std::vector<std::uint32_t> words;
    };
    // Each case has a wrong starting point that would show. Stepping from the record of 50 would
    // never give 475, and stepping from the configured 525 would cut to 500 although the tuner had
    // already gone down to 400. The fbdiv bytes give the frequencies: 0xC8 is 200 for 500 MHz,
    // 0xBE is 190 for 475, 0xA0 is 160 for 400.
    const Case cases[] = {
        // Cold-wake record of 50 MHz, then the tuner set 500: hot steps to 475.
        {"tuned up from the cold-wake record", 50, {500}, {0x50C80141, 0x50BE0141}},
        // Configured 525, the tuner walked down to 400: nothing to cut.
        {"tuned down to the floor", 0, {400}, {0x50A00141}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig({0, 1});
        const EnvOverride on("BROVA_AM2_THERMAL_GRADED_THROTTLE", "1");
        rig.config.autotuner.am2_frequency_autotune = true;
        // Hot but not dangerous, between 75 and 90, so the supervisor throttles and does not trip.
        rig.boards(80);
        // Must follow the rig, whose constructor stores 0.
        current_chain_freq_mhz().store(c.recorded);
        auto launch = rig.launch();
        Queues q;
        auto in = serial_inputs(rig, launch, q);
        in.thermal = rig.supervisor();
        auto answers = std::make_shared<std::vector<std::string>>();
        in.run_full_tuning = scripted_engine(c.tuner, answers);
        auto clock = rig.clock;
        const auto status = run_loop(rig, run_serial_work_dispatch(std::move(in)), [&, clock]() -> Task<void> {
            // With a supervision tick every 2000 ms, five seconds give the throttle more than one
            // tick after the tuner's word. Further steps may follow, so the check below compares
            // just the first words.
            auto later = clock->sleep(5s);
            co_await std::move(later);
            launch->cancel.cancel();
        });
        EXPECT_TRUE(status.has_value());
        // One 25 MHz step per hot supervision tick after the tuner's word.
        const auto words = rig.pll_words();
        ASSERT_GE(words.size(), c.words.size());
        EXPECT_EQ(std::vector<std::uint32_t>(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(c.words.size())),
                  c.words);
        if (c.words.size() == 1) {
            // At the floor of 400 a hot tick must send nothing, not even the same word again.
            EXPECT_EQ(words.size(), 1U);
        }
    }
}

TEST(HybridRunGuards, GuardDefaultsThrottleStepsAndTeardownSwitch) {
    // The results fit twice the timeout with a lower bound of 300 seconds: 120 gives 240 and is
    // raised to 300, 200 gives 400. Zero stays zero, and the largest value stays at the maximum
    // instead of wrapping round to a short limit.
    EXPECT_EQ(mid_run_stall_default_s(0), 0U);
    EXPECT_EQ(mid_run_stall_default_s(120), 300U);
    EXPECT_EQ(mid_run_stall_default_s(200), 400U);
    EXPECT_EQ(mid_run_stall_default_s(UINT64_MAX), UINT64_MAX);
    struct Step {
        std::uint16_t recorded;
        std::uint16_t configured;
        float t;
        std::optional<std::uint16_t> target;
    };
    for (const Step& s : {Step{500, 525, 80, 475}, Step{410, 525, 80, 400}, Step{400, 525, 80, std::nullopt},
                          Step{0, 500, 75, 475}, Step{500, 525, 74.9F, std::nullopt},
                          Step{500, 525, std::nanf(""), std::nullopt}}) {
        SCOPED_TRACE(s.recorded);
        // A step takes 25 MHz off the recorded frequency, or off the configured one when the
        // record is 0. From 410 that would be 385, so it stops at 400; at 400 there is no step.
        // The hot limit itself counts as hot, 74.9 does not, and a reading that is not a number
        // causes no step.
        const auto step = throttle_step(s.recorded, s.configured, s.t, 75.0F);
        EXPECT_EQ(step ? std::optional<std::uint16_t>(step->target_mhz) : std::nullopt, s.target);
    }
    struct Sw {
        std::optional<std::string> value;
        bool short_one;
    };
    // An unset variable selects the long sequence. "FALSE" shows that case is ignored, while "No"
    // is not among the words that shorten it, so it leaves the long one in force.
    for (const Sw& s : {Sw{std::nullopt, false}, Sw{"off", true}, Sw{"No", false}, Sw{"FALSE", true}, Sw{"0", true}}) {
        SCOPED_TRACE(s.value.value_or("<unset>"));
        const EnvOverride env = s.value ? EnvOverride("BROVA_AM2_SAFE_TEARDOWN", *s.value)
                                        : EnvOverride::unset("BROVA_AM2_SAFE_TEARDOWN");
        EXPECT_EQ(short_teardown_selected(), s.short_one);
    }
}

TEST(HybridRunGuards, SafeTeardownWithoutControllerStillPulsesAndWaits) {
    brovand_common::sim::TempRoot temp;
    brovand_hal::HwEnv env;
    env.root = temp.root();
    // With a step of 0 ms, reading the clock does not move it, so the difference measured below is
    // exactly the time the teardown slept.
    auto clock = std::make_shared<brovand_hal::sim::SteppingClock>(std::chrono::milliseconds(0));
    env.clock = clock;
    const EnvOverride safe = EnvOverride::unset("BROVA_AM2_SAFE_TEARDOWN");
    CaptureSubscriber logs;
    const auto before = clock->now();
    // An empty target means there is no controller service, and the temporary root has no UIO
    // device either. Steps 1 and 3 each log their failure, and the sequence must still run to its
    // end and keep its 1500 ms of waiting.
    run_serial_teardown(env, TeardownTarget{});
    EXPECT_TRUE(logs.contains("teardown step 1/5: no PIC service available — skipping voltage walk"));
    EXPECT_TRUE(logs.contains("teardown step 3/5: BoardControl::open(uio17) failed — chain caps may not drain"));
    EXPECT_TRUE(logs.contains("Phase 3A: am2 safe-teardown sequence complete"));
    EXPECT_EQ(clock->now() - before, std::chrono::milliseconds(1500));
}

TEST(HybridRunGuards, SafeTeardownRailWalkIsRefusedBelowTheSafeRange) {
    test::Bus0Rig bus;
    auto pic = std::make_shared<brovand_asic::sim::SimDspic33>(bus.clock, 0x89);
    bus.bus0->attach(0x20, pic);
    const EnvOverride safe = EnvOverride::unset("BROVA_AM2_SAFE_TEARDOWN");
    const EnvOverride force = EnvOverride::unset("BROVA_AM2_FORCE_FW89_ENCODING");
    CaptureSubscriber logs;
    // The opposite setup: a controller is present and answers, but the first voltage of the walk,
    // 11500, is refused.
    run_serial_teardown(bus.env, TeardownTarget{*bus.service, 0x89, 0x20});
    const auto walk =
        logs.with_message("teardown step 1/5: set_voltage(11500) failed; chips will see a sharp drop instead of a walk");
    // Exactly one such line, and the rail is still switched off in step 5: a failed walk must not
    // keep the teardown from disabling the voltage.
    ASSERT_EQ(walk.size(), 1U);
    EXPECT_TRUE(logs.contains("teardown step 5/5: PIC voltage disabled"));
}

TEST(HybridDualChain, OneExtranonce2SequenceForBothChains) {
    auto a = new_chain_rx_buffers(0, "w");
    auto b = new_chain_rx_buffers(1, "w");
    reset_dual_chain_dispatch_state(a, open_job("j"));
    reset_dual_chain_dispatch_state(b, open_job("j"));
    // One counter for both chains. Separate counters would give the two chains the same
    // extranonce2 for the same job, and so the same work and the same shares.
    brovand_stratum::work::WorkCounter counter;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(build_dual_chain_work(a, counter, {}).has_value());
        ASSERT_TRUE(build_dual_chain_work(b, counter, {}).has_value());
    }
    // Three builds on each of two chains draw six values in all. The work ids stay separate per
    // chain: a reaches 24 after three builds, which is 8 per build.
    EXPECT_EQ(counter.next_extranonce2, 6U);
    EXPECT_EQ(a.work_id, 24);
    EXPECT_EQ(b.work_built, 3U);
    // The pool-switch flush marker leaves a chain without a job.
    brovand_stratum::work::StratumJob marker;
    marker.clean_jobs = true;
    // Resetting with the marker replaces the job by none, so the next build returns nothing
    // instead of repeating the old job.
    reset_dual_chain_dispatch_state(a, marker);
    EXPECT_FALSE(build_dual_chain_work(a, counter, {}).has_value());
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining

namespace brovand::s19j_hybrid_mining {
namespace {

TEST(SimHybridDualChain, TwoIdenticalChainsNeverSubmitTheSameShare) {
    LoopRig a({0, 1});
    // The second chain has the same four-chip model, the same hashing chips and the same nonce
    // window, which makes duplicates certain if both were given the same work. It differs in its
    // device path and has its own temporary root.
    LoopRig b({0, 1}, "/dev/ttyS3");
    // Launch, timers and the executor in run_loop come from rig a; rig b contributes its link and
    // its chips.
    auto launch = a.launch();
    Queues q;
    DualChainDispatchInputs in = dual_inputs(a, b, launch, q);
    auto* jobs = &*q.jobs_tx;
    auto* shares = &*q.shares_rx;
    std::vector<brovand_stratum::ShareSubmission> got;
    auto clock = a.clock;
    CaptureSubscriber logs;
    const auto status = run_loop(a, run_dual_chain_serial_work_dispatch(std::move(in)), [&, jobs, shares, clock]() -> Task<void> {
        auto sending = jobs->send(open_job("j1"));
        (void)co_await std::move(sending);
        auto later = clock->sleep(1s);
        co_await std::move(later);
        launch->cancel.cancel();
        while (auto s = shares->try_recv()) got.push_back(std::move(*s));
    });
    EXPECT_TRUE(status.has_value());
    // A floor on the sample: with few shares or none, the check for duplicates would prove
    // nothing.
    ASSERT_GT(got.size(), 10U);
    std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
    for (const auto& s : got) {
        // The tuple holds the fields that make a share distinct to the pool. insert reports false
        // when the same four were already there.
        EXPECT_TRUE(seen.insert({s.job_id, s.extranonce2, s.ntime, s.nonce}).second)
            << s.extranonce2 << " " << s.nonce;
    }
    // Both first-share lines must exist; a run in which one chain stayed silent would have no
    // duplicates either.
    EXPECT_FALSE(logs.with_message("AM2 dual-chain SHARE (chain A) #1").empty());
    EXPECT_FALSE(logs.with_message("AM2 dual-chain SHARE (chain B) #1").empty());
    EXPECT_TRUE(logs.contains("AM2 dual-chain serial-work-dispatch loop stopped"));
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining

namespace brovand::s19j_hybrid_mining {
namespace {

// As on one chain: a pool away past the stall limit stops neither chain,
// and both mine on once a job comes back.
TEST(SimHybridDualChain, PoolAwayLongerThanTheStallLimitIsNoStall) {
    LoopRig a({0, 1});
    LoopRig b({0, 1}, "/dev/ttyS3");
    EnvOverride stall("BROVA_AM2_MID_RUN_NONCE_STALL_TIMEOUT_S", "3");
    auto launch = a.launch();
    Queues q;
    DualChainDispatchInputs in = dual_inputs(a, b, launch, q);
    auto* jobs = &*q.jobs_tx;
    auto* shares = &*q.shares_rx;
    auto clock = a.clock;
    std::size_t before = 0;
    std::size_t after = 0;
    bool stopped_while_away = true;
    const auto status = run_loop(a, run_dual_chain_serial_work_dispatch(std::move(in)),
                                 [&, jobs, shares, clock]() -> Task<void> {
        auto sending = jobs->send(open_job("j1"));
        (void)co_await std::move(sending);
        // The dual script counts what arrived within a second and does not wait for single shares.
        // It asks only for more than zero, because the number depends on how the chains' work
        // interleaves.
        auto mining = clock->sleep(1s);
        co_await std::move(mining);
        while (shares->try_recv()) ++before;
        brovand_stratum::work::StratumJob flush;
        flush.clean_jobs = true;
        auto flushing = jobs->send(std::move(flush));
        (void)co_await std::move(flushing);
        auto away = clock->sleep(9s);
        co_await std::move(away);
        // Read before the script's own cancel, after nine seconds without a job against a limit of
        // three.
        stopped_while_away = launch->cancel.is_cancelled();
        // Empties the queue of j1 shares. The count that follows checks the job id as well, so a
        // late one cannot pass for renewed mining.
        while (shares->try_recv()) {
        }
        auto back = jobs->send(open_job("j2"));
        (void)co_await std::move(back);
        auto again = clock->sleep(1s);
        co_await std::move(again);
        while (auto share = shares->try_recv()) after += share->job_id == "j2" ? 1 : 0;
        launch->cancel.cancel();
    });
    EXPECT_TRUE(status.has_value()) << status.error().message();
    EXPECT_GT(before, 0U);
    EXPECT_FALSE(stopped_while_away);
    EXPECT_GT(after, 0U);
}

// The dual loop's guards act only when neither chain produces; heat stops
// both chains, and the graded throttle steps both by the same word.
TEST(SimHybridDualChain, GuardsWatchBothChainsAndTheThrottleStepsBoth) {
    struct Case {
        const char* name;
        std::vector<std::size_t> hashing_a;
        std::vector<std::size_t> hashing_b;
        int board_c;
        bool throttle;
        // Empty: no trip; the run is stopped after 6 s and ends in success.
        std::string error_prefix;
        // The first PLL words both chains were sent.
        std::vector<std::uint32_t> words;
    };
    // The second case is the one that tells "neither" from "either": chain B never finds a nonce,
    // yet the loop must keep running for chain A. In the throttle case the words are 500 and then
    // 475 MHz, stepped down from the configured 525.
    const Case cases[] = {
        {"neither chain produces", {}, {}, 60, false,
         "AM2 dual-chain no-nonce stall (NEITHER chain produced a nonce) — forcing home hard-stop", {}},
        {"chain B silent, chain A mining", {0, 1}, {}, 60, false, "", {}},
        {"overheat", {0, 1}, {0, 1}, 95, false, "AM2 dual-chain runtime thermal supervisor tripped — forcing home hard-stop: ",
         {}},
        {"hot with the graded throttle", {0, 1}, {0, 1}, 80, true, "", {0x50C80141, 0x50BE0141}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig a(c.hashing_a);
        LoopRig b(c.hashing_b, "/dev/ttyS3");
        // Declared after both rigs, since each of them unsets this variable as it is built.
        const EnvOverride throttle = c.throttle ? EnvOverride("BROVA_AM2_THERMAL_GRADED_THROTTLE", "1")
                                                : EnvOverride::unset("BROVA_AM2_THERMAL_GRADED_THROTTLE");
        // Set on rig a alone, because launch() is taken from a. The board temperature is set there
        // as well, since the supervisor watches a's controller.
        a.config.mining.am2_no_nonce_timeout_s = 1;
        a.boards(c.board_c);
        auto launch = a.launch();
        auto [jtx, jrx] = brovand_common::sync::mpsc::channel<brovand_stratum::work::StratumJob>(8);
        auto [stx, srx] = brovand_common::sync::mpsc::channel<brovand_stratum::ShareSubmission>(4096);
        // Unlike dual_inputs(), this passes a controller service and a supervisor, which the
        // overheat and throttle cases need. Designated initializers must keep the order in which
        // the fields are declared.
        DualChainDispatchInputs in{.dspic = *a.bus.service,
                                   .thermal = a.supervisor(),
                                   .supervision_interval_ms = 2000,
                                   .launch = launch,
                                   .jobs = std::move(jrx),
                                   .shares = std::move(stx),
                                   .supervision_ticks = std::make_shared<std::atomic<std::uint64_t>>(0),
                                   .counters = std::make_shared<HybridShareCounters>(),
                                   .telemetry = std::make_shared<SharedPoolTelemetry>(),
                                   .chain_a = std::move(a.link),
                                   .chain_b = std::move(b.link),
                                   .chip_count = 4,
                                   .dspic_addr_a = 0x20,
                                   .dspic_addr_b = 0x22,
                                   .dspic_fw_known = true,
                                   .dspic_fw = 0x89};
        auto* jobs = &jtx;
        auto* shares = &srx;
        auto clock = a.clock;
        const bool trips = !c.error_prefix.empty();
        CaptureSubscriber logs;
        const auto status =
            run_loop(a, run_dual_chain_serial_work_dispatch(std::move(in)), [&, jobs, shares, clock]() -> Task<void> {
                auto sending = jobs->send(open_job("j1"));
                (void)co_await std::move(sending);
                if (trips) co_return;
                // Keep the share queue drained while the loop runs.
                for (int i = 0; i < 60; ++i) {
                    // Sixty waits of 100 ms make the six seconds of a run that does not trip,
                    // enough for more than one supervision tick at 2000 ms. Taking the shares out
                    // between the waits keeps the queue from filling up.
                    auto later = clock->sleep(100ms);
                    co_await std::move(later);
                    while (auto s = shares->try_recv()) {
                    }
                }
                launch->cancel.cancel();
            });
        if (trips) {
            ASSERT_FALSE(status.has_value());
            EXPECT_TRUE(status.error().message().starts_with(c.error_prefix)) << status.error().message();
            EXPECT_TRUE(launch->cancel.is_cancelled());
        } else {
            EXPECT_TRUE(status.has_value()) << status.error().message();
        }
        EXPECT_TRUE(logs.contains("AM2 dual-chain serial-work-dispatch loop stopped"));
        const auto words_a = a.pll_words();
        const auto words_b = b.pll_words();
        // Compares the complete lists and not just the expected beginning: a step that reached one
        // chain alone would leave the two at different frequencies.
        EXPECT_EQ(words_a, words_b);
        ASSERT_GE(words_a.size(), c.words.size());
        EXPECT_EQ(std::vector<std::uint32_t>(words_a.begin(), words_a.begin() + static_cast<std::ptrdiff_t>(c.words.size())),
                  c.words);
        // An empty expectation means that no PLL write at all is allowed, which the prefix
        // comparison above would not notice.
        if (c.words.empty()) {
            EXPECT_TRUE(words_a.empty());
        }
    }
}

// The AT-3 read: published only for a framed firmware on an address with a
// chain id and a plausible reading; every other case sends nothing or
// records nothing.
TEST(SimHybridSerialLoop, At3ReadPublishesOnlyPlausibleFramedReadings) {
    constexpr const char* PUBLISHED = "AT-3 measured rail published (advisory; telemetry-only, never used for control)";
    constexpr const char* IMPLAUSIBLE = "AT-3 0x3A read returned an implausible value — skipping (commanded fallback)";
    constexpr const char* SKIPPED = "AT-3 0x3A read skipped";
    // The defaults describe a read that works: framed firmware, a service, the rail on and a good
    // checksum. Each case then names what it changes. `fw` is what the caller believes and
    // `app_fw` what the controller runs; they differ in the case where the firmware is unknown.
    struct Case {
        const char* name = "";
        std::uint8_t app_fw = 0x89;
        std::optional<std::uint8_t> fw = {};
        std::uint8_t addr = 0x20;
        bool service = true;
        bool rail = true;
        bool bad_checksum = false;
        // The line logged (none: nothing, and no byte reaches the dsPIC).
        const char* logged = nullptr;
        bool fw8a = false;
    };
    const Case cases[] = {
        {.name = "0x89 on chain 1", .app_fw = 0x89, .fw = 0x89, .addr = 0x21, .logged = PUBLISHED},
        {.name = "0x8A on chain 2", .app_fw = 0x8A, .fw = 0x8A, .addr = 0x22, .logged = PUBLISHED, .fw8a = true},
        // A dead rail's ADC count is refused by the decode: a failed read.
        {.name = "rail off", .app_fw = 0x89, .fw = 0x89, .addr = 0x21, .rail = false, .logged = SKIPPED},
        {.name = "bad checksum", .app_fw = 0x89, .fw = 0x89, .addr = 0x21, .bad_checksum = true, .logged = SKIPPED},
        {.name = "address without a chain id", .app_fw = 0x89, .fw = 0x89, .addr = 0x24},
        {.name = "bare firmware", .app_fw = 0x86, .fw = 0x86, .addr = 0x21},
        {.name = "firmware unknown", .app_fw = 0x89, .fw = std::nullopt, .addr = 0x21},
        {.name = "no controller service", .app_fw = 0x89, .fw = 0x89, .addr = 0x21, .service = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Bus0Rig bus;
        auto pic = std::make_shared<brovand_asic::sim::SimDspic33>(bus.clock, c.app_fw);
        pic->set_power_on_mv(13700);
        pic->set_rail(c.rail);
        pic->set_bad_checksum(c.bad_checksum);
        bus.bus0->attach(c.addr, pic);
        HybridLaunch launch;
        launch.hw = bus.env;
        // The registry is keyed by chain id, so an address without one, such as 0x24, has nowhere
        // to publish and must not even be read.
        const std::optional<std::uint8_t> chain = chain_id_for_dspic(c.addr);
        // The registry is shared by the whole process and keeps entries from earlier cases, so the
        // test compares a snapshot before with one after and does not expect it to be empty.
        const auto before = brovand_common::misc::chain_setpoint_registry().snapshot();
        CaptureSubscriber logs(brovand_common::log::Level::Debug);
        at3_read(c.service ? bus.service : std::nullopt, chain, c.fw, c.addr, launch);
        const auto after = brovand_common::misc::chain_setpoint_registry().snapshot();
        if (c.logged == nullptr) {
            // Refusing after the read would not be enough: in these cases the bus must stay silent
            // towards the controller.
            EXPECT_TRUE(pic->received_bytes().empty());
            EXPECT_FALSE(logs.contains(PUBLISHED) || logs.contains(IMPLAUSIBLE) || logs.contains(SKIPPED));
        } else {
            EXPECT_TRUE(logs.contains(c.logged));
        }
        if (c.logged == PUBLISHED) {
            ASSERT_TRUE(chain.has_value());
            ASSERT_EQ(after.count(*chain), 1U);
            // Read back through the ADC's steps: within one step of the rail.
            EXPECT_NEAR(after.at(*chain).value_mv, 13700, 25);
            EXPECT_EQ(after.at(*chain).fw_8a, c.fw8a);
            // Either the chain is new in the registry or its time stamp has moved; the value alone
            // could be left over from an earlier run.
            EXPECT_TRUE(before.count(*chain) == 0 || before.at(*chain).recorded_at != after.at(*chain).recorded_at);
        } else {
            // Equal size together with unchanged time stamps shows that nothing was added and no
            // old entry was refreshed by a failed or skipped read.
            EXPECT_EQ(before.size(), after.size());
            for (const auto& [id, entry] : after) {
                ASSERT_EQ(before.count(id), 1U);
                EXPECT_EQ(before.at(id).recorded_at, entry.recorded_at);
            }
        }
    }
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining
