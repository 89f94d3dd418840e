#include <cerrno>
#include <memory>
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
#include <brovand_hal/sim/fake_sysfs.hpp>

namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using brovand_hal::HalError;
using brovand_hal::HwEnv;
using brovand_hal::psu_gpio_i2c::GpioBitBangI2c;
using namespace brovand_hal::sim;
using namespace std::chrono_literals;

constexpr const char* HALF_ENV = "BROVA_AM2_PSU_BITBANG_HALF_PERIOD_US";

TEST(BitBangHalfPeriodTest, EnvironmentKnob) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t expected;
        bool warn;
        bool info;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 50, false, false}, {"0", 50, true, false},       {"100001", 50, true, false},
        {"abc", 50, true, false},         {"-5", 50, true, false},      {" 200 ", 200, false, true},
        {"+7", 7, false, true},           {"100000", 100000, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        auto env = c.value ? EnvOverride(HALF_ENV, *c.value) : EnvOverride::unset(HALF_ENV);
        CaptureSubscriber logs;
        EXPECT_EQ(brovand_hal::psu_gpio_i2c::half_period_from_env(), c.expected);
        const auto warns = logs.with_message(
            "GpioBitBangI2c: BROVA_AM2_PSU_BITBANG_HALF_PERIOD_US is invalid (must be 1..=100000); falling back to "
            "Wave-32 default");
        EXPECT_EQ(warns.size(), c.warn ? 1U : 0U);
        if (c.warn) {
            EXPECT_EQ(warns[0].field("raw"), *c.value);
        }
        EXPECT_EQ(logs.contains("GpioBitBangI2c: operator env override applied (BROVA_AM2_PSU_BITBANG_HALF_PERIOD_US)"),
                  c.info);
    }
}

// A board with the AXI GPIO block at 0x41220000 wired to a line-level bus.
struct MmapBoard {
    TempRoot temp;
    std::shared_ptr<FakeHwClock> clock = std::make_shared<FakeHwClock>();
    std::shared_ptr<LineLevelI2cBus> bus = std::make_shared<LineLevelI2cBus>(clock);
    std::shared_ptr<AxiGpioBitBangModel> gpio = std::make_shared<AxiGpioBitBangModel>(bus);
    std::shared_ptr<FakePhysMem> mem = std::make_shared<FakePhysMem>();
    std::shared_ptr<RecordingTarget> psu = std::make_shared<RecordingTarget>();

    MmapBoard() {
        mem->place(0x41220000, 4096, gpio);
        bus->attach(0x10, psu);
    }
    [[nodiscard]] HwEnv env() const {
        HwEnv e;
        e.root = temp.root();
        e.clock = clock;
        e.mem = mem;
        return e;
    }
    [[nodiscard]] GpioBitBangI2c open() const {
        auto master = GpioBitBangI2c::open_mmap(env());
        EXPECT_TRUE(master.has_value());
        return std::move(*master);
    }
};

TEST(SimBitBangTest, OpenLogsRateAndLeavesBusIdle) {
    struct Case {
        std::string half;
        std::uint64_t rate;
    };
    for (const auto& c : std::vector<Case>{{"50", 10000}, {"1250", 400}}) {
        SCOPED_TRACE(c.half);
        EnvOverride env(HALF_ENV, c.half);
        MmapBoard board;
        CaptureSubscriber logs;
        auto master = board.open();
        const auto opened = logs.with_message(
            "GpioBitBangI2c: opening (Wave-36 mmap backend — bypasses sysfs to achieve true 10 kHz on .25-class "
            "units)");
        ASSERT_EQ(opened.size(), 1U);
        EXPECT_EQ(opened[0].field("bit_rate_hz"), std::to_string(c.rate));
        EXPECT_EQ(opened[0].field("phys_base"), "0x41220000");
        EXPECT_EQ(opened[0].field("sda_bit"), "0x00000001");
        EXPECT_TRUE(board.bus->sda());
        EXPECT_TRUE(board.bus->scl());
        EXPECT_EQ(master.backend(), brovand_hal::psu_gpio_i2c::BitBangBackendKind::Mmap);
    }
}

