#include <brovand_hal/serial.hpp>

#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/uart_16550_model.hpp>
#include <brovand_hal/sim/uart_identity.hpp>

namespace brovand_hal::serial {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using Write = sim::Uart16550Model::Write;

TEST(UartDivisor, TableRatesAndEdges) {
    struct Case {
        std::uint32_t base;
        bool dlf;
        std::uint32_t baud;
        std::uint32_t divisor;
        std::uint32_t fraction;
        std::uint32_t actual;
    };
    const Case cases[] = {
        {6249999, false, 115200, 54, 0, 115740},   {6249999, false, 3125000, 2, 0, 3124999},
        {6249999, false, 1562500, 4, 0, 1562499},  {6249999, false, 6250000, 1, 0, 6249999},
        {3000000, false, 115200, 26, 0, 115384},   {1562500, true, 115200, 13, 144, 115207},
        {1562500, true, 1562500, 1, 0, 1562500},   {1562500, true, 3125000, 1, 128, 1041666},
        {6249999, false, 0, 1, 0, 6249999},        {1562500, true, 0, 1, 0, 1562500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.base << " " << c.baud);
        const UartDivisor d = compute_uart_divisor(c.base, c.dlf, c.baud);
        EXPECT_EQ(d.divisor, c.divisor);
        EXPECT_EQ(d.fraction, c.fraction);
        EXPECT_EQ(d.actual_baud, c.actual);
    }
}

struct MmioRig {
    TempRoot temp;
    sim::UartCellsReset cells;
    std::shared_ptr<sim::FakePhysMem> mem = std::make_shared<sim::FakePhysMem>();
    std::shared_ptr<sim::Uart16550Model> uart = std::make_shared<sim::Uart16550Model>();
    HwEnv env;

    explicit MmioRig(std::uint64_t base = 0x41001000) {
        mem->place(base, 4096, uart);
        env.root = temp.root();
        env.clock = std::make_shared<sim::FakeHwClock>();
        env.mem = mem;
    }
};

TEST(SimDevmemUart, OpenProgramsRegistersInOrderAndLogs) {
    MmioRig rig;
    rig.uart->push_rx(std::vector<std::uint8_t>{9, 9, 9});  // stale input
    EnvOverride no_parity = EnvOverride::unset("BROVA_AM2_IER_BOSMINER_PARITY");
    EnvOverride no_out2 = EnvOverride::unset("BROVA_AM2_MCR_OUT2");
    CaptureSubscriber logs;

    auto uart = DevmemUart::open(rig.env, "/dev/ttyS1", 115200);
    ASSERT_TRUE(uart) << uart.error().to_string();
    EXPECT_EQ(rig.mem->mapped(), std::vector<std::uint64_t>{0x41001000});
    const std::vector<Write> expected = {
        {UART_IER, 0x00, false}, {UART_FCR, 0x07, false}, {UART_LCR, 0x80, false}, {UART_RBR_THR, 54, true},
        {UART_IER, 0, true},     {UART_LCR, 0x03, true},  {UART_MCR, 0x03, false},
    };
    EXPECT_EQ(rig.uart->writes(), expected);
    EXPECT_EQ(rig.uart->rx_pending(), 0u);
    EXPECT_EQ(uart->baud(), 115200u);

    const auto set = logs.with_message("DevmemUart baud set");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].field("divisor"), "54");
    EXPECT_EQ(set[0].field("actual_baud"), "115740");
    const auto opened = logs.with_message("DevmemUart opened (bypassing kernel serial driver)");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].field("base_addr"), "0x41001000");
    EXPECT_EQ(opened[0].field("mcr"), "0x03");
    EXPECT_EQ(opened[0].field("lcr"), "0x03");
    EXPECT_TRUE(logs.contains("DevmemUart: skipping kernel driver unbind (am2 safe mode)"));

    ASSERT_TRUE(uart->set_baud(0));
    EXPECT_EQ(rig.uart->divisor(), 1u);
}

TEST(SimDevmemUart, DlfTableLoadsTheFraction) {
    MmioRig rig(0x0500D000);
    // The CV1835 table is never selected in production; its rows are
    // reached here through the divisor load of a UART built on them.
    const UartDivisor d = compute_uart_divisor(cv1835_uart_table().entries[1].base_baud, true, 115200);
    EXPECT_EQ(d.divisor, 13u);
    EXPECT_EQ(d.fraction, 144u);
    EXPECT_EQ(d.actual_baud, 115207u);
}

