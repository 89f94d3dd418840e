/*
 * Checks how a cgminer request line is read, sorted and let through before a command answers it.
 * parse_request turns the text into a command and an optional parameter, split_batch cuts a line
 * at its plus signs, and the table predicates tell which names are known and which of them write.
 * The later tests send whole lines through the fixture, where the peer address and the
 * cgminer_lan_writes setting decide whether a writing command is refused.
 */
#include "cgminer_fixture.hpp"

#include <brovand_api/cgminer/envelope.hpp>

#include <gtest/gtest.h>

namespace {

using brovand_api::ApiSettings;
using brovand_api::test::CgminerFixture;
using brovand_api::test::status_of;
using brovand_api::test::TEST_WALL_S;
namespace cgminer = brovand_api::cgminer;

// The newline is trimmed away, which leaves an empty command name, so the message ends right after
// the colon. The time comes from the fixture's test clock, which makes the whole reply predictable
// byte for byte.
TEST(CgminerRequest, EmptyLineIsAnsweredWithExactBytes) {
    CgminerFixture f;
    EXPECT_EQ(f.ask("\n"), "{\"STATUS\":[{\"Code\":14,\"Description\":\"brovand/0.9.0\",\"Msg\":\"Invalid command: \","
                           "\"STATUS\":\"E\",\"When\":" +
                               std::to_string(TEST_WALL_S) + "}],\"id\":1}");
}

TEST(CgminerRequest, ParsesPlainAndJsonForms) {
    struct Case {
        std::string text;
        std::optional<cgminer::CgminerRequest> expected;
    };
    // In the plain form the first bar splits command from parameter, and later bars stay in the
    // parameter. Nothing after the bar gives an empty parameter, not a missing one. Text that is
    // not valid JSON falls back to the plain form, while valid JSON without a string command gives
    // no request. The case with NUL bytes needs its explicit length, or the string would end at
    // the first NUL; the blank before them is kept.
    const std::vector<Case> cases = {
        {"summary", cgminer::CgminerRequest{"summary", std::nullopt}},
        {"pools|", cgminer::CgminerRequest{"pools", ""}},
        {"check|a|b", cgminer::CgminerRequest{"check", "a|b"}},
        {" summary \n", cgminer::CgminerRequest{"summary", std::nullopt}},
        {std::string("summary \0\0", 10), cgminer::CgminerRequest{"summary ", std::nullopt}},
        {R"({"command":"summary","parameter":0})", cgminer::CgminerRequest{"summary", std::nullopt}},
        {R"({"command":"check","parameter":"pools"})", cgminer::CgminerRequest{"check", "pools"}},
        {R"({"command":"summary "})", cgminer::CgminerRequest{"summary ", std::nullopt}},
        {R"({"parameter":"x"})", std::nullopt},
        {R"({"command":5})", std::nullopt},
        {R"({"command":"summary"} trailing)", cgminer::CgminerRequest{R"({"command":"summary"} trailing)", std::nullopt}},
        {R"({broken|x)", cgminer::CgminerRequest{"{broken", "x"}},
        // The plain object form and its near misses read alike.
        {R"({"command":"pools","parameter":"0"})", cgminer::CgminerRequest{"pools", "0"}},
        {R"({"command":""})", cgminer::CgminerRequest{"", std::nullopt}},
        {R"({"command":"su\u006dmary"})", cgminer::CgminerRequest{"summary", std::nullopt}},
        {R"({"command":"a\"b","parameter":"c\\d"})", cgminer::CgminerRequest{"a\"b", "c\\d"}},
        {R"({"command":"a","parameter":"b","x":"c"})", cgminer::CgminerRequest{"a", "b"}},
        {R"({"command":"})", cgminer::CgminerRequest{R"({"command":"})", std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cgminer::parse_request(c.text), c.expected);
    }
}

TEST(CgminerRequest, CommandTablePredicates) {
    EXPECT_TRUE(cgminer::is_known_command("addpool"));
    EXPECT_FALSE(cgminer::is_known_command("SUMMARY"));
    EXPECT_FALSE(cgminer::is_known_command("lcd"));
    // The totals cover the whole list below, so a command added to the table belongs in the list,
    // and in these counts if it writes. The two differ by one because kill writes but is not in
    // the mutating set.
    int mutating = 0;
    int writes = 0;
    for (std::string_view name :
         {"version", "summary", "pools", "devs", "devdetails", "stats", "config", "coin", "asccount", "check", "notify",
          "restart", "quit", "kill", "logon", "logoff", "session", "atmset", "fanset", "psuset", "netset", "ledset",
          "events", "limits", "addpool", "curtail", "metrics", "removepool", "switchpool", "enablepool", "profileset",
          "profilenew", "profilerem", "voltageset", "disablepool", "tempctrlset", "systemaudit", "autotunerset",
          "frequencyset", "healthchipget", "powertargetset", "immersionswitch"}) {
        EXPECT_TRUE(cgminer::is_known_command(name)) << name;
        mutating += cgminer::is_mutating_command(name) ? 1 : 0;
        writes += cgminer::luxos_command_writes(name) ? 1 : 0;
    }
    EXPECT_EQ(mutating, 22);
    EXPECT_EQ(writes, 23);
    EXPECT_FALSE(cgminer::is_mutating_command("kill"));
    EXPECT_TRUE(cgminer::luxos_command_writes("kill"));
    // Without a plus sign there is no batch at all, which is not the same as a batch of one.
    // Pieces are trimmed, and a trailing plus leaves an empty last piece.
    EXPECT_EQ(cgminer::split_batch("summary"), std::nullopt);
    EXPECT_EQ(cgminer::split_batch(" summary + pools +"), (std::vector<std::string>{"summary", "pools", ""}));
}