TEST(SimBitBangTest, WaitsSpinBelowOneMillisecondAndSleepFromIt) {
    for (const std::uint64_t half : {999U, 1000U}) {
        SCOPED_TRACE(half);
        EnvOverride env(HALF_ENV, std::to_string(half));
        MmapBoard board;
        auto master = board.open();
        board.clock->clear_sleeps();
        master.wait_half_period();
        if (half < 1000) {
            EXPECT_EQ(board.clock->spins(), std::vector<brovand_hal::HwClock::Duration>{999us});
            EXPECT_TRUE(board.clock->sleeps().empty());
        } else {
            EXPECT_EQ(board.clock->sleeps(), std::vector<brovand_hal::HwClock::Duration>{1000us});
        }
    }
}

TEST(SimBitBangTest, TransactionsAreByteExactOnTheWire) {
    EnvOverride env = EnvOverride::unset(HALF_ENV);
    MmapBoard board;
    auto master = board.open();

    const std::vector<std::uint8_t> frame = {0x55, 0xAA, 0x04};
    ASSERT_TRUE(master.write(0x10, frame).has_value());
    EXPECT_EQ(board.bus->wire_text(), "S 20+ 55+ AA+ 04+ P");
    EXPECT_EQ(board.psu->writes(), std::vector<std::vector<std::uint8_t>>{frame});

    // One byte: NACK after it. Three bytes: ACK, ACK, NACK.
    board.psu->queue_reads({0x5A, 0x01, 0x80, 0x7F});
    board.bus->clear_wire();
    std::array<std::uint8_t, 1> one{};
    ASSERT_EQ(master.read(0x10, one).value(), 1U);
    EXPECT_EQ(one[0], 0x5A);
    EXPECT_EQ(board.bus->wire_text(), "S 21+ r5A- P");
    board.bus->clear_wire();
    std::array<std::uint8_t, 3> three{};
    ASSERT_EQ(master.read(0x10, three).value(), 3U);
    EXPECT_EQ(three, (std::array<std::uint8_t, 3>{0x01, 0x80, 0x7F}));
    EXPECT_EQ(board.bus->wire_text(), "S 21+ r01+ r80+ r7F- P");

    // An empty read touches nothing.
    board.bus->clear_wire();
    std::span<std::uint8_t> none;
    EXPECT_EQ(master.read(0x10, none).value(), 0U);
    EXPECT_EQ(board.bus->wire_text(), "");
    EXPECT_EQ(board.bus->drove_high(), 0);
    // The bus ends idle.
    EXPECT_TRUE(board.bus->sda());
    EXPECT_TRUE(board.bus->scl());
}

TEST(SimBitBangTest, WriteTimingIsCountedInHalfPeriods) {
    EnvOverride env = EnvOverride::unset(HALF_ENV);
    MmapBoard board;
    auto master = board.open();
    const auto before = board.clock->spun();
    const std::vector<std::uint8_t> one_byte = {0x01};
    ASSERT_TRUE(master.write(0x10, one_byte).has_value());
    // START 4T + two bytes of 27T + STOP 3T.
    EXPECT_EQ(board.clock->spun() - before, 61 * 50us);
}

TEST(SimBitBangTest, NacksEndTheTransactionWithAStop) {
    EnvOverride env = EnvOverride::unset(HALF_ENV);
    MmapBoard board;
    auto master = board.open();

    board.psu->nack_data_at(1);
    const std::vector<std::uint8_t> bytes = {0x01, 0x02, 0x03};
    auto written = master.write(0x10, bytes);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), HalError::i2c(1, 0x10, "PSU GPIO I2C: NACK on data"));
    EXPECT_EQ(board.bus->wire_text(), "S 20+ 01+ 02- P");

    board.bus->clear_wire();
    auto absent = master.write(0x33, bytes);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error(), HalError::i2c(1, 0x33, "PSU GPIO I2C: NACK on address"));
    EXPECT_EQ(board.bus->wire_text(), "S 66- P");

    std::array<std::uint8_t, 2> buf{};
    auto read = master.read(0x33, buf);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), HalError::i2c(1, 0x33, "PSU GPIO I2C: NACK on read address"));

    // No slave at all: SDA stays released in the ninth clock.
    master.start();
    EXPECT_FALSE(master.write_byte(0x44));
    master.stop();
}

