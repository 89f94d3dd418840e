#include <brovand/modes/stock/bringup.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/model_window_opener.hpp>
#include <brovand_hal/sim/stock_window.hpp>
#include <brovand_hal/stock_fpga_work.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace stock = brovand::stock_mining;
namespace work = brovand_hal::stock_fpga_work;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TestClock;
using brovand_common::sync::CancellationToken;
using brovand_hal::sim::StockWindowModel;
using namespace std::chrono_literals;

using ModelOpener = brovand_hal::sim::ModelWindowOpener<StockWindowModel>;

struct Outcome {
    bool ok = false;
    std::string error;
    std::vector<std::uint8_t> boards;
    std::vector<std::uint8_t> pics;
    std::vector<std::uint8_t> powered;  // what the panic hook would switch off
    bool heartbeat_started = false;
    brovand_common::clock::Duration waited{};
};

struct Rig {
    boost::asio::io_context io;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(io);
    std::shared_ptr<StockWindowModel> model = StockWindowModel::create();
    Rig() {
        model->write32(stock::HASH_ON_PLUG, 0xE0);
        model->write32(work::HASH_COUNTING_NUMBER, 189);
    }
    // `stop_at`: SIGTERM's token is cancelled after this much virtual time.
    Outcome run(bool passthrough, std::optional<brovand_common::clock::Duration> stop_at = std::nullopt) {
        Outcome out;
        CancellationToken shutdown;
        if (stop_at) {
            auto stopper = [](std::shared_ptr<TestClock> c, CancellationToken token,
                              brovand_common::clock::Duration at) -> brovand_common::runtime::Task<void> {
                co_await c->sleep(at);
                token.cancel();
            };
            boost::asio::co_spawn(io, stopper(clock, shutdown, *stop_at), boost::asio::detached);
        }
        stock::BringUpSeams seams;
        seams.env.clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
        seams.env.stock_window = std::make_shared<ModelOpener>(model);
        seams.clock = clock;
        seams.on_powered = [&out](const std::vector<std::uint8_t>& pics, auto) { out.powered = pics; };
        seams.start_heartbeat = [&out](std::vector<std::uint8_t>, CancellationToken) {
            out.heartbeat_started = true;
            return brovand_common::Status{};
        };
        const auto start = clock->now();
        auto result = brovand_common::sim::run_until(io, *clock, stock::bring_up(passthrough, shutdown, seams));
        out.waited = clock->now() - start;
        EXPECT_TRUE(result.has_value() && result->has_value());
        if (!result || !*result) return out;
        auto& up = result->value();
        out.ok = up.has_value();
        if (up) {
            out.boards = up->boards;
            out.pics = up->pics;
        } else {
            out.error = up.error().display_chain();
        }
        return out;
    }
    // The bytes written to the PIC of `chain`, in order.
    std::vector<std::uint8_t> bytes_to(std::uint8_t chain) const {
        std::vector<std::uint8_t> out;
        for (const std::uint32_t w : model->commands()) {
            if (((w >> 16) & 0xF) == chain && (w & (1u << 25)) == 0) out.push_back(static_cast<std::uint8_t>(w));
        }
        return out;
    }
};

TEST(StockBringUp, BoardsFromHashOnPlug) {
    struct Case {
        std::uint32_t on_plug;
        std::vector<std::uint8_t> boards;
    };
    for (const Case& c : {Case{0xE0, {5, 6, 7}}, Case{0x1E0, {5, 6, 7, 8}}, Case{0x120, {5, 8}}}) {
        SCOPED_TRACE(c.on_plug);
        Rig rig;
        rig.model->write32(stock::HASH_ON_PLUG, c.on_plug);
        CaptureSubscriber capture;
        const Outcome out = rig.run(true);
        ASSERT_TRUE(out.ok) << out.error;
        EXPECT_EQ(out.boards, c.boards);
        EXPECT_EQ(out.pics, c.boards);
        EXPECT_EQ(out.powered, c.boards);
        EXPECT_TRUE(out.heartbeat_started);
        EXPECT_TRUE(capture.contains("Found " + std::to_string(c.boards.size()) +
                                     " hash board(s) — initializing PICs and ASICs"));
    }
    Rig rig;
    CaptureSubscriber capture;
    const Outcome out = rig.run(true);
    EXPECT_TRUE(capture.contains("Hash board DETECTED on chain 5 (J6)"));
    EXPECT_TRUE(capture.contains("No hash board on chain 8 (J9) — slot empty"));
    // Each powered controller got: version, DAC 6, enable, heartbeat, then DAC 57.
    EXPECT_EQ(rig.bytes_to(6), (std::vector<std::uint8_t>{0x55, 0xAA, 0x17, 0x55, 0xAA, 0x10, 6, 0x55, 0xAA, 0x15, 1,
                                                          0x55, 0xAA, 0x16, 0x55, 0xAA, 0x10, 57}));
    EXPECT_TRUE(out.ok);
}

