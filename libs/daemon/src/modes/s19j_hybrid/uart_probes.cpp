#include <brovand/modes/s19j_hybrid/uart_probes.hpp>

#include <array>
#include <chrono>
#include <span>
#include <thread>

#include <brovand/modes/s19j_hybrid/chain_ops.hpp>
#include <brovand/modes/s19j_hybrid/presence.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/serial.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace blog = brovand_common::log;
using brovand_hal::HalResult;

namespace brovand::s19j_hybrid_mining {

namespace {

constexpr std::array<std::string_view, 8> CANDIDATES = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3",
                                                       "/dev/ttyS4", "/dev/ttyS5", "/dev/ttyS6", "/dev/ttyS7"};
constexpr std::uint8_t GET_ADDRESS[] = {0x52, 0x05, 0x00, 0x00};
constexpr std::uint32_t REG_RBR = 0x00;
constexpr std::uint32_t REG_LSR = 0x14;
constexpr std::size_t RX_CAPACITY = 256;
constexpr std::size_t RX_PREVIEW = 16;

using brovand_common::hex2;

}  // namespace

HalResult<std::size_t> probe_chain_uart_after_enable(const brovand_hal::HwEnv& env, std::uint8_t chain_id,
                                                     std::string_view chain_uart_device, std::uint8_t pic_addr) {
    env.clock->sleep(std::chrono::milliseconds(200));
    auto uart = brovand_hal::serial::DevmemUart::open_no_unbind(env, chain_uart_device, 115200);
    if (!uart) {
        BROVAND_WARN(TARGET, "Post-ENABLE chain UART probe: DevmemUart::open failed — failing closed before Phase 4-7",
                     blog::text("error", uart.error().to_string()),
                     blog::text("chain_uart_device", chain_uart_device));
        return std::unexpected(with_context("Post-ENABLE chain UART probe failed to open UART", uart.error()));
    }
    std::array<std::uint8_t, RX_CAPACITY> rx{};
    std::size_t count = 0;
    const auto deadline = env.clock->now() + std::chrono::milliseconds(500);
    // The deadline is only looked at while nothing waits: a continuous
    // stream is read to the buffer's end.
    while (count < RX_CAPACITY) {
        if ((uart->read_reg(REG_LSR) & 0x01) != 0) {
            rx[count++] = static_cast<std::uint8_t>(uart->read_reg(REG_RBR));
            continue;
        }
        if (env.clock->now() >= deadline) break;
        std::this_thread::yield();
    }
    const std::span<const std::uint8_t> preview(rx.data(), std::min(count, RX_PREVIEW));
    BROVAND_INFO(TARGET,
                 "Post-ENABLE chain UART rail-evidence probe (rx_bytes>0 is early UART evidence; GetAddress remains "
                 "authoritative)",
                 blog::field("chain_id", chain_id), blog::text("chain_uart_device", chain_uart_device),
                 blog::text("selected_pic_addr", hex2(pic_addr)), blog::field("rx_bytes_pre_init", count),
                 blog::display("rx_preview", brovand_common::text::debug_hex_bytes(preview)));
    if (count == 0) {
        BROVAND_WARN(TARGET,
                     "Post-ENABLE chain UART probe: 0 bytes in 500 ms - proceeding to BM1362 init anyway. This gate is "
                     "informational, NOT a precondition. The chip-register relay hypothesis (BM1362 0x2C/0x34) is "
                     "falsified for .25 and remains disabled; authoritative success is the GetAddress enumeration "
                     "count in init_asic_chain, not 500ms post-ENABLE chatter.",
                     blog::field("chain_id", chain_id), blog::text("chain_uart_device", chain_uart_device),
                     blog::text("pic_addr", hex2(pic_addr)));
    } else {
        BROVAND_INFO(TARGET,
                     "Post-ENABLE chain UART probe: chain is electrically alive — BM1362 init may still need "
                     "adjustment but the rail is up.",
                     blog::field("chain_id", chain_id), blog::text("chain_uart_device", chain_uart_device),
                     blog::field("rx_bytes_pre_init", count));
    }
    return count;
}

std::optional<std::pair<std::string, std::uint32_t>> uart_fallback_scan(const brovand_hal::HwEnv& env,
                                                                        std::string_view default_device) {
    std::vector<std::string> quoted;
    for (const std::string_view c : CANDIDATES) quoted.push_back(brovand_common::text::debug_str(c));
    BROVAND_INFO(TARGET, "UART probe: scanning {} for chip presence", brovand_common::text::debug_list(quoted),
                 blog::text("default_device", default_device));
    std::optional<std::pair<std::string, std::uint32_t>> best;
    for (const std::string_view path : CANDIDATES) {
        auto opened = brovand_hal::serial_chain::SerialChainBackend::open(env, 0, path, 115200);
        if (!opened) {
            BROVAND_WARN(TARGET, "UART probe: open failed", blog::text("path", path),
                         blog::text("error", opened.error().to_string()));
            continue;
        }
        auto& chain = **opened;
        chain.set_response_len(9);
        (void)chain.read_all_responses(0);
        if (auto sent = chain.send_command(GET_ADDRESS); !sent) {
            BROVAND_WARN(TARGET, "UART probe: send_get_address failed", blog::text("path", path),
                         blog::text("error", sent.error().to_string()));
            continue;
        }
        (void)chain.drain();
        const std::string summary = read_presence_frames(chain, 300);
        const std::uint32_t count = parse_unique_chip_addrs(summary);
        BROVAND_INFO(TARGET, "UART probe: result", blog::text("path", path), blog::field("unique_chip_addrs", count),
                     blog::text("summary", summary));
        if (!best || count > best->second) best = std::pair{std::string(path), count};
    }
    if (best && best->second > 0) {
        BROVAND_INFO(TARGET, "UART fallback scan SUCCESS: chain UART traffic detected on {}", best->first,
                     blog::text("selected", best->first), blog::field("chips", best->second));
        return best;
    }
    BROVAND_WARN(TARGET,
                 "UART fallback scan complete: all scanned PL UART candidates returned 0 chips. Chain UART path is "
                 "broken upstream of the kernel UART driver (FPGA UART relay not asserted, OR HBx_RESET still "
                 "asserted, OR chips electrically dead).",
                 blog::field("scanned_nodes", CANDIDATES.size()));
    return std::nullopt;
}

}  // namespace brovand::s19j_hybrid_mining