TEST(SimDevmemUart, ParitySwitchIsTheSevenValueTestUntrimmed) {
    struct Case {
        const char* value;
        bool on;
    };
    const Case cases[] = {{"YES", true}, {"1", true}, {"TRUE", true}, {"Yes", false}, {" 1", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        MmioRig rig;
        EnvOverride parity("BROVA_AM2_IER_BOSMINER_PARITY", c.value);
        auto uart = DevmemUart::open(rig.env, "/dev/ttyS1", 115200);
        ASSERT_TRUE(uart);
        EXPECT_EQ(rig.uart->ier(), c.on ? 0x05u : 0x00u);
        EXPECT_EQ(rig.uart->lcr(), c.on ? 0x13u : 0x03u);
    }
}

TEST(SimDevmemUart, OpenNoUnbindWritesNothingAndReportsTheAssumedRate) {
    MmioRig rig;
    rig.uart->preset(UART_IER, 0x05);
    rig.uart->preset(UART_LCR, 0x13);
    rig.uart->preset(UART_MCR, 0x0B);
    CaptureSubscriber logs;

    auto uart = DevmemUart::open_no_unbind(rig.env, "/dev/ttyS1", 3125000);
    ASSERT_TRUE(uart);
    EXPECT_TRUE(rig.uart->writes().empty());
    EXPECT_EQ(uart->baud(), 3125000u);
    const auto opened = logs.with_message("DevmemUart opened in preserve-state passthrough mode");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].field("assumed_baud"), "3125000");
    EXPECT_EQ(opened[0].field("mcr"), "0x0B");
    EXPECT_EQ(opened[0].field("ier"), "0x05");
}

TEST(SimDevmemUart, TableSelectionMismatchAndUnknownPaths) {
    MmioRig rig(0x481AA000);
    // Zynq table, AM335x declared: refused before anything is mapped.
    ASSERT_TRUE(declare_uart_platform(UartPlatform::Am335x));
    auto refused = DevmemUart::open(rig.env, "/dev/ttyS1", 115200);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "UART table/platform mismatch: active table is Zynq but the platform declared itself Am335x. Refusing "
              "to mmap (a Am335x unit using the Zynq table would fault — e.g. AM335x without "
              "select_uart_table_am335x() SIGBUSes at 0x41001000). Call the matching select_uart_table_* at platform "
              "init.");
    EXPECT_TRUE(rig.mem->mapped().empty());

    ASSERT_TRUE(select_uart_table_am335x());
    ASSERT_TRUE(select_uart_table_am335x());  // again: nothing changes
    EXPECT_EQ(active_uart_table().platform, UartPlatform::Am335x);
    auto uart = DevmemUart::open(rig.env, "/dev/ttyS5", 115200);
    ASSERT_TRUE(uart) << uart.error().to_string();
    EXPECT_EQ(rig.uart->divisor(), 26u);
    auto missing = DevmemUart::open(rig.env, "/dev/ttyS3", 115200);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Unknown UART path '/dev/ttyS3' — not in MMIO map");

    auto again = declare_uart_platform(UartPlatform::Zynq);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "UART platform identity already declared (Am335x); refusing to change to Zynq");
}

TEST(SimDevmemUart, SelectingAm335xAfterAnotherDeclarationIsRefused) {
    sim::UartCellsReset cells;
    ASSERT_TRUE(declare_uart_platform(UartPlatform::Zynq));
    auto refused = select_uart_table_am335x();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "UART platform identity already declared (Zynq); refusing to select the Am335x table mid-run");
    EXPECT_EQ(active_uart_table().platform, UartPlatform::Zynq);
}

TEST(SimDevmemUart, MapFailuresLeaveNothingBehind) {
    MmioRig rig;
    rig.mem->fail_map(0x41001000, EACCES);
    auto mapped = DevmemUart::open(rig.env, "/dev/ttyS1", 115200);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().to_string(), "platform error: mmap UART at 0x41001000 failed: Permission denied (os error 13)");

    rig.mem->fail_open(ENOENT);
    auto opened = DevmemUart::open(rig.env, "/dev/ttyS1", 115200);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), HalError::Kind::DeviceOpen);
    EXPECT_EQ(opened.error().text(), "/dev/mem");
    EXPECT_EQ(rig.mem->live_mappings(), 0);
}

