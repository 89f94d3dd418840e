#include <brovand_silicon_profiles/registry.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <brovand_common/sim/test_data.hpp>

namespace {

using namespace brovand_silicon_profiles::registry;

std::string data(const std::string& name) {
    std::ifstream in(brovand_common::sim::test_data_path(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

constexpr std::string_view SOURCE =
    R"({"vendor":"v","firmware_version":"1","extracted_from_sha256":"s","extraction_date":"d"})";
constexpr std::string_view ROW = R"({"step":1,"freq_mhz":500,"voltage_v":1.2,"source":"datasheet"})";

// A valid bundle with `chip` and `rows` (JSON array text) in place.
std::string doc(std::string_view chip = "bm1362", std::string_view rows = "", std::string_view extra = "") {
    std::string presets = rows.empty() ? "[" + std::string(ROW) + "]" : std::string(rows);
    return R"({"schema_version":1,"miner_model":"antminer_s19j_pro_a","hashboard":"BHB42601","chip":")" +
           std::string(chip) + R"(","source":)" + std::string(SOURCE) + R"(,"source_class":"datasheet","presets":)" +
           presets + std::string(extra) + "}";
}

ProfileBundle valid_bundle() {
    auto b = parse_bundle_json(doc());
    EXPECT_TRUE(b.has_value()) << b.error();
    return *b;
}

TEST(BundleFormat, GoldenPrettyAndCompact) {
    auto bundle = parse_bundle_json(data("bundle_in.json"));
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    EXPECT_EQ(bundle->metadata, ProfileMetadata{});
    EXPECT_FALSE(bundle->source.extracted_by.has_value());
    EXPECT_EQ(bundle->presets[0].step, -2);
    EXPECT_FALSE(bundle->presets[0].wall_watts.has_value());
    EXPECT_FALSE(bundle->presets[0].hashrate_ths.has_value());
    EXPECT_EQ(to_pretty_json(*bundle), data("bundle_pretty.json"));
    EXPECT_EQ(to_compact_json(*bundle), data("bundle_compact.json"));

    // Both forms read back to the same bundle.
    EXPECT_EQ(parse_bundle_json(data("bundle_pretty.json")), *bundle);
    EXPECT_EQ(parse_bundle_json(data("bundle_compact.json")), *bundle);
    EXPECT_EQ(bundle_profile_id(*bundle), "antminer_s19j_pro_a__BHB42601__bm1362__vendor_extracted");
}

TEST(BundleFormat, ArrayFormReadsLikeObjects) {
    const std::string arrays =
        R"([1,"antminer_s9","b","bm1387",["v","1","s","d"],"datasheet",[[3,500,8.5,null,null,"datasheet"]]])";
    auto bundle = parse_bundle_json(arrays);
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    EXPECT_EQ(bundle->miner_model, MinerModel::AntminerS9);
    EXPECT_EQ(bundle->source.firmware_version, "1");
    ASSERT_EQ(bundle->presets.size(), 1U);
    EXPECT_EQ(bundle->presets[0].step, 3);
    EXPECT_FLOAT_EQ(bundle->presets[0].voltage_v, 8.5F);
    EXPECT_EQ(bundle->metadata, ProfileMetadata{});
}

TEST(BundleFormat, RefusedDocuments) {
    const std::string models =
        "one of `antminer_s9`, `antminer_s17`, `antminer_s19`, `antminer_s19j_pro_a`, `antminer_s19j_pro_plus`, "
        "`antminer_s19k_pro`, `antminer_s21`, `antminer_s21_pro`, `antminer_l3_plus`, `antminer_l7`";
    const std::string chips =
        "one of `bm1387`, `bm1397`, `bm1398`, `bm1362`, `bm1366`, `bm1368`, `bm1370`, `bm1485`, `bm1489`, "
        "`bm1360`, `bm1491`";
    std::string deep = doc("bm1362", "", R"(,"x":)" + std::string(129, '[') + std::string(129, ']'));
    std::string model_bad = doc();
    model_bad.replace(model_bad.find("antminer_s19j_pro_a"), 19, "antminer_s19j_pro");
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"upper-case chip", doc("BM1362"), "unknown variant `BM1362`, expected " + chips},
        {"model outside table", model_bad, "unknown variant `antminer_s19j_pro`, expected " + models},
        {"bundle array too short", R"([1,"antminer_s9","b"])",
         "invalid length 3, expected struct ProfileBundle with 8 elements"},
        {"source array too short", R"([1,"antminer_s9","b","bm1387",["v","1","s"],"datasheet",[]])",
         "invalid length 3, expected struct ProfileSourceMetadata with 5 elements"},
        {"row array too short", doc("bm1362", "[[1,500,1.2,null,null]]"),
         "invalid length 5, expected struct Profile with 6 elements"},
        {"bundle wrong type", "7", "invalid type: integer `7`, expected struct ProfileBundle"},
        {"source wrong type", R"([1,"antminer_s9","b","bm1387","v","datasheet",[]])",
         "invalid type: string \"v\", expected struct ProfileSourceMetadata"},
        {"row wrong type", doc("bm1362", "[true]"), "invalid type: boolean `true`, expected struct Profile"},
        {"metadata wrong type", doc("bm1362", "", R"(,"metadata":"x")"),
         "invalid type: string \"x\", expected struct ProfileMetadata"},
        {"missing field", R"({"schema_version":1})", "missing field `miner_model`"},
        {"duplicate key", doc("bm1362", "", R"(,"chip":"bm1362")"), "duplicate field `chip`"},
        {"trailing characters", doc() + " x", "trailing characters"},
        {"null where not optional", doc("bm1362", R"([{"step":null,"freq_mhz":1,"voltage_v":1,"source":"datasheet"}])"),
         "invalid type: null, expected i32"},
        {"depth 129", deep, "recursion limit exceeded"},
    };
    for (const Case& c : cases) {
        auto r = parse_bundle_json(c.text);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(r.error().starts_with(c.error + " at line ")) << c.name << ": " << r.error();
    }
}

