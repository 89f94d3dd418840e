/*
 * Small helpers around starting a hybrid run: one swaps the status sender in a launch record, one
 * turns the configured FPGA base address text into a number, and one maps a UART path to a dsPIC
 * address. The two lookups share no state and return unusable input as an error instead of
 * guessing a value.
 */
#include <brovand/modes/s19j_hybrid/launch.hpp>

#include <brovand_common/hex.hpp>

#include <string>

namespace brovand::s19j_hybrid_mining {

namespace {

constexpr std::uint64_t DEFAULT_FPGA_CHAIN_BASE = 0x43C00000;

// A u64 in hexadecimal digits only, with the integer parser's texts.
std::expected<std::uint64_t, brovand_common::text::ParseIntError> parse_hex_u64(std::string_view s) {
    using brovand_common::text::IntErrorKind;
    using brovand_common::text::ParseIntError;
    if (s.empty()) return std::unexpected(ParseIntError{IntErrorKind::Empty});
    std::uint64_t value = 0;
    for (const char c : s) {
        const int digit = brovand_common::hex_digit_value(c);
        if (digit < 0) return std::unexpected(ParseIntError{IntErrorKind::InvalidDigit});
        // Tested before the shift, which would push the top four bits out. Sixteen F digits still
        // fit; one more digit fails here. Leading zeros cost nothing, since the value and not the
        // length is checked.
        if (value > (UINT64_MAX >> 4)) return std::unexpected(ParseIntError{IntErrorKind::PosOverflow});
        value = (value << 4) | static_cast<unsigned>(digit);
    }
    return value;
}

}  // namespace

HybridLaunch attach_launch_handle(HybridLaunch launch, std::optional<MinerStateSender> sender) {
    // Dropping the old sender first closes its channel when it was the last.
    launch.status.reset();
    launch.status = std::move(sender);
    return launch;
}

brovand_common::Error invalid_fpga_chain_base_error(std::string_view parse_error) {
    return brovand_common::Error(std::string(parse_error)).context("Invalid fpga_chain_base hex address");
}

brovand_common::Result<std::uint64_t> fpga_chain_base(const brovand::config::BrovandConfig& config) {
    if (!config.mining.fpga_chain_base) return DEFAULT_FPGA_CHAIN_BASE;
    // Repeated lowercase prefixes all go, so "0x0x10" reads as 0x10. A bare "0x" ends up empty and
    // fails as such, and "0X10" fails on the X.
    std::string_view text = *config.mining.fpga_chain_base;
    while (text.starts_with("0x")) text.remove_prefix(2);
    auto parsed = parse_hex_u64(text);
    if (!parsed) return std::unexpected(invalid_fpga_chain_base_error(parsed.error().message()));
    return *parsed;
}

brovand_common::Error dspic_address_error(std::string_view path) {
    return brovand_common::Error("Cannot derive S19j dsPIC address from serial device '" + std::string(path) + "'");
}

// The match is exact: another spelling of the same device is an error.
brovand_common::Result<std::uint8_t> dspic_address_for_uart(std::string_view path) {
    if (path == "/dev/ttyS1") return std::uint8_t{0x20};
    if (path == "/dev/ttyS2") return std::uint8_t{0x21};
    if (path == "/dev/ttyS3") return std::uint8_t{0x22};
    return std::unexpected(dspic_address_error(path));
}

}  // namespace brovand::s19j_hybrid_mining