TEST(SimDevmemUart, Out2DecisionBySwitchAndFingerprint) {
    struct Case {
        const char* name;
        std::optional<std::string> out2_env;
        std::optional<std::string> override_env;
        sim::UartIdentity identity;
        std::string_view path;
        std::uint8_t want;
    };
    const sim::UartIdentity xil25{"zynq-bm3-am2", "am2-s19jpro-xil-25", "", false};
    const Case cases[] = {
        {"switch on", "1", std::nullopt, {}, "/dev/ttyS1", 1},
        {"switch off beats fingerprint", "0", std::nullopt, xil25, "/dev/ttyS1", 0},
        {"switch not utf-8", std::string("\xff"), std::nullopt, xil25, "/dev/ttyS1", 0},
        {"override not utf-8", std::nullopt, std::string("\xfe"), xil25, "/dev/ttyS1", 0},
        {"fingerprint, no variant file", std::nullopt, std::nullopt, xil25, "/dev/ttyS1", 2},
        {"fingerprint, Kovu in any case", std::nullopt, std::nullopt,
         {"zynq-bm3-am2", "am2-s19jpro-xil-25", " kOVU \n", true}, "/dev/ttyS2", 2},
        {"fingerprint, empty variant", std::nullopt, std::nullopt, {"zynq-bm3-am2", "x-xil-25", "  ", true}, "/dev/ttyS1", 2},
        {"fingerprint, other variant", std::nullopt, std::nullopt, {"zynq-bm3-am2", "x-xil-25", "APW12", true}, "/dev/ttyS1", 0},
        {"not a built-in port", std::nullopt, std::nullopt, xil25, "/dev/ttyS0", 0},
        {"other platform", std::nullopt, std::nullopt, {"zynq-bm1-am1", "x-xil-25", "", false}, "/dev/ttyS1", 0},
        {"am2-s19j with override", std::nullopt, "TRUE", {"zynq-bm3-am2", "am2-s19j", "", false}, "/dev/ttyS1", 2},
        {"am2-s19j without override", std::nullopt, std::nullopt, {"zynq-bm3-am2", "am2-s19j", "", false}, "/dev/ttyS1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot temp;
        sim::write_uart_identity(temp, c.identity);
        EnvOverride out2 = c.out2_env ? EnvOverride("BROVA_AM2_MCR_OUT2", *c.out2_env)
                                      : EnvOverride::unset("BROVA_AM2_MCR_OUT2");
        EnvOverride over = c.override_env ? EnvOverride("BROVA_AM2_XIL25_FINGERPRINT_OVERRIDE", *c.override_env)
                                          : EnvOverride::unset("BROVA_AM2_XIL25_FINGERPRINT_OVERRIDE");
        EXPECT_EQ(mcr_out2_wanted(temp.root(), c.path), c.want);
    }
}

TEST(SimDevmemUart, OpenAssertsOut2WhenTheFingerprintAsks) {
    MmioRig rig;
    sim::write_uart_identity(rig.temp, {"zynq-bm3-am2", "am2-s19jpro-xil-25", "", false});
    EnvOverride no_out2 = EnvOverride::unset("BROVA_AM2_MCR_OUT2");
    CaptureSubscriber logs;
    auto uart = DevmemUart::open(rig.env, "/dev/ttyS1", 3125000);
    ASSERT_TRUE(uart);
    EXPECT_EQ(rig.uart->mcr(), 0x0Bu);
    const auto ev = logs.with_message("DevmemUart: MCR=DTR+RTS+OUT2 selected by XIL-25 board fingerprint");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].field("board_target_suffix"), "xil-25");
}

TEST(UartIdentityFiles, ReadFirstNonemptySkipsMissingAndBlankFiles) {
    TempRoot temp;
    temp.write("/etc/b", "  \n");
    temp.write("/etc/c", " zynq \n");
    constexpr std::string_view paths[] = {"/etc/a", "/etc/b", "/etc/c"};
    EXPECT_EQ(read_first_nonempty(temp.root(), paths), "zynq");
    constexpr std::string_view none[] = {"/etc/a", "/etc/b"};
    EXPECT_EQ(read_first_nonempty(temp.root(), none), std::nullopt);
}

}  // namespace
}  // namespace brovand_hal::serial