// A stop during bring-up: every board switched on goes off at once, and no
// operating voltage, register set-up or heartbeat follows.
TEST(StockBringUp, StopPowersTheBoardsDownAndSwitchesNothingMore) {
    struct Case {
        bool passthrough;
        brovand_common::clock::Duration stop_at;
        bool reset_written;
    };
    for (const Case& c : {Case{true, 1s, false}, Case{false, 1s, false}, Case{false, 4s, true}}) {
        SCOPED_TRACE(std::to_string(c.passthrough) + " at " + std::to_string(c.stop_at.count()));
        Rig rig;
        CaptureSubscriber capture;
        const Outcome out = rig.run(c.passthrough, c.stop_at);
        EXPECT_FALSE(out.ok);
        EXPECT_NE(out.error.find(stock::STOPPED_DURING_BRING_UP), std::string::npos) << out.error;
        EXPECT_FALSE(out.heartbeat_started);
        EXPECT_TRUE(capture.contains(
            "Stop requested during stock FPGA bring-up — bring-up abandoned, hash boards powered down"));
        EXPECT_EQ(rig.model->read32(stock::RESET_HASHBOARD), c.reset_written ? 0xFFFFu : 0u);
        EXPECT_EQ(rig.model->read32(stock::QN_WRITE_DATA), 0u);
        for (const std::uint8_t chain : {5, 6, 7}) {
            SCOPED_TRACE(static_cast<int>(chain));
            // Version, DAC 6, enable, heartbeat, then only the disable.
            EXPECT_EQ(rig.bytes_to(chain), (std::vector<std::uint8_t>{0x55, 0xAA, 0x17, 0x55, 0xAA, 0x10, 6, 0x55, 0xAA,
                                                                      0x15, 1, 0x55, 0xAA, 0x16, 0x55, 0xAA, 0x15, 0}));
        }
    }
}

TEST(StockBringUp, PassthroughKeepsThePreviousMinersRegisters) {
    for (const bool passthrough : {true, false}) {
        SCOPED_TRACE(passthrough);
        Rig rig;
        rig.model->write32(stock::TICKET_MASK, 0x3F);
        CaptureSubscriber capture;
        const Outcome out = rig.run(passthrough);
        ASSERT_TRUE(out.ok) << out.error;
        EXPECT_EQ(rig.model->read32(stock::TICKET_MASK), passthrough ? 0x3Fu : 0xFFu);
        EXPECT_EQ(rig.model->read32(stock::RESET_HASHBOARD), passthrough ? 0u : 0xFFFFu);
        EXPECT_EQ(rig.model->read32(stock::QN_WRITE_DATA), passthrough ? 0u : 0x0080800Fu);
        EXPECT_EQ(rig.model->read32(work::TIMEOUT_CONTROL), passthrough ? 0u : 0x80009C40u);
        EXPECT_EQ(rig.model->read32(work::NONCE_FIFO_CONTROL), 0x800001u);  // flushed and enabled either way
        EXPECT_EQ(out.waited, passthrough ? 2s : 6s);
        EXPECT_EQ(capture.contains("PASSTHROUGH: preserving bmminer's ticket mask 0x3F"), passthrough);
    }
}

TEST(StockBringUp, Refusals) {
    struct Case {
        const char* name;
        std::uint32_t on_plug;
        std::uint32_t chips;
        bool pics_answer;
        const char* error;
        bool powered;
    };
    const std::vector<Case> cases = {
        {"no boards", 0, 189, true, "No hash boards detected — cannot mine without hardware", false},
        {"no controller answers", 0xE0, 189, false, "No PICs initialized — cannot power hash boards", false},
        {"chips never initialised", 0xE0, 0, true,
         "Stock FPGA: no ASICs detected (cold boot not supported). Pre-initialize with bmminer/bosminer first.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.model->write32(stock::HASH_ON_PLUG, c.on_plug);
        rig.model->write32(work::HASH_COUNTING_NUMBER, c.chips);
        if (!c.pics_answer) {
            rig.model->set_done_after(std::nullopt);
        }
        const Outcome out = rig.run(false);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(!out.powered.empty(), c.powered);
        EXPECT_FALSE(out.heartbeat_started);
        if (c.on_plug == 0) {
            EXPECT_TRUE(rig.model->commands().empty());  // nothing sent to a controller
        }
    }
}

TEST(StockBringUp, BootLoaderGetsAJumpFirst) {
    Rig rig;
    rig.model->set_pic_state(0xCC);
    CaptureSubscriber capture;
    const Outcome out = rig.run(true);
    ASSERT_TRUE(out.ok) << out.error;
    const auto bytes = rig.bytes_to(5);
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 6)),
              (std::vector<std::uint8_t>{0x55, 0xAA, 0x06, 0x55, 0xAA, 0x17}));
    EXPECT_TRUE(capture.contains("PIC on chain 5 is in BOOTLOADER — sending JUMP to app mode"));
}

}  // namespace
