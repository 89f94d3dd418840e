#pragma once
// Version-4 (random) UUIDs: diagnostic job ids and report file names.
//
// The canonical text is the lower-case hyphenated form (36 characters).
// Parsing also accepts the other forms these ids take once they have been
// through files, URLs and operators' hands: 32 hex digits with no hyphens,
// the hyphenated form in braces, and the "urn:uuid:" prefix. Hex digits may
// be of either case.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_common {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // Length of the hyphenated text.
    static constexpr std::size_t HYPHENATED_LEN = 36;

    // The nil UUID (all zero).
    constexpr Uuid() noexcept = default;
    constexpr explicit Uuid(const Bytes& bytes) noexcept : m_bytes(bytes) {}

    // A fresh random UUID, version 4, RFC 4122 variant, from the system's
    // cryptographic random source.
    [[nodiscard]] static Uuid new_v4() noexcept;

    // Parses the hyphenated, 32-hex, braced ("{...}") and "urn:uuid:" forms.
    // Any version and variant is accepted; anything else gives nullopt.
    [[nodiscard]] static std::optional<Uuid> parse(std::string_view text) noexcept;

    [[nodiscard]] constexpr const Bytes& bytes() const noexcept { return m_bytes; }
    [[nodiscard]] constexpr bool is_nil() const noexcept {
        for (auto b : m_bytes) {
            if (b != 0) return false;
        }
        return true;
    }
    // The version nibble (4 for new_v4()).
    [[nodiscard]] constexpr unsigned version() const noexcept { return m_bytes[6] >> 4U; }

    // Lower-case hyphenated text, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
    [[nodiscard]] std::string hyphenated() const;
    // Writes the hyphenated text into out (exactly HYPHENATED_LEN chars, no
    // terminator), for callers that format without allocating.
    void write_hyphenated(char* out) const noexcept;
    // Lower-case 32 hex digits, no hyphens.
    [[nodiscard]] std::string simple() const;

    friend constexpr bool operator==(const Uuid&, const Uuid&) noexcept = default;
    friend constexpr auto operator<=>(const Uuid&, const Uuid&) noexcept = default;

private:
    Bytes m_bytes{};
};

}  // namespace brovand_common

template <>
struct std::hash<brovand_common::Uuid> {
    std::size_t operator()(const brovand_common::Uuid& u) const noexcept {
        // Version-4 ids are random, so folding the bytes is enough.
        std::uint64_t h = 0;
        for (auto b : u.bytes()) h = (h * 0x100000001b3ULL) ^ b;
        return static_cast<std::size_t>(h);
    }
};
