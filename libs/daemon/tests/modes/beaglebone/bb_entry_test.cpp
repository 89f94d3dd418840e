// The BeagleBone entry over a simulated board: the sysfs tree, the supply's
// relay on bus 1, the dsPIC controllers on bus 0 and the hash-board EEPROMs.
// Every exit after the guard is armed must leave the resets asserted and the
// board enable off, and a failure must say which stage failed.

#include <brovand/modes/beaglebone/entry.hpp>

#include <brovand/entry/panic_hook.hpp>

#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/stop_when_logged.hpp>
#include <brovand_hal/sim/uart_identity.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/chain_stepping_clock.hpp>
#include <brovand_hal/psu_apw_uart_tunnel.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/tunnel_relay_target.hpp>

#include "bb_rig.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace brovand::am3_bb_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;

constexpr std::uint32_t BOARD_ENABLE = 59;
const std::vector<std::uint32_t> RESETS = {49, 60, 27};

struct EntryRig {
    // The run declares the UART platform for the process: unset before and
    // after, so no later case in this binary inherits AM335x.
    brovand_hal::sim::UartCellsReset uart_cells;
    test::BbRig bb{3};
    std::shared_ptr<brovand_hal::sim::SimI2cBus> bus1 = std::make_shared<brovand_hal::sim::SimI2cBus>(bb.clock);
    std::shared_ptr<brovand_hal::sim::FakeTunnelRelay> relay = std::make_shared<brovand_hal::sim::FakeTunnelRelay>();
    boost::asio::io_context io;  // never run: no pool is reached in these cases
    // The run's panic context; the process-wide cells stay untouched.
    brovand::main::PanicContextCells panic;
    // No fan PWM outputs: the tach thread would run the fake clock away.
    EnvOverride skip_heartbeat{"BROVA_AM3_BB_SKIP_DSPIC_HEARTBEAT", ""};

    explicit EntryRig(bool supply = true, bool ttys = true) {
        bb.tmp.write("/proc/cpuinfo", "Hardware\t: Generic AM33XX (Flattened Device Tree)\n");
        if (ttys) {
            for (const char* tty : {"/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS4"}) bb.tmp.write(tty, "");
        }
        if (supply) {
            bb.adapter->add_bus(1, bus1);
            bus1->attach(0x10, std::make_shared<brovand_hal::sim::TunnelRelayTarget>(relay));
        }
        for (std::uint8_t chain = 0; chain < 3; ++chain) {
            bb.tmp.write(fmt::format("/sys/bus/i2c/devices/0-00{:02x}/eeprom", 0x50 + chain), std::string("\x04\x11\x01\x02", 4));
        }
    }

    Am3BbLaunch launch() {
        Am3BbLaunch l;
        l.config.pool.url = "stratum+tcp://127.0.0.1:3333";
        l.config.pool.worker = "bc1qworker";
        l.config.mining.voltage_mv = 14000;
        l.config.thermal.fan_min_pwm = 40;
        l.config.thermal.fan_max_pwm = 100;
        l.executor = brovand_common::sim::detail::executor_of(io);
        l.hw = bb.env;
        l.panic_cells = &panic;
        return l;
    }

    // The safe state: every reset line asserted (active-low, raw level 0) and
    // the board enable at its off level.
    void expect_safe(int enable_off_level = 0) const {
        for (std::uint32_t line : RESETS) {
            SCOPED_TRACE(line);
            EXPECT_EQ(bb.sysfs->gpio_attr(line, "active_low"), "1");
            EXPECT_EQ(bb.sysfs->gpio_attr(line, "value"), "1");
            EXPECT_EQ(bb.sysfs->level(line), 0);
        }
        EXPECT_EQ(bb.sysfs->level(BOARD_ENABLE), enable_off_level);
    }
};

TEST(BbEntry, RefusedPlatformTouchesNothing) {
    EntryRig rig;
    rig.bb.tmp.write("/proc/cpuinfo", "Hardware\t: Xilinx Zynq Platform\n");
    const auto ran = run(rig.launch());
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().display_chain(),
              "BeagleBonePlatform::new() failed: platform error: BeagleBone: /proc/cpuinfo does not contain AM33XX hardware string");
    EXPECT_TRUE(rig.bb.sysfs->writes_under("/sys/class/gpio").empty());
}

