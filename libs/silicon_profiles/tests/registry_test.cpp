#include <brovand_silicon_profiles/registry.hpp>

#include <brovand_common/sim/temp_root.hpp>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace brovand_silicon_profiles::registry;
using brovand_common::sim::TempRoot;

constexpr std::string_view DIR = "/etc/brovand/profiles.d";

struct Spec {
    std::string_view model = "antminer_s19j_pro_a";
    std::string_view hashboard = "BHB42601";
    std::string_view chip = "bm1362";
    std::string_view source_class = "vendor_extracted";
    int freq = 500;
    int schema = 1;
};

std::string bundle_text(const Spec& s) {
    return R"({"schema_version":)" + std::to_string(s.schema) + R"(,"miner_model":")" + std::string(s.model) +
           R"(","hashboard":")" + std::string(s.hashboard) + R"(","chip":")" + std::string(s.chip) +
           R"(","source":{"vendor":"v","firmware_version":"1","extracted_from_sha256":"s","extraction_date":"d"},)"
           R"("source_class":")" +
           std::string(s.source_class) + R"(","presets":[{"step":1,"freq_mhz":)" + std::to_string(s.freq) +
           R"(,"voltage_v":1.2,"source":"datasheet"}]})";
}

void set_mtime(const TempRoot& tmp, std::string_view logical, int seconds) {
    std::filesystem::last_write_time(tmp.path(logical),
                                     std::filesystem::file_time_type(std::chrono::seconds(1'700'000'000 + seconds)));
}

std::string path_of(const ProfileRegistry& r, const Spec& s) {
    ProfileKey key{std::string(s.hashboard), *miner_model_from_key(s.model), *chip_from_key(s.chip)};
    auto it = r.paths().find(key);
    return it == r.paths().end() ? std::string() : it->second;
}

TEST(SimProfileRegistry, MissingDirectoryIsEmpty) {
    TempRoot tmp;
    ProfileRegistry r;
    auto report = r.load(tmp.root(), DIR);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->loaded, 0U);
    EXPECT_EQ(report->skipped, 0U);
    EXPECT_TRUE(r.bundles().empty());
}

TEST(SimProfileRegistry, WhichFilesAreRead) {
    TempRoot tmp;
    tmp.write("/etc/brovand/profiles.d/top.json", bundle_text({.hashboard = "A"}));
    tmp.write("/etc/brovand/profiles.d/operator/op.json", bundle_text({.hashboard = "B"}));
    tmp.write("/etc/brovand/profiles.d/vendor/v.json", bundle_text({.hashboard = "C"}));
    tmp.write("/etc/brovand/profiles.d/vendor/deeper/d.json", bundle_text({.hashboard = "D"}));
    tmp.write("/etc/brovand/profiles.d/x.JSON", bundle_text({.hashboard = "E"}));
    tmp.write("/etc/brovand/profiles.d/noext", bundle_text({.hashboard = "F"}));
    tmp.write("/etc/brovand/profiles.d/.json", bundle_text({.hashboard = "G"}));
    // A crash leftover of an import never ends in ".json".
    tmp.write("/etc/brovand/profiles.d/operator/a.json.tmp.12.0.5", "{");
    ASSERT_EQ(::mkfifo(tmp.path("/etc/brovand/profiles.d/fifo.json").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(tmp.path("/etc/brovand/profiles.d/operator/fifo.json").c_str(), 0644), 0);

    ProfileRegistry r;
    auto report = r.load(tmp.root(), DIR);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->loaded, 3U);
    EXPECT_EQ(report->skipped, 0U);
    EXPECT_EQ(path_of(r, {.hashboard = "A"}), "/etc/brovand/profiles.d/top.json");
    EXPECT_EQ(path_of(r, {.hashboard = "B"}), "/etc/brovand/profiles.d/operator/op.json");
    EXPECT_EQ(path_of(r, {.hashboard = "C"}), "/etc/brovand/profiles.d/vendor/v.json");
    EXPECT_EQ(r.bundles().size(), 3U);
}

TEST(SimProfileRegistry, RefusedFilesAreReportedAndTheRestLoads) {
    TempRoot tmp;
    tmp.write("/etc/brovand/profiles.d/a_schema.json", bundle_text({.hashboard = "S", .schema = 2}));
    tmp.write("/etc/brovand/profiles.d/b_invalid.json", bundle_text({.hashboard = "V", .freq = 99}));
    tmp.write("/etc/brovand/profiles.d/c_utf8.json", "{\"x\":\"\xff\"}");
    tmp.write("/etc/brovand/profiles.d/d_bad.json", "{\"schema_version\":1}");
    tmp.write("/etc/brovand/profiles.d/e_good.json", bundle_text({}));
    ProfileRegistry r;
    auto report = r.load(tmp.root(), DIR);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->loaded, 1U);
    EXPECT_EQ(report->skipped, 4U);
    std::vector<std::string> texts;
    for (const auto& e : report->errors) texts.push_back(e.text());
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "io error reading /etc/brovand/profiles.d/c_utf8.json: stream did not contain valid UTF-8",
                         "malformed JSON in /etc/brovand/profiles.d/d_bad.json: missing field `miner_model` at "
                         "line 1 column 20",
                         "schema version mismatch in /etc/brovand/profiles.d/a_schema.json: got 2, expected 1",
                         "validation error in /etc/brovand/profiles.d/b_invalid.json: freq_mhz 99 out of range "
                         "[100, 1000]",
                     }));
}

