#include <brovand/modes/s19j_hybrid/psu.hpp>

#include <algorithm>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "bus0_rig.hpp"

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/i2c_board.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

namespace brovand::s19j_hybrid_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sync::CancellationToken;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint8_t PSU_ADDR = 0x10;

// Bus 0 with the simulated APW12 supply behind the I2C service, on a virtual
// clock; the supply enabled and fed.
struct PsuBench : brovand_hal::sim::I2cBoard {
    std::shared_ptr<brovand_hal::sim::Apw12Model> supply = std::make_shared<brovand_hal::sim::Apw12Model>(clock);
    SharedPsuSession psu;

    PsuBench() {
        bus0->attach(PSU_ADDR, supply);
        auto service = brovand_hal::i2c::spawn_i2c_service(env, false, {});
        EXPECT_TRUE(service.has_value());
        psu = std::make_shared<SharedPsu>(brovand_hal::psu::Apw121215a::open_service_at(env, *service, PSU_ADDR));
        EXPECT_TRUE(psu->psu.enable().has_value());
    }
    [[nodiscard]] std::size_t heartbeats() const {
        std::size_t n = 0;
        for (const auto& f : supply->frames()) n += (f.cmd == 0x84 || (f.cmd == 0x81 && f.data == std::vector<std::uint8_t>{0x02}));
        return n;
    }
};

// A failure path that cancels nothing still ends the beat: releasing the
// handle stops the thread, and the supply's own watchdog then cuts.
TEST(HybridHeartbeat, ReleasingTheHandleEndsThePsuBeatWithoutTheRunToken) {
    PsuBench bench;
    const CancellationToken run;
    CaptureSubscriber logs;
    auto beat = spawn_psu_heartbeat("s19j-psu-hb", psu_heartbeat_interval(1), bench.psu, run, bench.clock);
    ASSERT_TRUE(beat.has_value()) << beat.error().message();
    while (bench.heartbeats() < 3) std::this_thread::yield();
    EXPECT_TRUE(bench.supply->output_on());

    beat->release();
    EXPECT_FALSE(beat->running());
    EXPECT_FALSE(run.is_cancelled());
    EXPECT_TRUE(logs.contains("PSU heartbeat thread shutting down"));
    const std::size_t sent = bench.heartbeats();
    bench.clock->advance(seconds(31));
    EXPECT_EQ(bench.heartbeats(), sent);
    EXPECT_FALSE(bench.supply->output_on());
}

TEST(HybridHeartbeat, PsuFailuresAreCountedAndLoggedAtTheirThresholds) {
    PsuBench bench;
    bench.supply->fail_opcode(0x84);
    bench.supply->fail_opcode(0x81);
    CancellationToken run;
    // Thirty failed beats, then the run ends (the interval sleeps count the
    // beats; retries sleep less).
    brovand_hal::sim::FakeHwClock* clock = bench.clock.get();
    clock->on_sleep([clock, run](auto) {
        const auto all = clock->sleeps();
        if (std::count(all.begin(), all.end(), milliseconds(1000)) == 30) run.cancel();
    });
    CaptureSubscriber logs;
    psu_heartbeat_thread(psu_heartbeat_interval(0), bench.psu, run, bench.clock);
    std::size_t warns = 0;
    for (const auto& e : logs.events()) warns += e.message.starts_with("PSU heartbeat fail: ");
    EXPECT_EQ(warns, 2U);
    EXPECT_EQ(logs.with_message("PSU heartbeat failing 3 consecutive — PSU watchdog will cut in <30s").size(), 1U);
    EXPECT_EQ(logs.with_message("PSU heartbeat dead for 25s — voltage likely already cut. Consider shutdown.").size(),
              1U);
    EXPECT_TRUE(logs.contains("PSU heartbeat thread shutting down"));

    // Back to health: one recovery line naming the count. The first beat
    // fails, the supply answers again before the second.
    CancellationToken again;
    clock->clear_sleeps();
    auto* supply = bench.supply.get();
    clock->on_sleep([clock, supply, again](auto) {
        const auto all = clock->sleeps();
        const auto n = std::count(all.begin(), all.end(), milliseconds(500));
        if (n == 2) {
            supply->fail_opcode(0x84, 0);
            supply->fail_opcode(0x81, 0);
        }
        if (n == 3) again.cancel();
    });
    CaptureSubscriber recovered;
    psu_heartbeat_thread(milliseconds(500), bench.psu, again, bench.clock);
    EXPECT_EQ(recovered.with_message("PSU heartbeat recovered after 1 fails").size(), 1U);
}

