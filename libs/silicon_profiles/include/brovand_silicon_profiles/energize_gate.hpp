#pragma once
// The energize gate: before a mining mode powers hash boards or chip rails,
// it classifies each chain's EEPROM header into a probe and asks the gate
// which chains may be energized. A mixed, malformed or (unless the mode says
// otherwise) slow-to-answer board produces a refusal; strict mode refuses
// the whole step on any refusal.

#include <brovand_hal/eeprom.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace brovand_silicon_profiles::energize_gate {

using brovand_hal::eeprom::HashboardSku;

// ---- probes: one per chain, built by the calling mode ----------------------

struct Identified {
    HashboardSku sku;
    std::uint8_t chain = 0;
    // Chosen by the caller; chains with different signatures are mixed.
    std::uint16_t board_signature = 0;
};
struct MalformedPreamble {
    std::array<std::uint8_t, 2> evidence{};  // the first two header bytes as read
    std::uint8_t chain = 0;
};
struct BlankEeprom {
    std::uint8_t chain = 0;
};
struct EepromReadinessTimeout {
    std::uint8_t chain = 0;
};
struct EepromUnreadable {
    std::uint8_t chain = 0;
};

using EnergizeProbe = std::variant<Identified, MalformedPreamble, BlankEeprom, EepromReadinessTimeout, EepromUnreadable>;

// ---- refusals ---------------------------------------------------------------

namespace refusal {
struct MalformedPreamble {
    std::uint8_t chain = 0;
    std::array<std::uint8_t, 2> evidence{};
    friend bool operator==(const MalformedPreamble&, const MalformedPreamble&) = default;
};
struct EepromReadinessTimeout {
    std::uint8_t chain = 0;
    friend bool operator==(const EepromReadinessTimeout&, const EepromReadinessTimeout&) = default;
};
struct MixedSku {
    HashboardSku local;
    HashboardSku other;
    std::uint8_t chain = 0;
    std::uint8_t other_chain = 0;
    friend bool operator==(const MixedSku&, const MixedSku&) = default;
};
// Never produced by evaluate(); a caller that binds profiles may report it.
struct ProfileBindFail {
    std::uint8_t chain = 0;
    std::array<std::uint8_t, 2> evidence{};
    friend bool operator==(const ProfileBindFail&, const ProfileBindFail&) = default;
};
}  // namespace refusal

using EnergizeRefusal = std::variant<refusal::MalformedPreamble, refusal::EepromReadinessTimeout,
                                     refusal::MixedSku, refusal::ProfileBindFail>;

struct EnergizeVerdict {
    std::vector<Identified> accepted;        // in input order
    std::vector<EnergizeRefusal> refusals;   // per-probe refusals, then mixed pairs
};

// The gate's own SKU text ("BHB42601", "BHB-S9").
[[nodiscard]] std::string_view sku_text(const HashboardSku& sku);
// "chain=1 reason=eeprom-readiness-timeout" and the like.
[[nodiscard]] std::string refusal_text(const EnergizeRefusal& refusal);

// Sorts the probes into accepted chains and refusals. Blank and unreadable
// EEPROMs are dropped (neither energized nor refused); readiness timeouts
// are dropped when `ignore_eeprom_timeouts`. Strict with any refusal fails
// with every refusal found.
[[nodiscard]] std::expected<EnergizeVerdict, std::vector<EnergizeRefusal>> evaluate(
    std::span<const EnergizeProbe> probes, bool strict, bool ignore_eeprom_timeouts);

// The refusals' texts joined by "; ".
[[nodiscard]] std::string format_probes(std::span<const EnergizeRefusal> refusals);

// BROVA_AM2_STRICT_SKU_REFUSE: exactly "1" or "true" in any case. Read on
// every call.
[[nodiscard]] bool strict_sku_refuse_enabled();
// BROVA_AM2_ACCEPT_DEGRADED_HARDWARE, same rule: a strict refusal is logged
// and the mode goes on.
[[nodiscard]] bool accept_degraded_hardware_enabled();

}  // namespace brovand_silicon_profiles::energize_gate
