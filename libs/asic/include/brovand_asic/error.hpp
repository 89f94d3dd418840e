#pragma once
// The error type of the chip layer. Layers above carry it and show its
// one-line display text; it also carries the voltage controllers' failures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <brovand_hal/error.hpp>

namespace brovand_asic {

class AsicError {
public:
    enum class Kind : std::uint8_t {
        Hal,
        UnknownChip,
        NoChipsDetected,
        Pic,
        CrcMismatch,
        FifoTimeout,
        InitFailed,
        InvalidParameter,
    };

    // "HAL error: {}"
    [[nodiscard]] static AsicError hal(brovand_hal::HalError error);
    // "unknown chip ID: 0x{:04X}"
    [[nodiscard]] static AsicError unknown_chip(std::uint16_t chip_id);
    // "no chips detected on chain {}"
    [[nodiscard]] static AsicError no_chips_detected(std::uint8_t chain_id);
    // A voltage controller's failure: its 7-bit address and what went wrong.
    // "PIC error on addr 0x{:02X}: {}"
    [[nodiscard]] static AsicError pic(std::uint8_t addr, std::string_view detail);
    // "CRC error on chain {}: expected 0x{:02X}, got 0x{:02X}"
    [[nodiscard]] static AsicError crc_mismatch(std::uint8_t chain_id, std::uint8_t expected, std::uint8_t actual);
    // "FIFO timeout on chain {}: {}"
    [[nodiscard]] static AsicError fifo_timeout(std::uint8_t chain_id, std::string detail);
    // "chip init failed on chain {}: {}"
    [[nodiscard]] static AsicError init_failed(std::uint8_t chain_id, std::string detail);
    // "invalid parameter: {}"
    [[nodiscard]] static AsicError invalid_parameter(std::string text);

    [[nodiscard]] Kind kind() const noexcept { return m_kind; }
    // The wrapped hardware error (Hal only).
    [[nodiscard]] const brovand_hal::HalError* hal_error() const noexcept { return m_hal ? &*m_hal : nullptr; }
    // UnknownChip's identifier.
    [[nodiscard]] std::uint16_t chip_id() const noexcept { return m_chip_id; }
    // NoChipsDetected, CrcMismatch, FifoTimeout, InitFailed.
    [[nodiscard]] std::uint8_t chain_id() const noexcept { return m_byte; }
    // Pic's controller address.
    [[nodiscard]] std::uint8_t addr() const noexcept { return m_byte; }
    [[nodiscard]] std::uint8_t expected() const noexcept { return m_expected; }
    [[nodiscard]] std::uint8_t actual() const noexcept { return m_actual; }
    // Pic, FifoTimeout and InitFailed's detail; InvalidParameter's text.
    [[nodiscard]] const std::string& detail() const noexcept { return m_detail; }

    // The one-line display text.
    [[nodiscard]] std::string to_string() const;
    // The variant name with its fields: `UnknownChip { chip_id: 4962 }`,
    // `InvalidParameter("no midstates provided")`.
    [[nodiscard]] std::string debug() const;
    // The variant's name: "Hal", "UnknownChip", ...
    [[nodiscard]] std::string_view variant_name() const noexcept;

    friend bool operator==(const AsicError&, const AsicError&) = default;

private:
    explicit AsicError(Kind kind) noexcept : m_kind(kind) {}

    Kind m_kind;
    std::uint16_t m_chip_id = 0;
    std::uint8_t m_byte = 0;
    std::uint8_t m_expected = 0;
    std::uint8_t m_actual = 0;
    std::string m_detail;
    std::optional<brovand_hal::HalError> m_hal;
};

}  // namespace brovand_asic

template <>
struct fmt::formatter<brovand_asic::AsicError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const brovand_asic::AsicError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
