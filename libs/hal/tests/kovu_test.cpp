#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/psu/apw12.hpp>
#include <brovand_hal/psu/kovu.hpp>
#include <brovand_hal/psu_gpio_i2c.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>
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

// ---- cold-wake frames and cold sequences ---------------------------------------------

using brovand_hal::psu::Apw121215a;
using brovand_hal::psu::ColdWakePollOutcome;

// An am2 unit whose APW12 supply sits behind a Kovu front on the bit-banged
// bus, with PWR_CONTROL on a fake sysfs.
struct KovuUnit {
    KnobsUnset knobs;
    EnvOverride mmap{"BROVA_AM2_PSU_BITBANG_USE_MMAP", "1"};
    EnvOverride low{"BROVA_AM2_PWR_CONTROL_ACTIVE_LOW", "1"};
    EnvOverride high = EnvOverride::unset("BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH");
    EnvOverride per_version = EnvOverride::unset("BROVA_AM2_PER_VERSION_DAC");
    EnvOverride probe_wake = EnvOverride::unset("BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE");
    EnvOverride iterations = EnvOverride::unset("BROVA_AM2_PSU_KOVU_COLD_WAKE_ITERATIONS");
    EnvOverride cycle_gap = EnvOverride::unset("BROVA_AM2_PSU_KOVU_COLD_WAKE_GAP_MS");
    EnvOverride re_fix = EnvOverride::unset("BROVA_AM2_STANDALONE_RE_FIX");
    TempRoot temp;
    std::shared_ptr<FakeHwClock> clock = std::make_shared<FakeHwClock>();
    std::shared_ptr<FakeSysfs> sysfs = FakeSysfs::create(temp, clock);
    std::shared_ptr<LineLevelI2cBus> bus = std::make_shared<LineLevelI2cBus>(clock);
    std::shared_ptr<FakePhysMem> mem = std::make_shared<FakePhysMem>();
    std::shared_ptr<Apw12Model> psu = std::make_shared<Apw12Model>(clock);
    std::shared_ptr<KovuFront> kovu;

    explicit KovuUnit(KovuFront::Wake wake = KovuFront::Wake::Awake) {
        mem->place(0x41220000, 4096, std::make_shared<AxiGpioBitBangModel>(bus));
        auto model = psu;
        kovu = std::make_shared<KovuFront>(
            [model](const Bytes& frame) {
                model->start(false);
                for (const std::uint8_t b : frame) (void)model->write_byte(b);
                model->stop();
                Bytes reply;
                if (model->pending_bytes() == 0) return reply;
                model->start(true);
                while (model->pending_bytes() > 0) reply.push_back(model->read_byte());
                model->stop();
                return reply;
            },
            wake);
        bus->attach(ADDR, kovu);
    }
    [[nodiscard]] HwEnv env() const {
        HwEnv e;
        e.root = sysfs->root();
        e.clock = clock;
        e.mem = mem;
        return e;
    }
    [[nodiscard]] Apw121215a session(bool with_gate = true) const {
        auto opened = Apw121215a::open_gpio_bitbang_at(env(), ADDR);
        EXPECT_TRUE(opened.has_value());
        if (with_gate) opened->set_pwr_control_gpio("gpio:907");
        return std::move(*opened);
    }
    // Opcodes of the frames the supply received, in order.
    [[nodiscard]] Bytes opcodes() const {
        Bytes out;
        for (const auto& f : psu->frames()) out.push_back(f.cmd);
        return out;
    }
};

TEST(KovuKnobTest, ColdWakeKnobs) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t gap;
        std::uint32_t iterations;
    };
    const std::vector<Case> cases = {
        {" 250 ", 250, 8}, {"+5", 5, 5},     {"0", 0, 8},     {"60000", 60000, 8}, {"60001", 500, 8},
        {"-5", 500, 8},    {"abc", 500, 8},  {" 3 ", 3, 3},   {"128", 128, 128},   {"129", 129, 8},
        {std::nullopt, 500, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        auto gap = c.value ? EnvOverride("BROVA_AM2_PSU_KOVU_COLD_WAKE_GAP_MS", *c.value)
                           : EnvOverride::unset("BROVA_AM2_PSU_KOVU_COLD_WAKE_GAP_MS");
        auto its = c.value ? EnvOverride("BROVA_AM2_PSU_KOVU_COLD_WAKE_ITERATIONS", *c.value)
                           : EnvOverride::unset("BROVA_AM2_PSU_KOVU_COLD_WAKE_ITERATIONS");
        EXPECT_EQ(brovand_hal::psu::kovu_cold_wake_gap_ms(), c.gap);
        EXPECT_EQ(brovand_hal::psu::kovu_cold_wake_iterations(), c.iterations);
    }
}