TEST(SimProfileRegistry, PrecedenceByRankThenLaterMtime) {
    for (bool datasheet_first : {true, false}) {
        TempRoot tmp;
        tmp.write(datasheet_first ? "/etc/brovand/profiles.d/a/x.json" : "/etc/brovand/profiles.d/b/x.json",
                  bundle_text({.source_class = "datasheet"}));
        tmp.write(datasheet_first ? "/etc/brovand/profiles.d/b/x.json" : "/etc/brovand/profiles.d/a/x.json",
                  bundle_text({.source_class = "reconstructed"}));
        // Rank wins over a later modification time.
        set_mtime(tmp, "/etc/brovand/profiles.d/a/x.json", datasheet_first ? 100 : 0);
        set_mtime(tmp, "/etc/brovand/profiles.d/b/x.json", datasheet_first ? 0 : 100);
        ProfileRegistry r;
        auto report = r.load(tmp.root(), DIR);
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->loaded, 2U);
        ASSERT_EQ(r.bundles().size(), 1U);
        EXPECT_EQ(r.bundles().begin()->second.source_class, SourceClass::Reconstructed);
    }

    // Equal ranks: the later file wins; equal times keep the one met first.
    TempRoot tmp;
    tmp.write("/etc/brovand/profiles.d/old.json", bundle_text({.freq = 400}));
    tmp.write("/etc/brovand/profiles.d/new.json", bundle_text({.freq = 600}));
    set_mtime(tmp, "/etc/brovand/profiles.d/old.json", 10);
    set_mtime(tmp, "/etc/brovand/profiles.d/new.json", 20);
    ProfileRegistry r;
    ASSERT_TRUE(r.load(tmp.root(), DIR).has_value());
    EXPECT_EQ(path_of(r, {}), "/etc/brovand/profiles.d/new.json");

    set_mtime(tmp, "/etc/brovand/profiles.d/new.json", 10);
    auto first = ProfileRegistry::load_dir(tmp.root(), DIR);
    ASSERT_TRUE(first.has_value());
    // Whichever the listing met first stays; both runs agree.
    auto again = ProfileRegistry::load_dir(tmp.root(), DIR);
    EXPECT_EQ(first->paths, again->paths);
}

