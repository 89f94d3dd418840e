// Whole serial runs on a simulated S21 unit: bring-up over the pty chain,
// the I/O thread, the mining loop on a virtual clock with the pool side
// played by the test, and the shutdown that must leave the PSU off and the
// fans parked whichever way the run ended.
#include <brovand/modes/energise_gate.hpp>
#include <brovand/modes/serial/run.hpp>
#include <brovand/modes/serial/teardown.hpp>

#include "../sim_jobs.hpp"

#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/stop_when_logged.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/platform/amlogic.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/chain_stepping_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>
#include <brovand_hal/sim/fake_watchdog.hpp>
#include <brovand_hal/sim/i2c_models.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>
#include <brovand_hal/sim/steady_fan.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace brovand::serial_mining {
namespace {

using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TestClock;
using namespace std::chrono_literals;

// The hardware clock of the unit: every reading and pause lets the chain
// answer what the host wrote so far; once mining, work frames too. Each
// reading moves 100 ms during the bring-up (a reply window takes a handful
// of reads) and 2 ms while mining (the chain thread's stream read waits
// 10 ms for a reply).
class ChainClock final : public brovand_hal::HwClock {
public:
    explicit ChainClock(brovand_hal::sim::ChainPtyPeer* peer) : m_peer(peer) {}
    void mine(std::shared_ptr<brovand_asic::sim::ChainModel> model) {
        std::lock_guard lock(m_mutex);
        m_model = std::move(model);
        m_step = std::chrono::milliseconds(2);
    }
    [[nodiscard]] Instant now() const override {
        std::lock_guard lock(m_mutex);
        pump_locked();
        m_now += m_step;
        return m_now;
    }
    void sleep(Duration d) override {
        std::lock_guard lock(m_mutex);
        pump_locked();
        if (d.count() > 0) m_now += d;
    }
    mutable std::atomic<std::size_t> replies{0};

private:
    void pump_locked() const {
        m_peer->pump();
        if (m_model) replies += m_model->process_uart_work(*m_peer);
    }
    brovand_hal::sim::ChainPtyPeer* m_peer;
    std::shared_ptr<brovand_asic::sim::ChainModel> m_model;
    mutable std::mutex m_mutex;
    mutable Instant m_now{};
    Duration m_step = std::chrono::milliseconds(100);
};

using FakeFan = brovand_hal::sim::SteadyFan;

using Pool = brovand::test::PoolEnds;

struct S21Rig {
    brovand_common::sim::TempRoot tmp;
    std::unique_ptr<brovand_hal::sim::ChainPtyPeer> peer = brovand_hal::sim::ChainPtyPeer::create(tmp, "/dev/ttyS2");
    std::shared_ptr<ChainClock> hw_clock = std::make_shared<ChainClock>(peer.get());
    std::shared_ptr<brovand_hal::sim::FakeSysfs> sysfs = brovand_hal::sim::FakeSysfs::create(tmp);
    std::shared_ptr<brovand_hal::sim::SimI2cBus> bus0 = std::make_shared<brovand_hal::sim::SimI2cBus>(hw_clock);
    std::shared_ptr<brovand_hal::sim::SimI2cBus> bus1 = std::make_shared<brovand_hal::sim::SimI2cBus>(hw_clock);
    std::shared_ptr<brovand_hal::sim::SimI2cAdapter> adapter =
        std::make_shared<brovand_hal::sim::SimI2cAdapter>(hw_clock);
    std::shared_ptr<brovand_asic::sim::ChainModel> chain;
    EnvOverride prefer = EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    EnvOverride detect = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    EnvOverride strict = EnvOverride::unset("BROVA_AM2_STRICT_SKU_REFUSE");
    EnvOverride tach = EnvOverride::unset("BROVA_AM3_AML_ACCEPT_DEGRADED_TACH");
    boost::asio::io_context io;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(io);
    brovand_hal::HwEnv env;
    brovand::config::BrovandConfig config;
    brovand_common::sync::CancellationToken shutdown;
    Pool pool;
    std::shared_ptr<FakeFan> fan = std::make_shared<FakeFan>();
    // When set: the fans the run opens instead of `fan`.
    std::shared_ptr<brovand_hal::FanBackend> other_fan;
    // The runtime state the run publishes.
    std::pair<brovand_common::sync::watch::Sender<brovand_api::MinerState>,
              brovand_common::sync::watch::Receiver<brovand_api::MinerState>>
        miner = brovand_common::sync::watch::channel(brovand_api::MinerState{});
    // A thermal stop's restart request lands here, never in a real shell
    // (whose "kill -TERM" would end the test binary a minute later).
    std::shared_ptr<brovand_common::sim::FakeCommandRunner> runner =
        std::make_shared<brovand_common::sim::FakeCommandRunner>();
    std::atomic<float> temp{40.0F};
    // The scope that outlives the run (main's, on the board).
    TaskScope* outer = nullptr;

