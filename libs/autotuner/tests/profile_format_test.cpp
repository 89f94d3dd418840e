/*
 * Pins the JSON text of a tuning profile in both directions. A filled-in profile must give one
 * exact document, and that document must read back as an equal profile. The reading rules are then
 * tried by swapping one piece of the same document at a time, so the builder and the sample text
 * must change together, and the swapped pieces must still occur in the text. Chip type names are
 * checked apart from JSON, by turning them into 16-bit ids.
 */
#include <brovand_autotuner/profile.hpp>

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace brovand_autotuner::profile {
namespace {

// Must agree with SAMPLE_TEXT value by value. Two optionals stay unset and show the two ways an
// empty one is written: optimal_voltage_mv becomes null, while the second chip's
// thermal_max_stable_mhz gets no key at all.
TuningProfile sample_profile() {
    TuningProfile p;
    p.chip_type = "BM1362";
    p.chain_id = 6;
    p.chip_count = 2;
    p.voltage_mv = 13200;
    p.tuned_at = "1767225600";
    p.ambient_temp_c = 41.5F;
    p.estimated_power_w = 1400.0;
    p.estimated_efficiency_jth = 0.000116;
    p.calibrated_c_eff = 1e-7;
    ChipProfile a;
    a.chip_index = 0;
    a.max_stable_mhz = 600;
    a.operating_mhz = 575;
    a.grade = ChipGrade::B;
    a.error_rate = 0.0;
    // The largest unsigned 64-bit value, 2^64 - 1. Passing it through a double would round it up
    // to 18446744073709551616, so an exact round trip shows that the count stays an integer.
    a.nonces_counted = 18446744073709551615ULL;
    a.vf_curve = std::vector<VfPoint>{{13000, 600, 2e16, 98.25, 30.5}};
    a.thermal_max_stable_mhz = 590;
    ChipProfile b;
    b.chip_index = 1;
    b.max_stable_mhz = 500;
    b.operating_mhz = 500;
    b.grade = ChipGrade::D;
    b.error_rate = 0.125;
    // A curve that is present but empty is written as [] and has to stay distinct from an absent
    // curve, or the final equality check fails.
    b.vf_curve = std::vector<VfPoint>{};
    p.chips = {a, b};
    p.stats = ProfileStats{537.5, 500, 575, 0, 1, 0, 1, 12.5, 0.0, 0.0, 0.0};
    p.hashboard_sku = "BHB42601";
    p.hashboard_sku_flags = TuningProfileSkuFlags{true, false, true, false};
    return p;
}

// Compared byte for byte, so key order, the two-space indent, the float spelling (2e+16, 1e-7,
// 0.0) and the missing final newline all count.
constexpr std::string_view SAMPLE_TEXT = R"({
  "version": 2,
  "chip_type": "BM1362",
  "chain_id": 6,
  "chip_count": 2,
  "voltage_mv": 13200,
  "tuned_at": "1767225600",
  "ambient_temp_c": 41.5,
  "optimal_voltage_mv": null,
  "estimated_power_w": 1400.0,
  "estimated_efficiency_jth": 0.000116,
  "calibrated_c_eff": 1e-7,
  "chips": [
    {
      "chip_index": 0,
      "max_stable_mhz": 600,
      "operating_mhz": 575,
      "grade": "B",
      "error_rate": 0.0,
      "nonces_counted": 18446744073709551615,
      "vf_curve": [
        {
          "voltage_mv": 13000,
          "max_stable_mhz": 600,
          "estimated_power_w": 2e+16,
          "estimated_hashrate_ghs": 98.25,
          "efficiency_jth": 30.5
        }
      ],
      "thermal_max_stable_mhz": 590
    },
    {
      "chip_index": 1,
      "max_stable_mhz": 500,
      "operating_mhz": 500,
      "grade": "D",
      "error_rate": 0.125,
      "nonces_counted": 0,
      "vf_curve": []
    }
  ],
  "stats": {
    "avg_freq_mhz": 537.5,
    "min_freq_mhz": 500,
    "max_freq_mhz": 575,
    "grade_a": 0,
    "grade_b": 1,
    "grade_c": 0,
    "grade_d": 1,
    "tuning_duration_s": 12.5,
    "estimated_hashrate_ghs": 0.0,
    "estimated_power_w": 0.0,
    "estimated_efficiency_jth": 0.0
  },
  "hashboard_sku": "BHB42601",
  "hashboard_sku_flags": {
    "voltage_fixed": true,
    "requires_apw12_plus": false,
    "inverted_curve": true,
    "mix_levels": false
  }
})";

TEST(ProfileFormatTest, WritesTheExactDocumentAndReadsItBack) {
    const TuningProfile p = sample_profile();
    auto text = profile_to_json(p);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, SAMPLE_TEXT);
    auto back = profile_from_json(*text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, p);
}

TEST(ProfileFormatTest, EmptyOptionalsAreNullOrLeftOut) {
    TuningProfile p;
    p.chip_type = "BM1397";
    p.tuned_at = "0";
    // JSON has no NaN, so for an optional float the writer puts null, and the reader turns that
    // into an empty optional. The profile therefore does not come back equal to p here.
    p.ambient_temp_c = std::numeric_limits<float>::quiet_NaN();
    auto text = profile_to_json(p);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\"ambient_temp_c\": null,\n  \"optimal_voltage_mv\": null,"), std::string::npos) << *text;
    EXPECT_NE(text->find("\"chips\": [],"), std::string::npos);
    // The search is by substring over the whole text, so hashboard_sku also rules out
    // hashboard_sku_flags.
    for (const char* absent : {"equilibrium_temp_c", "thermal_refinement_duration_s", "calibrated_c_eff",
                               "hashboard_sku", "vf_curve"}) {
        EXPECT_EQ(text->find(absent), std::string::npos) << absent;
    }
    auto back = profile_from_json(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->ambient_temp_c.has_value());
}

