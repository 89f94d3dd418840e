#pragma once
// Helpers shared by the V1 client's sources.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <brovand_stratum/v1/errors.hpp>
#include <brovand_stratum/work.hpp>

namespace brovand_stratum::v1::client {

// 32 bytes from 64 hex digits; Parse "bad hex: ..." or "expected 32 bytes, got N".
[[nodiscard]] std::expected<work::Bytes32, connection::StratumV1Error> decode_hex32(std::string_view text);

// A hexadecimal u32 as notify fields carry it: optional "+", no "0x",
// leading zeros allowed; errors in the texts of Rust's integer parser.
[[nodiscard]] std::expected<std::uint32_t, std::string> parse_hex_u32(std::string_view text);

}  // namespace brovand_stratum::v1::client