TEST(SimKovuColdWakeTest, DeviceWokenByTheInitFrameAnswersTheFirstPoll) {
    KovuUnit unit(KovuFront::Wake::AfterInit);
    auto session = unit.session(false);
    ASSERT_TRUE(session.enable_kovu_per_byte_mode_for_wave55b_standalone().has_value());
    unit.bus->clear_wire();
    CaptureSubscriber logs;
    auto responded = brovand_hal::psu::kovu_cold_wake_full_cycle(session, 4);
    ASSERT_TRUE(responded.has_value()) << responded.error().to_string();
    EXPECT_TRUE(*responded);
    EXPECT_TRUE(unit.kovu->awake());
    // The init frame byte-exact, then the reply register, then one poll.
    std::string expected;
    for (const char* b : {"55", "AA", "04", "02", "06", "00", "0C"}) expected += std::string("S 20+ 11+ ") + b + "+ P ";
    expected += "S 20+ 00+ P S 21+ r00- P";
    EXPECT_EQ(unit.bus->wire_text(), expected);
    EXPECT_TRUE(logs.contains("Wave-55b: spoof responded after init-frame — cold-wake SUCCEEDED"));
    EXPECT_FALSE(logs.contains("Wave-55e: kovu_cold_wake_follow_frame ENTRY"));
}

TEST(SimKovuColdWakeTest, SilentDeviceRunsEveryCycleAndReportsTheFollowUpChecksum) {
    KovuUnit unit(KovuFront::Wake::Never);
    auto session = unit.session(false);
    ASSERT_TRUE(session.enable_kovu_per_byte_mode_for_wave55b_standalone().has_value());
    unit.clock->clear_sleeps();
    CaptureSubscriber logs;
    auto responded = brovand_hal::psu::kovu_cold_wake_full_cycle(session, 3);
    ASSERT_TRUE(responded.has_value());
    EXPECT_FALSE(*responded);
    const auto sleeps = unit.clock->sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), brovand_hal::HwClock::Duration(500ms)), 2);
    // Per window 33 pauses of 8 ms; per frame 6 gaps of 8 ms.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), brovand_hal::HwClock::Duration(8ms)), 3 * (2 * 33 + 2 * 6));
    EXPECT_EQ(logs.with_message("Wave-55b: cycle 1 exhausted with only NAKs — retrying after 500 ms gap").size(), 1U);
    EXPECT_EQ(logs.with_message("Wave-55b: cycle 3 exhausted with only NAKs — retrying after 500 ms gap").size(), 1U);
    EXPECT_TRUE(logs.contains("Wave-55b: cold-wake EXHAUSTED — spoof never returned non-NAK. Caller will proceed to "
                              "disable+ramp+enable anyway (best-effort)"));
    const auto crc = logs.with_message("Wave-55c: APW12 frame CRC sum-mod-256 check (bare transport)");
    ASSERT_EQ(crc.size(), 3U);
    EXPECT_EQ(crc[0].field("computed_crc"), "0x0C");
    EXPECT_EQ(crc[0].field("provided_crc"), "0x0E");
    EXPECT_EQ(crc[0].field("match_"), "false");
    // The follow-up frame went out bare, byte for byte (after the reply
    // register select of each init frame).
    const Bytes cycle = {0x00, 0x55, 0xAA, 0x04, 0x02, 0x04, 0x02, 0x0E};
    Bytes all;
    for (int i = 0; i < 3; ++i) all.insert(all.end(), cycle.begin(), cycle.end());
    EXPECT_EQ(unit.kovu->bare_bytes(), all);
    const auto exit = logs.with_message("Wave-55e: kovu_cold_wake_full_cycle EXIT");
    ASSERT_EQ(exit.size(), 1U);
    EXPECT_EQ(exit[0].field("spoof_responded"), "false");
}

