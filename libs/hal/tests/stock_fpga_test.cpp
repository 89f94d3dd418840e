#include <brovand_hal/stock_fpga.hpp>
#include <brovand_hal/stock_fpga_iic.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/stock_window.hpp>

namespace {

using namespace brovand_hal::stock_fpga;
using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
using brovand_hal::HalError;
using brovand_hal::HwEnv;
using brovand_hal::sim::FakeHwClock;
using brovand_hal::sim::StockWindowModel;
using brovand_hal::stock_fpga_iic::StockFpgaIic;
using namespace std::chrono_literals;

std::string page_with_version(std::uint32_t version) {
    std::string page(MAP_SIZE, '\0');
    std::memcpy(page.data(), &version, sizeof version);
    return page;
}

TEST(SimStockFpga, OpenIdentifiesTheBoard) {
    struct Case {
        std::uint32_t version;
        const char* board_type;
        bool warned;
    };
    const Case cases[] = {{0x0000C501, "0xC5", false}, {0x00001234, "0x12", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.board_type);
        TempRoot root;
        root.write(DEVICE_PATH, page_with_version(c.version));
        HwEnv env;
        env.root = root.root();
        env.clock = std::make_shared<FakeHwClock>();
        CaptureSubscriber capture;
        auto fpga = StockFpga::open(env);
        ASSERT_TRUE(fpga) << fpga.error().to_string();
        EXPECT_EQ(fpga->size(), 0x160u);
        EXPECT_EQ(fpga->read_reg(HARDWARE_VERSION), c.version);
        const auto opened =
            capture.with_message(fmt::format("Stock FPGA opened: HARDWARE_VERSION=0x{:08X}", c.version));
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].field("board_type"), c.board_type);
        const auto warn = capture.with_message("FPGA board type mismatch (expected C5 for S9, got 0x12)");
        EXPECT_EQ(warn.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_EQ(warn[0].field("expected"), "0xC5");
            EXPECT_EQ(warn[0].field("actual"), "0x12");
        }
        // Writes reach the device.
        fpga->write_reg(0x15C, 0xA5A5A5A5);
        EXPECT_EQ(root.read(DEVICE_PATH).substr(0x15C, 4), std::string(4, '\xA5'));
    }
}

TEST(SimStockFpga, OpenFailures) {
    TempRoot root;
    {
        auto fpga = StockFpga::open(root.root());
        ASSERT_FALSE(fpga);
        EXPECT_EQ(fpga.error().kind(), HalError::Kind::DeviceOpen);
        EXPECT_EQ(fpga.error().to_string(),
                  "failed to open device /dev/axi_fpga_dev: No such file or directory (os error 2)");
    }
    // A node that opens but cannot be mapped (a FIFO).
    root.mkdir("/dev");
    ASSERT_EQ(::mkfifo(root.path(DEVICE_PATH).c_str(), 0600), 0);
    auto fpga = StockFpga::open(root.root());
    ASSERT_FALSE(fpga);
    EXPECT_EQ(fpga.error().kind(), HalError::Kind::MmapFailed);
    EXPECT_EQ(fpga.error().text(), "/dev/axi_fpga_dev");
}