    explicit S21Rig(std::vector<std::size_t> hashing = {}, unsigned zero_bits = 8, std::uint32_t nonce_range = 4096) {
        adapter->add_bus(0, bus0);
        adapter->add_bus(1, bus1);
        env.root = sysfs->root();
        env.clock = hw_clock;
        env.i2c = adapter;
        env.mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
        auto cfg = brovand_asic::sim::ChainModelConfig::family(0x1368, 108);
        cfg.start_unaddressed = true;
        cfg.hashing_chips = std::move(hashing);
        cfg.zero_bits = zero_bits;
        cfg.nonce_range = nonce_range;
        chain = brovand_asic::sim::ChainModel::attach_pty(*peer, cfg);
        sysfs->add_gpio(437);
        bus1->attach(brovand_hal::platform::amlogic::PSU_I2C_ADDR, std::make_shared<brovand_hal::sim::AckStub>());
        bus1->attach(0x48, std::make_shared<brovand_hal::sim::Lm75Model>(0x1900));
        tmp.write("/sys/class/pwm/pwmchip0/pwm0/duty_cycle", "0");
        tmp.write("/sys/class/pwm/pwmchip0/pwm1/duty_cycle", "0");
        config.mining.model = "s21";
        config.mining.frequency_mhz = 500;
        config.pool.worker = "rig.worker";
        config.watchdog.enabled = false;
    }

    SerialSeams seams() {
        SerialSeams s;
        s.env = env;
        s.clock = clock;
        s.runner = runner;
        s.watchdog_scope = outer;
        s.start_api = false;
        s.start_router = pool.router();
        s.open_fans = [this]() -> brovand_common::Result<std::shared_ptr<brovand_hal::FanBackend>> {
            if (other_fan) return other_fan;
            return fan;
        };
        s.miner_tx = miner.first;
        s.power_cut = power_cut;
        // At or below 0: every sensor silent.
        s.thermal.read_temps = [this]() {
            if (temp.load() <= 0.0F) return std::vector<std::pair<std::uint8_t, float>>{};
            return std::vector<std::pair<std::uint8_t, float>>{{0x48, temp.load()}};
        };
        return s;
    }

    using Script = std::function<Task<void>(S21Rig*)>;

    brovand_common::Status run(Script script) {
        auto driver = [](S21Rig* rig, Script play) -> Task<brovand_common::Status> {
            TaskScope scope(co_await boost::asio::this_coro::executor);
            rig->outer = &scope;
            auto mode = scope.spawn(brovand::serial_mining::run(rig->config, rig->shutdown, rig->seams()));
            Task<void> playing = play(rig);
            co_await std::move(playing);
            rig->shutdown.cancel();
            auto joined = co_await mode.join();
            if (!joined) co_return brovand_common::fail("run did not end normally");
            co_return std::move(*joined);
        };
        brovand_common::sim::Budget budget;
        budget.virtual_time = std::chrono::hours(2);
        budget.handlers = 20'000'000;
        auto result = brovand_common::sim::run_until(io, *clock, driver(this, std::move(script)), budget);
        if (!result || !*result) return brovand_common::fail("budget spent");
        return std::move(**result);
    }

    std::shared_ptr<brovand::modes::PowerCutRecord> power_cut = std::make_shared<brovand::modes::PowerCutRecord>();