TEST(ProfileFormatTest, ReadingRules) {
    const std::string base = std::string(SAMPLE_TEXT);
    // Swaps the first occurrence only: the grade B piece belongs to the first chip, and the
    // estimated_power_w piece to the top level. A piece that is no longer in the sample is
    // reported as a failure instead of quietly testing the unchanged text.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string s = base;
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    };
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // prefix of the error text; empty: reads
    };
    // Rows with a missing field rename its key, which works because unknown keys are skipped:
    // stats becomes x, and the reader then finds no stats. The chain rows show that 256 and -1 are
    // out of range for the field, while 1.0 is refused for its type even though its value is
    // whole.
    const Case cases[] = {
        {"grade a", replaced("\"grade\": \"B\"", "\"grade\": \"a\""),
         "unknown variant `a`, expected one of `A`, `B`, `C`, `D`"},
        {"grade E", replaced("\"grade\": \"B\"", "\"grade\": \"E\""), "unknown variant `E`"},
        {"chain 256", replaced("\"chain_id\": 6", "\"chain_id\": 256"), "invalid value: integer `256`"},
        {"chain -1", replaced("\"chain_id\": 6", "\"chain_id\": -1"), "invalid value: integer `-1`"},
        {"chain 1.0", replaced("\"chain_id\": 6", "\"chain_id\": 1.0"), "invalid type: floating point `1.0`"},
        {"duplicate", replaced("\"chain_id\": 6,", "\"chain_id\": 6, \"chain_id\": 6,"), "duplicate field `chain_id`"},
        {"no stats", replaced(",\n  \"stats\": {", ",\n  \"x\": {"), "missing field `stats`"},
        {"no tuned_at", replaced("\"tuned_at\"", "\"tuned\""), "missing field `tuned_at`"},
        {"null power", replaced("\"estimated_power_w\": 1400.0", "\"estimated_power_w\": null"), "invalid type: null"},
        {"trailing", base + " x", "trailing characters"},
        {"integer power", replaced("1400.0", "1400"), ""},
        {"unknown keys anywhere", replaced("\"grade\": \"B\",", "\"grade\": \"B\", \"extra\": [1, {\"a\": null}],"), ""},
        {"flags empty", replaced("\"voltage_fixed\": true,", "\"requires_apw12\": true,"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = profile_from_json(c.text);
        if (c.error.empty()) {
            // The streamed part is evaluated only when the check fails, so error() is not called
            // on a result that holds a value.
            EXPECT_TRUE(r.has_value()) << r.error().text();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error) << r.error().text();
        }
    }
    // An integer is accepted where a float is expected and must give the same number, not merely
    // parse.
    auto widened = profile_from_json(replaced("1400.0", "1400"));
    ASSERT_TRUE(widened.has_value());
    EXPECT_EQ(widened->estimated_power_w, 1400.0);
}

// Shows what may be missing: the top-level estimates, the ambient temperature and the estimated
// fields inside stats. The key requires_apw12 is not the known requires_apw12_plus, so it is
// ignored and the flags object is present with its default values.
TEST(ProfileFormatTest, AbsentDefaultsAndFlags) {
    auto r = profile_from_json(R"({"version": 2, "chip_type": "BM1362", "chain_id": 1, "chip_count": 0,
        "voltage_mv": 1, "tuned_at": "0", "chips": [], "hashboard_sku_flags": {"requires_apw12": true},
        "stats": {"avg_freq_mhz": 0, "min_freq_mhz": 0, "max_freq_mhz": 0, "grade_a": 0, "grade_b": 0,
                  "grade_c": 0, "grade_d": 0, "tuning_duration_s": 1}})");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->estimated_power_w, 0.0);
    EXPECT_FALSE(r->ambient_temp_c.has_value());
    ASSERT_TRUE(r->hashboard_sku_flags.has_value());
    EXPECT_EQ(*r->hashboard_sku_flags, TuningProfileSkuFlags{});
}

TEST(ProfileFormatTest, ChipTypeIds) {
    struct Case {
        std::string_view text;
        std::optional<std::uint16_t> id;
    };
    // The part after BM is read as hexadecimal digits, so BM1362 gives 0x1362, which is 4962 in
    // decimal. One plus sign, leading zeros and lower-case digits are accepted, but the BM prefix
    // must be upper case. BM10000 would be 65536, one more than 16 bits can hold.
    const Case cases[] = {{"BM1362", 0x1362}, {"BM+1366", 0x1366}, {"BM13a2", 0x13A2}, {"BM0001362", 0x1362},
                          {"bm1362", std::nullopt}, {"BM", std::nullopt}, {"BM+", std::nullopt},
                          {"BM-1", std::nullopt}, {"BM13-62", std::nullopt}, {"BM10000", std::nullopt},
                          {"BM13 62", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_chip_type_id(c.text), c.id);
    }
}

}  // namespace
}  // namespace brovand_autotuner::profile
