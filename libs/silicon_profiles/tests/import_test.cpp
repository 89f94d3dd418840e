#include <brovand_silicon_profiles/registry.hpp>

#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace brovand_silicon_profiles::registry;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;

constexpr std::string_view OP_DIR = "/etc/brovand/profiles.d/operator";

std::string bundle_text(std::string_view hashboard = "BHB 42601", std::string_view firmware = "2023.06.01",
                        std::string_view extra_metadata = "", int freq = 500) {
    return R"j({"schema_version":1,"miner_model":"antminer_s19j_pro_plus","hashboard":")j" + std::string(hashboard) +
           R"j(","chip":"bm1362","source":{"vendor":"v","firmware_version":")j" + std::string(firmware) +
           R"j(","extracted_from_sha256":"s","extraction_date":"d"},"source_class":"datasheet",)j"
           R"j("presets":[{"step":1,"freq_mhz":)j" +
           std::to_string(freq) + R"j(,"voltage_v":1.25,"source":"datasheet"}],"metadata":{"notes":"n")j" +
           std::string(extra_metadata) + "}}";
}

std::vector<std::string> names_in(const TempRoot& tmp, std::string_view logical) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path(logical))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

struct ImportFixture : ::testing::Test {
    TempRoot tmp;
    SharedProfileRegistry shared;
    EnvOverride dir = EnvOverride::unset("BROVAND_PROFILE_DIR");
};

TEST_F(ImportFixture, SimWritesSluggedPrettyFileAndReloads) {
    tmp.write("/etc/brovand/profiles.d/vendor/other.json", bundle_text("X"));
    const std::string file = "/etc/brovand/profiles.d/operator/antminer-s19j-pro-plus-bhb-42601-2023-06-01.json";
    for (int round = 0; round < 2; ++round) {
        ImportResponse r = import_bundle(tmp.root(), shared, bundle_text());
        EXPECT_EQ(r.status, 201);
        EXPECT_EQ(r.body, R"j({"id":"antminer_s19j_pro_plus__BHB 42601__bm1362__datasheet","path":")j" + file +
                              R"j(","loaded":2})j");
    }
    EXPECT_EQ(names_in(tmp, OP_DIR), std::vector<std::string>{"antminer-s19j-pro-plus-bhb-42601-2023-06-01.json"});
    auto bundle = parse_bundle_json(bundle_text());
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(tmp.read(file), to_pretty_json(*bundle));
    // Written through an owner-only temporary, so a kill before the rename
    // leaves nothing others may read.
    EXPECT_EQ(std::filesystem::status(tmp.path(file)).permissions(), std::filesystem::perms(0600));
    shared.read([&](const ProfileRegistry& r) {
        const ProfileBundle* got = r.get(MinerModel::AntminerS19jProPlus, "BHB 42601", ProfileChip::Bm1362);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(*got, *bundle);
    });

    // Another bundle whose parts slug to the same name replaces the file.
    ImportResponse same_name = import_bundle(tmp.root(), shared, bundle_text("bhb_42601", "2023-06-01", "", 600));
    EXPECT_EQ(same_name.status, 201);
    EXPECT_EQ(names_in(tmp, OP_DIR).size(), 1U);
    EXPECT_NE(tmp.read(file).find("\"freq_mhz\": 600"), std::string::npos);
}

TEST_F(ImportFixture, SimCreatesANewProfileDirectory) {
    EnvOverride custom("BROVAND_PROFILE_DIR", "/data/new/profiles");
    EXPECT_EQ(profile_dir(), "/data/new/profiles");
    ImportResponse r = import_bundle(tmp.root(), shared, bundle_text("../../etc/passwd", "a/b"));
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(names_in(tmp, "/data/new/profiles/operator"),
              std::vector<std::string>{"antminer-s19j-pro-plus-etc-passwd-a-b.json"});
}

TEST_F(ImportFixture, SimRefusals) {
    struct Case {
        std::string name;
        std::string text;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"malformed", "{", 400, R"j({"error":"malformed JSON bundle: EOF while parsing an object at line 1 column 1"})j"},
        {"tainted", bundle_text("B", "1", R"j(,"secure_boot_set_seen":true)j"), 400,
         R"j({"error":"validation failed: SECURE_BOOT_SET-tainted firmware (eFuse-burning blob); refused per )j"
         R"j(feedback_secure_boot_set_blocklist (no override available)"})j"},
    };
    for (const Case& c : cases) {
        ImportResponse r = import_bundle(tmp.root(), shared, c.text);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
    EXPECT_FALSE(tmp.exists("/etc/brovand/profiles.d"));

    // A name the file system refuses writes nothing.
    ImportResponse too_long = import_bundle(tmp.root(), shared, bundle_text(std::string(250, 'a')));
    EXPECT_EQ(too_long.status, 500);
    EXPECT_TRUE(too_long.body.starts_with(R"j({"error":"failed to write /etc/brovand/profiles.d/operator/)j"))
        << too_long.body;
    EXPECT_NE(too_long.body.find("File name too long (os error 36)"), std::string::npos) << too_long.body;
    EXPECT_TRUE(names_in(tmp, OP_DIR).empty());

    // The target is a directory.
    tmp.mkdir("/etc/brovand/profiles.d/operator/antminer-s19j-pro-plus-bhb-42601-2023-06-01.json");
    ImportResponse dir_target = import_bundle(tmp.root(), shared, bundle_text());
    EXPECT_EQ(dir_target.status, 500);
    EXPECT_EQ(dir_target.body,
              R"j({"error":"failed to write /etc/brovand/profiles.d/operator/antminer-s19j-pro-plus-bhb-42601-)j"
              R"j(2023-06-01.json: Is a directory (os error 21)"})j");
    EXPECT_EQ(names_in(tmp, OP_DIR).size(), 1U);

    // "operator" is a file.
    TempRoot file_root;
    file_root.write("/etc/brovand/profiles.d/operator", "x");
    ImportResponse no_dir = import_bundle(file_root.root(), shared, bundle_text());
    EXPECT_EQ(no_dir.status, 500);
    EXPECT_TRUE(no_dir.body.starts_with(
        R"j({"error":"failed to create operator profile dir /etc/brovand/profiles.d/operator: )j"))
        << no_dir.body;
}

