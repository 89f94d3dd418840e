// Every pool list the API's pool save accepts must load at the next start:
// a save the loader refuses would answer "saved" and leave the unit
// management-only. Each accepted save here is reloaded by the loader.

#include <brovand/config/load.hpp>
#include <brovand_api/config/config_checks.hpp>
#include <brovand_api/routes/pools/pool_save.hpp>

#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
using brovand_common::sim::TempRoot;

constexpr std::string_view CONFIG = "/data/brovand.toml";

// A minimal request: the optional fields stay unset, and a test fills in protocol and sv2_url
// where its case needs them.
rest::PoolRequest pool(std::string url, std::string worker = "w") {
    return rest::PoolRequest{std::move(url), std::move(worker), "x", std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt};
}

TEST(PoolSaveReload, EverySavedFileLoads) {
    // Here the SV2 address is given beside a plain stratum URL; the next request does the same
    // under the "auto" protocol and with the other SV2 scheme.
    rest::PoolRequest sv2_beside = pool("stratum+tcp://a.example:3333");
    sv2_beside.protocol = "sv2";
    sv2_beside.sv2_url = "stratum2+tcp://a.example:3336";
    rest::PoolRequest auto_protocol = pool("stratum+tcp://b.example:3333");
    auto_protocol.protocol = "auto";
    auto_protocol.sv2_url = "sv2+tcp://b.example:3336";
    // Capitals and spaces around the protocol and an SV2 address of only spaces are accepted by
    // the save, so the file written from them has to load too.
    rest::PoolRequest spaced_sv1 = pool("stratum+tcp://c.example:3333");
    spaced_sv1.protocol = " SV1 ";
    spaced_sv1.sv2_url = "  ";
    struct Case {
        std::string name;
        std::string seed;
        std::vector<rest::PoolRequest> pools;
        std::optional<rest::HashrateSplitRequest> split;
    };
    // An existing file with two pools at 5000 basis points each, 10000 in all. Saves without a
    // split go over it, so a split key left behind would show up when the result is loaded.
    const std::string split_seed =
        "[pool]\nurl = \"stratum+tcp://old.example:3333\"\nworker = \"o\"\nrouting_mode = \"weighted_split\"\n"
        "split_bps = 5000\nsplit_cycle_duration_s = 600\n[pool.failover1]\nurl = \"stratum+tcp://old2.example:3333\"\n"
        "worker = \"o\"\nsplit_bps = 5000\n";
    const std::vector<Case> cases = {
        {"one pool into no file", "", {pool("stratum+tcp://a.example:3333")}, std::nullopt},
        {"one pool, worker blank, mining off", "[mining]\nenabled = false\n", {pool("stratum+tcp://a.example:3333", "")},
         std::nullopt},
        {"three pools", "",
         {pool("stratum+tcp://a.example:3333"), pool("stratum+tls://b.example:443"), pool("stratum+ssl://[::1]:3333")},
         std::nullopt},
        {"default split", "", {spaced_sv1, pool("stratum+tcp://d.example:3333")},
         rest::HashrateSplitRequest{true, std::nullopt, std::nullopt, std::nullopt}},
        {"narrowest split", "", {pool("stratum+tcp://a.example:1"), pool("stratum+tcp://b.example:2")},
         rest::HashrateSplitRequest{true, 1, 50, 120}},
        {"split cleared over a seeded split", split_seed,
         {pool("stratum+tcp://a.example:1"), pool("stratum+tcp://b.example:2")}, std::nullopt},
        {"one pool over a seeded split", split_seed, {pool("stratum+tcp://a.example:1")}, std::nullopt},
        {"SV2 endpoints", "", {sv2_beside, auto_protocol}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot tmp;
        // An empty seed means that no file exists at all, so the save has to create it.
        if (!c.seed.empty()) tmp.write(CONFIG, c.seed);
        auto saved = rest::save_pool_config_now(tmp.root(), c.pools, c.split);
        ASSERT_TRUE(saved) << saved.error().message;
        auto loaded = brovand::config::load(tmp.root(), CONFIG);
        // The file text is added to the failure message, since a refusal by the loader is hard to
        // follow without it.
        ASSERT_TRUE(loaded) << loaded.error().report() << "\n" << tmp.read(CONFIG);
        EXPECT_EQ(loaded->pool.url, saved->pools[0].url);
        // The failover entry must exist exactly when more than one pool was saved. In the case
        // with one pool over the seeded split, the old [pool.failover1] table therefore has to be
        // gone.
        EXPECT_EQ(loaded->pool.failover1.has_value(), saved->pools.size() > 1);
        // Without a split the mode must read "failover", even where the seed said
        // "weighted_split".
        EXPECT_EQ(loaded->pool.routing_mode, saved->split ? "weighted_split" : "failover");
    }
}

// The save asks the daemon's own loader about the file it would write: a
// unit that mines needs a worker on its primary pool at its next start, so
// a blank one is refused while mining is on and taken while it is off.
TEST(PoolSaveReload, WhatTheLoaderRefusesIsRefusedAndWritesNothing) {
    // The loader check is process-wide, so the destructor removes it again, also when an ASSERT
    // leaves the test early. The test above runs without it.
    struct Installed {
        Installed() { rest::install_loader_check(&brovand::config::loader_refusal); }
        ~Installed() { rest::install_loader_check(nullptr); }
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;
    } const loader;
    const std::string mining_on =
        "[mining]\nenabled = true\n\n[pool]\nurl = \"stratum+tcp://old.example:3333\"\nworker = \"old\"\n";
    TempRoot tmp;
    tmp.write(CONFIG, mining_on);
    // The worker is a single space, which counts as blank in the same way as an empty string.
    const auto refused =
        rest::save_pool_config_now(tmp.root(), {pool("stratum+tcp://a.example:3333", " ")}, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(refused.error().message,
              "mining.enabled requires both pool.url and pool.worker \u2014 configure a pool before enabling mining");
    // The refusal must come before the write: the old file is still there byte for byte, and the
    // unit can start from it.
    EXPECT_EQ(tmp.read(CONFIG), mining_on);
    // A blank failover worker does not stop the start.
    EXPECT_TRUE(rest::save_pool_config_now(
        tmp.root(), {pool("stratum+tcp://a.example:3333"), pool("stratum+tcp://b.example:3333", "")}, std::nullopt));

    // With mining off, the same pool with a blank worker is accepted, so the refusal above depends
    // on the mining switch and not on the worker alone.
    tmp.write(CONFIG, "[mining]\nenabled = false\n");
    EXPECT_TRUE(rest::save_pool_config_now(tmp.root(), {pool("stratum+tcp://a.example:3333", "")}, std::nullopt));
}

}  // namespace
