#pragma once
// 32-bit words in byte buffers: block headers, work frames and the words of
// chip replies, little-endian as Bitcoin writes them, big-endian where a
// register or a wire format says so.
//
// At run time each is one four-byte access and at most a byte swap: the
// compiler does not always merge the byte-wise form, and the share checks
// run these on every hash. In constant evaluation they go byte by byte.

#include <bit>
#include <cstdint>
#include <cstring>

namespace brovand_common {

namespace byte_order_detail {

[[nodiscard]] inline std::uint32_t load_native32(const std::uint8_t* p) noexcept {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

inline void store_native32(std::uint8_t* p, std::uint32_t v) noexcept { std::memcpy(p, &v, 4); }

[[nodiscard]] constexpr std::uint32_t to_little(std::uint32_t v) noexcept {
    return std::endian::native == std::endian::little ? v : std::byteswap(v);
}

[[nodiscard]] constexpr std::uint32_t to_big(std::uint32_t v) noexcept {
    return std::endian::native == std::endian::big ? v : std::byteswap(v);
}

}  // namespace byte_order_detail

[[nodiscard]] constexpr std::uint32_t load_le32(const std::uint8_t* p) noexcept {
    if !consteval {
        return byte_order_detail::to_little(byte_order_detail::load_native32(p));
    }
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

[[nodiscard]] constexpr std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    if !consteval {
        return byte_order_detail::to_big(byte_order_detail::load_native32(p));
    }
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

constexpr void store_le32(std::uint8_t* p, std::uint32_t v) noexcept {
    if !consteval {
        byte_order_detail::store_native32(p, byte_order_detail::to_little(v));
        return;
    }
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

constexpr void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
    if !consteval {
        byte_order_detail::store_native32(p, byte_order_detail::to_big(v));
        return;
    }
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace brovand_common
