#include "brovand_api_types/re_catalog.hpp"

namespace brovand_api_types::re_catalog {

namespace {

constexpr AsicRegisterRow BM1387_REGISTERS[] = {
    {0x00, "ChipAddress", 0x13870000, "CHIP_ID[31:16]=0x1387 + ADDR[7:0] chip address"},
    {0x08, "Hashrate", 0x80000000, "Hash rate in 2^24 units"},
    {0x0C, "PllParameter", 0x00000000, "FBDIV[31:24] / REFDIV[23:16] / POSTDIV1[15:8] / POSTDIV2[7:0]"},
    {0x18, "TicketMask", 0x00000000, "Difficulty mask (bit-reversed encoding)"},
    {0x1C, "MiscControl", 0x00000000, "Baud divider + clock + GPIO + AsicBoost enable"},
    {0x20, "I2cControl", 0x01000000, "I2C bus master register passthrough"},
};

constexpr AsicRegisterRow BM1397_REGISTERS[] = {
    {0x00, "ChipAddress", 0x13971800, "CHIP_ID[31:16] + CORE_NUM[15:8] + ADDR[7:0]"},
    {0x04, "HashRate", 0x80000000, "Hash rate in 2^24 units"},
    {0x08, "Pll0Parameter", 0xC0600161, "PLL0 \u2014 hash clock configuration"},
    {0x0C, "ChipNonceOffset", 0x00000000, "Per-chip nonce offset"},
    {0x10, "HashCountingNumber", 0x00000000, "Nonce range / hash counting config"},
    {0x14, "TicketMask", 0x00000000, "Difficulty filter mask"},
    {0x18, "MiscControl", 0x00003A01, "Baud + clock select + GPIO config"},
    {0x1C, "I2cControl", 0x01000000, "I2C interface passthrough"},
    {0x20, "OrderedClockEnable", 0x0000FFFF, "16 clock domain enable flags"},
    {0x28, "FastUartConfig", 0x0600000F, "High-speed UART dividers"},
    {0x2C, "UartRelay", 0x000F0000, "UART relay with gap counter"},
    {0x38, "TicketMask2", 0x00000000, "Extended ticket mask (post-AsicBoost)"},
    {0x3C, "CoreRegisterControl", 0x00004000, "Indirect core-register access (read trigger)"},
    {0x40, "CoreRegisterValue", 0x00000000, "Indirect core-register readback"},
    {0x44, "ExtTempSensorRead", 0x00000100, "External temp sensor passthrough"},
    {0x48, "ErrorFlag", 0xFF000000, "Command + work error counts"},
    {0x4C, "NonceErrorCounter", 0x00000000, "Bad-nonce counter (HW errors)"},
    {0x50, "NonceOverflowCounter", 0x00000000, "Nonce-space exhaustion counter"},
    {0x54, "AnalogMuxControl", 0x00000000, "Temperature diode / VDD mux selector"},
    {0x58, "IoDriverStrength", 0x02112111, "IO pad drive strength"},
    {0x5C, "TimeOut", 0x0000FFFF, "Watchdog / timeout value"},
    {0x60, "Pll1Parameter", 0x00640111, "PLL1 configuration"},
    {0x64, "Pll2Parameter", 0x00680111, "PLL2 configuration"},
    {0x68, "Pll3Parameter", 0x00700111, "PLL3 \u2014 baud-rate clock source"},
    {0x6C, "OrderedClockMonitor", 0x00000000, "Clock monitoring"},
    {0x70, "Pll0Divider", 0x03040607, "PLL0 output divider chain (PRE-WRITE 0x0F0F0F00 to prevent glitch)"},
    {0x74, "Pll1Divider", 0x03040506, "PLL1 output divider chain"},
    {0x78, "Pll2Divider", 0x03040506, "PLL2 output divider chain"},
    {0x7C, "Pll3Divider", 0x03040505, "PLL3 output divider chain"},
    {0x80, "ClockOrderControl0", 0xD95C8410, "Core clock ordering (low 32)"},
    {0x84, "ClockOrderControl1", 0xFB73EA62, "Core clock ordering (high 32)"},
    {0x8C, "ClockOrderStatus", 0x00000000, "Clock order readback"},
};

constexpr AsicCommandRow ASIC_COMMANDS[] = {
    {"set_chip_address", 0x41, 0x40, false},
    {"get_address", 0x54, 0x52, true},
    {"chain_inactive", 0x55, 0x53, true},
    {"set_config", 0x58, 0x51, false},
};

constexpr ColdBootStepRow COLD_BOOT_STEPS[] = {
    {"fpga_reset", true, true},
    {"open_uart115200", true, true},
    {"get_address", true, true},
    {"chain_inactive_triple", true, true},
    {"set_chip_address_seq", true, true},
    {"family_preamble", false, true},
    {"pll_setup", true, true},
    {"misc_ctrl_baud_upgrade", true, true},
    {"ticket_mask_config", true, true},
    {"open_core", true, false},
    {"hash_counting", false, true},
    {"frequency_ramp", true, true},
};

// Chip addresses are spaced 256 / chip_count apart, integer part.
constexpr StrideExample STRIDE_EXAMPLES[] = {
    {114, 256 / 114},
    {108, 256 / 108},
    {77, 256 / 77},
};

constexpr FanSafetyCap FAN_SAFETY_CAPS[] = {
    {"quiet_home", "Quiet Home", 10, 10},
    {"home", "Home", 30, 30},
    {"balanced", "Balanced", 64, 64},
    {"advanced", "Advanced", 100, 100},
    {"hashrate_max", "Hashrate Max", 100, 100},
};

constexpr UartTransIoctl UART_TRANS_IOCTLS[] = {
    {"mmap_config", 1}, {"set_baud", 2}, {"get_baud", 3},  {"reset_fifo", 4},
    {"flush_tx", 5},    {"flush_rx", 6}, {"get_nonce", 9}, {"send_work", 10},
};

constexpr FpgaRegisterRow FPGA_COMMON[] = {
    {0x00, "VERSION", "r", "[31:28]MINER_TYPE [27:20]MODEL [15:12]MAJOR [11:8]MINOR [7:0]PATCH"},
    {0x04, "BUILD_ID", "r", "Unix timestamp of bitstream build"},
    {0x08, "CTRL_REG", "rw", "[4]BM139X [3]ENABLE [2:1]MIDSTATE_CNT [0]ERR_CNT_CLEAR"},
    {0x0C, "STAT_REG", "r", "Reserved"},
    {0x10, "BAUD_REG", "rw", "Baud rate divisor (200 MHz / (16 * (N+1)))"},
    {0x14, "WORK_TIME", "rw", "Work delay counter (0-335 ms range)"},
    {0x18, "ERR_COUNTER", "r", "CRC error count"},
};
constexpr FpgaRegisterRow FPGA_CMD[] = {
    {0x00, "CMD_RX_FIFO", "r", "Response data (2 words per response)"},
    {0x04, "CMD_TX_FIFO", "w", "Command data without CRC (max 9 bytes, 4-byte aligned)"},
    {0x08, "CMD_CTRL_REG", "rw", "[2]IRQ_EN [1]RST_TX_FIFO [0]RST_RX_FIFO"},
    {0x0C, "CMD_STAT_REG", "r", "[4]IRQ_PEND [3]TX_FULL [2]TX_EMPTY [1]RX_FULL [0]RX_EMPTY"},
};
constexpr FpgaRegisterRow FPGA_WORK_RX[] = {
    {0x00, "WORK_RX_FIFO", "r", "Nonce response (2 words per response)"},
    {0x08, "WORK_RX_CTRL_REG", "rw", "[2]IRQ_EN [0]RST_RX_FIFO"},
    {0x0C, "WORK_RX_STAT_REG", "r", "[4]IRQ_PEND [1]RX_FULL [0]RX_EMPTY"},
};
constexpr FpgaRegisterRow FPGA_WORK_TX[] = {
    {0x04, "WORK_TX_FIFO", "w", "Mining work submission"},
    {0x08, "WORK_TX_CTRL_REG", "rw", "[2]IRQ_EN [1]RST_TX_FIFO"},
    {0x0C, "WORK_TX_STAT_REG", "r", "[4]IRQ_PEND [3]TX_FULL [2]TX_EMPTY"},
    {0x10, "WORK_TX_IRQ_THR", "rw", "IRQ trigger threshold (default ~200 words)"},
    {0x14, "WORK_TX_LAST_ID", "r", "Last transmitted work ID"},
};
constexpr FpgaWindow FPGA_WINDOWS[] = {
    {"common", 0, FPGA_COMMON},
    {"cmd", 1, FPGA_CMD},
    {"work_rx", 2, FPGA_WORK_RX},
    {"work_tx", 3, FPGA_WORK_TX},
};

// The voltage columns are the same for every family; only the ohms differ.
constexpr DiodeReferenceRow diode_row(std::string_view pin, std::uint32_t ohms, std::uint32_t tolerance) {
    DiodeReferenceRow row{pin, ohms, tolerance, std::nullopt, std::nullopt, std::nullopt};
    if (pin == "bi_bo") {
        row.voltage_v = 0.0F;
        row.voltage_tolerance_v = 0.05F;
    } else if (pin == "rst" || pin == "rx_ri" || pin == "tx_co") {
        row.voltage_v = 1.7F;
        row.voltage_tolerance_v = 0.1F;
    } else if (pin == "clk") {
        row.voltage_range_v = std::array<float, 2>{0.7F, 0.9F};
    }
    return row;
}

constexpr DiodeReferenceRow S17_ROWS[] = {
    diode_row("bi_bo", 1200, 20),  diode_row("rst", 1200, 20),   diode_row("rx_ri", 420, 20),
    diode_row("tx_co", 1200, 20),  diode_row("clk", 1200, 20),   diode_row("ldo1v8", 400, 20),
    diode_row("ldo0v8", 20, 5),
};
constexpr DiodeReferenceRow S17E_ROWS[] = {
    diode_row("bi_bo", 1015, 50),  diode_row("rst", 970, 50),    diode_row("rx_ri", 500, 50),
    diode_row("tx_co", 1015, 50),  diode_row("clk", 1015, 50),   diode_row("ldo1v8", 400, 50),
    diode_row("ldo0v8", 25, 5),
};
constexpr DiodeReferenceRow S19_ROWS[] = {
    diode_row("bi_bo", 1220, 20),  diode_row("rst", 980, 20),    diode_row("rx_ri", 390, 20),
    diode_row("tx_co", 1220, 20),  diode_row("clk", 1220, 20),   diode_row("ldo1v8", 440, 20),
    diode_row("ldo0v8", 20, 5),
};
constexpr DiodeFamily DIODE_FAMILIES[] = {
    {"s17_family", S17_ROWS},
    {"s17e_family", S17E_ROWS},
    {"s19_family", S19_ROWS},
};

constexpr std::string_view FIXTURE_SOURCE = "Zelvane internal reverse-engineering";
constexpr FixtureWarning FIXTURE_WARNINGS[] = {
    {"fixture_pre_open_core_voltage", "AMTC S21 fixture uses Pre_Open_Core_Voltage=1500 (15.0 V).",
     "Treat 15.0 V pre-open as fixture/pattern-test evidence, not normal production cold-boot evidence.",
     "Explicit lab flag required before any implementation may use 15.0 V pre-open.", FIXTURE_SOURCE},
    {"bm1370_tail_block_not_bm1362_default", "BM1370/S21 fixture paths include a B9/54/B9/3C tail block.",
     "Do not make that tail block normal for S19j Pro BM1362 AM2; keep it diagnostic-only.",
     "Diagnostic/lab path only.", FIXTURE_SOURCE},
    {"fixture_core_counts_are_not_voltage_policy", "S21 fixture RE helps pin BM1368 core layout and PLL behavior.",
     "Use it as register/profile evidence only; voltage policy must come from the target production platform.",
     "No automatic voltage lift from fixture-only constants.", FIXTURE_SOURCE},
};

}  // namespace

AsicRegisterMap bm1387_register_map() { return {"bm1387", "BM1387", BM1387_REGISTERS}; }
AsicRegisterMap bm1397_register_map() { return {"bm1397", "BM1397+", BM1397_REGISTERS}; }
std::span<const AsicCommandRow> asic_commands() { return ASIC_COMMANDS; }
std::span<const ColdBootStepRow> cold_boot_steps() { return COLD_BOOT_STEPS; }
std::span<const StrideExample> bm1397plus_stride_examples() { return STRIDE_EXAMPLES; }
std::span<const FanSafetyCap> fan_safety_caps() { return FAN_SAFETY_CAPS; }
std::span<const UartTransIoctl> uart_trans_ioctls() { return UART_TRANS_IOCTLS; }
std::span<const FpgaWindow> fpga_windows() { return FPGA_WINDOWS; }
std::span<const DiodeFamily> diode_families() { return DIODE_FAMILIES; }
std::span<const FixtureWarning> fixture_warnings() { return FIXTURE_WARNINGS; }

}  // namespace brovand_api_types::re_catalog