TEST(SimStockFpga, WindowBounds) {
    auto model = StockWindowModel::create();
    model->write32(0x15C, 7);
    model->write32(0x160, 9);
    const StockFpga fpga = StockFpga::over(model->page(), std::make_shared<FakeHwClock>());
    struct Case {
        std::uint32_t offset;
        bool allowed;
    };
    const Case cases[] = {{0x15C, true}, {0x00, true}, {0x160, false}, {0x32, false}, {0xFFFFFFFC, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        CaptureSubscriber capture;
        const std::uint32_t read = fpga.read_reg(c.offset);
        if (!c.allowed) {
            EXPECT_EQ(read, 0u);
        }
        const auto read_refused =
            capture.with_message("stock FPGA register read rejected: offset out of bounds or misaligned");
        ASSERT_EQ(read_refused.size(), c.allowed ? 0u : 1u);
        if (!c.allowed) {
            EXPECT_EQ(read_refused[0].level, Level::Error);
            EXPECT_EQ(read_refused[0].field("offset"), fmt::format("0x{:X}", c.offset));
            EXPECT_EQ(read_refused[0].field("size"), "0x160");
        }
        fpga.write_reg(c.offset, 0x42);
        EXPECT_EQ(capture.contains("stock FPGA register write rejected: offset out of bounds or misaligned"),
                  !c.allowed);
    }
    EXPECT_EQ(model->read32(0x15C), 0x42u);
    EXPECT_EQ(model->read32(0x160), 9u);
}

// ---- the I2C relay ------------------------------------------------------------

struct RelayFixture : ::testing::Test {
    std::shared_ptr<FakeHwClock> clock = std::make_shared<FakeHwClock>();
    std::shared_ptr<StockWindowModel> model = StockWindowModel::create();
    StockFpga fpga = StockFpga::over(model->page(), clock);
};

using SimStockRelay = RelayFixture;

TEST_F(SimStockRelay, PicOperationWords) {
    struct Case {
        const char* name;
        std::function<bool(const StockFpga&)> op;
        std::vector<std::uint32_t> words;
        std::vector<FakeHwClock::Duration> sleeps;
        const char* message;
    };
    const Case cases[] = {
        {"heartbeat chain 7", [](const StockFpga& f) { return StockFpgaIic::send_pic_heartbeat(f, 7).has_value(); },
         {0x00A70055, 0x00A700AA, 0x00A70016}, {}, "PIC heartbeat sent on chain 7"},
        {"chain 18 is chain 2", [](const StockFpga& f) { return StockFpgaIic::send_pic_heartbeat(f, 18).has_value(); },
         {0x00A20055, 0x00A200AA, 0x00A20016}, {}, "PIC heartbeat sent on chain 18"},
        {"voltage off chain 0",
         [](const StockFpga& f) { return StockFpgaIic::set_pic_voltage_enabled(f, 0, false).has_value(); },
         {0x00A00055, 0x00A000AA, 0x00A00015, 0x00A00000}, {}, "PIC voltage disabled on chain 0"},
        {"voltage on chain 3",
         [](const StockFpga& f) { return StockFpgaIic::set_pic_voltage_enabled(f, 3, true).has_value(); },
         {0x00A30055, 0x00A300AA, 0x00A30015, 0x00A30001}, {}, "PIC voltage enabled on chain 3"},
        {"DAC code sent as given",
         [](const StockFpga& f) { return StockFpgaIic::set_pic_voltage_dac(f, 1, 3).has_value(); },
         {0x00A10055, 0x00A100AA, 0x00A10010, 0x00A10003}, {100ms}, "PIC voltage set to DAC=3 on chain 1"},
        {"jump to app", [](const StockFpga& f) { return StockFpgaIic::jump_to_app(f, 2).has_value(); },
         {0x00A20055, 0x00A200AA, 0x00A20006}, {500ms}, "PIC JUMP to app mode sent on chain 2"},
        {"version", [](const StockFpga& f) { return StockFpgaIic::read_pic_version(f, 1) == std::uint8_t{0x5A}; },
         {0x00A10055, 0x00A100AA, 0x00A10017, 0x02A10000}, {},
         "PIC version 0x5A on chain 1 (0x56/5A/5E=stock, 0x03=legacy Braiins-derived)"},
        {"state read", [](const StockFpga& f) { return StockFpgaIic::read_pic_state(f, 6) == std::uint8_t{0x60}; },
         {0x02A60000}, {}, "IIC_COMMAND done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->clear();
        clock->clear_sleeps();
        CaptureSubscriber capture;
        EXPECT_TRUE(c.op(fpga));
        EXPECT_EQ(model->commands(), c.words);
        EXPECT_EQ(clock->sleeps(), c.sleeps);
        EXPECT_TRUE(capture.contains(c.message));
        // Each byte waited for its own done bit, found on the first poll.
        EXPECT_EQ(model->polls(), static_cast<int>(c.words.size()));
    }
}

TEST_F(SimStockRelay, TransactionPollsUntilDone) {
    model->set_done_after(3);
    CaptureSubscriber capture;
    auto data = StockFpgaIic::iic_command(fpga, 0x00A00055);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, 0);
    EXPECT_EQ(clock->sleeps(), (std::vector<FakeHwClock::Duration>{1ms, 1ms}));
    const auto done = capture.with_message("IIC_COMMAND done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("written"), "0x00A00055");
    EXPECT_EQ(done[0].field("response_reg"), "0x80000000");
    EXPECT_EQ(done[0].field("response_data"), "0x00");
    EXPECT_EQ(done[0].field("polls"), "3");
}

TEST_F(SimStockRelay, TimeoutAfterOneHundredPolls) {
    model->set_done_after(std::nullopt);
    CaptureSubscriber capture;
    auto data = StockFpgaIic::iic_command(fpga, 0x00A70055);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().kind(), HalError::Kind::I2c);
    EXPECT_EQ(data.error().to_string(),
              "I2C error on bus 0 addr 0x00: IIC_COMMAND timeout after 100ms, last=0x00A70055");
    // 100 polls with a pause after each, then one read for the report.
    EXPECT_EQ(model->polls(), 101);
    EXPECT_EQ(clock->sleeps().size(), 100u);
    EXPECT_EQ(clock->slept(), 100ms);
    const auto warn = capture.with_message("IIC_COMMAND timeout after 100 polls");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("written"), "0x00A70055");
    EXPECT_EQ(warn[0].field("last"), "0x00A70055");
}