    std::string duty(int channel) const {
        return brovand_common::fs::read_to_string(env.root, "/sys/class/pwm/pwmchip0/pwm" + std::to_string(channel) +
                                                                "/duty_cycle")
            .value_or("");
    }
};

// Waits (virtual time) until the run is mining: the pool side is wired.
Task<void> until_wired(S21Rig* rig) {
    while (!rig->pool.jobs) co_await rig->clock->sleep(10ms);
    rig->hw_clock->mine(rig->chain);
}

// Waits for the chain thread (real time: it is an OS thread) to see the
// chips answer `n` replies, without letting the loop build newer work over
// the slots meanwhile.
void until_replies(S21Rig* rig, std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (rig->hw_clock->replies.load() < n && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
}

TEST(SimSerialRun, S21MinesSharesAtALowDifficultyAndParksOnTheToken) {
    S21Rig rig({0, 1, 2, 3});
    CaptureSubscriber logs(brovand_common::log::Level::Debug);
    std::vector<brovand_stratum::ShareSubmission> shares;
    auto ran = rig.run([&shares](S21Rig* r) -> Task<void> {
        Task<void> wired = until_wired(r);
        co_await std::move(wired);
        auto job = brovand::test::block_100000_job();
        // What the chips find (eight leading zero bits) meets this target.
        job.target.fill(0xFF);
        job.target[0] = 0x00;
        (void)co_await r->pool.jobs->send(job);
        for (int i = 0; i < 20 && shares.empty(); ++i) {
            const std::size_t before = r->hw_clock->replies.load();
            co_await r->clock->sleep(30ms);
            until_replies(r, before + 1);
            co_await r->clock->sleep(1ms);
            while (auto s = r->pool.shares->try_recv()) shares.push_back(std::move(*s));
        }
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
    if (shares.empty()) {
        ADD_FAILURE() << "replies " << rig.hw_clock->replies.load() << " bad " << rig.chain->bad_work_frames();
    }
    ASSERT_FALSE(shares.empty());
    EXPECT_EQ(shares[0].worker, "rig.worker");
    // Every interface shows the worker the shares go out under.
    EXPECT_EQ(rig.miner.second.borrow()->pool.worker, "rig.worker");
    EXPECT_TRUE(logs.contains("=== MINING ACTIVE — 108 BM1368 chips on /dev/ttyS2 at 500 MHz ==="));
    EXPECT_TRUE(logs.contains("=== SHUTDOWN ==="));
    EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "0");
    EXPECT_EQ(rig.duty(0), "30000");
    EXPECT_EQ(rig.duty(1), "30000");
}

// A stop asked for before the power stage: the supply is never switched on,
// no chip is written and the mining runtime never starts.
TEST(SimSerialRun, StopBeforeThePowerStageSwitchesNothingOn) {
    S21Rig rig;
    rig.shutdown.cancel();
    CaptureSubscriber logs(brovand_common::log::Level::Info);
    auto ran = rig.run([](S21Rig*) -> Task<void> { co_return; });
    ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
    EXPECT_TRUE(logs.contains("Stop requested during serial bring-up — bring-up abandoned, powering the chain down"));
    EXPECT_FALSE(logs.contains("Phase 4: Connecting to pool"));
    EXPECT_NE(rig.sysfs->gpio_attr(437, "value"), "1");
    EXPECT_EQ(rig.chain->heard(0), 0u);
}

// A stop during bring-up is served as the stop (its line, success for main,
// no management-only fallback) with the supply off and the chips never
// clocked up, whether it cut the chips' init short or a step failed under it
// (the refusal to run blind after the last baud probe found no chip and no
// sensor).
TEST(SimSerialRun, StopDuringBringUpEndsAsTheStopWithThePsuOff) {
    struct Case {
        const char* at;  // the stop comes as this line is logged
        bool blind;      // no chip answers and no board sensor
    };
    const Case cases[] = {{"Step 5: Per-chip init loop", false}, {"No responses at 115200 baud", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        S21Rig rig;
        if (c.blind) {
            for (std::size_t i = 0; i < 108; ++i) rig.chain->set_missing(i);
            rig.bus1->detach(0x48);
        }
        CaptureSubscriber logs(brovand_common::log::Level::Info);
        brovand_common::sim::StopWhenLogged stop(rig.shutdown, c.at);
        auto ran = rig.run([](S21Rig* r) -> Task<void> { co_await r->clock->sleep(1s); });
        ASSERT_TRUE(stop.fired());
        ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
        EXPECT_TRUE(
            logs.contains("Stop requested during serial bring-up — bring-up abandoned, powering the chain down"));
        EXPECT_FALSE(logs.contains("Step 5: Per-chip init complete"));
        EXPECT_TRUE(rig.chain->pll_history(0).empty());
        EXPECT_FALSE(logs.contains("Phase 4: Connecting to pool"));
        EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "0");
    }
}

TEST(SimSerialRun, Bm1368OnABoardNotMarkedNoPicHasItsPsuOffAfterTheToken) {
    S21Rig rig;
    rig.config.mining.model.reset();
    rig.config.mining.serial_chip_count = 108;
    auto ran = rig.run([](S21Rig* r) -> Task<void> {
        Task<void> wired = until_wired(r);
        co_await std::move(wired);
        EXPECT_EQ(r->sysfs->gpio_attr(437, "value"), "1");
        co_await r->clock->sleep(1s);
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
    EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "0");
}

// A dangerous board ends the run (rails off, the error for management-only);
// the daemon restarts only once the board reads below hot_temp_c.
TEST(SimSerialRun, DangerousBoardTemperatureEndsTheRunAndRestartsOnlyOnceTheBoardIsCool) {
    S21Rig rig;
    rig.config.thermal.hot_temp_c = 65;
    CaptureSubscriber logs(brovand_common::log::Level::Info);
    std::vector<brovand_common::sim::RecordedCommand> while_hot;
    auto ran = rig.run([&while_hot](S21Rig* r) -> Task<void> {
        Task<void> wired = until_wired(r);
        co_await std::move(wired);
        r->temp = 90.0F;
        co_await r->clock->sleep(20s);
        r->temp = 66.0F;
        co_await r->clock->sleep(40s);
        while_hot = r->runner->calls();
        r->temp = 50.0F;
        co_await r->clock->sleep(15s);
    });
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().message(), "DANGEROUS TEMP — emergency PSU disable!");
    EXPECT_TRUE(logs.contains("=== SHUTDOWN ==="));
    EXPECT_FALSE(logs.contains("Shutdown"));
    EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "0");
    EXPECT_EQ(rig.duty(0), "30000");
    EXPECT_TRUE(while_hot.empty());
    const auto calls = rig.runner->calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].program, "/bin/sh");
    EXPECT_TRUE(logs.contains("Hash boards cooled below hot_temp_c after a thermal stop — restarting the daemon"));
}

