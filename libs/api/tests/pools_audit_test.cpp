// The audit record of a pool save: the before and after pictures, the
// changed keys, and the events POST /api/pools and the LuxOS addpool record.

#include <brovand_api/routes/pools/pool_audit.hpp>
#include <brovand_api/routes/pools/pools.hpp>

#include "cgminer_fixture.hpp"

#include <brovand_common/json.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
namespace http = brovand_api::http;
namespace audit = brovand_api_types::audit_log;
using brovand_api::MinerState;
using brovand_api::test::CgminerFixture;
using brovand_api::test::status_of;
using nlohmann::json;
using Strings = std::vector<std::string>;

// An absolute path as the code under test knows it; tmp.path() and tmp.write() place it below the
// temporary root.
constexpr std::string_view CONFIG = "/data/brovand.toml";

// Leaves the optional members absent. A test that needs protocol or sv2_url sets them on the
// result.
rest::PoolRequest request(std::string url, std::string worker = "w", std::string password = "pw") {
    return rest::PoolRequest{std::move(url), std::move(worker), std::move(password), std::nullopt,
                             std::nullopt,   std::nullopt,      std::nullopt};
}

// The counterpart of request() for what is expected from the file, with the same defaults. Its
// three absent members are protocol, sv2_url and split_bps.
rest::PoolEntrySnapshot entry(std::string url, std::string worker = "w", std::string password = "pw") {
    return rest::PoolEntrySnapshot{std::move(url), std::move(worker), std::move(password), std::nullopt,
                                   std::nullopt, std::nullopt};
}

// Built as a local object inside plain TEST bodies, because googletest does not allow TEST and
// TEST_F in one suite and some PoolAudit tests need no state. REST posts and LuxOS commands made
// through one object share its state, and so its audit records.
struct AuditFixture : CgminerFixture {
    AuditFixture() { brovand_api::test::grant_every_capability(*state); }

    // The list grows over the whole test. The tests therefore check its size after each step and
    // index the newest entries.
    std::vector<audit::AuditRecord> records() const { return brovand_api::test::audit_records(*state); }

