#include <brovand_hal/stock_fpga_work.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>

namespace {

using namespace brovand_hal::stock_fpga_work;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
using brovand_hal::stock_fpga::StockFpga;
using namespace std::chrono_literals;

// A window that keeps its words and logs every write in order.
struct WindowLog {
    std::map<std::uint32_t, std::uint32_t> words;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
};

class LoggedWindow final : public brovand_hal::RegisterBlock {
public:
    explicit LoggedWindow(std::shared_ptr<WindowLog> log) : m_log(std::move(log)) {}
    [[nodiscard]] std::uint32_t read32(std::uint32_t offset) const override {
        const auto it = m_log->words.find(offset);
        return it == m_log->words.end() ? 0 : it->second;
    }
    void write32(std::uint32_t offset, std::uint32_t value) const override {
        m_log->words[offset] = value;
        m_log->writes.emplace_back(offset, value);
    }
    [[nodiscard]] std::uint32_t size() const override { return 4096; }
    [[nodiscard]] std::string_view name() const override { return "window"; }

private:
    std::shared_ptr<WindowLog> m_log;
};

struct Rig {
    TempRoot root;
    std::shared_ptr<WindowLog> log = std::make_shared<WindowLog>();
    std::shared_ptr<brovand_hal::sim::FakeHwClock> clock = std::make_shared<brovand_hal::sim::FakeHwClock>();
    StockFpga fpga = StockFpga::over(std::make_unique<LoggedWindow>(log), clock);

    Rig() {
        root.write("/dev/fpga_mem", "");
        const int fd = ::open(root.path("/dev/fpga_mem").c_str(), O_RDWR);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(DMA_SIZE)), 0);
        ::close(fd);
        log->words[0] = 0x0000C501;
        log->writes.clear();
    }
    StockFpgaWorkEngine engine(bool passthrough, std::size_t boards = 3) {
        auto dma = StockFpgaWorkEngine::open_dma(root.root());
        EXPECT_TRUE(dma.has_value());
        auto e = StockFpgaWorkEngine::init(fpga, std::move(*dma), boards, passthrough);
        return e;
    }
};

struct Job {
    std::vector<std::uint8_t> coinbase1 = std::vector<std::uint8_t>(40, 0x11);
    std::vector<std::uint8_t> extranonce1 = {0xE1, 0xE2, 0xE3, 0xE4};
    std::string extranonce2 = "0a0b0c0d";
    std::vector<std::uint8_t> coinbase2 = std::vector<std::uint8_t>(60, 0x22);
    std::vector<std::array<std::uint8_t, 32>> branches;
    DhashWork work() const {
        DhashWork w;
        w.coinbase1 = coinbase1;
        w.extranonce1 = extranonce1;
        w.extranonce2_hex = extranonce2;
        w.coinbase2 = coinbase2;
        w.merkle_branches = branches;
        w.extranonce2_size = 4;
        for (std::size_t i = 0; i < 32; ++i) w.prev_hash[i] = static_cast<std::uint8_t>(i);
        w.version = 0x20000000;
        w.ntime = 0x5F5E1000;
        w.nbits = 0x1703A30C;
        return w;
    }
};

TEST(StockWorkEngine, FullInitWritesItsRegistersInOrder) {
    Rig rig;
    CaptureSubscriber capture;
    auto engine = rig.engine(false, 3);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {HASH_COUNTING_NUMBER, 189}, {NONCE2_STORE, 0x1F000000},       {JOB_START, 0x1F200000},
        {NONCE_FIFO_CONTROL, 0x00800001}, {TIMEOUT_CONTROL, 0x80009C40}, {DHASH_CONTROL, 0x8160},
    };
    EXPECT_EQ(rig.log->writes, expected);
    EXPECT_EQ(engine.asic_count(), 189u);
    EXPECT_TRUE(capture.contains("Stock FPGA DMA buffer opened (16 MB at /dev/fpga_mem)"));
    const auto init = capture.with_message("Stock FPGA work engine initialized (VIL mode, full init)");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].field("dhash"), "0x00008160");
}

