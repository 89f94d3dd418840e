#pragma once
// Bytes from a device or a peer shown as text: valid UTF-8 passes unchanged,
// each maximal invalid subsequence becomes U+FFFD.

#include <cstdint>
#include <span>
#include <string>

namespace brovand_common::text {

[[nodiscard]] std::string lossy_utf8(std::span<const std::uint8_t> bytes);

}  // namespace brovand_common::text
