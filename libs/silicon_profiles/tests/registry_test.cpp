#include <brovand_silicon_profiles/registry.hpp>

#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

namespace {

using brovand_silicon_profiles::registry::LoadReport;
using brovand_silicon_profiles::registry::ProfileRegistry;

TEST(ProfileRegistryLoad, ExistingDirectoryLoadsNothingAndMissingOneFails) {
    brovand_common::sim::TempRoot tmp;
    tmp.mkdir("/etc/brovand/profiles.d");
    tmp.write("/etc/brovand/profiles.d/a.json", "{}");
    tmp.write("/etc/brovand/plain", "x");
    ProfileRegistry registry;

    auto loaded = registry.load(tmp.root(), "/etc/brovand/profiles.d");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, (LoadReport{0, 0}));

    auto missing = registry.load(tmp.root(), "/etc/brovand/none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display_chain(),
              "failed to read metadata of /etc/brovand/none: No such file or directory (os error 2)");

    EXPECT_FALSE(registry.load(tmp.root(), "/etc/brovand/plain").has_value());
}

}  // namespace