// A chain in passthrough hashes on the supply another firmware left on, and
// that firmware no longer drives it: the run takes the NoPic boards' fans
// at the cap and watches the boards as if it had switched them on, so a
// dangerous board still cuts the supply.
TEST(SimSerialRun, PassthroughOnNoPicBoardsTakesTheFansAndCutsTheSupplyOnADangerousBoard) {
    S21Rig rig;
    rig.config.mining.passthrough = true;
    rig.sysfs->add_gpio(437, "1", "out");
    CaptureSubscriber logs(brovand_common::log::Level::Info);
    std::uint8_t mining_pwm = 0;
    auto ran = rig.run([&mining_pwm](S21Rig* r) -> Task<void> {
        Task<void> wired = until_wired(r);
        co_await std::move(wired);
        co_await r->clock->sleep(3s);
        mining_pwm = r->fan->pwm.load();
        r->temp = 90.0F;
        co_await r->clock->sleep(20s);
    });
    ASSERT_FALSE(ran.has_value());
    EXPECT_TRUE(logs.contains("Opening /dev/ttyS2 in preserve-state passthrough mode"));
    EXPECT_EQ(ran.error().message(), "DANGEROUS TEMP — emergency PSU disable!");
    EXPECT_GT(mining_pwm, 0);
    EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "0");
    EXPECT_EQ(rig.fan->pwm.load(), 30);
}