TEST(SimKovuColdWakeTest, PollWindow) {
    struct Case {
        bool present;
        Bytes reads;
        ColdWakePollOutcome outcome;
        std::size_t pauses;
    };
    const std::vector<Case> cases = {
        {true, {0xF5, 0x71}, {1, 0x71}, 1},
        {true, {0x00}, {0, 0x00}, 0},
        {true, {0xFF}, {0, 0xFF}, 0},
        {true, Bytes(40, 0xF5), {34, std::nullopt}, 33},
        {false, {}, {0, std::nullopt}, 33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reads));
        KovuUnit unit;
        auto device = std::make_shared<RecordingTarget>();
        device->set_present(c.present);
        device->queue_reads(c.reads);
        unit.bus->attach(ADDR, device);
        auto session = unit.session(false);
        ASSERT_TRUE(session.enable_kovu_per_byte_mode_for_wave55b_standalone().has_value());
        unit.clock->clear_sleeps();
        CaptureSubscriber logs;
        auto outcome = brovand_hal::psu::kovu_cold_wake_poll(session);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, c.outcome);
        EXPECT_EQ(unit.clock->sleeps().size(), c.pauses);
        EXPECT_EQ(logs.with_message("Wave-55b: cold-wake poll read error (continuing)").size(), c.present ? 0U : 34U);
        EXPECT_EQ(logs.contains("Wave-55b: cold-wake poll exhausted with only NAK markers — spoof did not respond "
                                "within budget (will retry cycle if iterations remain)"),
                  !c.outcome.first_non_nak.has_value());
    }
}

TEST(SimKovuColdWakeTest, RefusedWithoutThePerByteModeBeforeAnyTraffic) {
    KovuUnit unit;
    auto session = unit.session(false);
    unit.bus->clear_wire();
    auto refused = brovand_hal::psu::kovu_cold_wake_full_cycle(session, 2);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), HalError::Kind::PsuUnsupported);
    EXPECT_EQ(refused.error().text(),
              "Wave-55b kovu_cold_wake_init_frame requires kovu_per_byte_mode (the standalone orchestrator must call "
              "enable_kovu_per_byte_mode_for_wave55b_standalone() first, or open via open_gpio_bitbang_at + "
              "BROVA_AM2_PSU_KOVU_REGISTER_POINTER=1 + BROVA_AM2_PSU_KOVU_OK_TO_BRICK_SPOOF=1)");
    EXPECT_EQ(unit.bus->wire_text(), "");
    EXPECT_EQ(brovand_hal::psu::kovu_cold_wake_poll(session).error().text(),
              "Wave-55b kovu_cold_wake_poll requires kovu_per_byte_mode");
    EXPECT_EQ(brovand_hal::psu::kovu_cold_wake_follow_frame(session).error().text(),
              "Wave-55b kovu_cold_wake_follow_frame requires kovu_per_byte_mode");
}

TEST(SimKovuColdWakeTest, FollowUpNakEndsTheStandaloneBootBeforeAnyCommand) {
    KovuUnit unit(KovuFront::Wake::Never);
    // Write transactions 1-8 are the init frame and its reply-register
    // select; 9-15 the follow-up frame: its third byte is refused.
    unit.kovu->nack_write_transactions(11, 1);
    auto session = unit.session();
    auto failed = brovand_hal::psu::cold_boot_sequence_kovu_standalone(session, 13.7);
    ASSERT_FALSE(failed.has_value());
    const HalError inner = HalError::i2c(1, ADDR, "Wave-55b Kovu bare-frame byte 3/7: NAK on address");
    EXPECT_EQ(failed.error(), HalError::i2c(1, ADDR, "Wave-55b follow-up-frame bare write: " + inner.to_string()));
    EXPECT_EQ(unit.kovu->bare_bytes(), (Bytes{0x00, 0x55, 0xAA}));
    // No command reached the supply and the gate was never touched.
    EXPECT_TRUE(unit.psu->frames().empty());
    EXPECT_TRUE(unit.sysfs->writes_under("/sys/class/gpio/gpio907").empty());
}

