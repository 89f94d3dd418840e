#include "cgminer_fixture.hpp"

#include <brovand_api/cgminer_luxos/router.hpp>
#include <brovand_api/cgminer_luxos/session.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using brovand_api::test::CgminerFixture;
using brovand_api::test::status_of;
using namespace std::chrono_literals;
namespace luxos = brovand_api::cgminer_luxos;

std::string logon(CgminerFixture& f) {
    const nlohmann::json reply = f.ask_json("logon");
    EXPECT_EQ(status_of(reply).at("Code"), 22);
    return reply.at("SESSION").at(0).at("SessionID").get<std::string>();
}

std::string msg(const nlohmann::json& reply) { return status_of(reply).at("Msg").get<std::string>(); }

TEST(LuxosSession, LogonLogoffSessionAndKill) {
    CgminerFixture f;
    const std::string id = logon(f);
    ASSERT_EQ(id.size(), luxos::SESSION_ID_LEN);
    EXPECT_EQ(id.find_first_not_of(luxos::SESSION_ID_ALPHABET), std::string::npos);
    const nlohmann::json second = f.ask_json("logon");
    EXPECT_EQ(status_of(second).at("Code"), 45);
    EXPECT_EQ(msg(second), "A session is already active (single-session mutex). logoff/kill it first.");

    f.clock.advance(30s);
    const std::string session = f.ask("session");
    EXPECT_NE(session.find("\"SESSION\":[{\"AgeSeconds\":30,\"Session\":1,\"SessionID\":\"\"}]"), std::string::npos)
        << session;

    std::string other_case = id;
    for (char& c : other_case) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
    for (const std::string& wrong : {std::string("logoff"), "logoff|" + other_case}) {
        const nlohmann::json refused = f.ask_json(wrong);
        EXPECT_EQ(status_of(refused).at("Code"), 15);
        EXPECT_EQ(msg(refused), "logoff: no matching active session for the supplied SessionID");
    }
    EXPECT_EQ(msg(f.ask_json("logoff| " + id + " ")), "Session ended");
    EXPECT_NE(f.ask("session").find("{\"AgeSeconds\":0,\"Session\":0,\"SessionID\":\"\"}"), std::string::npos);

    logon(f);
    const std::string killed = f.ask("kill|whatever");
    EXPECT_TRUE(killed.starts_with("{\"KILLED\":true,\"STATUS\":[")) << killed;
    EXPECT_EQ(msg(f.ask_json("kill")), "No session to terminate");
    EXPECT_EQ(f.ask_json("kill").at("KILLED"), false);
}

TEST(LuxosSession, IdleLapseCountsFromTheLastGrantedWrite) {
    CgminerFixture f;
    const std::string id = logon(f);
    f.clock.advance(599s);
    f.ask_json("session");  // reads do not keep the session alive
    // A granted write restarts the idle clock even when the command fails.
    EXPECT_EQ(status_of(f.ask_json("psuset|" + id)).at("Code"), 15);
    f.clock.advance(599s);
    EXPECT_EQ(msg(f.ask_json("session")), "Session active");
    f.clock.advance(1s);
    EXPECT_EQ(msg(f.ask_json("session")), "No active session");
    EXPECT_EQ(msg(f.ask_json("psuset|" + id)),
              "psuset: no active session. logon first; pass SessionID as the first comma parameter.");
    logon(f);
}

TEST(LuxosRouter, SessionChecksComeBeforeEveryWriteCommand) {
    CgminerFixture f;
    for (const char* command : {"psuset", "switchpool", "profilerem", "immersionswitch", "fanset"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(msg(f.ask_json(command)),
                  std::string(command) + ": no active session. logon first; pass SessionID as the first comma parameter.");
    }
    const std::string id = logon(f);
    EXPECT_EQ(msg(f.ask_json("switchpool")),
              "switchpool: SessionID required as the first comma parameter (LuxOS contract: <sid>,<args...>).");
    const nlohmann::json mismatch = f.ask_json("switchpool|x" + id);
    EXPECT_EQ(status_of(mismatch).at("Code"), 45);
    EXPECT_EQ(msg(mismatch), "switchpool: supplied SessionID does not match the active session.");

    EXPECT_EQ(msg(f.ask_json("switchpool|" + id + ",1")),
              "switchpool: per-index pool switchpool is not supported on BROVA_OS \u2014 use `addpool "
              "<sid>,<url>,<user>,<pass>` (rewrites the pool set) or the REST /api/pools surface.");
    const nlohmann::json rem = f.ask_json("profilerem|" + id);
    EXPECT_EQ(status_of(rem).at("Code"), 28);
    EXPECT_EQ(msg(f.ask_json("profilerem|" + id + ",eco")),
              "profilerem('eco'): profile deletion is not exposed on the cgminer surface \u2014 manage profiles via "
              "/api/profiles.");
    EXPECT_EQ(msg(f.ask_json("immersionswitch|" + id)), "immersionswitch: immersion mode is not a BROVA_OS feature.");
}

TEST(LuxosRouter, SplitsTheParameter) {
    struct Case {
        std::optional<std::string> parameter;
        luxos::LuxosArgs expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {}},
        {"abc , speed=60", {"abc", {"speed=60"}}},
        {"abc,,x", {"abc", {"", "x"}}},
        {",first", {std::nullopt, {"first"}}},
        {"  ", {std::nullopt, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameter.value_or("<none>"));
        EXPECT_EQ(luxos::split_luxos_parameter(c.parameter), c.expected);
    }
}

}  // namespace