    // The raw text of the log, used to search for secrets that a parsed record might not show. A
    // missing file gives an empty string, so a search that finds nothing means something only once
    // another search has succeeded.
    std::string audit_file() const {
        std::ifstream in(tmp.path("/data/audit.log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    http::Response post(const json& body) {
        http::Request r;
        r.method = http::Method::Post;
        r.path = "/api/pools";
        r.headers.add("content-type", "application/json");
        r.body = brovand_common::json::to_string(body);
        // The POST route is picked by its position in the table, so reordering pool_routes() would
        // send these bodies to another handler.
        auto done = brovand_common::sim::run_until(io, clock, rest::pool_routes()[1].handler(r, state));
        EXPECT_TRUE(done && *done);
        return std::move(**done);
    }
};

TEST(PoolAudit, PictureOfTheFile) {
    brovand_common::sim::TempRoot tmp;
    struct Case {
        std::string name;
        std::string file;
        rest::PoolConfigSnapshot expected;
    };
    // The values without their blanks; the matching case pads url and protocol in the file to show
    // that they are trimmed.
    rest::PoolEntrySnapshot full{"stratum+tcp://a:1", "wa", "pa", "sv1", "stratum2+tcp://a:2", 7000};
    // A missing, unparsable or wrongly shaped file gives an empty picture, not an error. Mistyped
    // optional members, and numbers such as 70000 for split_bps or -1 for the cycle, become
    // absent, while a mistyped worker becomes an empty string because that member is not optional.
    const std::vector<Case> cases = {
        {"no file", "<none>", {}},
        {"unparsable", "[pool\n", {}},
        {"pool not a table", "pool = 3\n", {}},
        {"all members trimmed",
         "[pool]\nurl = \" stratum+tcp://a:1 \"\nworker = \"wa\"\npassword = \"pa\"\nprotocol = \" sv1 \"\n"
         "sv2_url = \"stratum2+tcp://a:2\"\nsplit_bps = 7000\nrouting_mode = \" weighted_split \"\n"
         "split_cycle_duration_s = 900\n",
         {{full}, "weighted_split", 900}},
        {"blank and mistyped optionals absent",
         "[pool]\nurl = \"stratum+tcp://a:1\"\nworker = 5\nprotocol = \" \"\nsv2_url = 1\nsplit_bps = 70000\n"
         "routing_mode = \"\"\nsplit_cycle_duration_s = -1\n",
         {{rest::PoolEntrySnapshot{"stratum+tcp://a:1", "", "", std::nullopt, std::nullopt, std::nullopt}},
          std::nullopt,
          std::nullopt}},
        {"unusable primary: failover1 moves up",
         "[pool]\nurl = \"  \"\n[pool.failover1]\nurl = \"stratum+tcp://b:1\"\nworker = \"w\"\npassword = \"pw\"\n",
         {{entry("stratum+tcp://b:1")}, std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one root, so the file of the previous case has to go first; otherwise
        // "no file" and the fallback check would read leftovers.
        std::filesystem::remove(tmp.path(CONFIG));
        if (c.file != "<none>") tmp.write(CONFIG, c.file);
        EXPECT_EQ(rest::read_pool_config_snapshot(tmp.root()), c.expected);
    }
    // The fallback file is read when the primary does not exist.
    std::filesystem::remove(tmp.path(CONFIG));
    tmp.write("/etc/brovand.toml", "[pool]\nurl = \"stratum+tcp://etc:1\"\n");
    EXPECT_EQ(rest::read_pool_config_snapshot(tmp.root()).entries.at(0).url, "stratum+tcp://etc:1");
}

TEST(PoolAudit, ChangedKeyNames) {
    // The base for the pictures below. Most are copies with a few members altered, so the expected
    // key names follow directly from the lines that alter them.
    const rest::PoolConfigSnapshot one{{entry("stratum+tcp://a:1")}, std::nullopt, std::nullopt};
    const rest::PoolConfigSnapshot three{
        {entry("stratum+tcp://a:1"), entry("stratum+tcp://b:1"), entry("stratum+tcp://c:1")}, std::nullopt,
        std::nullopt};
    rest::PoolConfigSnapshot new_password = one;
    new_password.entries[0].password = "other";
    // Despite its name this holds one entry. Compared with three, it gives a changed worker on the
    // primary and two removed failovers.
    rest::PoolConfigSnapshot three_changed = one;
    three_changed.entries[0].worker = "w2";
    rest::PoolConfigSnapshot two{{entry("stratum+tcp://a:1"), entry("stratum+tcp://b:1")}, std::nullopt,
                                 std::nullopt};
    rest::PoolConfigSnapshot two_split = two;
    // The shares add up to 10'000 basis points, 80 % and 20 %. Both entries had none before, so
    // both keys are reported.
    two_split.entries[0].split_bps = 8000;
    two_split.entries[1].split_bps = 2000;
    two_split.routing_mode = "weighted_split";
    two_split.split_cycle_duration_s = 1800;
    rest::PoolConfigSnapshot every_field = one;
    every_field.entries[0] = {"stratum+tcp://z:1", "z", "z", "sv1", "stratum2+tcp://z:2", 1};
    struct Case {
        std::string name;
        rest::PoolConfigSnapshot before;
        rest::PoolConfigSnapshot after;
        Strings changed;
    };
    // The order of the names is part of the result: entries from the primary down, fields in a
    // fixed order within each, and then the keys of the whole pool table. An entry that appears or
    // vanishes gives a single added or removed name instead of one for each field.
    const std::vector<Case> cases = {
        {"unchanged", one, one, {}},
        {"first save", {}, three, {"pool.primary.added", "pool.failover1.added", "pool.failover2.added"}},
        {"password only", one, new_password, {"pool.primary.password"}},
        {"three to one", three, three_changed,
         {"pool.primary.worker", "pool.failover1.removed", "pool.failover2.removed"}},
        {"split enabled", two, two_split,
         {"pool.primary.split_bps", "pool.failover1.split_bps", "pool.routing_mode", "pool.split_cycle_duration_s"}},
        {"every field in order", one, every_field,
         {"pool.primary.url", "pool.primary.worker", "pool.primary.password", "pool.primary.protocol",
          "pool.primary.sv2_url", "pool.primary.split_bps"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rest::diff_pool_config(c.before, c.after), c.changed);
    }
    const audit::PoolConfigWrite event = rest::pool_config_write_event(300, {"pool.routing_mode"});
    // The count stops at 255. A plain cut to eight bits would turn 300 into 44.
    EXPECT_EQ(event.pool_count, 255);
    // The redaction list names worker and password even though just the routing mode changed, so
    // it does not depend on the changed keys.
    EXPECT_EQ(event.secret_fields_redacted, (Strings{"pool.*.worker", "pool.*.password"}));
}

TEST(PoolAudit, PictureOfTheRequestMatchesTheFileWritten) {
    brovand_common::sim::TempRoot tmp;
    std::vector<rest::PoolRequest> pools = {request(" stratum+tcp://a:1"), request("stratum+tcp://b:1", "wb", "")};
    // The blanks test both outcomes of trimming: " sv1 " must become "sv1" and " " must become
    // absent, in the request's picture and in the file alike.
    pools[0].protocol = " sv1 ";
    pools[0].sv2_url = " ";
    // The URL goes in without blanks. A save refuses one with a trailing blank, as the POST test
    // shows with its 400.
    pools[0].url = "stratum+tcp://a:1";
    auto saved = rest::save_pool_config_now(tmp.root(), pools,
                                            rest::HashrateSplitRequest{true, std::nullopt, 10, 1200});
    ASSERT_TRUE(saved) << saved.error().message;
    // Built from what the save returned, not from the pools passed in, so the split values that
    // the save settled on are part of the comparison.
    const rest::PoolConfigSnapshot from_request =
        rest::pool_snapshot_from_request(saved->pools, saved->split->cycle_duration_s);
    // If the two pictures differed, the audit record would list changes that a later read of the
    // file does not show.
    EXPECT_EQ(from_request, rest::read_pool_config_snapshot(tmp.root()));
    EXPECT_EQ(from_request.routing_mode, "weighted_split");
    EXPECT_EQ(from_request.entries[0].protocol, "sv1");
    EXPECT_EQ(from_request.entries[0].sv2_url, std::nullopt);
}

TEST(PoolAudit, PostRecordsTheWriteAndTheSwitch) {
    AuditFixture f;
    f.tmp.write(CONFIG, "[pool]\nurl = \"stratum+tcp://a:1\"\nworker = \"w\"\npassword = \"old-secret\"\n");
    // No pool connection yet: every save is a switch from nothing.
    ASSERT_EQ(f.post(json::parse(R"({"url":"stratum+tcp://a:1","worker":"w","password":"new-secret"})")).status, 200);
    auto records = f.records();
    // One save gives two records, the write first and the switch second. The write names the
    // changed password key without its value.
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].actor, "rest_dashboard");
    EXPECT_EQ(records[0].event, audit::AuditEvent(audit::PoolConfigWrite{1, {"pool.primary.password"},
                                                                         {"pool.*.worker", "pool.*.password"}}));
    // The file already held this URL, yet the old side is empty: it comes from the miner's current
    // connection, not from the saved configuration.
    EXPECT_EQ(records[1].event, audit::AuditEvent(audit::PoolSwitch{std::nullopt, "stratum+tcp://a:1"}));

    // The same URL in use: no switch. Another port: a switch.
    MinerState m;
    m.pool.url = "stratum+tcp://a:1";
    f.set_miner(m);
    ASSERT_EQ(f.post(json::parse(R"({"url":"stratum+tcp://a:1","worker":"w","password":"new-secret"})")).status, 200);
    records = f.records();
    // Saving identical settings still records a write, with an empty list of changed keys. Without
    // a switch the total goes from 2 to 3.
    ASSERT_EQ(records.size(), 3U);
    EXPECT_EQ(records[2].event, audit::AuditEvent(audit::PoolConfigWrite{1, {}, {"pool.*.worker", "pool.*.password"}}));
    ASSERT_EQ(f.post(json::parse(R"({"url":"stratum+tcp://a:2","worker":"w","password":"new-secret"})")).status, 200);
    records = f.records();
    // A write and a switch bring the total from 3 to 5, so the switch is at index 4.
    ASSERT_EQ(records.size(), 5U);
    EXPECT_EQ(records[4].event, audit::AuditEvent(audit::PoolSwitch{"stratum+tcp://a:1", "stratum+tcp://a:2"}));
    // Mining over Stratum V2 on the saved pool, which reports its V2 endpoint: no switch.
    const std::string sv2 = "stratum2+tcp://a:3/9cNic325t2pgYN3r6HZcR6PpC5hVr2xfCtTSvF4DjXdc5oGoT9R";
    // The miner now reports the V2 endpoint, which differs from the saved V1 url. The save below
    // must recognise it through sv2_url, or it would record a switch to the pool already in use.
    m.pool.url = sv2;
    f.set_miner(m);
    json on_v2 = json::parse(R"({"url":"stratum+tcp://a:2","worker":"w","password":"new-secret","protocol":"v2"})");
    on_v2["sv2_url"] = sv2;
    ASSERT_EQ(f.post(on_v2).status, 200);
    records = f.records();
    // One record more, 5 to 6, and the next line shows that it is the write, so no switch was
    // added.
    ASSERT_EQ(records.size(), 6U);
    EXPECT_TRUE(std::holds_alternative<audit::PoolConfigWrite>(records[5].event));
    m.pool.url = "stratum+tcp://a:2";
    f.set_miner(m);

    // A refused save records nothing; no password reaches the audit log.
    EXPECT_EQ(f.post(json::parse(R"({"url":"stratum+tcp://a:1 ","worker":"w","password":"p"})")).status, 400);
    // The refused body also carried a new worker and password setup, yet neither a write nor a
    // switch was added to the six records.
    EXPECT_EQ(f.records().size(), 6U);
    const std::string logged = f.audit_file();
    // Finding the event name first proves that the log was really read; on an empty text the two
    // searches for secrets would pass without showing anything.
    EXPECT_NE(logged.find("pool_config_write"), std::string::npos);
    EXPECT_EQ(logged.find("new-secret"), std::string::npos);
    EXPECT_EQ(logged.find("old-secret"), std::string::npos);
}

TEST(PoolAudit, LuxosAddpoolSavesAuditsAndRefusesLikeTheRoute) {
    AuditFixture f;
    // Two saved pools, so the test can tell whether addpool extends the list or replaces it.
    f.tmp.write(CONFIG, "[pool]\nurl = \"stratum+tcp://a:1\"\nworker = \"w\"\npassword = \"p\"\n"
                        "[pool.failover1]\nurl = \"stratum+tcp://b:1\"\nworker = \"w\"\npassword = \"p\"\n");
    MinerState m;
    m.pool.url = "stratum+tcp://a:1";
    f.set_miner(m);
    // The session has to exist first: addpool takes its id as the first parameter, followed by
    // URL, worker and password.
    const std::string id = f.ask_json("logon").at("SESSION").at(0).at("SessionID").get<std::string>();

    const json refused = f.ask_json("addpool|" + id + ",stratum2+tcp://c:3336,w2,secret2");
    EXPECT_EQ(status_of(refused).at("STATUS"), "E");
    // The code and the suggestion are those of the REST route, here wrapped in the POOLS member of
    // a LuxOS answer.
    EXPECT_EQ(refused.at("POOLS").at(0).at("code"), "pool_validation");
    EXPECT_EQ(refused.at("POOLS").at(0).at("suggestion"), rest::POOL_SAVE_SUGGESTION);
    // Neither the logon nor the refused addpool leaves a record, so the two records counted below
    // come from the accepted command.
    EXPECT_TRUE(f.records().empty());

    const json added = f.ask_json("addpool|" + id + ",stratum+tcp://c:3333,w2,secret2");
    EXPECT_EQ(status_of(added).at("STATUS"), "S") << added.dump();
    EXPECT_EQ(status_of(added).at("Code"), 7);
    // The whole answer is searched, so the password may not be echoed in any member.
    EXPECT_EQ(added.dump().find("secret2"), std::string::npos);
    const auto configured = rest::read_configured_pools(f.tmp.root());
    // The new pool replaces the saved list: two entries before, one after. This is why the record
    // below reports failover1 as removed and the primary's url, worker and password as changed.
    ASSERT_EQ(configured.size(), 1U);
    EXPECT_EQ(configured[0].url, "stratum+tcp://c:3333");
    const auto records = f.records();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].event,
              audit::AuditEvent(audit::PoolConfigWrite{1,
                                                       {"pool.primary.url", "pool.primary.worker",
                                                        "pool.primary.password", "pool.failover1.removed"},
                                                       {"pool.*.worker", "pool.*.password"}}));
    // The old side is the URL set through set_miner(), the new side the pool just added, as with a
    // POST.
    EXPECT_EQ(records[1].event, audit::AuditEvent(audit::PoolSwitch{"stratum+tcp://a:1", "stratum+tcp://c:3333"}));
}

}  // namespace
