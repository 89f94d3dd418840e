// Memory-mapped 16550 chain UARTs: the per-board register tables, the
// process-wide table choice, the OUT2 decision and DevmemUart itself.

#include <brovand_hal/serial.hpp>

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/devmem.hpp>
#include <brovand_hal/hw_env.hpp>

namespace blog = brovand_common::log;
namespace env = brovand_common::env;

namespace brovand_hal::serial {
namespace {

constexpr std::string_view TARGET = "brovand_hal::serial";
constexpr std::string_view PARITY_ENV = "BROVA_AM2_IER_BOSMINER_PARITY";
constexpr std::string_view MCR_OUT2_ENV = "BROVA_AM2_MCR_OUT2";
constexpr std::string_view XIL25_OVERRIDE_ENV = "BROVA_AM2_XIL25_FINGERPRINT_OVERRIDE";

constexpr UartMmioEntry ZYNQ_ROWS[] = {
    {"/dev/ttyS1", 0x41001000, 6249999, 4096, false},
    {"/dev/ttyS2", 0x41011000, 6249999, 4096, false},
    {"/dev/ttyS3", 0x41021000, 6249999, 4096, false},
    {"/dev/ttyS4", 0x41031000, 6249999, 4096, false},
};
constexpr UartMmioEntry CV1835_ROWS[] = {
    {"/dev/ttyS0", 0x0500C000, 1562500, 4096, true}, {"/dev/ttyS1", 0x0500D000, 1562500, 4096, true},
    {"/dev/ttyS2", 0x0500E000, 1562500, 4096, true}, {"/dev/ttyS3", 0x0500F000, 1562500, 4096, true},
    {"/dev/ttyS4", 0x05010000, 1562500, 4096, true},
};
constexpr UartMmioEntry AM335X_ROWS[] = {
    {"/dev/ttyS1", 0x48022000, 3000000, 4096, false},
    {"/dev/ttyS2", 0x48024000, 3000000, 4096, false},
    {"/dev/ttyS4", 0x481A8000, 3000000, 4096, false},
    {"/dev/ttyS5", 0x481AA000, 3000000, 4096, false},
};

const UartPlatformTable ZYNQ_TABLE{UartPlatform::Zynq, ZYNQ_ROWS};
const UartPlatformTable CV1835_TABLE{UartPlatform::Cv1835, CV1835_ROWS};
const UartPlatformTable AM335X_TABLE{UartPlatform::Am335x, AM335X_ROWS};

// The two set-once cells: -1 while unset, else a UartPlatform value. The
// table cell names the table by its kind (each kind has one table).
constexpr int UNSET = -1;
std::atomic<int> g_active_table{UNSET};
std::atomic<int> g_declared{UNSET};

const UartPlatformTable& table_of(int kind) {
    switch (static_cast<UartPlatform>(kind)) {
        case UartPlatform::Cv1835:
            return CV1835_TABLE;
        case UartPlatform::Am335x:
            return AM335X_TABLE;
        case UartPlatform::Zynq:
            break;
    }
    return ZYNQ_TABLE;
}

bool parity_on() {
    const auto value = env::var(PARITY_ENV);
    return value && brovand_common::text::is_truthy(*value);
}

using brovand_common::hex2;
using brovand_common::hex8;

}  // namespace

// Test hook (declared in the simulator headers, not in the public ones): the
// process-wide cells back to unset.
namespace detail {
void reset_uart_cells_for_tests() {
    g_active_table.store(UNSET);
    g_declared.store(UNSET);
}
}  // namespace detail

std::string_view uart_platform_name(UartPlatform platform) {
    switch (platform) {
        case UartPlatform::Zynq:
            return "Zynq";
        case UartPlatform::Cv1835:
            return "Cv1835";
        case UartPlatform::Am335x:
            return "Am335x";
    }
    return "Zynq";
}

const UartPlatformTable& zynq_uart_table() { return ZYNQ_TABLE; }
const UartPlatformTable& cv1835_uart_table() { return CV1835_TABLE; }
const UartPlatformTable& am335x_uart_table() { return AM335X_TABLE; }

const UartPlatformTable& active_uart_table() {
    const int kind = g_active_table.load(std::memory_order_acquire);
    return kind == UNSET ? ZYNQ_TABLE : table_of(kind);
}

std::optional<UartPlatform> declared_uart_platform() {
    const int kind = g_declared.load(std::memory_order_acquire);
    if (kind == UNSET) return std::nullopt;
    return static_cast<UartPlatform>(kind);
}

std::expected<void, std::string> declare_uart_platform(UartPlatform platform) {
    int expected = UNSET;
    if (g_declared.compare_exchange_strong(expected, static_cast<int>(platform), std::memory_order_acq_rel)) return {};
    if (expected == static_cast<int>(platform)) return {};
    return std::unexpected(fmt::format("UART platform identity already declared ({}); refusing to change to {}",
                                       uart_platform_name(static_cast<UartPlatform>(expected)),
                                       uart_platform_name(platform)));
}

std::expected<void, std::string> select_uart_table_am335x() {
    const int am335x = static_cast<int>(UartPlatform::Am335x);
    int current = g_active_table.load(std::memory_order_acquire);
    // Already selected: nothing more happens.
    if (current == am335x) return {};
    if (current == UNSET) {
        if (const auto declared = declared_uart_platform(); declared && *declared != UartPlatform::Am335x) {
            return std::unexpected(fmt::format("UART platform identity already declared ({}); refusing to select the {} table mid-run",
                                               uart_platform_name(*declared), uart_platform_name(UartPlatform::Am335x)));
        }
        // A concurrent first selection leaves exactly one value in the cell.
        (void)g_active_table.compare_exchange_strong(current, am335x, std::memory_order_acq_rel);
        if (current == UNSET) current = am335x;
    }
    if (current != am335x) {
        return std::unexpected(
            fmt::format("UART MMIO table already selected ({} entries) — refusing to change to a {}-entry table mid-run",
                        table_of(current).entries.size(), AM335X_TABLE.entries.size()));
    }
    return declare_uart_platform(UartPlatform::Am335x);
}

HalResult<UartMmioEntry> lookup_uart_entry(std::string_view path, std::string_view missing_format) {
    const UartPlatformTable& table = active_uart_table();
    if (const auto declared = declared_uart_platform(); declared && *declared != table.platform) {
        const auto active = uart_platform_name(table.platform);
        const auto decl = uart_platform_name(*declared);
        return std::unexpected(HalError::platform(fmt::format(
            "UART table/platform mismatch: active table is {} but the platform declared itself {}. Refusing to mmap "
            "(a {} unit using the {} table would fault — e.g. AM335x without select_uart_table_am335x() SIGBUSes at "
            "0x41001000). Call the matching select_uart_table_* at platform init.",
            active, decl, decl, active)));
    }
    for (const UartMmioEntry& row : table.entries) {
        if (row.path == path) return row;
    }
    return std::unexpected(HalError::platform(fmt::format(fmt::runtime(missing_format), path)));
}

std::optional<std::string> read_first_nonempty(const brovand_common::fs::Root& root,
                                               std::span<const std::string_view> paths) {
    for (std::string_view path : paths) {
        if (auto text = brovand_common::fs::read_trimmed_nonempty(root, path)) return text;
    }
    return std::nullopt;
}

std::uint8_t mcr_out2_wanted(const brovand_common::fs::Root& root, std::string_view path) {
    for (std::string_view name : {MCR_OUT2_ENV, XIL25_OVERRIDE_ENV}) {
        if (env::var_bytes(name) && !env::var(name)) return 0;
    }
    if (const auto forced = env::var(MCR_OUT2_ENV)) return brovand_common::text::is_truthy(*forced) ? 1 : 0;

    if (!is_builtin_port(path)) return 0;
    constexpr std::string_view PLATFORM_FILES[] = {"/etc/brovaos/platform", "/etc/rur_platform"};
    if (read_first_nonempty(root, PLATFORM_FILES) != "zynq-bm3-am2") return 0;
    constexpr std::string_view TARGET_FILES[] = {"/etc/brovaos/board_target"};
    const auto target = read_first_nonempty(root, TARGET_FILES);
    if (!target) return 0;
    const auto override_value = env::var(XIL25_OVERRIDE_ENV);
    const bool overridden = override_value && brovand_common::text::is_truthy(*override_value);
    if (!target->ends_with("xil-25") && !(*target == "am2-s19j" && overridden)) return 0;
    auto variant = brovand_common::fs::read_to_string(root, "/etc/brovaos/psu_hardware_variant");
    if (!variant) return 2;
    const std::string_view trimmed = brovand_common::text::trim(*variant);
    if (trimmed.empty() || brovand_common::ascii_case::equals_ignoring_case(trimmed, "kovu")) return 2;
    return 0;
}

UartDivisor compute_uart_divisor(std::uint32_t base_baud, bool has_dlf, std::uint32_t baud) {
    UartDivisor out;
    if (baud == 0) {
        out.divisor = 1;
        out.fraction = 0;
    } else if (has_dlf) {
        const std::uint64_t q = (static_cast<std::uint64_t>(base_baud) * 256 + baud / 2) / baud;
        out.divisor = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, q / 256));
        out.fraction = static_cast<std::uint32_t>(q % 256);
    } else {
        const std::uint64_t d = (static_cast<std::uint64_t>(base_baud) + baud / 2) / baud;
        out.divisor = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, d));
    }
    if (has_dlf) {
        const std::uint64_t scaled =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(out.divisor) * 256 + out.fraction, 0xFFFFFFFFu);
        out.actual_baud = static_cast<std::uint32_t>(static_cast<std::uint64_t>(base_baud) * 256 / scaled);
    } else {
        out.actual_baud = base_baud / out.divisor;
    }
    return out;
}