TEST(StockWorkEngine, DispatchAlternatesAreasAndEndsWithJobReady) {
    struct Case {
        const char* name;
        bool passthrough;
        std::uint32_t inherited_start;
        std::uint32_t inherited_id;
        std::vector<std::uint32_t> starts;
        std::vector<std::uint32_t> ids;
    };
    const std::vector<Case> cases = {
        {"full init", false, 0, 0, {0x1F200000, 0x1F000000, 0x1F200000}, {1, 2, 3}},
        {"adopted from area B", true, 0x1F200000, 41, {0x1F000000, 0x1F200000}, {42, 43}},
        {"adopted from elsewhere", true, 0x1F000000, 7, {0x1F200000, 0x1F000000}, {8, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.log->words[JOB_START] = c.inherited_start;
        rig.log->words[JOB_ID] = c.inherited_id;
        auto engine = rig.engine(c.passthrough);
        if (c.passthrough) {
            EXPECT_TRUE(rig.log->writes.empty());  // adoption writes nothing
        }
        const Job job;
        for (std::size_t i = 0; i < c.starts.size(); ++i) {
            rig.log->writes.clear();
            engine.dispatch(job.work());
            ASSERT_EQ(rig.log->writes.size(), 17u);
            EXPECT_EQ(rig.log->writes.back(), (std::pair<std::uint32_t, std::uint32_t>{JOB_READY, 1}));
            EXPECT_EQ(rig.log->words[JOB_START], c.starts[i]);
            EXPECT_EQ(rig.log->words[JOB_ID], c.ids[i]);
        }
    }
}

TEST(StockWorkEngine, ImageAndLengthsOfAJob) {
    Rig rig;
    auto engine = rig.engine(false);
    Job job;
    job.extranonce2 = "0a0b0c0dz";  // an odd last character adds nothing
    std::array<std::uint8_t, 32> branch{};
    branch.fill(0x33);
    job.branches = {branch};
    engine.dispatch(job.work());
    EXPECT_EQ(rig.log->words[DHASH_LENGTHS], 0x006C042Cu);  // 108-byte coinbase, 4 at offset 44
    EXPECT_EQ(rig.log->words[MERKLE_BRANCH_COUNT], 1u);
    EXPECT_EQ(rig.log->words[JOB_LENGTH], 140u);
    EXPECT_EQ(rig.log->words[PREV_HASH_0], 0x00010203u);
    EXPECT_EQ(rig.log->words[PREV_HASH_0 + 28], 0x1C1D1E1Fu);
    EXPECT_EQ(rig.log->words[HEADER_VERSION], 0x20000000u);
    EXPECT_EQ(rig.log->words[HEADER_NBITS], 0x1703A30Cu);
    const auto area_b = engine.dma().bytes().subspan(AREA_B_OFFSET, 140);
    EXPECT_EQ(area_b[39], 0x11);
    EXPECT_EQ(area_b[40], 0xE1);
    EXPECT_EQ((std::vector<std::uint8_t>(area_b.begin() + 44, area_b.begin() + 48)),
              (std::vector<std::uint8_t>{0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_EQ(area_b[48], 0x22);
    EXPECT_EQ(area_b[139], 0x33);

    const DhashShape shape = dhash_shape(job.work());
    EXPECT_TRUE(shape.describable());
    job.coinbase1.assign(300, 0x11);  // the extranonce2 offset no longer fits a byte
    EXPECT_FALSE(dhash_shape(job.work()).describable());
}

TEST(StockWorkEngine, NonceFifoFlushAndStop) {
    Rig rig;
    auto engine = rig.engine(false);
    rig.log->words[NONCE_FIFO_COUNT] = 0;
    rig.log->words[NONCE_FIFO_WORD] = 0xDEADBEEF;
    EXPECT_EQ(engine.read_nonce(), std::nullopt);
    rig.log->words[NONCE_FIFO_COUNT] = 2;
    rig.log->words[NONCE_FIFO_EXT] = 0x0503;
    const auto record = engine.read_nonce();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->nonce, 0xDEADBEEFu);
    EXPECT_EQ(record->work_id(), 5);
    EXPECT_EQ(record->solution_idx(), 3);

    for (const std::uint32_t count : {0u, 4u}) {
        SCOPED_TRACE(count);
        CaptureSubscriber capture;
        rig.log->words[NONCE_FIFO_COUNT] = count;
        rig.log->words[DHASH_CONTROL] = 0x8160;
        rig.log->words[NONCE_FIFO_CONTROL] = 0x00800001;
        rig.log->writes.clear();
        rig.clock->clear_sleeps();
        engine.flush();
        const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
            {DHASH_CONTROL, 0xA160}, {NONCE_FIFO_CONTROL, 0x00810001}, {NONCE_FIFO_CONTROL, 0x00800001},
            {DHASH_CONTROL, 0x8160}};
        EXPECT_EQ(rig.log->writes, expected);
        EXPECT_EQ(rig.clock->sleeps(), (std::vector<brovand_hal::HwClock::Duration>{1ms}));
        EXPECT_EQ(capture.contains("Flushing 4 stale nonces from stock FPGA FIFO"), count == 4);
    }
    rig.log->words[DHASH_CONTROL] = 0xFFFFFFFF;
    engine.stop();
    EXPECT_EQ(rig.log->words[DHASH_CONTROL], 0xFFFFFEFFu);
}

TEST(StockWorkEngine, MissingDmaDeviceIsAnError) {
    TempRoot root;
    auto dma = StockFpgaWorkEngine::open_dma(root.root());
    ASSERT_FALSE(dma.has_value());
    EXPECT_EQ(dma.error().display_chain(),
              "Failed to open DMA buffer — is /dev/fpga_mem present?: No such file or directory (os error 2)");
}

}  // namespace
