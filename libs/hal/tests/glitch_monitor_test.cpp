#include <brovand_hal/glitch_monitor.hpp>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/uio_page.hpp>

namespace brovand_hal::glitch_monitor {
namespace {

using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;

constexpr std::string_view OPENED =
    "Opened miner-glitch-monitor UIO (Braiins-am2 only — fd retained for AXI-Lite write permission)";
constexpr std::string_view MIRROR_READ = "BraiinsGlitchMonitor: UART relay status mirror read (Braiins-am2 diagnostic)";
constexpr std::string_view WRITE_ATTEMPT =
    "BraiinsGlitchMonitor: forced glitch-status mirror write attempt (diagnostic-only; expected NO-OP on stock "
    "hardware)";
constexpr std::string_view NO_OP =
    "BraiinsGlitchMonitor: mirror write was NO-OP (post != wrote). This is expected on stock hardware. Real control "
    "lives at BM1362 ASIC reg 0x2C — see brovand_asic::bm1362::uart_relay.";

TEST(SimGlitchMonitor, OpensASecondMappingOfTheBlockAndReadsItsWords) {
    TempRoot root;
    const sim::UioPage page(root, 5, "glitch-monitor");
    page.write(0x28, 0x00C0FFEE);
    page.write(4092, 0x12345678);
    CaptureSubscriber logs;

    auto mon = BraiinsGlitchMonitor::open(root.root(), 5);
    ASSERT_TRUE(mon) << mon.error().to_string();
    EXPECT_EQ(mon->uio_index(), 5);
    EXPECT_EQ(mon->map_len(), 4096u);
    EXPECT_EQ(mon->uio().name(), "glitch-monitor");
    // The block itself and the monitor's own window: two mappings, two descriptors.
    EXPECT_EQ(page.live_mappings(), 2);
    EXPECT_EQ(page.open_descriptors(), 2);

    const auto opened = logs.with_message(OPENED);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].level, Level::Info);
    EXPECT_EQ(opened[0].target, "brovand_hal::glitch_monitor");
    EXPECT_EQ(opened[0].field("uio"), "5");
    EXPECT_EQ(opened[0].field("size"), "4096");
    EXPECT_TRUE(opened[0].field("base")->starts_with("0x"));

    EXPECT_EQ(mon->read_word(0x28), 0x00C0FFEEu);
    EXPECT_EQ(mon->read_word(4092), 0x12345678u);
    // The file-backed word keeps what is written: the write sticks.
    logs.clear();
    auto out = mon->mirror_write(2);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (MirrorWriteOutcome{0x30, 0, 2, 2}));
    EXPECT_EQ(page.read(0x30), 2u);
    EXPECT_TRUE(logs.contains(WRITE_ATTEMPT));
    EXPECT_FALSE(logs.contains(NO_OP));
}

TEST(SimGlitchMonitor, DroppingTheMonitorReleasesBothMappingsAndDescriptors) {
    TempRoot root;
    const sim::UioPage page(root, 6, "glitch_monitor");
    for (int i = 0; i < 20; ++i) {
        auto mon = BraiinsGlitchMonitor::open(root.root(), 6);
        ASSERT_TRUE(mon);
        auto moved = std::move(*mon);
        EXPECT_EQ(page.live_mappings(), 2);
    }
    EXPECT_EQ(page.live_mappings(), 0);
    EXPECT_EQ(page.open_descriptors(), 0);
}

TEST(SimGlitchMonitor, MissingBlockIsUioDevicesError) {
    TempRoot root;
    auto mon = BraiinsGlitchMonitor::open(root.root(), 3);
    ASSERT_FALSE(mon);
    EXPECT_EQ(mon.error().kind(), HalError::Kind::DeviceOpen);
    EXPECT_EQ(mon.error().text(), "/dev/uio3");
}

// The monitor over a register model: the mirror words' behaviour is the
// model's, every access is in its log.
struct ModelMonitor : ::testing::Test {
    TempRoot root;
    sim::UioPage page{root, 5, "glitch-monitor"};
    std::shared_ptr<sim::MemoryRegisters> words = std::make_shared<sim::MemoryRegisters>(4096);
    sim::FakePhysMem mem;
    std::optional<BraiinsGlitchMonitor> mon;

