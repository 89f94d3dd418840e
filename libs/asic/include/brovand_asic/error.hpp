#pragma once
// The error type of the chip layer. Layers above carry it and show its
// one-line display text; the chip drivers give it its variants.

#include <string>

namespace brovand_asic {

class AsicError {
public:
    explicit AsicError(std::string text) noexcept;

    // The one-line display text.
    [[nodiscard]] const std::string& to_string() const noexcept { return m_text; }

    friend bool operator==(const AsicError&, const AsicError&) = default;

private:
    std::string m_text;
};

}  // namespace brovand_asic
