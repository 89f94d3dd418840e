#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/psu_gpio_i2c.hpp>
#include <brovand_hal/sim/bitbang_slave.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/kovu_front.hpp>

namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using brovand_hal::HalError;
using brovand_hal::HwEnv;
using namespace brovand_hal::psu_gpio_i2c;
using namespace brovand_hal::sim;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t ADDR = 0x10;

// Knobs unset unless a test sets them.
struct KnobsUnset {
    EnvOverride bulk = EnvOverride::unset("BROVA_AM2_KOVU_BOSMINER_BULK");
    EnvOverride settle = EnvOverride::unset("BROVA_AM2_KOVU_POST_WRITE_SETTLE_MS");
    EnvOverride gap = EnvOverride::unset("BROVA_AM2_PSU_KOVU_INTER_TXN_GAP_MS");
    EnvOverride reg = EnvOverride::unset("BROVA_AM2_KOVU_REPLY_REG");
    EnvOverride half = EnvOverride::unset("BROVA_AM2_PSU_BITBANG_HALF_PERIOD_US");
};

struct Wire {
    KnobsUnset knobs;
    TempRoot temp;
    std::shared_ptr<FakeHwClock> clock = std::make_shared<FakeHwClock>();
    std::shared_ptr<LineLevelI2cBus> bus = std::make_shared<LineLevelI2cBus>(clock);
    std::shared_ptr<FakePhysMem> mem = std::make_shared<FakePhysMem>();
    GpioBitBangI2c master = open();

    GpioBitBangI2c open() {
        mem->place(0x41220000, 4096, std::make_shared<AxiGpioBitBangModel>(bus));
        HwEnv env;
        env.root = temp.root();
        env.clock = clock;
        env.mem = mem;
        auto opened = GpioBitBangI2c::open_mmap(env);
        EXPECT_TRUE(opened.has_value());
        return std::move(*opened);
    }
    void attach(std::shared_ptr<I2cTarget> target) { bus->attach(ADDR, std::move(target)); }
    void reset() {
        bus->clear_wire();
        clock->clear_sleeps();
    }
};

TEST(KovuKnobTest, EnvironmentKnobs) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"BROVA_AM2_KOVU_REPLY_REG", "0x3C", 0x3C},       {"BROVA_AM2_KOVU_REPLY_REG", "3c", 0x3C},
        {"BROVA_AM2_KOVU_REPLY_REG", " 3C ", 0x3C},       {"BROVA_AM2_KOVU_REPLY_REG", "0x0X3c", 0x3C},
        {"BROVA_AM2_KOVU_REPLY_REG", "0x", 0x00},         {"BROVA_AM2_KOVU_REPLY_REG", "zz", 0x00},
        {"BROVA_AM2_KOVU_REPLY_REG", "100", 0x00},        {"BROVA_AM2_KOVU_REPLY_REG", std::nullopt, 0x00},
        {"BROVA_AM2_PSU_KOVU_INTER_TXN_GAP_MS", "0", 1},  {"BROVA_AM2_PSU_KOVU_INTER_TXN_GAP_MS", "9999", 500},
        {"BROVA_AM2_PSU_KOVU_INTER_TXN_GAP_MS", " 5", 8}, {"BROVA_AM2_PSU_KOVU_INTER_TXN_GAP_MS", "+20", 20},
        {"BROVA_AM2_PSU_KOVU_INTER_TXN_GAP_MS", std::nullopt, 8},
        {"BROVA_AM2_KOVU_POST_WRITE_SETTLE_MS", " 200 ", 200}, {"BROVA_AM2_KOVU_POST_WRITE_SETTLE_MS", "x", 350},
        {"BROVA_AM2_KOVU_BOSMINER_BULK", "TRUE", 1},      {"BROVA_AM2_KOVU_BOSMINER_BULK", "1", 1},
        {"BROVA_AM2_KOVU_BOSMINER_BULK", " 1", 0},        {"BROVA_AM2_KOVU_BOSMINER_BULK", "yes", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value.value_or("<unset>"));
        auto env = c.value ? EnvOverride(c.name, *c.value) : EnvOverride::unset(c.name);
        const std::string name = c.name;
        std::uint64_t got = 0;
        if (name == "BROVA_AM2_KOVU_REPLY_REG") got = kovu_reply_reg();
        if (name == "BROVA_AM2_PSU_KOVU_INTER_TXN_GAP_MS") got = kovu_inter_txn_gap_ms();
        if (name == "BROVA_AM2_KOVU_POST_WRITE_SETTLE_MS") got = kovu_post_write_settle_ms();
        if (name == "BROVA_AM2_KOVU_BOSMINER_BULK") got = kovu_bulk_enabled() ? 1 : 0;
        EXPECT_EQ(got, c.expected);
    }
}