// Exits before mining: each ends in the safe state, with its own result.
TEST(BbEntry, EveryExitBeforeMiningLeavesTheBoardsSafe) {
    struct Case {
        const char* name;
        std::function<void(EntryRig&, Am3BbLaunch&)> setup;
        std::optional<std::string> error;  // none: success
        std::string logged;
        bool cold_booted = true;
        bool supply = true;
    };
    const std::vector<Case> cases = {
        {"shutdown before the cold boot", [](EntryRig&, Am3BbLaunch& l) { l.cancel.cancel(); }, std::nullopt,
         "am3-bb: shutdown requested before cold-boot — exiting cleanly", false},
        {"no supply bus", [](EntryRig&, Am3BbLaunch&) {}, "am3-bb: open /dev/i2c-1 (PSU bus) failed",
         "am3-bb: S19J_IO_BOARD_V2_0 cold-boot does not touch chain UARTs; skipping temporary DevmemUart opens", false, false},
        {"unknown hash boards under the strict switch",
         [](EntryRig& r, Am3BbLaunch&) {
             for (std::uint8_t chain = 0; chain < 3; ++chain) {
                 r.bb.tmp.write(fmt::format("/sys/bus/i2c/devices/0-00{:02x}/eeprom", 0x50 + chain), std::string("\x09\x09\x01\x02", 4));
             }
         },
         "am3-bb hashboard-SKU energize gate refused: ", "am3-bb: cold-boot sequence returned OK"},
        {"dsPIC init skipped without the thermal switch",
         [](EntryRig&, Am3BbLaunch&) {}, "am3-bb: dsPIC I2C service is unavailable; refusing to mine without thermal supervisor",
         "am3-bb: lab override active — skipping hashboard dsPIC init/heartbeat"},
        {"boards already dangerous",
         [](EntryRig& r, Am3BbLaunch&) {
             for (auto& d : r.bb.dspics) {
                 for (std::uint8_t s = 0x48; s <= 0x4B; ++s) d->set_temp_c(s, 80);
             }
         },
         "am3-bb: hashboard temperature 80.0 C reached dangerous threshold 75.0 C during pre-chip-init",
         "am3-bb: hashboard dsPIC controllers initialized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EntryRig rig(c.supply);
        std::optional<EnvOverride> strict;
        if (std::string_view(c.name).starts_with("unknown")) strict.emplace("BROVA_AM2_STRICT_SKU_REFUSE", "1");
        std::optional<EnvOverride> skip_dspic;
        if (std::string_view(c.name).starts_with("dsPIC init skipped")) skip_dspic.emplace("BROVA_AM3_BB_SKIP_DSPIC_INIT", "");
        Am3BbLaunch l = rig.launch();
        c.setup(rig, l);
        CaptureSubscriber logs(brovand_common::log::Level::Info);
        const auto ran = run(std::move(l));
        if (c.error) {
            ASSERT_FALSE(ran.has_value());
            EXPECT_TRUE(ran.error().display_chain().starts_with(*c.error)) << ran.error().display_chain();
        } else {
            EXPECT_TRUE(ran.has_value()) << ran.error().display_chain();
        }
        EXPECT_TRUE(logs.contains(c.logged));
        EXPECT_EQ(logs.contains("am3-bb: cold-boot sequence returned OK"), c.cold_booted);
        EXPECT_FALSE(logs.contains("am3-bb: mining mode stopped cleanly"));
        rig.expect_safe();
    }
}

// The dsPIC rails the bring-up attached are switched off by the teardown.
TEST(BbEntry, TeardownDisablesTheAttachedControllers) {
    EntryRig rig;
    for (auto& d : rig.bb.dspics) {
        for (std::uint8_t s = 0x48; s <= 0x4B; ++s) d->set_temp_c(s, 80);
    }
    CaptureSubscriber logs(brovand_common::log::Level::Info);
    ASSERT_FALSE(run(rig.launch()).has_value());
    EXPECT_EQ(logs.with_message("am3-bb: safety guard disabled dsPIC voltage").size(), 3u);
}

// The board with chain models behind ptys at the three chain UARTs and the
// pool played by the test: one clean job, shares collected as they come.
struct PtyUnit {
    EntryRig rig{true, false};
    std::vector<std::unique_ptr<brovand_hal::sim::ChainPtyPeer>> peers;
    std::vector<std::shared_ptr<brovand_asic::sim::ChainModel>> models;
    EnvOverride hold{"BROVA_AM3_BB_OPEN_CORE_HOLD_MS", "0"};
    // Reads of an idle tty end once their deadline passes on this clock,
    // which moves on a little at every reading.
    std::shared_ptr<brovand_hal::sim::SteppingClock> clock =
        std::make_shared<brovand_hal::sim::SteppingClock>(std::chrono::microseconds(1));
    std::mutex m;
    std::optional<ShareReceiver> shares;
    std::optional<JobSender> jobs;
    std::vector<brovand_stratum::ShareSubmission> got;

    PtyUnit() {
        for (const char* tty : {"/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS4"}) {
            peers.push_back(brovand_hal::sim::ChainPtyPeer::create(rig.bb.tmp, tty));
            auto config = brovand_asic::sim::ChainModelConfig::family(0x1362, 126);
            config.start_unaddressed = true;
            config.hashing_chips = {5};
            config.nonce_range = 512;
            models.push_back(brovand_asic::sim::ChainModel::attach_pty(*peers.back(), config));
            peers.back()->start();
        }
    }
    ~PtyUnit() {
        clock->on_now(nullptr);
        for (auto& p : peers) p->stop();
    }

    // `on_shares` runs (under the lock) whenever shares were collected.
    Am3BbLaunch launch(std::function<void(std::size_t)> on_shares) {
        Am3BbLaunch l = rig.launch();
        l.hw.clock = clock;
        l.start_pool = [this](brovand_common::runtime::TaskScope&, JobSender j, ShareReceiver s, StatusSender) {
            std::lock_guard lock(m);
            brovand_stratum::work::StratumJob job;
            job.job_id = "bb1";
            job.prev_hash.fill(0x11);
            job.target.fill(0xFF);
            job.target[0] = 0;
            job.version = 0x20000000;
            job.nbits = 0x1d00ffff;
            job.ntime = 0x65000001;
            job.extranonce2_size = 4;
            job.coinbase1 = {1, 2, 3};
            job.coinbase2 = {4};
            job.extranonce1 = {6};
            job.clean_jobs = true;
            EXPECT_TRUE(j.try_send(job).has_value());
            jobs.emplace(std::move(j));
            shares.emplace(std::move(s));
        };
        clock->on_now([this, on_shares = std::move(on_shares)](int n) {
            if (n % 4096 != 0) return;
            for (std::size_t i = 0; i < peers.size(); ++i) models[i]->process_uart_work(*peers[i]);
            std::lock_guard lock(m);
            if (!shares) return;
            const std::size_t before = got.size();
            while (auto s = shares->try_recv()) got.push_back(std::move(*s));
            if (got.size() != before) on_shares(got.size());
        });
        return l;
    }
};

// The whole run: bring-up, rails staged, work dispatched, real nonces turned
// into shares; a shutdown then ends mining cleanly and the teardown leaves
// the boards safe.
// The watchdog's count moves while the loop mines and is back at 0 (kick)
// once the run is over: a count frozen by a stop would have the watchdog
// reboot the unit into a fresh bring-up.
TEST(BbEntry, MinesSharesAndStopsSafe) {
    PtyUnit unit;
    brovand_common::sync::CancellationToken cancel;
    auto liveness = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t while_mining = 0;
    Am3BbLaunch l = unit.launch([&](std::size_t n) {
        while_mining = liveness->load();
        if (n >= 3) cancel.cancel();
    });
    l.cancel = cancel;
    l.liveness = liveness;
    CaptureSubscriber logs(brovand_common::log::Level::Info);
    const auto ran = run(std::move(l));
    ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
    EXPECT_GT(while_mining, 0u);
    EXPECT_EQ(liveness->load(), 0u);
    ASSERT_GE(unit.got.size(), 3u);
    for (const auto& s : unit.got) EXPECT_EQ(s.job_id, "bb1");
    const auto enumerated = logs.with_message("am3-bb: BM1362 enumeration complete across all chains");
    ASSERT_EQ(enumerated.size(), 1u);
    EXPECT_EQ(enumerated[0].field("rx_proven_chains"), "3");
    EXPECT_TRUE(logs.contains("am3-bb: dsPIC open-core -> steady rail sequence complete"));
    EXPECT_TRUE(logs.contains("am3-bb: APW rail steady-drop reported an error (continuing - Phase-D stub)"));
    EXPECT_FALSE(logs.contains("am3-bb: APW rail steady-drop readback failed (continuing - Phase-D stub)"));
    EXPECT_TRUE(logs.contains("am3-bb: shutdown requested — exiting mining loop"));
    EXPECT_TRUE(logs.contains("am3-bb: mining mode stopped cleanly"));
    EXPECT_EQ(logs.with_message("am3-bb: safety guard disabled dsPIC voltage").size(), 3u);
    unit.rig.expect_safe();
}

// SIGTERM at points through the bring-up: from the stop on, no dsPIC gets a
// voltage set or an enable, no PLL step is written and the board enable is
// not switched on, the
// bring-up goes no further than its next check (the teardown follows within
// 2 s of bring-up time), mining never starts, and the boards end safe.
TEST(BbEntry, StopDuringBringUpSwitchesNothingOnAfterIt) {
    struct Case {
        const char* at;  // the stop comes as this line is logged
        std::size_t nth = 1;
        // Controllers whose rails the bring-up had set by then.
        bool rails_staged = false;
        // The open-core hold (the rails on), when not the rig's 0.
        const char* hold_ms = nullptr;
    };
    const Case cases[] = {
        {"cold-boot step 1 done"},
        {"cold-boot step 2 — board enable asserted"},
        {"am3-bb: LuxOS-trace dsPIC init starting", 2},
        {"am3-bb: hashboard dsPIC controllers initialized"},
        {"am3-bb: BM1362 chip-init complete", 1},
        {"am3-bb: canonical-order BM1362 hash-count + PLL ramp applied after baud stage", 1},
        {"am3-bb: BM1362 enumeration complete across all chains"},
        {"am3-bb: dsPIC rail stage complete", 1, true},
        {"am3-bb: dsPIC rail stage complete", 3, true, "20000"},
        {"am3-bb: dsPIC open-core -> steady rail sequence complete", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.at) + " #" + std::to_string(c.nth));
        PtyUnit unit;
        std::optional<EnvOverride> hold;
        if (c.hold_ms != nullptr) hold.emplace("BROVA_AM3_BB_OPEN_CORE_HOLD_MS", c.hold_ms);
        bool pool_started = false;
        brovand_common::sync::CancellationToken cancel;
        // Mining reached (the stop never came): ended, and the case fails.
        Am3BbLaunch l = unit.launch([cancel](std::size_t) { cancel.cancel(); });
        l.cancel = cancel;
        const auto start_pool = l.start_pool;
        l.start_pool = [&pool_started, start_pool](auto& scope, JobSender j, ShareReceiver s, StatusSender st) {
            pool_started = true;
            start_pool(scope, std::move(j), std::move(s), std::move(st));
        };
        const auto energising = [&unit] {
            std::size_t n = 0;
            for (const auto& d : unit.rig.bb.dspics) n += d->energising_writes().size();
            return n;
        };
        const auto enables = [&unit] {
            std::size_t n = 0;
            for (const auto& w : unit.rig.bb.sysfs->writes_under(fmt::format("/sys/class/gpio/gpio{}/value", BOARD_ENABLE)))
                n += w.bytes.starts_with('1');
            return n;
        };
        std::size_t energising_at_stop = 0;
        std::size_t enables_at_stop = 0;
        std::size_t pll_steps_at_stop = 0;
        brovand_hal::HwClock::Instant stopped_at{};
        constexpr std::string_view PLL_STEP = "am3-bb: canonical-order BM1362 PLL ramp step applied";
        CaptureSubscriber logs(brovand_common::log::Level::Debug);
        brovand_common::sim::StopWhenLogged stop(l.cancel, c.at, c.nth, [&] {
            energising_at_stop = energising();
            enables_at_stop = enables();
            pll_steps_at_stop = logs.with_message(PLL_STEP).size();
            stopped_at = unit.clock->now();
        });
        const auto ran = run(std::move(l));
        const auto ended_at = unit.clock->now();
        ASSERT_TRUE(stop.fired());
        ASSERT_TRUE(ran.has_value()) << ran.error().display_chain();
        EXPECT_EQ(energising(), energising_at_stop);
        EXPECT_EQ(enables(), enables_at_stop);
        EXPECT_EQ(logs.with_message(PLL_STEP).size(), pll_steps_at_stop);
        EXPECT_EQ(energising_at_stop > 0, c.rails_staged);
        EXPECT_LE(ended_at - stopped_at, std::chrono::seconds(2));
        EXPECT_FALSE(pool_started);
        EXPECT_FALSE(logs.contains("am3-bb: Am335xUartTransport ready"));
        for (const auto& d : unit.rig.bb.dspics) EXPECT_FALSE(d->rail_on());
        unit.rig.expect_safe();
        if (::testing::Test::HasFailure()) return;
    }
}

