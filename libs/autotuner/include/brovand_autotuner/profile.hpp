#pragma once
// Tuning profiles: the autotuner's saved result for one hash chain, the exact
// JSON document it is stored as, and the store that keeps one such document
// (and one backup) per chain in the profile directory.
//
// Files, for chain N in directory D (plain text concatenation, so a D ending
// in "/" gives a double slash):
//   D/autotune-chainN.json         the chain's profile
//   D/autotune-chainN.backup.json  its state before a risky step
//   either name + ".tmp"            the save in progress
// A save writes the temporary file, flushes it and renames it over the
// target, so a reader (or a power cut) sees the old or the new file, never a
// torn one. Loads never write, rename or delete anything.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brovand_autotuner/error.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/json_reader.hpp>

namespace brovand_autotuner::profile {

// Version written into every new profile; older documents are upgraded on
// load, newer ones refused by is_compatible.
inline constexpr std::uint32_t CURRENT_PROFILE_VERSION = 2;

// A chip's grade from the frequency search, best first; one letter in files.
enum class ChipGrade : std::uint8_t { A = 0, B = 1, C = 2, D = 3 };

// "A", "B", "C" or "D".
[[nodiscard]] std::string_view grade_letter(ChipGrade grade) noexcept;

struct VfPoint {
    std::uint16_t voltage_mv = 0;
    std::uint16_t max_stable_mhz = 0;
    double estimated_power_w = 0.0;
    double estimated_hashrate_ghs = 0.0;
    double efficiency_jth = 0.0;

    friend bool operator==(const VfPoint&, const VfPoint&) = default;
};

struct ChipProfile {
    std::uint8_t chip_index = 0;
    std::uint16_t max_stable_mhz = 0;
    std::uint16_t operating_mhz = 0;
    ChipGrade grade = ChipGrade::A;
    double error_rate = 0.0;
    std::uint64_t nonces_counted = 0;
    // Written only when present; a present empty curve is written as [].
    std::optional<std::vector<VfPoint>> vf_curve;
    std::optional<std::uint16_t> thermal_max_stable_mhz;

    friend bool operator==(const ChipProfile&, const ChipProfile&) = default;
};

struct ProfileStats {
    double avg_freq_mhz = 0.0;
    std::uint16_t min_freq_mhz = 0;
    std::uint16_t max_freq_mhz = 0;
    std::uint16_t grade_a = 0;
    std::uint16_t grade_b = 0;
    std::uint16_t grade_c = 0;
    std::uint16_t grade_d = 0;
    double tuning_duration_s = 0.0;
    double estimated_hashrate_ghs = 0.0;
    double estimated_power_w = 0.0;
    double estimated_efficiency_jth = 0.0;

    friend bool operator==(const ProfileStats&, const ProfileStats&) = default;
};

// Properties of the hash board's SKU, carried without interpretation.
struct TuningProfileSkuFlags {
    bool voltage_fixed = false;
    bool requires_apw12_plus = false;
    bool inverted_curve = false;
    bool mix_levels = false;

    friend bool operator==(const TuningProfileSkuFlags&, const TuningProfileSkuFlags&) = default;
};

struct TuningProfile {
    std::uint32_t version = CURRENT_PROFILE_VERSION;
    // "BM" and the chip id in hex digits: "BM1362".
    std::string chip_type;
    std::uint8_t chain_id = 0;
    // Equals chips.size() in any profile the store loads.
    std::uint8_t chip_count = 0;
    std::uint16_t voltage_mv = 0;
    // Whole UNIX seconds in decimal digits; "0" before 1970.
    std::string tuned_at;
    std::optional<float> ambient_temp_c;
    std::optional<std::uint16_t> optimal_voltage_mv;
    double estimated_power_w = 0.0;
    double estimated_efficiency_jth = 0.0;
    std::optional<float> equilibrium_temp_c;
    std::optional<double> thermal_refinement_duration_s;
    // Present once the chain's power model was calibrated against measured power.
    std::optional<double> calibrated_c_eff;
    std::vector<ChipProfile> chips;
    ProfileStats stats;
    std::optional<std::string> hashboard_sku;
    std::optional<TuningProfileSkuFlags> hashboard_sku_flags;