DevmemUart::DevmemUart(std::string path, std::unique_ptr<RegisterBlock> regs, UartMmioEntry entry, std::uint32_t baud)
    : m_path(std::move(path)), m_regs(std::move(regs)), m_entry(entry), m_baud(baud) {}

// The mapping goes with the register block; registers stay as they are (the
// kernel driver still owns the device node).
DevmemUart::~DevmemUart() = default;

HalResult<DevmemUart> DevmemUart::map_common(std::string_view path) {
    auto entry = lookup_uart_entry(path, "Unknown UART path '{}' — not in MMIO map");
    if (!entry) return std::unexpected(std::move(entry.error()));
    return DevmemUart(std::string(path), nullptr, *entry, 0);
}

namespace {

// Maps the row's page; the mmap failure carries the UART's own text.
HalResult<std::unique_ptr<RegisterBlock>> map_uart_page(const HwEnv& env, const UartMmioEntry& row,
                                                        std::string_view path) {
    auto block = env.mem->map(row.phys_base, row.map_size, path);
    if (block) return block;
    if (block.error().kind() == HalError::Kind::MmapFailed) {
        return std::unexpected(HalError::platform(fmt::format("mmap UART at 0x{:08X} failed: {}", row.phys_base,
                                                              OsError::from_errno(block.error().errnum()).to_string())));
    }
    return std::unexpected(std::move(block.error()));
}

}  // namespace

