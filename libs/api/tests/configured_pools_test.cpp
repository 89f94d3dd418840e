/*
 * Checks how pool settings become data in two steps: a table of URL texts goes through
 * parse_pool_url, and TOML files written under a temporary root go through
 * read_configured_pool_entries. The parser answers with a host and port or with an exact error
 * text, and both are compared. The reader is judged by which tables it keeps, in what order, and
 * which file it takes them from.
 */
#include <brovand_api/routes/pools/configured_pools.hpp>
#include <brovand_api/routes/pools/pool_url.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

using brovand_api::rest::ConfiguredPoolEntry;
using brovand_api::rest::read_configured_pool_entries;
using brovand_api::rest::parse_pool_url;
using brovand_api::rest::PoolHostPort;

TEST(ParsePoolUrl, SplitsAtTheLastColonAfterOneKnownScheme) {
    struct Case {
        std::string_view url;
        // The alternative held here also picks the branch below: a PoolHostPort means the parse
        // must succeed, a string is the exact error.
        std::variant<PoolHostPort, std::string> expected;
    };
    const Case cases[] = {
        {"stratum+tcp://10.0.0.5:3333", PoolHostPort{"10.0.0.5", 3333}},
        {"  10.0.0.5:3333\n", PoolHostPort{"10.0.0.5", 3333}},
        {"stratum2+ssl://pool.example:+3336", PoolHostPort{"pool.example", 3336}},
        {"sv2+tcp://10.0.0.5:3336", PoolHostPort{"sv2+tcp://10.0.0.5", 3336}},
        {"[fd00::5]:3333", PoolHostPort{"[fd00::5]", 3333}},
        {"stratum+tcp://h:0", PoolHostPort{"h", 0}},
        {"stratum+tcp://h:65535", PoolHostPort{"h", 65535}},
        {"stratum+ssl://:3333", std::string("Pool URL is missing a host")},
        {"stratum+tcp://10.0.0.5", std::string("Pool URL must include host:port")},
        {"stratum+tcp://h:70000", std::string("Pool URL has an invalid port")},
        {"stratum+tcp://h:-1", std::string("Pool URL has an invalid port")},
        {"stratum+tcp://h:", std::string("Pool URL has an invalid port")},
        {"stratum+tcp://h:+", std::string("Pool URL has an invalid port")},
        {"stratum+tcp://h:33a", std::string("Pool URL has an invalid port")},
        {"stratum+tcp://h:99999999999999999999", std::string("Pool URL has an invalid port")},
    };
    for (const Case& c : cases) {
        auto got = parse_pool_url(c.url);
        if (const auto* ok = std::get_if<PoolHostPort>(&c.expected)) {
            ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error();
            EXPECT_EQ(*got, *ok) << c.url;
        } else {
            ASSERT_FALSE(got.has_value()) << c.url;
            EXPECT_EQ(got.error(), std::get<std::string>(c.expected)) << c.url;
        }
    }
}

class ConfiguredPools : public ::testing::Test {
protected:
    brovand_common::sim::TempRoot temp;

    void write(std::string_view path, std::string_view text) { temp.write(path, text); }
};

TEST_F(ConfiguredPools, ReadsPoolAndFailoversAndSkipsTablesWithoutUrl) {
    // The blank [pool] url drops that table, yet the failovers keep their own numbers, 1 and 2. A
    // worker that is not a string becomes "", and a split_bps of 70000 becomes nullopt while 2500
    // is kept.
    write("/data/brovand.toml",
          "[pool]\nurl = \"  \"\nworker = \"w0\"\n"
          "[pool.failover1]\nurl = \" stratum+tcp://a.example:3333 \"\nworker = 7\nprotocol = \"v1\"\n"
          "split_bps = 70000\n"
          "[pool.failover2]\nurl = \"stratum+tcp://b.example:3333\"\nworker = \"w2\"\nsv2_url = \"x\"\n"
          "split_bps = 2500\n");
    const auto entries = read_configured_pool_entries(temp.root());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (ConfiguredPoolEntry{"stratum+tcp://a.example:3333", "", "v1", std::nullopt, std::nullopt, 1}));
    EXPECT_EQ(entries[1], (ConfiguredPoolEntry{"stratum+tcp://b.example:3333", "w2", std::nullopt, "x", 2500, 2}));
}

// The steps build on each other: no file, then /etc alone, then a bad /data file beside the good
// /etc one. The last two show that a /data file which exists but can't be used does not fall back
// to /etc.
TEST_F(ConfiguredPools, UnreadableUnparsableOrNonTablePoolGivesNothing) {
    EXPECT_TRUE(read_configured_pool_entries(temp.root()).empty());
    write("/etc/brovand.toml", "[pool]\nurl = \"stratum+tcp://etc.example:1\"\n");
    EXPECT_EQ(read_configured_pool_entries(temp.root()).at(0).url, "stratum+tcp://etc.example:1");
    write("/data/brovand.toml", "pool = \"x\"\n");
    EXPECT_TRUE(read_configured_pool_entries(temp.root()).empty());
    write("/data/brovand.toml", "[pool\n");
    EXPECT_TRUE(read_configured_pool_entries(temp.root()).empty());
}

}  // namespace
