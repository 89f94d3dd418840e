#pragma once
// Shared between the channel handler and the job-table messages.

#include <brovand_stratum/v2/channel.hpp>

#include <brovand_common/lossy_utf8.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brovand_stratum::v2::channel::detail {

inline constexpr std::string_view LOG_TARGET = "brovand_stratum::v2::channel";

// Little-endian reads; the caller has checked the length.
[[nodiscard]] std::uint16_t u16_at(std::span<const std::uint8_t> p, std::size_t k);
[[nodiscard]] std::uint32_t u32_at(std::span<const std::uint8_t> p, std::size_t k);
[[nodiscard]] std::uint64_t u64_at(std::span<const std::uint8_t> p, std::size_t k);
[[nodiscard]] U256 u256_at(std::span<const std::uint8_t> p, std::size_t k);

using brovand_common::text::lossy_utf8;

// An optional id as log text: the number, or "None".
[[nodiscard]] std::string optional_id(std::optional<std::uint32_t> id);

void on_new_mining_job(ChannelState& state, std::span<const std::uint8_t> payload);
void on_new_extended_mining_job(ChannelState& state, std::span<const std::uint8_t> payload);
void on_set_new_prev_hash(ChannelState& state, std::span<const std::uint8_t> payload);

}  // namespace brovand_stratum::v2::channel::detail