    friend bool operator==(const TuningProfile&, const TuningProfile&) = default;
};

// ---- document format -----------------------------------------------------------

// The pretty-printed document: keys in declaration order, two-space indent,
// shortest round-trip floats ("1400.0", "1e-7", "2e+16"), non-finite floats
// and empty always-written optionals as null, no newline at the end. Fails
// only for a text that is not valid UTF-8, naming its field.
[[nodiscard]] std::expected<std::string, std::string> profile_to_json(const TuningProfile& profile);

// Reads a document with the format's rules: keys in any order, keys the
// format does not list skipped, a listed key given twice refused, null only
// for optional values, integers range-checked, nothing but white space after
// the document. Checks no relation between fields (chip count, version).
[[nodiscard]] std::expected<TuningProfile, brovand_common::json::ReadError> profile_from_json(std::string_view text);

// Chip id from a chip type text: "BM" then an unsigned 16-bit hex number
// (one optional leading "+", digits 0-9 a-f A-F only): "BM1362" -> 0x1362.
// None for any other text; each caller decides what that means.
[[nodiscard]] std::optional<std::uint16_t> parse_chip_type_id(std::string_view chip_type) noexcept;

// ---- store -------------------------------------------------------------------------

// "{dir}/autotune-chain{N}.json" and "{dir}/autotune-chain{N}.backup.json".
[[nodiscard]] std::string profile_file_path(std::string_view dir, std::uint8_t chain_id);
[[nodiscard]] std::string backup_file_path(std::string_view dir, std::uint8_t chain_id);

// Saves the profile as the chain's file (the chain from the profile's own
// chain_id), replacing the previous one atomically. A profile holding a
// non-finite value in a float that readers require, or text that is not
// UTF-8, is refused with ProfileParse before anything is written. A failed
// write, flush or rename is ProfileIo and leaves the previous file as it was.
[[nodiscard]] std::expected<void, TunerError> save_profile(const brovand_common::fs::Root& root,
                                                           const TuningProfile& profile, std::string_view dir);
// The same for the chain's backup file.
[[nodiscard]] std::expected<void, TunerError> save_backup_profile(const brovand_common::fs::Root& root,
                                                                  const TuningProfile& profile, std::string_view dir);

// The chain's saved profile, upgraded in memory to the current version when
// older; none when the file is missing, unreadable, unparsable or its chip
// count disagrees with its chip list (each but the first two logged).
[[nodiscard]] std::optional<TuningProfile> load_profile(const brovand_common::fs::Root& root, std::string_view dir,
                                                        std::uint8_t chain_id);
// The chain's backup, read as it is (no upgrade).
[[nodiscard]] std::optional<TuningProfile> load_backup_profile(const brovand_common::fs::Root& root,
                                                               std::string_view dir, std::uint8_t chain_id);

// Whether the profile may be reused for chips of `chip_type` (compared byte
// for byte) and `chip_count`, and is not newer than this version.
[[nodiscard]] bool is_compatible(const TuningProfile& profile, std::string_view chip_type, std::uint8_t chip_count);
// Whether the profile belongs to the detected chain: its chip type parses to
// `chip_id`, its chain_id matches, and is_compatible holds.
[[nodiscard]] bool matches_hardware(const TuningProfile& profile, std::uint8_t chain_id, std::uint16_t chip_id,
                                    std::uint8_t chip_count);

// The grade reader ("A" to "D"), shared by every file that stores grades.
[[nodiscard]] const brovand_common::decode::PlainEnumSpec<ChipGrade>& decode_spec(std::type_identity<ChipGrade>);

}  // namespace brovand_autotuner::profile