TEST(SimBitBangTest, LineChangesKeepTheOtherBitsOfTheBlock) {
    EnvOverride env = EnvOverride::unset(HALF_ENV);
    MmapBoard board;
    board.gpio->preset(0xA5A5'A5A4, 0x0F0F'0F0F);
    auto master = board.open();
    const std::vector<std::uint8_t> bytes = {0x00, 0xFF};
    ASSERT_TRUE(master.write(0x10, bytes).has_value());
    EXPECT_EQ(board.gpio->data_latch() & ~0x3U, 0xA5A5'A5A4U);
    EXPECT_EQ(board.gpio->tri() & ~0x3U, 0x0F0F'0F0CU);
    EXPECT_EQ(board.bus->drove_high(), 0);
}

TEST(SimBitBangTest, MmapOpenFailuresCarryTheirTexts) {
    MmapBoard board;
    board.mem->fail_open(EACCES);
    auto denied = GpioBitBangI2c::open_mmap(board.env());
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().kind(), HalError::Kind::DeviceOpen);
    EXPECT_EQ(denied.error().text(), "/dev/mem (Wave-36 PSU AXI-GPIO bit-bang backend)");

    board.mem->fail_open(0);
    board.mem->fail_map(0x41220000, EINVAL);
    auto unmapped = GpioBitBangI2c::open_mmap(board.env());
    ASSERT_FALSE(unmapped.has_value());
    EXPECT_EQ(unmapped.error(),
              HalError::other("Wave-36 mmap of AXI GPIO at 0x41220000 failed: Invalid argument (os error 22)"));
}

// The sysfs backend over the same wire: exports through a fake sysfs, then
// line changes through the direction and value files.
TEST(SimBitBangTest, SysfsBackendDrivesTheSameWire) {
    EnvOverride env = EnvOverride::unset(HALF_ENV);
    TempRoot temp;
    auto clock = std::make_shared<FakeHwClock>();
    auto sysfs = FakeSysfs::create(temp, clock);
    auto bus = std::make_shared<LineLevelI2cBus>(clock);
    auto psu = std::make_shared<RecordingTarget>();
    bus->attach(0x10, psu);
    auto lines = std::make_shared<SysfsBitBangLines>(bus, 895, 896, sysfs);
    HwEnv hw;
    hw.root = temp.root().with_hooks(lines);
    hw.clock = clock;

    auto master = GpioBitBangI2c::open_sysfs(hw);
    EXPECT_TRUE(sysfs->gpio_exported(895));
    EXPECT_TRUE(sysfs->gpio_exported(896));
    EXPECT_EQ(clock->sleeps().front(), 50ms);

    const std::vector<std::uint8_t> bytes = {0xC3};
    ASSERT_TRUE(master.write(0x10, bytes).has_value());
    EXPECT_EQ(bus->wire_text(), "S 20+ C3+ P");
    EXPECT_EQ(bus->drove_high(), 0);

}

TEST(SimBitBangTest, UnreadableSdaCountsAsHigh) {
    EnvOverride env = EnvOverride::unset(HALF_ENV);
    TempRoot temp;  // no gpio tree at all: every line write and read fails
    HwEnv hw;
    hw.root = temp.root();
    hw.clock = std::make_shared<FakeHwClock>();
    auto master = GpioBitBangI2c::open_sysfs(hw);
    master.start();
    EXPECT_FALSE(master.write_byte(0x20));
    EXPECT_EQ(master.read_byte(false), 0xFF);
    master.stop();
}

}  // namespace
