#include <brovand/modes/default/psu_watchdog.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/psu/apw.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace daemon = brovand::daemon;
namespace sim = brovand_hal::sim;
using brovand::runtime::hardware_info::HardwareInfo;
using brovand_asic::PicType;
using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sync::CancellationToken;
using namespace std::chrono_literals;

constexpr const char* STARTED = "PSU watchdog thread started — feeding every 10 s";
constexpr const char* STOPPING = "PSU watchdog: shutdown signal, disabling watchdog so PSU stays on for cooldown";

// Kernel I2C bus 1 with the legacy APW supply at 0x10.
struct SupplyBoard {
    brovand_common::sim::TempRoot tmp;
    std::shared_ptr<sim::FakeHwClock> clock = std::make_shared<sim::FakeHwClock>();
    std::shared_ptr<sim::SimI2cBus> bus1 = std::make_shared<sim::SimI2cBus>(clock);
    std::shared_ptr<sim::SimI2cAdapter> adapter = std::make_shared<sim::SimI2cAdapter>(clock);
    std::shared_ptr<sim::LegacyApwModel> psu = std::make_shared<sim::LegacyApwModel>(clock, "APW3++ v1.12");
    brovand_hal::HwEnv env;
    daemon::PsuBusLock lock = std::make_shared<std::mutex>();

    SupplyBoard() {
        adapter->add_bus(1, bus1);
        bus1->attach(0x10, psu);
        env.root = tmp.root();
        env.clock = clock;
        env.i2c = adapter;
    }
    [[nodiscard]] bool supply_addressed() const {
        for (const auto& rec : bus1->wire()) {
            if (rec.addr == 0x10) return true;
        }
        return false;
    }
    // Watchdog frames (0x81) with their payload and when they completed.
    [[nodiscard]] std::vector<std::pair<std::chrono::nanoseconds, std::uint8_t>> watchdog_frames(
        brovand_hal::HwClock::Instant start) const {
        std::vector<std::pair<std::chrono::nanoseconds, std::uint8_t>> out;
        for (const auto& f : psu->frames()) {
            if (f.cmd == 0x81 && !f.data.empty()) out.emplace_back(f.at - start, f.data[0]);
        }
        return out;
    }
};

brovand::config::BrovandConfig with_override(std::optional<brovand::config::PsuOverride> declared) {
    brovand::config::BrovandConfig config;
    config.power.psu_override = std::move(declared);
    return config;
}