TEST(CgminerRequest, LanWriteGate) {
    struct Case {
        std::string peer;
        bool lan_writes;
        std::string request;
        bool refused;
    };
    // With LAN writes off, a writing command is refused unless the peer is loopback, which covers
    // the whole IPv4 loopback block and the IPv6 loopback address. A batch is refused if one of
    // its pieces writes.
    const std::vector<Case> cases = {
        {"192.0.2.5", false, "quit", true},
        {"192.0.2.5", false, "fanset|x", true},
        {"192.0.2.5", false, "kill", true},
        {"192.0.2.5", false, "summary+quit", true},
        {"192.0.2.5", false, "summary", false},
        // The one write session would serve a LAN peer nothing it may send.
        {"192.0.2.5", false, "logon", true},
        {"192.0.2.5", true, "logon", false},
        {"127.0.0.1", false, "logon", false},
        {"192.0.2.5", false, "session", false},
        {"2001:db8::5", false, "restart", true},
        {"192.0.2.5", true, "quit", false},
        {"127.0.0.1", false, "quit", false},
        {"127.9.9.9", false, "kill", false},
        {"::1", false, "quit", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer + " " + c.request);
        ApiSettings settings;
        settings.cgminer_lan_writes = c.lan_writes;
        CgminerFixture f(settings);
        const nlohmann::json reply = f.ask_json(c.request, c.peer);
        // The code alone is not enough: quit answers 45 even where the gate lets it through, so
        // the message has to match as well.
        const bool refused = status_of(reply).at("Code") == 45 &&
                             status_of(reply).at("Msg").get<std::string>().starts_with("access denied: LAN writes");
        EXPECT_EQ(refused, c.refused) << reply.dump();
    }
    CgminerFixture f;
    // The message names the piece that caused the refusal, not the whole batch. For a LAN peer the
    // gate answers before the rule that keeps mutating commands out of batches.
    EXPECT_EQ(status_of(f.ask_json("summary+fanset", "192.0.2.5")).at("Msg"),
              "access denied: LAN writes disabled \u2014 'fanset' is a mutating/control command and the peer is not "
              "loopback. Enable [api] cgminer_lan_writes=true on a trusted LAN, or issue control commands from the "
              "device itself.");
}

TEST(CgminerRequest, BatchesMergeReadsAndRefuseTheRest) {
    CgminerFixture f;
    // The unknown name and the empty last piece add no section and do not fail the batch. That
    // leaves four members: STATUS, SUMMARY, POOLS and id.
    const nlohmann::json batch = f.ask_json("summary + pools+nosuch+");
    EXPECT_TRUE(batch.contains("SUMMARY"));
    EXPECT_TRUE(batch.contains("POOLS"));
    EXPECT_EQ(batch.size(), 4u);
    EXPECT_EQ(status_of(batch).at("Code"), 22);
    EXPECT_EQ(status_of(batch).at("Msg"), "Batch");
    EXPECT_EQ(status_of(batch).at("STATUS"), "S");

    // One parameter anywhere turns the whole batch down, and so does one mutating command, even
    // from loopback, where the LAN gate does not apply.
    EXPECT_EQ(status_of(f.ask_json("summary+pools|0")).at("Msg"), "Only parameterless commands can be batched with '+'");
    EXPECT_EQ(status_of(f.ask_json("summary+restart")).at("Msg"),
              "'restart' is a mutating command and cannot be batched with '+' (batches are read-only)");
    EXPECT_EQ(f.ask_json("summary").at("SUMMARY"), f.ask_json(R"({"command":"summary"})").at("SUMMARY"));
    // Malformed input gets an error reply, not a silent close.
    for (const char* malformed : {R"({"parameter":"x"})", R"({"command":5})"}) {
        SCOPED_TRACE(malformed);
        const nlohmann::json reply = f.ask_json(malformed);
        EXPECT_EQ(status_of(reply).at("STATUS"), "E");
        EXPECT_EQ(status_of(reply).at("Code"), 14);
        EXPECT_EQ(status_of(reply).at("Msg"), "Invalid request: a JSON request needs a string \"command\"");
    }
    // The JSON form keeps the case of the command as well, so the upper case name is unknown here
    // too.
    EXPECT_EQ(status_of(f.ask_json(R"({"command":"SUMMARY"})")).at("Msg"), "Invalid command: SUMMARY");
}

TEST(CgminerRequest, StatusLettersFollowTheCodeTable) {
    EXPECT_STREQ(cgminer::status_letter(49), "I");
    EXPECT_STREQ(cgminer::status_letter(14), "E");
    EXPECT_STREQ(cgminer::status_letter(22), "S");
    // A code without an entry in the table gives an empty string and not a null pointer, so the
    // result can be used as text without a check.
    EXPECT_STREQ(cgminer::status_letter(12), "");
}

}  // namespace