    void SetUp() override {
        mem.place(0x4000'0000, 4096, words);
        auto window = mem.map(0x4000'0000, 4096, "miner-glitch-monitor");
        ASSERT_TRUE(window);
        auto uio = uio::UioDevice::open(root.root(), 5);
        ASSERT_TRUE(uio);
        mon.emplace(std::move(*uio), std::move(*window), 5);
    }
};

using SimGlitchMonitorModel = ModelMonitor;

TEST_F(SimGlitchMonitorModel, ReadWordRefusesMisalignedAndOutOfRangeOffsetsBeforeAnyAccess) {
    const auto misaligned = mon->read_word(2);
    ASSERT_FALSE(misaligned);
    EXPECT_EQ(misaligned.error().kind(), HalError::Kind::Other);
    EXPECT_EQ(misaligned.error().to_string(), "BraiinsGlitchMonitor::read_word offset 0x2 not 4-byte aligned");

    struct Case {
        std::uint32_t offset;
    };
    for (const Case c : {Case{4096}, Case{0xFFFF'FFFCu}}) {
        SCOPED_TRACE(c.offset);
        const auto beyond = mon->read_word(c.offset);
        ASSERT_FALSE(beyond);
        EXPECT_EQ(beyond.error().kind(), HalError::Kind::RegisterOutOfBounds);
        EXPECT_EQ(beyond.error().offset(), c.offset);
        EXPECT_EQ(beyond.error().size(), 4096u);
        EXPECT_EQ(beyond.error().text(), "miner-glitch-monitor");
    }
    EXPECT_TRUE(words->log().empty());

    words->poke(4092, 7);
    EXPECT_EQ(mon->read_word(4092), 7u);
}

TEST_F(SimGlitchMonitorModel, RelayStatusReadsOnlyTheMirrorsOfChainsTwoAndThree) {
    words->poke(0x30, 0xAB);
    words->poke(0x34, 0x1000'0001);
    CaptureSubscriber logs;
    EXPECT_EQ(mon->read_uart_relay_status(2), 0xABu);
    EXPECT_EQ(mon->read_uart_relay_status(3), 0x1000'0001u);
    const auto reads = logs.with_message(MIRROR_READ);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].field("chain_phys_idx"), "2");
    EXPECT_EQ(reads[0].field("offset"), "0x30");
    EXPECT_EQ(reads[0].field("value"), "0x000000AB");
    EXPECT_EQ(reads[1].field("offset"), "0x34");

    words->clear_log();
    for (const std::uint8_t chain : {0, 1, 4}) {
        SCOPED_TRACE(chain);
        const auto r = mon->read_uart_relay_status(chain);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  fmt::format("BraiinsGlitchMonitor: no UART relay status mirror offset for chain_phys_idx={} (only 2 "
                              "and 3 are populated on .139 Braiins-am2)",
                              chain));
    }
    EXPECT_TRUE(words->log().empty());
}

TEST_F(SimGlitchMonitorModel, MirrorWriteThatDoesNotStickIsReportedNotFailed) {
    words->poke(0x30, 0x11);
    words->on_write(0x30, [](std::uint32_t) { return false; });  // a mirror that ignores writes
    CaptureSubscriber logs;

    const auto out = mon->mirror_write(2);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (MirrorWriteOutcome{0x30, 0x11, 2, 0x11}));

    const auto attempt = logs.with_message(WRITE_ATTEMPT);
    ASSERT_EQ(attempt.size(), 1u);
    EXPECT_EQ(attempt[0].field("offset"), "0x30");
    EXPECT_EQ(attempt[0].field("pre"), "0x00000011");
    EXPECT_EQ(attempt[0].field("wrote"), "0x00000002");
    EXPECT_EQ(attempt[0].field("post"), "0x00000011");
    const auto no_op = logs.with_message(NO_OP);
    ASSERT_EQ(no_op.size(), 1u);
    EXPECT_EQ(no_op[0].level, Level::Warn);
    EXPECT_EQ(no_op[0].field("chain_phys_idx"), "2");
    EXPECT_EQ(no_op[0].field("post"), "0x00000011");

    // Read, write 2, read back: three accesses to 0x30 only.
    const auto log = words->log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_FALSE(log[0].write);
    EXPECT_TRUE(log[1].write);
    EXPECT_EQ(log[1].value, 2u);
    EXPECT_FALSE(log[2].write);
    for (const auto& a : log) EXPECT_EQ(a.offset, 0x30u);
}

TEST_F(SimGlitchMonitorModel, MirrorWriteTouchesOnlyItsChainsWordAndRefusesOtherChains) {
    CaptureSubscriber logs;
    const auto out = mon->mirror_write(3);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (MirrorWriteOutcome{0x34, 0, 2, 2}));
    EXPECT_FALSE(logs.contains(NO_OP));
    for (const auto& a : words->log()) EXPECT_EQ(a.offset, 0x34u);

    words->clear_log();
    for (const std::uint8_t chain : {0, 1, 4}) {
        SCOPED_TRACE(chain);
        const auto r = mon->mirror_write(chain);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), HalError::Kind::Other);
        EXPECT_EQ(r.error().to_string(),
                  fmt::format("BraiinsGlitchMonitor: no glitch-status mirror offset for chain_phys_idx={}", chain));
    }
    EXPECT_TRUE(words->log().empty());
}

}  // namespace
}  // namespace brovand_hal::glitch_monitor