TEST(SimKovuTransferTest, PerByteWriteIsOneTransactionPerByteThenTheReplyRegister) {
    Wire w;
    auto device = std::make_shared<RecordingTarget>();
    w.attach(device);
    CaptureSubscriber logs;
    const Bytes frame = {0x55, 0xAA, 0x04};
    ASSERT_TRUE(write_apw12_kovu_frame(w.master, ADDR, frame).has_value());
    EXPECT_EQ(w.bus->wire_text(), "S 20+ 11+ 55+ P S 20+ 11+ AA+ P S 20+ 11+ 04+ P S 20+ 00+ P");
    EXPECT_EQ(w.clock->sleeps(), (std::vector<brovand_hal::HwClock::Duration>{8ms, 8ms}));
    EXPECT_FALSE(logs.contains("Wave-55c: APW12 frame CRC sum-mod-256 check (prefixed transport)"));
    const auto selected = logs.with_message("Wave-56b: selected Kovu reply register 0x00 before read");
    ASSERT_EQ(selected.size(), 1U);
    EXPECT_EQ(selected[0].target, "wave56b_kovu_reply_reg_select");
    EXPECT_EQ(selected[0].field("reg_ack"), "true");
}

TEST(SimKovuTransferTest, ChecksumDiagnosticOnlyReports) {
    Wire w;
    EnvOverride reg("BROVA_AM2_KOVU_REPLY_REG", "0x3c");
    auto device = std::make_shared<KovuFront>(nullptr);
    w.attach(device);
    CaptureSubscriber logs;
    // LEN 04, CMD 02, payload 06, checksum should be 0C; 0D is sent as is.
    const Bytes frame = {0x55, 0xAA, 0x04, 0x02, 0x06, 0x0D};
    ASSERT_TRUE(write_apw12_kovu_frame(w.master, ADDR, frame).has_value());
    const auto crc = logs.with_message("Wave-55c: APW12 frame CRC sum-mod-256 check (prefixed transport)");
    ASSERT_EQ(crc.size(), 1U);
    EXPECT_EQ(crc[0].target, "wave55c_crc_diagnostic");
    EXPECT_EQ(crc[0].field("frame_bytes"), "[55, AA, 04, 02, 06, 0D]");
    EXPECT_EQ(crc[0].field("computed_crc"), "0x0C");
    EXPECT_EQ(crc[0].field("provided_crc"), "0x0D");
    EXPECT_EQ(crc[0].field("match_"), "false");
    EXPECT_EQ(device->frames(), std::vector<Bytes>{frame});
    EXPECT_EQ(device->reply_register(), 0x3C);
}

TEST(SimKovuTransferTest, PerByteNacksNameTheByte) {
    struct Case {
        bool present;
        std::optional<std::size_t> nack_at;
        std::string detail;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {false, std::nullopt, "Wave-39 Kovu frame byte 1/3: NAK on address", "S 20- P"},
        {true, 0, "Wave-39 Kovu frame byte 1/3: NAK on register pointer 0x11", "S 20+ 11- P"},
        {true, 1, "Wave-39 Kovu frame byte 1/3: NAK on data byte 0x55", "S 20+ 11+ 55- P"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        Wire w;
        auto device = std::make_shared<RecordingTarget>();
        device->set_present(c.present);
        device->nack_data_at(c.nack_at);
        w.attach(device);
        const Bytes frame = {0x55, 0xAA, 0x04};
        auto written = write_apw12_kovu_frame(w.master, ADDR, frame);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), HalError::i2c(1, ADDR, c.detail));
        EXPECT_EQ(w.bus->wire_text(), c.wire);
    }
}

