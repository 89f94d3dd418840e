#pragma once
// Helpers shared by the V1 client's sources.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <brovand_stratum/router_config.hpp>
#include <brovand_stratum/v1/client.hpp>
#include <brovand_stratum/v1/errors.hpp>
#include <brovand_stratum/work.hpp>

namespace brovand_stratum::v1::client {

// 32 bytes from 64 hex digits; Parse "bad hex: ..." or "expected 32 bytes, got N".
[[nodiscard]] std::expected<work::Bytes32, connection::StratumV1Error> decode_hex32(std::string_view text);

// A hexadecimal u32 as notify fields carry it: optional "+", no "0x",
// leading zeros allowed; errors in the texts of Rust's integer parser.
[[nodiscard]] std::expected<std::uint32_t, std::string> parse_hex_u32(std::string_view text);

// One event on the status channel; a closed channel is logged, not an error.
brovand_common::runtime::Task<void> send_event(const StratumV1Client::StatusSender& tx, StratumEvent event);

// The routing mode asks for the weighted split ("weighted_split" in any case).
[[nodiscard]] bool split_requested(const router::StratumRouterConfig& c);

}  // namespace brovand_stratum::v1::client
