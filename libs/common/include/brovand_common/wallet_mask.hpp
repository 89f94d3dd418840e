#pragma once
// Display masks for wallet addresses and long identifiers: logs, API answers
// and outgoing messages show enough of them for an operator to recognise,
// never the whole value. Both functions are pure and thread-safe.

#include <string>
#include <string_view>
#include <utility>

namespace brovand_common::wallet_mask {

// The text mask_pool_username gives back: either the caller's own input,
// untouched and uncopied, or an owned masked copy. A borrowed result views
// the input, so it must not outlive it.
class MaskedText {
public:
    [[nodiscard]] static MaskedText borrowed(std::string_view text) noexcept { return MaskedText(text); }
    [[nodiscard]] static MaskedText owned(std::string text) noexcept { return MaskedText(std::move(text)); }

    [[nodiscard]] std::string_view view() const noexcept {
        return m_is_borrowed ? m_borrowed : std::string_view(m_owned);
    }
    [[nodiscard]] bool is_borrowed() const noexcept { return m_is_borrowed; }
    // An owned string in either case (copies a borrowed view).
    [[nodiscard]] std::string into_string() && {
        return m_is_borrowed ? std::string(m_borrowed) : std::move(m_owned);
    }

    friend bool operator==(const MaskedText& a, std::string_view b) noexcept { return a.view() == b; }

private:
    explicit MaskedText(std::string_view text) noexcept : m_borrowed(text), m_is_borrowed(true) {}
    explicit MaskedText(std::string text) noexcept : m_owned(std::move(text)), m_is_borrowed(false) {}

    std::string_view m_borrowed;
    std::string m_owned;
    bool m_is_borrowed;
};

// One identifier shortened to its first 6 and last 4 characters around "…";
// texts of 11 characters or fewer come back whole. Counts Unicode scalar
// values, so a multi-byte character is never cut.
[[nodiscard]] std::string mask_middle(std::string_view text);

// Free text with every wallet-address-like token (bech32 with a known
// human-readable part, base58 of 25 to 35 characters, or 32/40/64 hex digits,
// each a whole alphanumeric word) replaced by its mask_middle form; all else
// is kept byte for byte. Without a token the input itself comes back.
[[nodiscard]] MaskedText mask_pool_username(std::string_view text);

}  // namespace brovand_common::wallet_mask
