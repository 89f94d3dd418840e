// The runtime heartbeat service and its start, and the pre-dispatch
// heartbeats, over the simulated hash-board bus with dsPIC33 and PIC16
// models behind the real I2C service thread.

#include <brovand/daemon/dispatcher_wiring.hpp>
#include <brovand/daemon/pic_heartbeat.hpp>

#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_asic/sim/sim_pic16.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/i2c/bus.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

#include <gtest/gtest.h>
#include <mutex>
#include <condition_variable>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brovand::daemon {
namespace {

using namespace std::chrono_literals;
using brovand_asic::PicType;
using brovand_common::sim::CaptureSubscriber;
namespace wd = brovand::work_dispatcher;
namespace bsync = brovand_common::sync;

struct HashBoardBus {
    brovand_common::sim::EnvOverride faithful =
        brovand_common::sim::EnvOverride::unset(std::string(brovand_hal::i2c::ENV_DSPIC_BOSMINER_FAITHFUL));
    brovand_common::sim::TempRoot tmp;
    std::shared_ptr<brovand_hal::sim::FakeHwClock> clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    std::shared_ptr<brovand_hal::sim::SimI2cBus> bus0 = std::make_shared<brovand_hal::sim::SimI2cBus>(clock);
    std::shared_ptr<brovand_hal::sim::SimI2cAdapter> adapter = std::make_shared<brovand_hal::sim::SimI2cAdapter>(clock);
    brovand_hal::HwEnv env;
    std::optional<brovand_hal::i2c::I2cServiceHandle> service;

    HashBoardBus() {
        adapter->add_bus(0, bus0);
        env.root = tmp.root();
        env.clock = clock;
        env.i2c = adapter;
        auto h = brovand_hal::i2c::spawn_i2c_service(env, false, {});
        EXPECT_TRUE(h.has_value());
        if (h) service.emplace(std::move(*h));
    }

    // Cancels `stop` once `ticks` one-second sleeps of the service have passed.
    void stop_after(const bsync::CancellationToken& stop, int ticks) {
        auto seen = std::make_shared<std::atomic<int>>(0);
        clock->on_sleep([stop, seen, ticks, c = clock.get()](brovand_hal::HwClock::Instant) {
            const auto sleeps = c->sleeps();
            if (!sleeps.empty() && sleeps.back() == std::chrono::seconds(1) && ++*seen >= ticks) stop.cancel();
        });
    }
};

struct Reply {
    std::optional<wd::RuntimeVoltageReplyReceiver> rx;
    std::optional<wd::RuntimeVoltageReplySender> tx;
    Reply() {
        auto [s, r] = bsync::oneshot::channel<wd::RuntimeVoltageOutcome>();
        tx.emplace(std::move(s));
        rx.emplace(std::move(r));
    }
};

TEST(SimPicHeartbeatService, DspicHeartbeatsEachTickDisablesAndRefusesSetAndVerify) {
    CaptureSubscriber capture;
    HashBoardBus board;
    auto a = std::make_shared<brovand_asic::sim::SimDspic33>(board.clock);
    auto b = std::make_shared<brovand_asic::sim::SimDspic33>(board.clock);
    board.bus0->attach(0x20, a);
    board.bus0->attach(0x21, b);

    auto [tx, rx] = bsync::mpsc::channel<wd::RuntimeVoltageRequest>(VOLTAGE_QUEUE_CAPACITY);
    Reply disable, set, verify;
    ASSERT_TRUE(tx.try_send(wd::voltage_request::Disable{0x21, 0, 7, std::move(disable.tx)}));
    ASSERT_TRUE(tx.try_send(wd::voltage_request::Set{0x20, 0, 13000, 6, std::move(set.tx)}));
    ASSERT_TRUE(tx.try_send(wd::voltage_request::Verify{0x20, 0, 13000, 6, std::move(verify.tx)}));

    bsync::CancellationToken stop;
    board.stop_after(stop, 3);
    HeartbeatServiceParams params{.commands = std::move(rx),
                                  .service = *board.service,
                                  .clock = board.clock,
                                  .mode = PicType::DsPic33EP,
                                  .pic_addresses = {0x20, 0x21},
                                  .stop = stop};
    run_heartbeat_service(std::move(params));

    EXPECT_EQ(a->heartbeats(), 3);
    EXPECT_EQ(b->heartbeats(), 3);
    EXPECT_FALSE(b->rail_on());
    auto disabled = disable.rx->try_recv();
    ASSERT_TRUE(disabled && disabled->has_value());
    EXPECT_EQ(**disabled, wd::RuntimeVoltageReply{wd::voltage_reply::Disabled{}});
    auto refused = set.rx->try_recv();
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->has_value());
    auto refused_verify = verify.rx->try_recv();
    ASSERT_TRUE(refused_verify);
    EXPECT_FALSE(refused_verify->has_value());
    EXPECT_TRUE(capture.contains("Runtime voltage disable: dsPIC output disabled"));
    EXPECT_EQ(capture.with_message("PIC heartbeat stopping — voltage controllers will auto-shutdown via PIC watchdog (~64s)")
                  .size(),
              1U);
    // The queue went with the thread: later senders find it closed.
    EXPECT_TRUE(tx.is_closed());
}

