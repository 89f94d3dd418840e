#include <brovand/modes/serial/chain_common.hpp>

#include <brovand/modes/serial/probes.hpp>
#include <brovand/modes/serial/selection.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace brovand::serial_mining {

namespace {
using namespace std::chrono_literals;

constexpr std::array<std::array<std::uint8_t, 8>, 4> RESET_FRAMES = {{
    {0x55, 0x05, 0x00, 0x00},
    {0x53, 0x05, 0x00, 0x00},
    {0x58, 0x09, 0x00, 0x18, 0x00, 0xC1, 0x00, 0xB0},
    {0x51, 0x09, 0x00, 0x18, 0x00, 0xC1, 0x00, 0xB0},
}};
constexpr std::array<std::size_t, 4> RESET_LENGTHS = {4, 4, 8, 8};

constexpr std::array<PllEntry, 17> BM1362_PLL = {{
    {0x50A00141, 400}, {0x50A50141, 412}, {0x50AA0141, 425}, {0x50AF0141, 437}, {0x50B40141, 450},
    {0x50B90141, 462}, {0x50BE0141, 475}, {0x50C30141, 487}, {0x50C80141, 500}, {0x50CD0141, 512},
    {0x50D20141, 525}, {0x50D70141, 537}, {0x50DC0141, 550}, {0x50E10141, 562}, {0x50E60141, 575},
    {0x50EB0141, 587}, {0x50EF0141, 597},
}};

void send_reset_frames(const brovand_hal::HwEnv& env, std::string_view device, std::uint32_t baud,
                       std::string_view label, const brovand_hal::StopCheck& stop) {
    auto opened = brovand_hal::serial_chain::SerialChainBackend::open(env, 0, device, baud);
    if (!opened) return;
    const brovand_hal::serial_chain::StopCheckScope gate(**opened, stop);
    BROVAND_INFO(TARGET, "Sending chain_inactive at {}", label);
    for (std::size_t i = 0; i < RESET_FRAMES.size(); ++i) {
        (void)(*opened)->send_command(std::span<const std::uint8_t>(RESET_FRAMES[i].data(), RESET_LENGTHS[i]));
    }
    (void)pause_unless_stopped(*env.clock, **opened, 20ms);
}

}  // namespace

std::uint32_t fast_chain_baud(const brovand_hal::HwEnv& env) {
    // Any failure to read the node's metadata counts as absent.
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(env.root.resolve("/dev/uio0"), ec);
    return !ec && std::filesystem::exists(st) ? 3'125'000 : 3'000'000;
}

void reset_asic_baud(const brovand_hal::HwEnv& env, std::string_view device, const brovand_hal::StopCheck& stop) {
    const std::uint32_t fast = fast_chain_baud(env);
    BROVAND_INFO(TARGET, "Hot-start baud reset: trying common baud rates (fast={})", fast);
    send_reset_frames(env, device, fast, fmt::format("{}M", fast / 1'000'000), stop);
    if (fast != 3'000'000 && !brovand_hal::stop_requested(stop)) {
        send_reset_frames(env, device, 1'562'500, "1.5625M", stop);
    }
    if (!brovand_hal::sleep_unless_stopped(*env.clock, 50ms, stop)) return;
    BROVAND_INFO(TARGET, "Baud reset complete — ASICs should be at 115200");
}

brovand_common::Result<std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend>> open_bringup_link(
    const brovand_hal::HwEnv& env, std::string_view device, const brovand_hal::StopCheck& stop, OpenNotice notice) {
    if (brovand_hal::stop_requested(stop)) return std::unexpected(brovand_asic::bringup::stopped());
    if (notice == OpenNotice::Announce) BROVAND_INFO(TARGET, "Opening {} at 115200 baud for init", device);
    auto opened = brovand_hal::serial_chain::SerialChainBackend::open(env, 0, device, 115200);
    if (!opened) {
        return std::unexpected(
            brovand_common::Error(opened.error().to_string()).context("Failed to open serial port at 115200"));
    }
    return std::move(*opened);
}

bool pause_unless_stopped(brovand_hal::HwClock& clock, const brovand_hal::serial_chain::SerialChainBackend& link,
                          brovand_hal::HwClock::Duration duration) {
    return brovand_hal::sleep_unless_stopped(clock, duration, link.stop_check());
}

PllEntry bm1362_pll_for_mhz(std::uint16_t freq_mhz) {
    PllEntry best = BM1362_PLL.front();
    int best_distance = std::abs(static_cast<int>(freq_mhz) - static_cast<int>(best.mhz));
    for (const PllEntry& e : BM1362_PLL) {
        const int d = std::abs(static_cast<int>(freq_mhz) - static_cast<int>(e.mhz));
        if (d < best_distance) {
            best = e;
            best_distance = d;
        }
    }
    return best;
}

std::array<std::uint8_t, 8> register_payload(std::uint8_t header, std::uint8_t addr, std::uint8_t reg,
                                             std::uint32_t value) {
    return {header,
            0x09,
            addr,
            reg,
            static_cast<std::uint8_t>(value >> 24),
            static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value)};
}

brovand_hal::HalResult<void> write_register_one(brovand_hal::serial_chain::SerialChainBackend& link,
                                                std::uint8_t addr, std::uint8_t reg, std::uint32_t value) {
    return link.send_command(register_payload(0x41, addr, reg, value));
}

brovand_hal::HalResult<void> set_chip_address(brovand_hal::serial_chain::SerialChainBackend& link,
                                              std::uint8_t addr) {
    const std::array<std::uint8_t, 4> payload = {0x40, 0x05, addr, 0x00};
    return link.send_command(payload);
}

brovand_hal::HalResult<void> chain_inactive(brovand_hal::serial_chain::SerialChainBackend& link) {
    constexpr std::array<std::uint8_t, 4> payload = {0x53, 0x05, 0x00, 0x00};
    return link.send_command(payload);
}

namespace {

brovand_common::Status link_status(brovand_hal::HalResult<void> sent) {
    if (!sent) return std::unexpected(brovand_common::Error(sent.error().to_string()));
    return {};
}

}  // namespace

brovand_common::Status UartTransport::write_all(std::uint8_t reg, std::uint32_t value) {
    return link_status(m_link.write_register_all(reg, value));
}

brovand_common::Status UartTransport::write_one(std::uint8_t addr, std::uint8_t reg, std::uint32_t value) {
    return link_status(write_register_one(m_link, addr, reg, value));
}

brovand_common::Status UartTransport::chain_inactive() { return link_status(serial_mining::chain_inactive(m_link)); }

brovand_common::Status UartTransport::set_address(std::uint8_t addr) {
    return link_status(set_chip_address(m_link, addr));
}

brovand_common::Status UartTransport::host_baud(std::uint32_t /*divisor*/) {
    return brovand_common::fail("a chain UART has no host baud divisor step");
}

brovand_common::Status UartTransport::work_time(std::uint32_t /*value*/) {
    return brovand_common::fail("a chain UART has no work time register");
}

void UartTransport::pause(std::chrono::milliseconds duration) { m_env.clock->sleep(duration); }

brovand_common::Result<std::size_t> UartTransport::count() {
    auto answered = get_address_probe(m_env, m_link);
    if (!answered) return std::unexpected(brovand_common::Error(answered.error().to_string()));
    return *answered;
}

}  // namespace brovand::serial_mining