TEST(BundleFormat, ErrorsCarryPosition) {
    EXPECT_EQ(parse_bundle_json("{\n  \"schema_version\": 1\n}").error(),
              "missing field `miner_model` at line 3 column 1");
    EXPECT_EQ(parse_bundle_json(doc() + " x").error(), "trailing characters at line 1 column " +
                                                           std::to_string(doc().size() + 2));
}

TEST(BundleFormat, DepthLimitCoversSkippedValues) {
    // 127 levels in all (the bundle object plus 126 in a skipped value) still read.
    auto ok = parse_bundle_json(doc("bm1362", "", R"(,"x":)" + std::string(126, '[') + std::string(126, ']')));
    EXPECT_TRUE(ok.has_value()) << ok.error();
    std::string deep = doc("bm1362", "", R"(,"x":)" + std::string(100000, '['));
    auto refused = parse_bundle_json(deep);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("recursion limit exceeded at line 1 column ")) << refused.error();
}

TEST(BundleValidation, OrderAndTexts) {
    auto with_rows = [](std::string_view chip, std::string_view rows) {
        auto b = parse_bundle_json(doc(chip, rows));
        EXPECT_TRUE(b.has_value()) << b.error();
        return validate_bundle(*b);
    };
    auto row = [](int step, int freq, std::string_view volt) {
        return R"({"step":)" + std::to_string(step) + R"(,"freq_mhz":)" + std::to_string(freq) + R"(,"voltage_v":)" +
               std::string(volt) + R"(,"source":"datasheet"})";
    };
    EXPECT_TRUE(with_rows("bm1362", "[" + row(1, 100, "2.0") + "," + row(2, 1000, "7.5") + "]").has_value());
    EXPECT_EQ(with_rows("bm1362", "[" + row(1, 500, "16") + "]").error(),
              "voltage_v 16.000 out of range [0.50, 2.00] or [7.50, 15.00] for chip Bm1362");
    EXPECT_EQ(with_rows("bm1362", "[" + row(1, 500, "2.5") + "]").error(),
              "voltage_v 2.500 out of range [0.50, 2.00] or [7.50, 15.00] for chip Bm1362");
    EXPECT_EQ(with_rows("bm1387", "[" + row(1, 500, "2.0") + "]").error(),
              "voltage_v 2.000 out of range [7.50, 10.00] for chip Bm1387");
    EXPECT_EQ(with_rows("bm1362", "[" + row(1, 99, "1.0") + "]").error(), "freq_mhz 99 out of range [100, 1000]");
    EXPECT_EQ(with_rows("bm1362", "[" + row(1, 1001, "1.0") + "]").error(), "freq_mhz 1001 out of range [100, 1000]");
    // Voltage before frequency within a row.
    EXPECT_EQ(with_rows("bm1362", "[" + row(1, 5, "3.0") + "]").error(),
              "voltage_v 3.000 out of range [0.50, 2.00] or [7.50, 15.00] for chip Bm1362");
    // Every row's ranges are checked before duplicate steps.
    EXPECT_EQ(with_rows("bm1362", "[" + row(1, 500, "1.0") + "," + row(1, 500, "1.0") + "," + row(2, 5, "1.0") + "]")
                  .error(),
              "freq_mhz 5 out of range [100, 1000]");
    EXPECT_EQ(with_rows("bm1362", "[" + row(4, 500, "1.0") + "," + row(3, 500, "1.0") + "," + row(4, 500, "1.0") +
                                      "," + row(3, 500, "1.0") + "]")
                  .error(),
              "duplicate step 4 in presets");

    ProfileBundle b = valid_bundle();
    b.schema_version = 2;
    b.presets.clear();
    EXPECT_EQ(validate_bundle(b).error(), "schema_version must be 1, got 2");
    b.schema_version = 1;
    EXPECT_EQ(validate_bundle(b).error(), "bundle has no presets (must contain at least one profile row)");

    b = valid_bundle();
    b.metadata.secure_boot_set_seen = true;
    b.metadata.hashcore_root_hash_seen = true;
    EXPECT_EQ(validate_bundle(b).error(),
              "SECURE_BOOT_SET-tainted firmware (eFuse-burning blob); refused per "
              "feedback_secure_boot_set_blocklist (no override available)");
    b.metadata.secure_boot_set_seen = false;
    EXPECT_EQ(validate_bundle(b).error(),
              "Hashcore SHA-512 universal root hash present; refused per "
              "feedback_hashcore_universal_root_hash_blocklist (no override available)");
    b.metadata.hashcore_root_hash_seen = false;
    b.metadata.vnish_hotelfee_devfee_present = true;
    b.metadata.atlas_ssh_key_present = true;
    EXPECT_TRUE(validate_bundle(b).has_value());
}

TEST(BundleFormat, FloatsAndKeys) {
    ProfileBundle b = valid_bundle();
    b.presets[0].voltage_v = 1.3F;
    b.presets[0].hashrate_ths = 10.0F;
    const std::string text = to_compact_json(b);
    EXPECT_NE(text.find(R"("voltage_v":1.3,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("hashrate_ths":10.0,)"), std::string::npos) << text;
    b.presets[0].voltage_v = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(to_compact_json(b).find(R"("voltage_v":null,)"), std::string::npos);

    EXPECT_EQ(miner_model_key(static_cast<MinerModel>(200)), "unknown");
    EXPECT_EQ(chip_key(static_cast<ProfileChip>(200)), "unknown");
    EXPECT_EQ(source_class_key(static_cast<SourceClass>(200)), "unknown");
}

}  // namespace