TEST(SimPsuProbe, WhoIsAsked) {
    struct Case {
        const char* name;
        std::optional<brovand::config::PsuOverride> declared;
        PicType pic_type;
        bool probed;
    };
    brovand::config::PsuOverride declared;
    declared.enabled = true;
    declared.model = "APW7";
    brovand::config::PsuOverride enabled_no_model = declared;
    enabled_no_model.model = "  ";
    brovand::config::PsuOverride model_not_enabled = declared;
    model_not_enabled.enabled = false;
    const Case cases[] = {
        {"no override", std::nullopt, PicType::Pic16F1704, true},
        {"override with a model", declared, PicType::DsPic33EP, false},
        {"override without a model", enabled_no_model, PicType::Pic16F1704, true},
        {"model without the override enabled", model_not_enabled, PicType::DsPic33EP, true},
        {"NoPic board", std::nullopt, PicType::NoPic, false},
        {"NoPic board without a model override", enabled_no_model, PicType::NoPic, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SupplyBoard board;
        std::mutex info_lock;
        HardwareInfo info;
        const auto probe = daemon::probe_smart_psu(board.env, with_override(c.declared), c.pic_type, board.lock,
                                                   info_lock, info);
        EXPECT_EQ(board.supply_addressed(), c.probed);
        EXPECT_EQ(probe.succeeded, c.probed);
        EXPECT_EQ(info.psu_fw_version.has_value(), c.probed);
    }
}

TEST(SimPsuProbe, AnsweringSupplyIsRecorded) {
    SupplyBoard board;
    std::mutex info_lock;
    HardwareInfo info;
    const auto probe =
        daemon::probe_smart_psu(board.env, with_override(std::nullopt), PicType::Pic16F1704, board.lock, info_lock, info);
    EXPECT_EQ(probe, (daemon::SmartPsuProbe{true, "APW3++ v1.12"}));
    EXPECT_EQ(info.psu_fw_version, "APW3++ v1.12");
    EXPECT_EQ(info.psu_model, brovand_hal::psu::canonical_psu_model("APW3++ v1.12"));
    EXPECT_EQ(info.psu_voltage_range, brovand_hal::psu::psu_voltage_range_label("APW3++ v1.12"));
    // The probe leaves the bus lock free.
    EXPECT_TRUE(board.lock->try_lock());
    board.lock->unlock();
}

TEST(SimPsuProbe, UnknownModelStillCountsAndOldValuesAreReplaced) {
    SupplyBoard board;
    board.bus1->attach(0x10, std::make_shared<sim::LegacyApwModel>(board.clock, "ZX-1000"));
    std::mutex info_lock;
    HardwareInfo info;
    info.psu_voltage_range = "stale";
    const auto probe =
        daemon::probe_smart_psu(board.env, with_override(std::nullopt), PicType::DsPic33EP, board.lock, info_lock, info);
    EXPECT_TRUE(probe.succeeded);
    EXPECT_EQ(info.psu_fw_version, "ZX-1000");
    EXPECT_EQ(info.psu_model, brovand_hal::psu::canonical_psu_model("ZX-1000"));
    EXPECT_EQ(info.psu_voltage_range, brovand_hal::psu::psu_voltage_range_label("ZX-1000"));
}

TEST(SimPsuProbe, FailuresLogAtDebugAndLeaveTheIdentityAlone) {
    struct Case {
        const char* name;
        std::function<void(SupplyBoard&)> fault;
        const char* line;
        bool names_the_error;
    };
    const Case cases[] = {
        {"bus 1 missing", [](SupplyBoard& b) { b.adapter->remove_node(1); }, "Smart PSU kernel I2C bus unavailable",
         true},
        {"no answer to GET_VERSION", [](SupplyBoard& b) { b.bus1->detach(0x10); },
         "Smart PSU probe failed on kernel I2C bus 1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SupplyBoard board;
        c.fault(board);
        CaptureSubscriber capture;
        std::mutex info_lock;
        HardwareInfo info;
        const auto probe = daemon::probe_smart_psu(board.env, with_override(std::nullopt), PicType::Pic16F1704,
                                                   board.lock, info_lock, info);
        EXPECT_FALSE(probe.succeeded);
        EXPECT_FALSE(probe.version.has_value());
        const auto lines = capture.with_message(c.line);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, Level::Debug);
        if (c.names_the_error) {
            EXPECT_TRUE(lines[0].field("error").has_value());
        }
        EXPECT_EQ(info, HardwareInfo{});
    }
}

// Runs the thread body on this thread in virtual time; the token is
// cancelled once virtual time reaches `stop_at`. The watchdog frames of the
// run.
auto run_thread(SupplyBoard& board, std::chrono::nanoseconds stop_at) {
    CancellationToken token;
    const auto start = board.clock->now();
    board.clock->on_sleep([token, start, stop_at](brovand_hal::HwClock::Instant now) {
        if (now - start >= stop_at) token.cancel();
    });
    if (stop_at <= 0ns) token.cancel();
    daemon::psu_watchdog_thread(board.env, token, board.lock);
    board.clock->on_sleep({});
    return board.watchdog_frames(start);
}

TEST(SimPsuWatchdog, FeedsStartToStartEvery10sAndDisarmsAsSoonAsStopped) {
    SupplyBoard board;
    CaptureSubscriber capture;
    const auto frames = run_thread(board, 25s);
    ASSERT_EQ(frames.size(), 4u);
    // Feeds keep a 10 s start-to-start cadence, half the supply's 20 s
    // limit: the feed's own bus time does not push the next one later.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i].second, 1);
    EXPECT_EQ(frames[1].first - frames[0].first, 10s);
    EXPECT_EQ(frames[2].first - frames[1].first, 10s);
    // The stop wakes the wait: the disarm follows the request within the poll
    // slice and one frame, not at the next 10 s mark.
    EXPECT_EQ(frames[3].second, 0);
    EXPECT_GE(frames[3].first, 25s);
    EXPECT_LT(frames[3].first, 25s + daemon::PSU_WATCHDOG_STOP_POLL + 100ms);
    EXPECT_FALSE(board.psu->watchdog_armed());

    std::vector<std::string> lines;
    for (const auto& e : capture.events()) {
        if (e.target == "brovand::daemon") lines.push_back(e.message);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{STARTED, STOPPING}));
    EXPECT_TRUE(board.lock->try_lock());
    board.lock->unlock();
}