struct FailingFsync : brovand_common::fs::FsHooks {
    int before_fsync(std::string_view) override { return EIO; }
};

TEST_F(ImportFixture, SimFailedFsyncKeepsTheOldFile) {
    ASSERT_EQ(import_bundle(tmp.root(), shared, bundle_text()).status, 201);
    const std::string file = "/etc/brovand/profiles.d/operator/antminer-s19j-pro-plus-bhb-42601-2023-06-01.json";
    const std::string before = tmp.read(file);

    const brovand_common::fs::Root failing = tmp.root().with_hooks(std::make_shared<FailingFsync>());
    ImportResponse r = import_bundle(failing, shared, bundle_text("BHB 42601", "2023.06.01", "", 700));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"j({"error":"failed to write )j" + file + R"j(: Input/output error (os error 5)"})j");
    EXPECT_EQ(tmp.read(file), before);
    EXPECT_EQ(names_in(tmp, OP_DIR).size(), 1U);  // no temporary left behind
}

TEST_F(ImportFixture, SimReloadFailureLeavesTheFile) {
    if (!tmp.permissions_enforced()) GTEST_SKIP() << "permissions are not enforced for this user";
    tmp.mkdir("/etc/brovand/profiles.d/operator");
    // Writable and searchable, but not listable.
    std::filesystem::permissions(tmp.path("/etc/brovand/profiles.d"), std::filesystem::perms::owner_write |
                                                                         std::filesystem::perms::owner_exec);
    ImportResponse r = import_bundle(tmp.root(), shared, bundle_text());
    std::filesystem::permissions(tmp.path("/etc/brovand/profiles.d"), std::filesystem::perms::owner_all);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"j({"error":"write succeeded but reload failed: registry reload error: io error reading )j"
                      R"j(/etc/brovand/profiles.d: Permission denied (os error 13)"})j");
    EXPECT_EQ(names_in(tmp, OP_DIR).size(), 1U);
}

TEST(SimProfileReload, ReportAndFailure) {
    TempRoot tmp;
    SharedProfileRegistry shared;
    auto empty = reload_registry(tmp.root(), shared, "/p");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, ReloadReport{});

    tmp.write("/p/a.json", "[]");
    auto one = reload_registry(tmp.root(), shared, "/p");
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->skipped, 1U);
    EXPECT_EQ(one->errors, std::vector<std::string>{"malformed JSON in /p/a.json: invalid length 0, expected struct "
                                                    "ProfileBundle with 8 elements at line 1 column 2"});

    tmp.write("/q", "file");
    EXPECT_EQ(reload_registry(tmp.root(), shared, "/q").error(),
              "registry reload error: io error reading /q: Not a directory (os error 20)");
}

TEST_F(ImportFixture, SimImportsRacingReloadsNeverShowAMixture) {
    constexpr int IMPORTS = 12;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            shared.read([&](const ProfileRegistry& r) {
                if (r.bundles().size() != r.paths().size()) ++bad;
                for (const auto& [key, path] : r.paths()) {
                    if (r.find(key) == nullptr) ++bad;
                }
            });
        }
    });
    std::thread reloader([&] {
        for (int i = 0; i < IMPORTS; ++i) (void)reload_registry(tmp.root(), shared, "/etc/brovand/profiles.d");
    });
    for (int i = 0; i < IMPORTS; ++i) {
        ImportResponse r = import_bundle(tmp.root(), shared, bundle_text("B" + std::to_string(i)));
        EXPECT_EQ(r.status, 201) << r.body;
    }
    reloader.join();
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    // Each load lists the directory under the write lock, so a reload that
    // started before the last write can never land after the last import's.
    shared.read([&](const ProfileRegistry& r) { EXPECT_EQ(r.bundles().size(), static_cast<std::size_t>(IMPORTS)); });
}

TEST(ProfileFiles, SlugsAndNames) {
    const std::pair<std::string_view, std::string_view> slugs[] = {
        {"antminer_s19j_pro_plus", "antminer-s19j-pro-plus"},
        {"S19 XP (B)", "s19-xp-b"},
        {"", "operator"},
        {"_-. /", "operator"},
        {"\xc3\xa9" "1", "1"},
        {"a\xc3\xa9\xc3\xa9" "b", "a-b"},
        {"..", "operator"},
        {"x--y__", "x-y"},
    };
    for (const auto& [text, slug] : slugs) EXPECT_EQ(file_component_slug(text), slug) << text;

    auto b = parse_bundle_json(bundle_text("BHB 42601", "2023.06.01"));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(operator_file_name(*b), "antminer-s19j-pro-plus-bhb-42601-2023-06-01.json");

    auto unset = EnvOverride::unset("BROVAND_PROFILE_DIR");
    EXPECT_EQ(profile_dir(), "/etc/brovand/profiles.d");
    EnvOverride empty("BROVAND_PROFILE_DIR", "");
    EXPECT_EQ(profile_dir(), "");
    EnvOverride bad("BROVAND_PROFILE_DIR", "\xff");
    EXPECT_EQ(profile_dir(), "/etc/brovand/profiles.d");
    EXPECT_EQ(error_body("a \"b\""), R"j({"error":"a \"b\""})j");
}

}  // namespace