// Every sensor silent: rails off after the grace and no automatic restart,
// however long the unit waits.
// No restart either by the watchdog: with the loop gone, the kicker keeps
// kicking while the unit stays management-only.
TEST(SimSerialRun, SilentSensorsEndTheRunWithNoAutomaticRestart) {
    S21Rig rig;
    auto watchdog = brovand_hal::sim::FakeWatchdog::create();
    rig.env.watchdogs = watchdog;
    rig.config.watchdog.enabled = true;
    CaptureSubscriber logs(brovand_common::log::Level::Info);
    auto ran = rig.run([](S21Rig* r) -> Task<void> {
        Task<void> wired = until_wired(r);
        co_await std::move(wired);
        r->temp = 0.0F;
        co_await r->clock->sleep(60s);
        r->temp = 40.0F;
        co_await r->clock->sleep(30s);
    });
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().message(),
              "No valid Amlogic board temperatures after startup grace — shutting down NoPic mining for safety");
    EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "0");
    EXPECT_TRUE(rig.runner->calls().empty());
    EXPECT_TRUE(logs.contains(
        "Thermal stop: no automatic restart — the unit stays management-only (rails off, API up) until the operator "
        "restarts it"));
    for (const auto& e : logs.events()) {
        EXPECT_EQ(e.message.find("WITHHOLDING watchdog kick"), std::string::npos) << e.message;
    }
}

// The S21's fans on pwmchip0's duty (of a 100000 ns period), each at 60 rpm
// per %, noting the PSU line at each command they get.
struct PsuWatchingFan final : brovand_hal::FanBackend {
    PsuWatchingFan(std::shared_ptr<brovand_hal::sim::FakeSysfs> tree, brovand_common::fs::Root r)
        : sysfs(std::move(tree)), root(std::move(r)) {}
    void set_pwm(std::uint8_t percent) override {
        std::lock_guard lock(mutex);
        commands.emplace_back(percent, sysfs->gpio_attr(437, "value"));
        (void)brovand_common::fs::write_existing(root, "/sys/class/pwm/pwmchip0/pwm0/duty_cycle",
                                                 std::to_string(percent * 1000U));
    }
    std::uint32_t fan_rpm() override { return stalled ? 0 : 60U * current_pwm_percent(); }
    std::uint8_t current_pwm_percent() override {
        const std::string duty =
            brovand_common::fs::read_to_string(root, "/sys/class/pwm/pwmchip0/pwm0/duty_cycle").value_or("0");
        return static_cast<std::uint8_t>(std::stoul(duty) / 1000U);
    }
    std::vector<std::pair<std::uint8_t, std::uint32_t>> fan_rpms() override { return {{0, fan_rpm()}, {1, fan_rpm()}}; }
    std::uint8_t fan_count() override { return 2; }
    bool tach_available() override { return true; }

    std::shared_ptr<brovand_hal::sim::FakeSysfs> sysfs;
    brovand_common::fs::Root root;
    std::mutex mutex;
    // Each duty commanded, with the PSU line's value then.
    std::vector<std::pair<std::uint8_t, std::string>> commands;
    // Every fan stands still whatever its duty (a seized or unplugged set).
    std::atomic<bool> stalled{false};
};

// The fans run at the cap before the supply is switched on; a protective
// stop then leaves the state showing the duty the release parked them at
// and the speed read after it, not the loop's last figures.
TEST(SimSerialRun, FansRunBeforeThePsuIsOnAndTheStateShowsTheParkAfterAStop) {
    S21Rig rig;
    // The S21's cap of 64 % while it mines, blind included.
    rig.config.thermal.fan_max_pwm = 100;
    auto fans = std::make_shared<PsuWatchingFan>(rig.sysfs, rig.env.root);
    rig.other_fan = fans;
    std::string psu_while_mining;
    auto ran = rig.run([&psu_while_mining](S21Rig* r) -> Task<void> {
        Task<void> wired = until_wired(r);
        co_await std::move(wired);
        psu_while_mining = r->sysfs->gpio_attr(437, "value");
        r->temp = 0.0F;
        co_await r->clock->sleep(60s);
    });
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(psu_while_mining, "1");
    {
        std::lock_guard lock(fans->mutex);
        ASSERT_FALSE(fans->commands.empty());
        EXPECT_EQ(fans->commands.front().first, 64);
        EXPECT_NE(fans->commands.front().second, "1") << "the fans were first commanded with the PSU on";
    }
    EXPECT_EQ(rig.duty(0), "30000");
    const brovand_api::MinerState st = *rig.miner.second.borrow();
    EXPECT_EQ(st.fans.pwm_percent, NOPIC_PARK_PWM);
    EXPECT_EQ(st.fans.rpm, 60U * NOPIC_PARK_PWM);
    ASSERT_EQ(st.fans.per_fan.size(), 2U);
    for (const auto& f : st.fans.per_fan) EXPECT_EQ(f.pwm, NOPIC_PARK_PWM);
}