// A NaN target would saturate to DAC 0, the highest output: both sequences
// refuse it before a frame or the gate.
TEST(SimKovuColdSequenceTest, NonFiniteTargetIsRefusedBeforeAnything) {
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        for (const bool standard : {true, false}) {
            SCOPED_TRACE(standard);
            KovuUnit unit;
            auto session = unit.session();
            unit.bus->clear_wire();
            auto refused = standard ? brovand_hal::psu::cold_engage_standard(session, bad)
                                    : brovand_hal::psu::cold_boot_sequence_kovu_standalone(session, bad);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().kind(), HalError::Kind::Other);
            EXPECT_EQ(unit.bus->wire_text(), "");
            EXPECT_FALSE(session.kovu_per_byte_mode());
            EXPECT_TRUE(unit.sysfs->writes_under("/sys/class/gpio").empty());
            EXPECT_EQ(session.pwr_control_gate(), nullptr);
        }
    }
}

TEST(SimKovuColdSequenceTest, StandardEngageRampsFromTheTopToTheTarget) {
    KovuUnit unit;
    auto session = unit.session();
    CaptureSubscriber logs;
    auto engaged = brovand_hal::psu::cold_engage_standard(session, 13.7);
    ASSERT_TRUE(engaged.has_value()) << engaged.error().to_string();
    EXPECT_TRUE(session.kovu_per_byte_mode());
    ASSERT_NE(session.pwr_control_gate(), nullptr);
    EXPECT_EQ(unit.sysfs->gpio_attr(907, "value"), "0");
    EXPECT_EQ(session.fw_byte(), 0x71);
    EXPECT_EQ(session.last_dac(), 108);

    Bytes dacs;
    for (const auto& f : unit.psu->frames()) {
        if (f.cmd == 0x83 && !f.data.empty()) dacs.push_back(f.data[0]);
    }
    ASSERT_EQ(dacs.size(), 17U);
    EXPECT_EQ(dacs.front(), 0x00);
    EXPECT_EQ(dacs.back(), 108);
    const auto opcodes = unit.opcodes();
    EXPECT_EQ(opcodes.front(), 0x02);
    EXPECT_NE(std::find(opcodes.begin(), opcodes.end(), 0x06), opcodes.end());
    EXPECT_EQ(opcodes.back(), 0x84);
    EXPECT_TRUE(unit.psu->output_on());
    const auto done = logs.with_message(
        "Wave-56: STANDARD APW12 cold-engage COMPLETE — GetFwVersion gate + calibration read + "
        "SetVoltage(15.2→target) + Enable + settle + heartbeat all emitted over the Kovu bit-bang transport. "
        "Chain-enum downstream is the true rail-engage verdict.");
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done[0].field("target_v"), "13.700");
    EXPECT_EQ(done[0].field("fw_seen"), "0x71");
    EXPECT_TRUE(logs.contains("Wave-56 step 2: GetFwVersion HANDSHAKE OK — Kovu spoof returned 0x71 (APW121215a). "
                              "GATE PASSED — SetVoltage/Enable should now be accepted."));

    // Releasing the session puts PWR_CONTROL back as it was found.
    { auto released = std::move(session); }
    EXPECT_FALSE(unit.sysfs->gpio_exported(907));
}

TEST(SimKovuColdSequenceTest, StandardEngageWithoutAnAnsweringSupplyStillSends) {
    KovuUnit unit;
    unit.psu->fail_opcode(0x02);  // GetFwVersion never acknowledged
    auto session = unit.session(false);
    CaptureSubscriber logs;
    auto engaged = brovand_hal::psu::cold_engage_standard(session, 16.0);
    ASSERT_TRUE(engaged.has_value()) << engaged.error().to_string();
    EXPECT_EQ(logs.with_message("Wave-56 step 2: GetFwVersion attempt 1 returned error (false=NAK) — retrying in 100 "
                                "ms (bosminer-tolerance pattern; the spoof may need a few reads to settle after "
                                "AC-cycle)")
                  .size(),
              1U);
    Bytes dacs;
    for (const auto& f : unit.psu->frames()) {
        if (f.cmd == 0x83 && !f.data.empty()) dacs.push_back(f.data[0]);
    }
    // 16 V is limited to 15.2 V: no ramp step.
    EXPECT_EQ(dacs, (Bytes{0x00, 0x00}));
    const auto done = logs.with_message(
        "Wave-56: STANDARD APW12 cold-engage COMPLETE — GetFwVersion gate + calibration read + "
        "SetVoltage(15.2→target) + Enable + settle + heartbeat all emitted over the Kovu bit-bang transport. "
        "Chain-enum downstream is the true rail-engage verdict.");
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done[0].field("fw_seen"), "none");
    EXPECT_EQ(done[0].field("target_v"), "15.200");
    EXPECT_EQ(session.fw_byte(), 0x71);
}