// The heartbeat thread's pauses would move the shared stepping clock past
// the chain reads' deadlines; they wait here until mining runs.
// (Only a failing run, that never opens the gate, waits the real backstop.)
class HeartbeatGate final : public brovand_hal::HwClock {
public:
    explicit HeartbeatGate(std::shared_ptr<brovand_hal::HwClock> inner) : m_inner(std::move(inner)) {}
    [[nodiscard]] Instant now() const override { return m_inner->now(); }
    void sleep(Duration d) override {
        if (on_heartbeat_thread()) {
            std::unique_lock lock(m_mutex);
            m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_open; });
        }
        m_inner->sleep(d);
    }
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }

private:
    static bool on_heartbeat_thread() {
        char name[32] = {};
        return ::pthread_getname_np(::pthread_self(), name, sizeof(name)) == 0 &&
               std::string_view(name).starts_with("am3-bb-dspic");
    }

    std::shared_ptr<brovand_hal::HwClock> m_inner;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// A controller that stops answering mid-run: the heartbeat supervisor ends
// mining, and the run reports that as its failure, not as a clean stop.
TEST(BbEntry, DeadControllerMidRunIsAFailure) {
    PtyUnit unit;
    EnvOverride heartbeat = EnvOverride::unset("BROVA_AM3_BB_SKIP_DSPIC_HEARTBEAT");
    auto gate = std::make_shared<HeartbeatGate>(unit.clock);
    bool silenced = false;
    Am3BbLaunch l = unit.launch([&](std::size_t n) {
        if (!silenced) {
            unit.rig.bb.silence(0x21);
            silenced = true;
            gate->open();
        }
        if (n > 2000) l.cancel.cancel();  // the supervisor never acted
    });
    l.hw.clock = gate;
    CaptureSubscriber logs(brovand_common::log::Level::Info);
    const auto ran = run(l);
    EXPECT_TRUE(silenced);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().display_chain(),
              "am3-bb: dsPIC heartbeat supervisor cancelling mining; safety guard will cut voltage");
    EXPECT_TRUE(logs.contains("am3-bb: shutdown requested — exiting mining loop"));
    EXPECT_FALSE(logs.contains("am3-bb: mining mode stopped cleanly"));
    unit.rig.expect_safe();
}

// An active-low board enable whose export first reads "off": a stop before
// the cold boot never drives it to the on level.
TEST(BbEntry, ActiveLowEnableIsNeverSwitchedOnByAnEarlyStop) {
    EntryRig rig;
    rig.bb.tmp.write("/etc/brovaos/board_targets/am3-bb-s19jpro.toml", "[gpio]\nboard_enable_active = \"low\"\n");
    rig.bb.sysfs->set_pull(BOARD_ENABLE, 1);
    Am3BbLaunch l = rig.launch();
    l.cancel.cancel();
    ASSERT_TRUE(run(std::move(l)).has_value());
    EXPECT_FALSE(rig.bb.sysfs->ever_at(BOARD_ENABLE, 0)) << "the boards were switched on";
    rig.expect_safe(1);
    // The panic hook would assert the lines in use and switch the enable off
    // at its active-low off level.
    const auto* armed = rig.panic.am3_bb.get();
    ASSERT_NE(armed, nullptr);
    EXPECT_EQ(armed->context.assert_gpios, RESETS);
    EXPECT_EQ(armed->context.board_enable_gpio, BOARD_ENABLE);
    EXPECT_FALSE(armed->context.enable_active_high);
}

}  // namespace
}  // namespace brovand::am3_bb_mining
