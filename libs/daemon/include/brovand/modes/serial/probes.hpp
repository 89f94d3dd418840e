#pragma once
// Probes of the serial bring-up: the GetAddress chip count, the NoPic
// liveness probe over three baud rates, the PIC firmware-version ladder of
// the BM1362 direct path with its reply classes, and the post-enable chain
// UART probe (a diagnostic only).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <brovand/modes/serial/run_state.hpp>
#include <brovand_common/error.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace brovand::serial_mining {

struct VersionReply {
    bool valid = false;
    // Meaningful only when valid.
    std::uint8_t version = 0;
    friend bool operator==(const VersionReply&, const VersionReply&) = default;
};

// Whether a GET_VERSION reply (its first `limit` bytes) carries a firmware
// byte, and which.
[[nodiscard]] VersionReply classify_version_reply(std::span<const std::uint8_t> reply, std::size_t limit);
// "empty", "all-zero", "all-ff", "shift-left-bus-noise", "valid-fw" or
// "unknown".
[[nodiscard]] std::string_view version_reply_class(std::span<const std::uint8_t> reply);
// The last six texts, oldest first, joined by " | ".
[[nodiscard]] std::string format_recent_samples(std::span<const std::string> samples);

// Up to three attempts of the framed and the short GET_VERSION through the
// service; the firmware byte of the first valid reply.
[[nodiscard]] brovand_common::Result<std::uint8_t> probe_pic_version(
    const brovand_hal::HwEnv& env, const std::optional<brovand_hal::i2c::I2cServiceHandle>& service,
    std::uint8_t pic_addr);

// Logs whether the chain UART receives anything for 500 ms after the
// voltage enable. Never fails.
void probe_chain_uart_after_enable(const brovand_hal::HwEnv& env, std::string_view device, std::uint8_t pic_addr);

// Response length 9, GetAddress broadcast, 200 ms, replies collected for
// 500 ms: the chips that answered (a failed send is ignored). A stop `link`
// carries ends it with an error before the answer window.
[[nodiscard]] brovand_hal::HalResult<std::size_t> get_address_probe(const brovand_hal::HwEnv& env,
                                                                    brovand_hal::serial_chain::SerialChainBackend& link);

// BM1368/BM1370 after the NoPic PSU enable: GetAddress at 3,000,000, then
// 1,000,000, then 115,200 baud. The open link of the first answering rate of
// 1,000,000 or more (the live handle); none after an answer at 115,200 or
// none at all, which without board temperatures ends the run.
[[nodiscard]] brovand_common::Result<std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend>>
nopic_liveness_probe(SerialRunState& state);

}  // namespace brovand::serial_mining