TEST(SimPsuWatchdog, StopBeforeTheFirstCycleDisarmsWithoutFeeding) {
    SupplyBoard board;
    CaptureSubscriber capture;
    const auto frames = run_thread(board, 0ns);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].second, 0);
    EXPECT_TRUE(capture.contains(STARTED));
    EXPECT_TRUE(capture.contains(STOPPING));
}

TEST(SimPsuWatchdog, FailedFeedWarnsAndIsRetriedNextPeriod) {
    SupplyBoard board;
    board.bus1->nack_address(0x10, true);
    CaptureSubscriber capture;
    const auto start = board.clock->now();
    CancellationToken token;
    board.clock->on_sleep([&board, token, start](brovand_hal::HwClock::Instant now) {
        if (now - start >= 1s) board.bus1->nack_address(0x10, false);
        if (now - start >= 15s) token.cancel();
    });
    daemon::psu_watchdog_thread(board.env, token, board.lock);
    board.clock->on_sleep({});

    const auto warned = capture.with_message("PSU watchdog feed failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, Level::Warn);
    const auto frames = board.watchdog_frames(start);
    ASSERT_EQ(frames.size(), 2u);  // the feed at 10 s, then the disarm
    EXPECT_EQ(frames[0].second, 1);
    EXPECT_GE(frames[0].first, 10s);
    EXPECT_LT(frames[0].first, 11s);
    EXPECT_EQ(frames[1].second, 0);
}

// The thread also asks the supply whether its output is on, every 5 s but
// for the 5 s before each feed (with 10 s feeds: at each feed): an output reported off that measures dead
// is a loss, flagged once at the next check; a status word that disagrees with a live rail, or a supply that
// does not answer, proves nothing. The feeds keep their cadence throughout.
TEST(SimPsuWatchdog, OutputLossIsFlaggedOnlyWhenTheSupplyShowsIt) {
    enum class Fault { None, OutputOff, StatusOffRailLive, NoAnswer };
    struct Case {
        const char* name;
        Fault fault;
        bool lost;
    };
    const Case cases[] = {
        {"output stays on", Fault::None, false},
        {"output lost at 12 s", Fault::OutputOff, true},
        {"status word off, rail still measures live", Fault::StatusOffRailLive, false},
        {"supply stops answering at 12 s", Fault::NoAnswer, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SupplyBoard board;
        CaptureSubscriber capture;
        auto lost = std::make_shared<std::atomic<bool>>(false);
        CancellationToken token;
        const auto start = board.clock->now();
        bool faulted = false;
        std::optional<std::chrono::nanoseconds> seen;
        board.clock->on_sleep([&](brovand_hal::HwClock::Instant now) {
            if (!faulted && now - start >= 12s) {
                faulted = true;
                if (c.fault == Fault::OutputOff) board.psu->set_output_gate([] { return false; });
                if (c.fault == Fault::StatusOffRailLive) board.psu->set_status_word(0);
                if (c.fault == Fault::NoAnswer) board.bus1->nack_address(0x10, true);
            }
            if (!seen && lost->load()) seen = now - start;
            if (now - start >= 45s) token.cancel();
        });
        daemon::psu_watchdog_thread(board.env, token, board.lock, lost);
        board.clock->on_sleep({});

        EXPECT_EQ(lost->load(), c.lost);
        const auto errors = capture.with_message("PSU output lost — the supply reports its output off; stopping mining");
        EXPECT_EQ(errors.size(), c.lost ? 1u : 0u);
        if (c.lost) {
            ASSERT_TRUE(seen.has_value());
            // The checks come with the feeds at 0, 10 and 20 s: the loss at
            // 12 s is seen by the check that follows the feed at 20 s.
            EXPECT_GE(*seen, 20s);
            EXPECT_LE(*seen, 21s);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].field("output_v"), std::optional<std::string>("0.0"));
        }
        if (c.fault != Fault::NoAnswer) {
            const auto frames = board.watchdog_frames(start);
            ASSERT_EQ(frames.size(), 6u);  // feeds at 0, 10, 20, 30 and 40 s, then the disarm
            for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(frames[i].first - frames[i - 1].first, 10s);
        }
    }
}

TEST(SimPsuWatchdog, NoBusEndsTheThreadWithAnError) {
    SupplyBoard board;
    board.adapter->remove_node(1);
    CaptureSubscriber capture;
    CancellationToken token;
    daemon::psu_watchdog_thread(board.env, token, board.lock);
    const auto failed = capture.with_message("PSU watchdog thread: failed to open I2C");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, Level::Error);
    EXPECT_FALSE(capture.contains(STARTED));
    EXPECT_TRUE(board.psu->frames().empty());
}

}  // namespace
