#pragma once
// Reference tables behind the descriptor documents: other firmwares'
// layouts and vocabularies and this system's own policies, as constant
// rows. The tables live in this library's .cpp files.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace brovand_api_types::descriptors {

// ---- LuxOS system --------------------------------------------------------

struct LuxosWebPage {
    std::string_view page;
    std::string_view path;
    std::string_view title;
    // "read", "write" or "destructive".
    std::string_view action;
    bool requires_auth;
};
[[nodiscard]] std::span<const LuxosWebPage> luxos_web_pages();

struct MtdPartition {
    std::uint32_t mtd_index;
    std::string_view name;
    std::string_view partition;
    std::string_view role;
    std::uint64_t size_bytes;
};
[[nodiscard]] std::span<const MtdPartition> luxos_mtd_partitions();

// ---- tuning constraints --------------------------------------------------

enum class ConstraintSlot : std::uint8_t { U32, F64, Pct };

struct TuningConstraint {
    std::string_view param;
    std::string_view category;
    ConstraintSlot slot;
    double min;
    double max;
    double default_value;
};
[[nodiscard]] std::span<const TuningConstraint> tuning_constraints();

// ---- power supplies ------------------------------------------------------

struct PsuModel {
    std::string_view model;
    std::string_view label;
    float voltage_min_v;
    float voltage_max_v;
    std::optional<std::uint32_t> max_current_a;
    std::optional<std::uint32_t> max_wattage_220v_w;
    std::optional<std::uint32_t> max_wattage_110v_w;
    std::uint32_t ac_input_min_v;
    std::uint32_t ac_input_max_v;
    std::uint32_t efficiency_pct;
    bool has_voltage_feedback;
    std::string_view compatible_miners;
};
[[nodiscard]] std::span<const PsuModel> psu_models();

// ---- mining ramp ---------------------------------------------------------

struct RampMilestone {
    std::string_view milestone;
    std::uint32_t at_seconds;
    std::uint32_t expected_watts;
    float expected_hashrate_th;
    std::string_view description;
};
[[nodiscard]] std::span<const RampMilestone> luxos_reference_ramp();

// ---- power presets -------------------------------------------------------

struct PowerPreset {
    std::uint32_t watts;
    float hashrate_th;
    float j_per_th;
};
struct PresetModel {
    std::string_view model;
    std::string_view chip_family;
    std::span<const PowerPreset> presets;
};
[[nodiscard]] std::span<const PresetModel> power_preset_models();
// The preset with the smallest positive finite j_per_th, the earliest on a
// tie; none when no preset qualifies.
[[nodiscard]] const PowerPreset* sweet_spot(std::span<const PowerPreset> presets);

// ---- cgminer command catalog ---------------------------------------------

struct CgminerCatalogEntry {
    std::string_view name;
    // "get" or "set".
    std::string_view kind;
    bool luxor_extension;
    bool destructive;
    std::string_view doc;
};
[[nodiscard]] std::span<const CgminerCatalogEntry> cgminer_catalog();

// ---- boot timeline -------------------------------------------------------

struct TimelineRow {
    // A boot phase code, 0 boot_rom .. 8 first_share_accepted.
    std::uint8_t phase;
    float at_seconds;
    std::string_view description;
};
[[nodiscard]] std::span<const TimelineRow> brova_os_timeline();

}  // namespace brovand_api_types::descriptors
