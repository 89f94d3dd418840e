#pragma once
// Chip-type parsing and the classified power reading shared by the
// cgminer-compatible API and the REST status routes.

#include <brovand_api/live_power.hpp>
#include <brovand_api/miner_state.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_asic::drivers {
struct ChipSpec;
}

namespace brovand_api::cgminer_luxos {

// Trimmed and ASCII upper-cased: BM1387, BM1397, BM1398, BM1362, BM1366,
// BM1368 and BM1370 give their ids; anything else gives none.
[[nodiscard]] std::optional<std::uint16_t> chip_id_from_chip_type(std::string_view chip_type);

// The chip profile of a chip type ("BM1362"): its chips per chain, default
// voltage and power coefficients. None while the type is unknown or not
// resolved.
[[nodiscard]] const brovand_asic::drivers::ChipSpec* chip_profile_for(std::string_view chip_type);

// The power figures the API shows, with where they come from.
struct PowerReading {
    std::uint32_t watts = 0;
    std::uint32_t wall_watts = 0;
    double efficiency_jth = 0.0;
    double btu_h = 0.0;
    std::string source;
    std::string source_detail;
    std::string note;
    bool live_power_available = false;
    bool modeled = true;
    bool calibrated = false;
    std::optional<double> calibration_multiplier;

    friend bool operator==(const PowerReading&, const PowerReading&) = default;
};

// The published live reading when its unit and wall watts are both finite
// and positive; otherwise the static chip model over the chains of `state`
// (BM1387's coefficients when `chip_type` does not parse).
[[nodiscard]] PowerReading classify_power_source(const LivePowerState& live, const MinerState& state,
                                                 std::string_view chip_type);

}  // namespace brovand_api::cgminer_luxos