TEST(SimKovuTransferTest, BulkWriteSendsEveryByteAndReportsTheFirstNak) {
    Wire w;
    EnvOverride bulk("BROVA_AM2_KOVU_BOSMINER_BULK", "true");
    auto device = std::make_shared<RecordingTarget>();
    device->nack_data_at(2);
    w.attach(device);
    CaptureSubscriber logs;
    const Bytes frame = {0x55, 0xAA, 0x04, 0x02, 0x06};
    ASSERT_TRUE(write_apw12_kovu_frame(w.master, ADDR, frame).has_value());
    EXPECT_EQ(w.bus->wire_text(), "S 20+ 55+ AA+ 04- 02+ 06+ P");
    const auto done = logs.with_message(
        "Wave-57: bosminer-faithful BULK write (single txn, no 0x11 prefix, no reply-reg select)");
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done[0].field("nak_at"), "Some(2)");

    device->set_present(false);
    auto refused = write_apw12_kovu_frame(w.master, ADDR, frame);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), HalError::i2c(1, ADDR, "Wave-57 Kovu BULK write: NAK on address"));
}

TEST(SimKovuTransferTest, OneByteReadEndsWithNackEvenInBulkMode) {
    Wire w;
    EnvOverride bulk("BROVA_AM2_KOVU_BOSMINER_BULK", "1");
    auto device = std::make_shared<RecordingTarget>();
    device->queue_reads({0x71});
    w.attach(device);
    std::array<std::uint8_t, 1> one{};
    ASSERT_EQ(read_kovu_reply(w.master, ADDR, one).value(), 1U);
    EXPECT_EQ(one[0], 0x71);
    EXPECT_EQ(w.bus->wire_text(), "S 21+ r71- P");
    EXPECT_TRUE(w.clock->sleeps().empty());

    device->set_present(false);
    auto refused = read_kovu_reply(w.master, ADDR, one);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              HalError::i2c(1, ADDR, "Wave-56 Kovu reply read: NAK on read address (1-byte fast path)"));
}

TEST(SimKovuTransferTest, AccumulatingReadAlignsOnThePreamble) {
    Wire w;
    auto device = std::make_shared<RecordingTarget>();
    // The frame starts one byte into the first chunk and completes in the
    // second read.
    device->queue_reads({0x00, 0x55, 0xAA, 0x04, 0x02, 0x06, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00});
    w.attach(device);
    std::array<std::uint8_t, 6> buf{};
    ASSERT_EQ(read_kovu_reply(w.master, ADDR, buf).value(), 6U);
    EXPECT_EQ(buf, (std::array<std::uint8_t, 6>{0x55, 0xAA, 0x04, 0x02, 0x06, 0x0C}));
    EXPECT_EQ(w.bus->wire_text(), "S 21+ r00+ r55+ rAA+ r04+ r02+ r06- P S 21+ r0C+ r00+ r00+ r00+ r00+ r00- P");
    EXPECT_EQ(w.clock->sleeps(), std::vector<brovand_hal::HwClock::Duration>{8ms});
}

TEST(SimKovuTransferTest, AccumulatingReadHandsBackAPartialFrameAtTheDeadline) {
    Wire w;
    auto device = std::make_shared<RecordingTarget>();
    Bytes bytes(26, 0x00);
    for (const std::uint8_t b : {0x55, 0xAA, 0x05, 0x01, 0x02, 0x03}) bytes.push_back(b);
    device->queue_reads(bytes);
    w.attach(device);
    CaptureSubscriber logs;
    std::array<std::uint8_t, 16> buf{};
    buf.fill(0xEE);
    ASSERT_EQ(read_kovu_reply(w.master, ADDR, buf).value(), 16U);
    std::array<std::uint8_t, 16> expected{0x55, 0xAA, 0x05, 0x01, 0x02, 0x03};
    EXPECT_EQ(buf, expected);
    // Two 16-byte attempts fit in the 50 ms window at the default timing.
    EXPECT_EQ(w.clock->sleeps(), std::vector<brovand_hal::HwClock::Duration>{8ms});
    const auto warned = logs.with_message(
        "Wave-56b: Kovu reply read deadline exhausted without a full frame (non-fatal — parser handles short/bad "
        "reply). Check acc_hex for 0x55AA preamble.");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].field("preamble_found"), "true");
    EXPECT_EQ(warned[0].field("copied"), "6");

    device->set_present(false);
    auto refused = read_kovu_reply(w.master, ADDR, buf);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              HalError::i2c(1, ADDR, "Wave-56b Kovu reply read: NAK on read address (loop-accumulate iter 1)"));
}