HalResult<DevmemUart> DevmemUart::open(const HwEnv& env, std::string_view path, std::uint32_t baud) {
    auto uart = map_common(path);
    if (!uart) return uart;
    BROVAND_INFO(TARGET, "DevmemUart: skipping kernel driver unbind (am2 safe mode)", blog::text("path", path));
    auto regs = map_uart_page(env, uart->m_entry, path);
    if (!regs) return std::unexpected(std::move(regs.error()));
    uart->m_regs = std::move(*regs);

    if (parity_on()) {
        uart->write_reg(UART_IER, 0x05);
        BROVAND_INFO(TARGET, "DevmemUart: Wave-27.2 IER=0x05 (BROVA_AM2_IER_BOSMINER_PARITY=1, bosminer-strace parity)",
                     blog::text("path", path), blog::text("ier", "0x05"));
    } else {
        uart->write_reg(UART_IER, 0x00);
    }
    uart->write_reg(UART_FCR, 0x07);
    // A failure here drops the UART, which releases the mapping.
    if (auto set = uart->set_baud(baud); !set) return std::unexpected(std::move(set.error()));

    switch (mcr_out2_wanted(env.root, path)) {
        case 1:
            uart->write_reg(UART_MCR, MCR_OUT2_ASSERTED);
            BROVAND_INFO(TARGET, "DevmemUart: MCR=DTR+RTS+OUT2 (BROVA_AM2_MCR_OUT2=1)", blog::text("path", path),
                         blog::text("mcr", "0x0B"));
            break;
        case 2:
            uart->write_reg(UART_MCR, MCR_OUT2_ASSERTED);
            BROVAND_INFO(TARGET, "DevmemUart: MCR=DTR+RTS+OUT2 selected by XIL-25 board fingerprint",
                         blog::text("path", path), blog::text("mcr", "0x0B"), blog::text("platform", "zynq-bm3-am2"),
                         blog::text("board_target_suffix", "xil-25"));
            break;
        default:
            uart->write_reg(UART_MCR, 0x03);
            break;
    }
    for (int i = 0; i < 256 && (uart->read_reg(UART_LSR) & LSR_DR) != 0; ++i) (void)uart->read_reg(UART_RBR_THR);

    BROVAND_INFO(TARGET, "DevmemUart opened (bypassing kernel serial driver)", blog::text("path", path),
                 blog::field("baud", baud), blog::display("base_addr", hex8(uart->m_entry.phys_base)),
                 blog::field("has_dlf", uart->m_entry.has_dlf), blog::display("mcr", hex2(uart->read_reg(UART_MCR))),
                 blog::display("ier", hex2(uart->read_reg(UART_IER))),
                 blog::display("lcr", hex2(uart->read_reg(UART_LCR))));
    return uart;
}

