#include <brovand/oneshots/fan_oneshots.hpp>

#include <chrono>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/uio_page.hpp>

namespace brovand::main {
namespace {

using brovand_common::sim::TempRoot;
using brovand_hal::sim::UioPage;
using std::chrono::milliseconds;

// A unit's fan block under a temp root, with the one-shot's two streams.
struct Unit {
    TempRoot root;
    std::ostringstream out;
    std::ostringstream err;
    std::vector<milliseconds> pauses;

    OneShotIo io() {
        return OneShotIo{root.root(), &out, &err, [this](milliseconds d) { pauses.push_back(d); }};
    }
};

TEST(FanOneShotTest, SetFanArgumentRules) {
    struct Case {
        std::optional<std::string_view> arg;
        bool allow_loud;
        int status;
        std::uint32_t written;  // register 0x10 afterwards
        std::string_view err;   // expected standard error (exact)
    };
    const Case cases[] = {
        {std::nullopt, false, 2, 0,
         "brovand --set-fan: missing PWM argument (usage: --set-fan <0-100> [--allow-loud])\n"},
        {"256", false, 2, 0, "brovand --set-fan: invalid PWM '256' — must be a non-negative integer 0-255\n"},
        {"-5", false, 2, 0, "brovand --set-fan: invalid PWM '-5' — must be a non-negative integer 0-255\n"},
        {" 5", false, 2, 0, "brovand --set-fan: invalid PWM ' 5' — must be a non-negative integer 0-255\n"},
        {"--allow-loud", true, 2, 0,
         "brovand --set-fan: invalid PWM '--allow-loud' — must be a non-negative integer 0-255\n"},
        {"+7", false, 0, 7, ""},
        {"30", false, 0, 30, ""},
        {"80", false, 0, 30,
         "brovand --set-fan: clamped requested PWM 80 -> 30 (allow_loud=false; PWM_SAFETY_MAX=30, PWM_MAX=100)\n"},
        {"80", true, 0, 80, ""},
        {"200", true, 0, 100,
         "brovand --set-fan: clamped requested PWM 200 -> 100 (allow_loud=true; PWM_SAFETY_MAX=30, PWM_MAX=100)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg.value_or("<missing>"));
        Unit unit;
        const UioPage fan(unit.root, 0, "fan-control");
        EXPECT_EQ(cmd_set_fan(unit.io(), c.arg, c.allow_loud), c.status);
        EXPECT_EQ(fan.read(0x10), c.written);
        EXPECT_EQ(fan.read(0x14), c.written);
        EXPECT_EQ(unit.err.str(), c.err);
        EXPECT_EQ(unit.out.str().empty(), c.status != 0);
    }
}

TEST(FanOneShotTest, SetFanSnapshotLine) {
    Unit unit;
    const UioPage fan(unit.root, 4, "fan-control");
    fan.write(0x00, 0);
    fan.write(0x04, 55);
    ASSERT_EQ(cmd_set_fan(unit.io(), "25", false), 0);
    EXPECT_EQ(unit.out.str(),
              "brovand --set-fan: uio=4 variant=Am1S9 requested_pwm=25 commanded_pwm=25 commanded_pwm0=25 "
              "commanded_pwm1=25 am2_c52_fan_mode=none front_fan_surface_attached=false raw_pwm0=0x00000019 "
              "raw_pwm1=0x00000019 max_rpm=3300 raw_rps=[0:0,1:55] per_fan_rpm=[1:3300]\n");
}

TEST(FanOneShotTest, Am2SetFanShowsC52ModeFloorAndPersistenceNote) {
    Unit unit;
    const UioPage fan(unit.root, 0, "fan-control");
    const UioPage board(unit.root, 1, "board-control");
    board.write(0x04, 0x100);
    for (std::uint32_t i = 0; i < 4; ++i) fan.write(i * 4, 40);  // 2400 rpm: the board's loud floor
    ASSERT_EQ(cmd_set_fan(unit.io(), "5", false), 0);
    EXPECT_NE(unit.out.str().find(" variant=Am2Uio16 "), std::string::npos);
    EXPECT_NE(unit.out.str().find(" am2_c52_fan_mode=uio1:0x00000100->0x00000134 "), std::string::npos);
    EXPECT_EQ(unit.err.str(),
              "brovand --set-fan: AM2 low-PWM floor detected (requested=5, commanded_pwm=5, max_rpm=2400); register "
              "write succeeded but the physical fan floor/failsafe is still loud\n"
              "brovand --set-fan: NOTE — on AM2 this write does NOT persist after exit (the board reverts fans to "
              "full speed once no process keeps commanding the uio16 mmap). Use `--hold-fan 5` for a persistent "
              "custodian.\n");
}

TEST(FanOneShotTest, MissingOrUnopenableDevice) {
    {
        Unit unit;
        EXPECT_EQ(cmd_set_fan(unit.io(), "20", false), 1);
        EXPECT_EQ(unit.err.str(),
                  "brovand --set-fan: no 'fan-control' UIO found under /sys/class/uio — cannot set fan PWM\n");
        EXPECT_EQ(cmd_get_fan(unit.io()), 1);
        EXPECT_NE(unit.err.str().find("brovand --get-fan: no 'fan-control' UIO found under /sys/class/uio\n"),
                  std::string::npos);
        EXPECT_EQ(cmd_fan_sweep(unit.io(), "10", 8000, false), 1);
        EXPECT_NE(unit.err.str().find("brovand --fan-sweep: failed to discover/open fan-control UIO\n"),
                  std::string::npos);
        EXPECT_TRUE(unit.out.str().empty());
        EXPECT_TRUE(unit.pauses.empty());
    }
    {
        Unit unit;
        unit.root.write("/sys/class/uio/uio3/name", "fan-control\n");  // no /dev/uio3
        EXPECT_EQ(cmd_set_fan(unit.io(), "20", false), 1);
        EXPECT_EQ(unit.err.str(),
                  "brovand --set-fan: failed to open fan-control uio3 (Am1S9): failed to open device /dev/uio3: No "
                  "such file or directory (os error 2)\n");
    }
}

TEST(FanOneShotTest, GetFanSnapshotHasNoRequestAnd32RawRegisters) {
    Unit unit;
    const UioPage fan(unit.root, 2, "fan-control");
    fan.write(0x10, 0x9E);  // only the low 7 bits are the duty
    fan.write(0x7C, 0xABCDEF01);
    ASSERT_EQ(cmd_get_fan(unit.io()), 0);
    const std::string line = unit.out.str();
    EXPECT_NE(line.find(" requested_pwm=none commanded_pwm=30 commanded_pwm0=30 commanded_pwm1=0 "), std::string::npos);
    EXPECT_NE(line.find(" raw_pwm0=0x0000009e "), std::string::npos);
    const auto regs = line.find("] raw_regs=[0x00:0x00000000,0x04:0x00000000,");
    ASSERT_NE(regs, std::string::npos);
    EXPECT_TRUE(line.ends_with(",0x7c:0xabcdef01]\n"));
    EXPECT_EQ(std::count(line.begin() + static_cast<std::ptrdiff_t>(regs), line.end(), ':'), 32);
    EXPECT_EQ(fan.read(0x10), 0x9Eu);  // read-only
    EXPECT_TRUE(unit.err.str().empty());
}

TEST(FanOneShotTest, SweepListRules) {
    struct Case {
        std::optional<std::string_view> list;
        std::string_view err;
    };
    const Case cases[] = {
        {std::nullopt,
         "brovand --fan-sweep: missing PWM list (usage: --fan-sweep 0,5,10,15,20,25,30 [--dwell-ms 8000])\n"},
        {"5,,10", "brovand --fan-sweep: empty PWM entry in sweep list\n"},
        {"5,10,", "brovand --fan-sweep: empty PWM entry in sweep list\n"},
        {"", "brovand --fan-sweep: empty PWM entry in sweep list\n"},
        {"5, x1 ,10", "brovand --fan-sweep: invalid PWM entry 'x1' in sweep list\n"},
        {"300", "brovand --fan-sweep: invalid PWM entry '300' in sweep list\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list.value_or("<missing>"));
        Unit unit;
        const UioPage fan(unit.root, 0, "fan-control");
        EXPECT_EQ(cmd_fan_sweep(unit.io(), c.list, 8000, false), 2);
        EXPECT_EQ(unit.err.str(), c.err);
        EXPECT_EQ(fan.read(0x10), 0u);
    }
}

TEST(FanOneShotTest, SweepStepsThroughTrimmedListWithDwellAndClamp) {
    Unit unit;
    const UioPage fan(unit.root, 0, "fan-control");
    ASSERT_EQ(cmd_fan_sweep(unit.io(), " 0 , 40,20 ", 10, false), 0);
    EXPECT_EQ(unit.pauses, (std::vector<milliseconds>{milliseconds(250), milliseconds(250), milliseconds(250)}));
    EXPECT_EQ(fan.read(0x10), 20u);  // the fans stay at the last value
    const std::string out = unit.out.str();
    EXPECT_TRUE(out.starts_with("brovand --fan-sweep: uio=0 variant=Am1S9 dwell_ms=250 values=[0, 40, 20]\n"));
    EXPECT_NE(out.find("brovand --fan-sweep: uio=0 variant=Am1S9 requested_pwm=30 commanded_pwm=30 "),
              std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
    EXPECT_EQ(unit.err.str(),
              "brovand --fan-sweep: clamped requested PWM 40 -> 30 (allow_loud=false; PWM_SAFETY_MAX=30, "
              "PWM_MAX=100)\n");
}

TEST(FanOneShotTest, SweepOnAm2ReportsTheLowPwmFloor) {
    Unit unit;
    const UioPage fan(unit.root, 0, "fan-control");
    const UioPage board(unit.root, 1, "board-control");
    fan.write(0x08, 50);
    ASSERT_EQ(cmd_fan_sweep(unit.io(), "10,20", 1000, false), 0);
    const std::string out = unit.out.str();
    EXPECT_NE(out.find("brovand --fan-sweep: LOW_PWM_FLOOR_PRESENT requested=10 commanded_pwm=10 max_rpm=3000\n"),
              std::string::npos);
    EXPECT_EQ(out.find("LOW_PWM_FLOOR_PRESENT requested=20"), std::string::npos);
}

TEST(FanOneShotTest, DwellRule) {
    struct Case {
        std::optional<std::string_view> word;
        std::uint64_t ms;
    };
    const Case cases[] = {{std::nullopt, 8000}, {"", 8000},        {"+", 8000},     {"-5", 8000},
                          {"abc", 8000},        {"10", 250},       {"100", 250},    {"+500", 500},
                          {"999999", 60000},    {"70000", 60000}, {"99999999999999999999", 8000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word.value_or("<missing>"));
        EXPECT_EQ(sweep_dwell_ms(c.word), c.ms);
    }
}

TEST(FanOneShotTest, JoinIndexedValues) {
    EXPECT_EQ(join_indexed_values({}), "");
    EXPECT_EQ(join_indexed_values({{0, 5}, {3, 120}}), "0:5,3:120");
}

}  // namespace
}  // namespace brovand::main
