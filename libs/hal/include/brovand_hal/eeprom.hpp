#pragma once
// What the daemon learned about each hash board from its EEPROM, and which
// FPGA register layout a chain uses. Plain values; their debug forms are what
// log lines show ("Classified { chain_id: 2, preamble: [5, 17], sku: Bhb56902 }").

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace brovand_hal::eeprom {

// The hash-board model. Only BhbS9 carries a payload (its chain index).
class HashboardSku {
public:
    enum class Kind : std::uint8_t {
        Bhb42601,
        Bhb42801,
        Bhb42611,
        Bhb42603,
        Bhb42621,
        Bhb42641,
        Bhb42631,
        Bhb42632,
        Bhb42651,
        Bhb42811,
        Bhb42821,
        Bhb42831,
        Bhb42803,
        Bhb42701,
        Bhb42841,
        Bhb56902,
        BhbS9,
        BhbS11,
        BhbS17,
        BhbT15,
    };

    // Any member but BhbS9 (which needs its chain index: use bhb_s9).
    explicit constexpr HashboardSku(Kind kind) noexcept : m_kind(kind) {}
    [[nodiscard]] static constexpr HashboardSku bhb_s9(std::uint8_t chain_index) noexcept {
        HashboardSku sku(Kind::BhbS9);
        sku.m_chain_index = chain_index;
        return sku;
    }

    [[nodiscard]] constexpr Kind kind() const noexcept { return m_kind; }
    // The payload of BhbS9; none for every other member.
    [[nodiscard]] constexpr std::optional<std::uint8_t> chain_index() const noexcept {
        if (m_kind != Kind::BhbS9) return std::nullopt;
        return m_chain_index;
    }

    friend constexpr bool operator==(const HashboardSku&, const HashboardSku&) = default;

private:
    Kind m_kind;
    std::uint8_t m_chain_index = 0;
};

// The first two bytes of a hash-board EEPROM image (0x05 0x11: BHB56902).
using Preamble = std::array<std::uint8_t, 2>;

// The outcome of reading and classifying one chain's hash-board EEPROM.
struct Classified {
    std::uint8_t chain_id;
    Preamble preamble;
    HashboardSku sku;
    friend bool operator==(const Classified&, const Classified&) = default;
};
// Read, but the first two bytes name no known board.
struct MalformedPreamble {
    std::uint8_t chain_id;
    Preamble preamble;
    friend bool operator==(const MalformedPreamble&, const MalformedPreamble&) = default;
};
// No board answers in that slot.
struct Unpopulated {
    std::uint8_t chain_id;
    friend bool operator==(const Unpopulated&, const Unpopulated&) = default;
};
// The EEPROM did not answer in time.
struct Timeout {
    std::uint8_t chain_id;
    friend bool operator==(const Timeout&, const Timeout&) = default;
};
struct ReadError {
    std::uint8_t chain_id;
    friend bool operator==(const ReadError&, const ReadError&) = default;
};
using EepromClassification = std::variant<Classified, MalformedPreamble, Unpopulated, Timeout, ReadError>;

// Binds a chain to its board model.
struct SkuBinding {
    std::uint8_t chain_id;
    HashboardSku sku;
    friend bool operator==(const SkuBinding&, const SkuBinding&) = default;
};

// Register layout of an FPGA chain engine.
enum class FpgaChainLayout : std::uint8_t { Am1S9, Am2Uio16 };

// Debug forms: member name, then its fields in braces in declaration order.
[[nodiscard]] std::string debug(const HashboardSku& sku);
[[nodiscard]] std::string debug(const EepromClassification& outcome);
[[nodiscard]] std::string debug(const SkuBinding& binding);
[[nodiscard]] std::string debug(FpgaChainLayout layout);

}  // namespace brovand_hal::eeprom