TEST(SimPicHeartbeatService, Pic16HeartbeatsFailuresAndDisable) {
    CaptureSubscriber capture;
    HashBoardBus board;
    auto pic = std::make_shared<brovand_asic::sim::SimPic16>(0x5A, 0xFF, true);
    board.bus0->attach(0x55, pic);
    // 0x56 has no board: every heartbeat fails, and the service goes on.

    auto [tx, rx] = bsync::mpsc::channel<wd::RuntimeVoltageRequest>(VOLTAGE_QUEUE_CAPACITY);
    Reply disable;
    ASSERT_TRUE(tx.try_send(wd::voltage_request::Disable{0x55, 0, 6, std::move(disable.tx)}));

    bsync::CancellationToken stop;
    board.stop_after(stop, 2);
    run_heartbeat_service(HeartbeatServiceParams{.commands = std::move(rx),
                                                 .service = *board.service,
                                                 .clock = board.clock,
                                                 .mode = PicType::Pic16F1704,
                                                 .pic_addresses = {0x55, 0x56},
                                                 .stop = stop});
    EXPECT_EQ(pic->heartbeats(), 2);
    auto disabled = disable.rx->try_recv();
    ASSERT_TRUE(disabled && disabled->has_value());
    EXPECT_TRUE(capture.contains("Runtime voltage disable: PIC16 output disabled"));
    int fails = 0;
    for (const auto& e : capture.events()) {
        if (e.message.starts_with("DIAG_HB: tick=2 PIC=0x56 FAIL us=") &&
            e.message.ends_with(" consecutive=2 state=Active")) {
            ++fails;
        }
    }
    EXPECT_EQ(fails, 1);
}

TEST(SimPicHeartbeatService, StartStopsTheInitHeartbeatAndEndsOnTheStopToken) {
    CaptureSubscriber capture;
    HashBoardBus board;
    board.bus0->attach(0x20, std::make_shared<brovand_asic::sim::SimDspic33>(board.clock));
    board.bus0->attach(0x21, std::make_shared<brovand_asic::sim::SimDspic33>(board.clock));

    DaemonSeams seams;
    seams.hw = board.env;
    auto ctx = DaemonContext::create(config::BrovandConfig{}, "", bsync::CancellationToken{}, seams);
    auto init_ran = std::make_shared<std::atomic<bool>>(true);
    ctx->bringup_threads.adopt(std::string(INIT_HEARTBEAT_THREAD), std::jthread([init_ran](std::stop_token halt) {
                                   std::mutex m; std::condition_variable_any cv; std::unique_lock lock(m); cv.wait(lock, halt, [] { return false; });
                                   init_ran->store(false);
                               }));

    // Without the I2C service the start fails, after stopping the init heartbeat.
    auto [tx0, rx0] = bsync::mpsc::channel<wd::RuntimeVoltageRequest>(VOLTAGE_QUEUE_CAPACITY);
    auto missing = start_pic_heartbeat_service(*ctx, HeartbeatServiceStart{.kind = PicType::DsPic33EP,
                                                                           .pic_addresses = {0x20},
                                                                           .commands = std::move(rx0)});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), NO_I2C_SERVICE_ERROR);
    EXPECT_FALSE(init_ran->load());
    EXPECT_TRUE(capture.contains("Init heartbeat thread stopped"));
    EXPECT_TRUE(ctx->bringup_threads.empty());

    ctx->i2c_service = board.service;
    auto [tx, rx] = bsync::mpsc::channel<wd::RuntimeVoltageRequest>(VOLTAGE_QUEUE_CAPACITY);
    ASSERT_TRUE(start_pic_heartbeat_service(*ctx, HeartbeatServiceStart{.kind = PicType::DsPic33EP,
                                                                        .pic_addresses = {0x20, 0x21},
                                                                        .commands = std::move(rx)}));
    const auto inventory =
        capture.with_message("v0.11.0: PIC heartbeat via I2C service — 2 PIC(s), channel-serialized, single fd");
    ASSERT_EQ(inventory.size(), 1U);
    EXPECT_EQ(inventory[0].field("addresses"), std::optional<std::string>("0x20, 0x21"));
    EXPECT_EQ(inventory[0].field("firmware"), std::optional<std::string>("Unknown"));
    EXPECT_EQ(ctx->bringup_threads.names(), (std::vector<std::string>{"pic-heartbeat"}));

    // The worker answers through the queue while it runs.
    Reply disable;
    ASSERT_TRUE(tx.try_send(wd::voltage_request::Disable{0x20, 0, 1, std::move(disable.tx)}));
    auto answer = disable.rx->blocking_recv();
    ASSERT_TRUE(answer && answer->has_value());

    ctx->heartbeat_stop.cancel();
    // The stop token alone ends the thread.
    for (int i = 0; i < 5000 && !tx.is_closed(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_TRUE(ctx->bringup_threads.stop_and_join(PIC_HEARTBEAT_THREAD));
    EXPECT_TRUE(capture.contains("PIC heartbeat stopping — voltage controllers will auto-shutdown via PIC watchdog (~64s)"));
}

TEST(SimPicHeartbeatService, NoAddressesNoInventoryLineStillStarts) {
    CaptureSubscriber capture;
    HashBoardBus board;
    DaemonSeams seams;
    seams.hw = board.env;
    auto ctx = DaemonContext::create(config::BrovandConfig{}, "", bsync::CancellationToken{}, seams);
    ctx->i2c_service = board.service;
    auto [tx, rx] = bsync::mpsc::channel<wd::RuntimeVoltageRequest>(VOLTAGE_QUEUE_CAPACITY);
    ASSERT_TRUE(start_pic_heartbeat_service(*ctx, HeartbeatServiceStart{.commands = std::move(rx)}));
    EXPECT_EQ(ctx->bringup_threads.names(), (std::vector<std::string>{"pic-heartbeat"}));
    EXPECT_TRUE(capture.with_message("v0.11.0: PIC heartbeat via I2C service — 0 PIC(s), channel-serialized, single fd")
                    .empty());
    EXPECT_FALSE(capture.contains("Init heartbeat thread stopped"));
    // Dropping the context's thread list stops the thread too.
    ctx->bringup_threads.stop_and_join_all();
    EXPECT_TRUE(tx.is_closed());
}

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