TEST(SimKovuTransferTest, BulkReadSettlesReadsGenerouslyAndScans) {
    {
        Wire w;
        EnvOverride bulk("BROVA_AM2_KOVU_BOSMINER_BULK", "1");
        auto device = std::make_shared<RecordingTarget>();
        Bytes bytes(10, 0x00);
        for (const std::uint8_t b : {0x55, 0xAA, 0x04, 0x02, 0x06, 0x0C}) bytes.push_back(b);
        device->queue_reads(bytes);
        w.attach(device);
        std::vector<std::uint8_t> buf(64, 0xEE);
        // 54 bytes from the preamble to the end of the 64 read.
        ASSERT_EQ(read_kovu_reply(w.master, ADDR, buf).value(), 54U);
        EXPECT_EQ(w.clock->sleeps(), std::vector<brovand_hal::HwClock::Duration>{350ms});
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 6), (Bytes{0x55, 0xAA, 0x04, 0x02, 0x06, 0x0C}));
        EXPECT_EQ(buf[63], 0x00);
        const std::string wire = w.bus->wire_text();
        EXPECT_EQ(std::count(wire.begin(), wire.end(), 'r'), 64);
    }
    {
        Wire w;
        EnvOverride bulk("BROVA_AM2_KOVU_BOSMINER_BULK", "1");
        auto device = std::make_shared<RecordingTarget>();
        device->queue_reads(Bytes(100, 0x11));
        w.attach(device);
        std::vector<std::uint8_t> buf(100, 0xEE);
        ASSERT_EQ(read_kovu_reply(w.master, ADDR, buf).value(), 100U);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 80), Bytes(80, 0x11));
        EXPECT_EQ(Bytes(buf.begin() + 80, buf.end()), Bytes(20, 0x00));
        const std::string wire = w.bus->wire_text();
        EXPECT_EQ(std::count(wire.begin(), wire.end(), 'r'), 80);

        device->set_present(false);
        CaptureSubscriber logs;
        ASSERT_EQ(read_kovu_reply(w.master, ADDR, buf).value(), 0U);
        EXPECT_TRUE(logs.contains("Wave-57: bulk read — NAK on read address (non-fatal, returning 0)"));
    }
}

// The Kovu front before an APW12 model: a frame written per byte reaches the
// supply, and its answer comes back through the accumulating read.
TEST(SimKovuTransferTest, FrameRoundTripThroughTheKovuFront) {
    Wire w;
    std::vector<Bytes> seen;
    auto device = std::make_shared<KovuFront>([&seen](const Bytes& frame) {
        seen.push_back(frame);
        return Bytes{0x55, 0xAA, 0x05, 0x02, 0x71, 0x00, 0x78};
    });
    device->set_lead_in({0x00});
    w.attach(device);
    const Bytes request = {0x55, 0xAA, 0x04, 0x02, 0x06, 0x0C};
    ASSERT_TRUE(write_apw12_kovu_frame(w.master, ADDR, request).has_value());
    EXPECT_EQ(seen, std::vector<Bytes>{request});
    std::array<std::uint8_t, 7> reply{};
    ASSERT_EQ(read_kovu_reply(w.master, ADDR, reply).value(), 7U);
    EXPECT_EQ(reply, (std::array<std::uint8_t, 7>{0x55, 0xAA, 0x05, 0x02, 0x71, 0x00, 0x78}));

    // A device that has not been woken answers only the NAK marker.
    Wire cold;
    cold.attach(std::make_shared<KovuFront>(nullptr, KovuFront::Wake::Never));
    std::array<std::uint8_t, 1> one{};
    ASSERT_EQ(read_kovu_reply(cold.master, ADDR, one).value(), 1U);
    EXPECT_EQ(one[0], 0xF5);
}

}  // namespace