TEST(HybridHeartbeat, PreflightStopDisablesTheWatchdogLowersTheRailAndJoins) {
    PsuBench bench;
    const CancellationToken run;
    std::optional<HeartbeatThread> slot;
    auto beat = spawn_psu_heartbeat("s19j-psu-hb", milliseconds(1000), bench.psu, run, bench.clock);
    ASSERT_TRUE(beat.has_value());
    slot.emplace(std::move(*beat));
    CaptureSubscriber logs;
    shut_down_psu_after_pic_preflight_failure(run, bench.psu, slot);
    EXPECT_TRUE(run.is_cancelled());
    EXPECT_FALSE(slot.has_value());
    EXPECT_TRUE(logs.contains("PSU heartbeat thread joined after PIC preflight failure"));
    bool disabled = false;
    bool lowered = false;
    for (const auto& f : bench.supply->frames()) {
        if (f.cmd == 0x81 && f.data == std::vector<std::uint8_t>{0x00}) disabled = true;
        if (f.cmd == 0x83 && f.data == std::vector<std::uint8_t>{0xFF} && disabled) lowered = true;
    }
    EXPECT_TRUE(disabled);
    EXPECT_TRUE(lowered);
    EXPECT_FALSE(bench.supply->output_on());

    // Without a supply only the token and the join.
    const CancellationToken other;
    std::optional<HeartbeatThread> empty;
    shut_down_psu_after_pic_preflight_failure(other, nullptr, empty);
    EXPECT_TRUE(other.is_cancelled());
}

// A handle whose body drops it (the last owner released on the thread
// itself): the thread cannot join itself and is let go, not terminated.
TEST(HybridHeartbeat, AHandleReleasedOnItsOwnThreadLetsTheThreadEnd) {
    const CancellationToken run;
    auto owner = std::make_shared<std::optional<HeartbeatThread>>();
    auto placed = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<bool>>();
    std::shared_future<void> ready = placed->get_future().share();
    std::future<bool> done = ended->get_future();
    auto beat = HeartbeatThread::spawn(
        "hb-self", run,
        [owner, ready, ended](CancellationToken stop, const std::function<void(std::string)>&) {
            ready.wait();
            owner->reset();
            ended->set_value(stop.is_cancelled());
        },
        "spawn");
    ASSERT_TRUE(beat.has_value());
    owner->emplace(std::move(*beat));
    placed->set_value();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Releasing it stopped its token first.
    EXPECT_TRUE(done.get());
    EXPECT_FALSE(run.is_cancelled());
}

// The bus-0 service with or without a supply behind it.
struct BringUpBench : test::Bus0Rig {
    std::shared_ptr<brovand_hal::sim::Apw12Model> supply = std::make_shared<brovand_hal::sim::Apw12Model>(clock);
    explicit BringUpBench(bool with_supply) {
        if (with_supply) bus0->attach(PSU_ADDR, supply);
    }
};

TEST(HybridPsuBringUp, ProbedSupplyIsBootedAndFedSilentBusGivesNothing) {
    {
        BringUpBench bench(true);
        const CancellationToken run;
        CaptureSubscriber logs;
        auto out = psu_bring_up(bench.env, *bench.service, PSU_ADDR, 15.2, milliseconds(1000), run, "kernel_i2c");
        ASSERT_TRUE(out.psu);
        ASSERT_TRUE(out.heartbeat && out.heartbeat->running());
        EXPECT_TRUE(bench.supply->output_on());
        EXPECT_TRUE(logs.contains(
            "smart-APW12 lenient: probe OK (Kovu spoof responded — proceeding to disable/ramp/enable)"));
        const auto spawned =
            logs.with_message("smart-APW12 lenient: 1 Hz heartbeat thread spawned (keeps Kovu spoof acknowledged)");
        ASSERT_EQ(spawned.size(), 1U);
        EXPECT_EQ(spawned[0].field("interval_ms"), "1000");
        out.heartbeat->release();
    }
    // Upper case or a trailing blank is not the bit-banged transport: a
    // silent bus runs out the lenient probe and leaves nothing behind.
    for (const char* transport : {"GPIO_BITBANG", "gpio_bitbang "}) {
        SCOPED_TRACE(transport);
        BringUpBench bench(false);
        const CancellationToken run;
        CaptureSubscriber logs;
        auto out = psu_bring_up(bench.env, *bench.service, PSU_ADDR, 15.2, milliseconds(1000), run, transport);
        EXPECT_FALSE(out.psu);
        EXPECT_FALSE(out.heartbeat);
        EXPECT_FALSE(logs.with_message("smart-APW12 lenient: probe attempt failed; checking deadline").empty());
        EXPECT_EQ(logs.with_message(
                          "smart-APW12 lenient: probe deadline expired (200 ms) — assuming Kovu-removed / "
                          "genuinely-silent bus; falling through with psu=None (PWR_CONTROL-only mode, "
                          "byte-identical to legacy psu_override branch)")
                      .size(),
                  1U);
    }
}

}  // namespace
}  // namespace brovand::s19j_hybrid_mining