TEST_F(SimStockRelay, FailedByteEndsTheOperation) {
    // Done for the first byte only: its poll answers, then the register stalls.
    model->on_poll([this] { model->set_done_after(std::nullopt); });
    CaptureSubscriber capture;
    auto set = StockFpgaIic::set_pic_voltage_dac(fpga, 0, 57);
    ASSERT_FALSE(set);
    EXPECT_EQ(model->commands(), (std::vector<std::uint32_t>{0x00A00055, 0x00A000AA}));
    // The polls' pauses only: no 100 ms settle.
    EXPECT_EQ(clock->slept(), 100ms);
    EXPECT_FALSE(capture.contains("PIC voltage set to DAC=57 on chain 0"));
}

// ---- the process-wide relay lock -------------------------------------------------

TEST(SimStockRelayLock, TwoThreadsOnTwoWindowsNeverInterleave) {
    auto model = StockWindowModel::create();
    model->set_done_after(2);
    // Give the other thread every chance to slip in between polls.
    model->on_poll([] { std::this_thread::yield(); });
    constexpr int ROUNDS = 200;
    auto run = [&](std::uint8_t chain) {
        const StockFpga window = StockFpga::over(model->page(), std::make_shared<FakeHwClock>());
        for (int i = 0; i < ROUNDS; ++i) {
            ASSERT_TRUE(StockFpgaIic::set_pic_voltage_enabled(window, chain, i % 2 == 0));
        }
    };
    std::thread a(run, std::uint8_t{1});
    std::thread b(run, std::uint8_t{2});
    a.join();
    b.join();
    const std::vector<std::uint32_t> words = model->commands();
    ASSERT_EQ(words.size(), 2u * ROUNDS * 4);
    for (std::size_t op = 0; op < words.size(); op += 4) {
        SCOPED_TRACE(op);
        const std::uint32_t chain_bits = words[op] & 0x000F0000;
        EXPECT_EQ(words[op] & 0xFF, 0x55u);
        for (std::size_t k = 1; k < 4; ++k) EXPECT_EQ(words[op + k] & 0x000F0000, chain_bits);
        EXPECT_EQ(words[op + 2] & 0xFF, 0x15u);
    }
}

TEST(SimStockRelayLock, HolderGoesOnAtOnce) {
    // A failure on the thread inside an operation (the panic hook running
    // there) switches the PICs off through a window of its own.
    auto model = StockWindowModel::create();
    const StockFpga panic_window = StockFpga::over(model->page(), std::make_shared<FakeHwClock>());
    bool nested_ok = false;
    bool nested_done = false;
    model->on_poll([&] {
        if (nested_done) return;
        nested_done = true;
        nested_ok = StockFpgaIic::set_pic_voltage_enabled(panic_window, 5, false).has_value();
    });
    const StockFpga window = StockFpga::over(model->page(), std::make_shared<FakeHwClock>());
    CaptureSubscriber capture;
    ASSERT_TRUE(StockFpgaIic::send_pic_heartbeat(window, 7));
    EXPECT_TRUE(nested_ok);
    EXPECT_EQ(model->commands().size(), 7u);
    EXPECT_TRUE(capture.with_message("IIC relay still busy after 2000 ms; going on without waiting further").empty());
}

TEST(SimStockRelayLock, WaitIsBoundedThenGoesOn) {
    auto model = StockWindowModel::create();
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    model->on_poll([&] {
        if (holding.exchange(true)) return;
        while (!release.load()) std::this_thread::yield();
    });
    std::thread holder([&] {
        const StockFpga window = StockFpga::over(model->page(), std::make_shared<FakeHwClock>());
        EXPECT_TRUE(StockFpgaIic::send_pic_heartbeat(window, 1));
    });
    while (!holding.load()) std::this_thread::yield();

    auto waiter_clock = std::make_shared<FakeHwClock>();
    std::atomic<bool> waited{false};
    CaptureSubscriber capture;
    std::thread waiter([&] {
        const StockFpga window = StockFpga::over(model->page(), waiter_clock);
        EXPECT_TRUE(StockFpgaIic::send_pic_heartbeat(window, 2));
        waited = true;
    });
    // Virtual time passes for the waiter until it gives up on the lock.
    while (!waited.load()) {
        waiter_clock->advance(100ms);
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_GE(waiter_clock->elapsed(), 2000ms);
    EXPECT_EQ(capture.with_message("IIC relay still busy after 2000 ms; going on without waiting further").size(), 1u);
    release = true;
    holder.join();
}

}  // namespace
