#include <brovand/modes/stock/heartbeat.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/model_window_opener.hpp>
#include <brovand_hal/sim/stock_window.hpp>
#include <brovand_hal/stock_fpga.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sync::CancellationToken;
using brovand_hal::sim::StockWindowModel;
using namespace std::chrono_literals;

using ModelOpener = brovand_hal::sim::ModelWindowOpener<StockWindowModel>;

struct Rig {
    std::shared_ptr<StockWindowModel> model = StockWindowModel::create();
    std::shared_ptr<brovand_hal::sim::FakeHwClock> clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    brovand_hal::HwEnv env;
    CancellationToken token;
    Rig() {
        env.clock = clock;
        env.stock_window = std::make_shared<ModelOpener>(model);
    }
    // Cancels the token once `polls` IIC_COMMAND polls have been made.
    void cancel_after(int polls) {
        model->on_poll([this, polls] {
            if (model->polls() >= polls) token.cancel();
        });
    }
};

TEST(StockHeartbeat, EveryChainEveryFiveSecondsUntilShutdown) {
    Rig rig;
    CaptureSubscriber capture;
    rig.cancel_after(18);  // two passes over three chains, three bytes each
    brovand::stock_mining::pic_heartbeat_thread(rig.env, {5, 6, 7}, rig.token);
    std::vector<std::uint32_t> pass;
    for (const std::uint32_t chain : {5u, 6u, 7u}) {
        for (const std::uint32_t byte : {0x55u, 0xAAu, 0x16u}) pass.push_back(0x00A00000 | chain << 16 | byte);
    }
    std::vector<std::uint32_t> two = pass;
    two.insert(two.end(), pass.begin(), pass.end());
    EXPECT_EQ(rig.model->commands(), two);
    // The first pass goes at once; the thread ends after the pause that
    // follows the pass during which shutdown came.
    EXPECT_EQ(rig.clock->sleeps(), (std::vector<brovand_hal::HwClock::Duration>{5s, 5s}));
    EXPECT_TRUE(capture.contains("PIC heartbeat thread running — 3 chain(s), every 5000ms (stock timeout ~60s)"));
    EXPECT_TRUE(capture.contains("PIC heartbeat stopping"));
}

TEST(StockHeartbeat, AFailedChainIsLoggedAndThePassGoesOn) {
    Rig rig;
    CaptureSubscriber capture;
    rig.model->set_done_after(std::nullopt);
    rig.cancel_after(1);
    brovand::stock_mining::pic_heartbeat_thread(rig.env, {5, 6}, rig.token);
    EXPECT_EQ(capture.with_message("PIC heartbeat failed on chain 5").size() +
                  capture.with_message("PIC heartbeat failed on chain 6").size(),
              2u);
    // Only the first byte of each chain went: a failed byte ends that chain's heartbeat.
    EXPECT_EQ(rig.model->commands(), (std::vector<std::uint32_t>{0x00A50055, 0x00A60055}));
    EXPECT_TRUE(capture.contains("PIC heartbeat stopping"));
}

struct FailingOpener final : brovand_hal::stock_fpga::StockWindowOpener {
    brovand_hal::HalResult<std::unique_ptr<brovand_hal::RegisterBlock>> open_window() override {
        return std::unexpected(brovand_hal::HalError::device_open(
            "/dev/axi_fpga_dev", brovand_hal::OsError::from_errno(2)));
    }
};

TEST(StockHeartbeat, NoWindowNoHeartbeat) {
    Rig rig;
    rig.env.stock_window = std::make_shared<FailingOpener>();
    CaptureSubscriber capture;
    brovand::stock_mining::pic_heartbeat_thread(rig.env, {5}, rig.token);
    EXPECT_TRUE(capture.contains("Heartbeat thread: failed to open stock FPGA"));
    EXPECT_TRUE(rig.clock->sleeps().empty());
}

}  // namespace