// A supply that will not switch off at the stop: the fans stay at the cap,
// the state shows them there, and the run's power cut is told unconfirmed.
TEST(SimSerialRun, AStopOverASupplyThatWillNotSwitchOffHoldsAndShowsTheFansAtTheCap) {
    S21Rig rig;
    rig.config.thermal.fan_max_pwm = 100;
    auto fans = std::make_shared<PsuWatchingFan>(rig.sysfs, rig.env.root);
    rig.other_fan = fans;
    auto ran = rig.run([](S21Rig* r) -> Task<void> {
        Task<void> wired = until_wired(r);
        co_await std::move(wired);
        r->sysfs->fail_writes("/sys/class/gpio/gpio437/value", EACCES);
        r->temp = 0.0F;
        co_await r->clock->sleep(60s);
    });
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "1");
    EXPECT_EQ(rig.duty(0), "64000");
    EXPECT_EQ(rig.duty(1), "64000");
    EXPECT_EQ(rig.miner.second.borrow()->fans.pwm_percent, 64);
    EXPECT_FALSE(rig.power_cut->confirmed());
}

// Fans commanded to the cap that still stand still 3 s later: the bring-up
// ends before the supply is switched on, with the gate's refusal.
TEST(SimSerialRun, FansStandingStillKeepThePsuOff) {
    S21Rig rig;
    auto fans = std::make_shared<PsuWatchingFan>(rig.sysfs, rig.env.root);
    fans->stalled = true;
    rig.other_fan = fans;
    CaptureSubscriber logs(brovand_common::log::Level::Info);
    auto ran = rig.run([](S21Rig* r) -> Task<void> { co_await r->clock->sleep(10s); });
    ASSERT_FALSE(ran.has_value());
    EXPECT_NE(ran.error().display_chain().find(brovand::modes::FAN_RPM_GATE_REFUSAL), std::string::npos)
        << ran.error().display_chain();
    EXPECT_TRUE(logs.contains(brovand::modes::FAN_RPM_GATE_REFUSAL));
    EXPECT_NE(rig.sysfs->gpio_attr(437, "value"), "1");
    std::lock_guard lock(fans->mutex);
    ASSERT_FALSE(fans->commands.empty());
    for (const auto& [pwm, psu] : fans->commands) EXPECT_NE(psu, "1") << "a duty commanded with the PSU on";
}

TEST(SimSerialRun, FloodingChainWithAPoolThatNeverReadsStillJoinsOnTheToken) {
    // Every chip finds a share in nearly every nonce: the share channel
    // fills, the loop waits on it, the frame channel fills behind it and
    // the I/O thread blocks on its send.
    S21Rig rig({0, 1, 2, 3}, 1, 256);
    CaptureSubscriber logs(brovand_common::log::Level::Info);
    auto ran = rig.run([](S21Rig* r) -> Task<void> {
        Task<void> wired = until_wired(r);
        co_await std::move(wired);
        auto job = brovand::test::block_100000_job();
        job.target.fill(0xFF);
        (void)co_await r->pool.jobs->send(job);
        // About 512 replies to the first work, every one a share: more
        // than both channels hold.
        co_await r->clock->sleep(30ms);
        until_replies(r, 500);
        EXPECT_GE(r->hw_clock->replies.load(), 500U);
        co_await r->clock->sleep(2s);
        co_await r->clock->sleep(2s);
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
    EXPECT_TRUE(logs.contains("runtime thread joined"));
    EXPECT_EQ(rig.sysfs->gpio_attr(437, "value"), "0");
}

}  // namespace
}  // namespace brovand::serial_mining