HalResult<DevmemUart> DevmemUart::open_no_unbind(const HwEnv& env, std::string_view path, std::uint32_t assumed_baud) {
    auto uart = map_common(path);
    if (!uart) return uart;
    BROVAND_INFO(TARGET, "DevmemUart: preserving inherited kernel/UART state (no unbind, no reset, no baud rewrite)",
                 blog::text("path", path));
    auto regs = map_uart_page(env, uart->m_entry, path);
    if (!regs) return std::unexpected(std::move(regs.error()));
    uart->m_regs = std::move(*regs);
    uart->m_baud = assumed_baud;
    BROVAND_INFO(TARGET, "DevmemUart opened in preserve-state passthrough mode", blog::text("path", path),
                 blog::field("assumed_baud", assumed_baud), blog::display("base_addr", hex8(uart->m_entry.phys_base)),
                 blog::field("has_dlf", uart->m_entry.has_dlf), blog::display("mcr", hex2(uart->read_reg(UART_MCR))),
                 blog::display("ier", hex2(uart->read_reg(UART_IER))),
                 blog::display("lcr", hex2(uart->read_reg(UART_LCR))));
    return uart;
}

HalResult<void> DevmemUart::set_baud(std::uint32_t baud) {
    const UartPlatformTable& table = active_uart_table();
    const UartMmioEntry* row = nullptr;
    for (const UartMmioEntry& r : table.entries) {
        if (r.path == m_path) {
            row = &r;
            break;
        }
    }
    if (row == nullptr) {
        return std::unexpected(
            HalError::platform(fmt::format("DevmemUart::set_baud: path '{}' not in MMIO map", m_path)));
    }
    const UartDivisor div = compute_uart_divisor(row->base_baud, row->has_dlf, baud);
    const bool parity = parity_on();
    write_reg(UART_LCR, read_reg(UART_LCR) | 0x80);
    write_reg(UART_RBR_THR, div.divisor & 0xFF);
    write_reg(UART_IER, (div.divisor >> 8) & 0xFF);
    if (row->has_dlf) write_reg(UART_DLF, div.fraction);
    write_reg(UART_LCR, parity ? 0x13 : 0x03);
    BROVAND_DEBUG(TARGET, "DevmemUart baud set", blog::field("baud", baud), blog::field("divisor", div.divisor),
                  blog::field("fractional", div.fraction), blog::field("has_dlf", row->has_dlf),
                  blog::field("actual_baud", div.actual_baud));
    m_baud = baud;
    return {};
}

}  // namespace brovand_hal::serial