TEST(SimKovuColdSequenceTest, StandaloneBootWithTheChipRailFix) {
    KovuUnit unit(KovuFront::Wake::AfterInit);
    EnvOverride fix("BROVA_AM2_STANDALONE_RE_FIX", " 1 ");
    auto session = unit.session();
    auto booted = brovand_hal::psu::cold_boot_sequence_kovu_standalone(session, 12.5);
    ASSERT_TRUE(booted.has_value()) << booted.error().to_string();
    ASSERT_FALSE(unit.kovu->frames().empty());
    EXPECT_EQ(unit.kovu->frames().back(), (Bytes{0x55, 0xAA, 0x04, 0x83, 0x6C, 0xF3}));
    EXPECT_EQ(session.last_dac(), 108);
    EXPECT_EQ(session.fw_byte(), 0x71);
}

// Each step of both sequences failing in turn: the failure is returned or
// tolerated as the sequence says, and once the session is released
// PWR_CONTROL is back where it was and the supply's output is off.
TEST(SimKovuColdSequenceTest, EveryFailureEndsWithTheGateRestoredAndTheOutputOff) {
    enum class Fault : std::uint8_t { None, GateBusy, SetVoltage, Enable, Heartbeat, ColdWake };
    struct Case {
        bool standard;
        Fault fault;
        bool fails;
    };
    const std::vector<Case> cases = {
        {true, Fault::None, false},       {true, Fault::GateBusy, true},      {true, Fault::SetVoltage, true},
        {true, Fault::Enable, true},      {true, Fault::Heartbeat, false},    {false, Fault::None, false},
        {false, Fault::GateBusy, true},   {false, Fault::SetVoltage, true},   {false, Fault::Enable, true},
        {false, Fault::ColdWake, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "standard=" << c.standard << " fault=" << int(c.fault));
        // The standard engage sends no wake frames: its front is awake.
        KovuUnit unit(c.standard ? KovuFront::Wake::Awake : KovuFront::Wake::AfterInit);
        const auto sysfs = unit.sysfs;
        // Active low: the supply sees PWR_CONTROL asserted while line 907 is
        // an output at 0.
        unit.psu->set_pwr_control([sysfs] {
            return sysfs->gpio_exported(907) && sysfs->gpio_attr(907, "direction") == "out" &&
                   sysfs->gpio_attr(907, "value") == "0";
        });
        if (c.fault == Fault::GateBusy) unit.sysfs->fail_export(907, EBUSY);
        if (c.fault == Fault::SetVoltage) unit.kovu->nack_opcode(0x83);
        if (c.fault == Fault::Enable) unit.kovu->nack_opcode(0x81);
        if (c.fault == Fault::Heartbeat) unit.kovu->nack_opcode(0x84);
        if (c.fault == Fault::ColdWake) unit.kovu->nack_write_transactions(3, 1);
        {
            auto session = unit.session();
            auto result = c.standard ? brovand_hal::psu::cold_engage_standard(session, 13.0)
                                     : brovand_hal::psu::cold_boot_sequence_kovu_standalone(session, 13.0);
            EXPECT_EQ(result.has_value(), !c.fails) << (result ? "" : result.error().to_string());
            if (!c.fails) {
                EXPECT_TRUE(unit.psu->output_on());
            }
        }
        EXPECT_FALSE(unit.psu->output_on());
        EXPECT_FALSE(unit.sysfs->gpio_exported(907));
    }
}

}  // namespace
