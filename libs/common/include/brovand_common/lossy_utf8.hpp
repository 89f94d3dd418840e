#pragma once
// Bytes from a device or a peer shown as text: valid UTF-8 passes unchanged,
// each maximal invalid subsequence becomes U+FFFD.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brovand_common::text {

[[nodiscard]] std::string lossy_utf8(std::span<const std::uint8_t> bytes);

// The same for bytes held as characters (a socket read, a file, a child's
// output).
[[nodiscard]] inline std::string lossy_utf8(std::string_view bytes) {
    return lossy_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace brovand_common::text