TEST(SimProfileRegistry, SelectionsAndActiveBundle) {
    TempRoot tmp;
    tmp.write("/etc/brovand/profiles.d/a.json", bundle_text({}));
    tmp.write("/etc/brovand/profiles.d/b.json", bundle_text({.chip = "bm1398"}));
    ProfileRegistry r;
    const MinerModel model = MinerModel::AntminerS19jProA;

    EXPECT_EQ(r.select_active(model, "BHB42601", "x").error(), "no profiles loaded for (AntminerS19jProA, BHB42601)");
    ASSERT_TRUE(r.load(tmp.root(), DIR).has_value());
    EXPECT_EQ(r.select_active(model, "bhb42601", "x").error(), "no profiles loaded for (AntminerS19jProA, bhb42601)");
    EXPECT_EQ(r.get(model, "bhb42601", ProfileChip::Bm1362), nullptr);

    struct Case {
        std::string id;
        bool found;
    };
    const Case cases[] = {
        {"antminer_s19j_pro_a__BHB42601__bm1362__vendor_extracted", true},
        // Only the chip piece counts; model and hash board come from the request.
        {"antminer_s9__other__bm1398__datasheet", true},
        {"antminer_s19j_pro_a__BHB42601__bm1362", false},
        {"antminer_s19j_pro_a__BHB42601__bm1362__vendor_extracted__x", false},
        {"antminer_s19j_pro_a__BHB42601__BM1362__vendor_extracted", false},
        {"antminer_s19j_pro_a__BHB42601__bm1366__vendor_extracted", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(r.select_active(model, "BHB42601", c.id).has_value());
        EXPECT_EQ(r.active_bundle(model, "BHB42601") != nullptr, c.found) << c.id;
    }
    ASSERT_TRUE(r.select_active(model, "BHB42601", "antminer_s19j_pro_a__BHB42601__bm1398__datasheet").has_value());
    ASSERT_NE(r.active_bundle(model, "BHB42601"), nullptr);
    EXPECT_EQ(r.active_bundle(model, "BHB42601")->chip, ProfileChip::Bm1398);

    // Removing the selected chip's bundle keeps the selection with no bundle.
    tmp.write("/etc/brovand/profiles.d/b.json", "");
    ::unlink(tmp.path("/etc/brovand/profiles.d/b.json").c_str());
    ASSERT_TRUE(r.load(tmp.root(), DIR).has_value());
    EXPECT_TRUE(r.active_id(model, "BHB42601").has_value());
    EXPECT_EQ(r.active_bundle(model, "BHB42601"), nullptr);

    // A failed reload (the directory cannot be listed) changes nothing.
    TempRoot blocked;
    blocked.write("/etc/brovand/profiles.d", "a file where the directory should be");
    auto failed = r.load(blocked.root(), DIR);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "io error reading /etc/brovand/profiles.d: Not a directory (os error 20)");
    EXPECT_EQ(r.bundles().size(), 1U);
    EXPECT_TRUE(r.active_id(model, "BHB42601").has_value());

    // No bundle left for the model and hash board: the selection goes.
    ::unlink(tmp.path("/etc/brovand/profiles.d/a.json").c_str());
    ASSERT_TRUE(r.load(tmp.root(), DIR).has_value());
    EXPECT_FALSE(r.active_id(model, "BHB42601").has_value());
}

TEST(SimProfileRegistry, UnlistableSubdirectoryIsPassedOver) {
    TempRoot tmp;
    if (!tmp.permissions_enforced()) GTEST_SKIP() << "permissions are not enforced for this user";
    tmp.write("/etc/brovand/profiles.d/locked/x.json", bundle_text({.hashboard = "L"}));
    tmp.write("/etc/brovand/profiles.d/a.json", bundle_text({}));
    tmp.make_unreadable("/etc/brovand/profiles.d/locked");
    ProfileRegistry r;
    auto report = r.load(tmp.root(), DIR);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->loaded, 1U);
    EXPECT_EQ(report->skipped, 0U);
}

}  // namespace
