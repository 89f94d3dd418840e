// A hostile LAN client's requests replayed against the built daemon over
// loopback, each asserting the safe outcome: its status and refusal, the
// configuration and audit files byte for byte as they were, and no program
// run (every tool the requests could reach is a script under the unit's
// root that notes its runs). First boot and a password opt-out in one
// table, a unit with an owner password (an admin and a monitoring session)
// in the other.
//
// Rows proven elsewhere exactly as the issue gave them, not repeated here:
// - the debug bus and register requests and the loader-refused saves on an
//   owned S9 in hacker mode, whose identity grants them
//   (E2eApiDebugHome.HostileRequestsReachNothing; this idle unit's unknown
//   hardware refuses configuration writes before the loader is asked);
// - the three cgminer setters and the rest of the loader's cases, in-process
//   with the daemon's loader check (LoaderCheckedCgminerSetters,
//   LoaderCheckedWrites);
// - 101 trickling connections from one address
//   (SimApiConnection.OnePeerCannotTakeEverySlot), the cgminer per-address cap
//   and whole-request deadline (SimCgminerServer.NinthConnectionFromOneAddress
//   IsRefused, .ReadsWaitFiveSecondsTheRequestTen);
// - 10,000 export GETs against the audit file
//   (SimApiAuditLogRoute.ReadsNeverPushChangesOutOfTheLog);
// - the log and bundle scrubber (SecretScrubber.ScrubsSecretsAnywhereInALine),
//   refused uploads (UpgradeRoute.RefusedUploadsAreDeletedAndToolBytesAreNot
//   Echoed) and gRPC's INVALID_ARGUMENT
//   (GrpcReflection.ARequestThatDoesNotDecodeIsInvalidArgument).
#include "api_unit.hpp"

#include <brovand_api/auth/onboarding.hpp>
#include <brovand_api/auth/store.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace hostile_replay {

using brovand_common::sim::TempRoot;
using brovand_e2e::HttpAnswer;

constexpr const char* TOOL_LOG = "/tools.log";
constexpr const char* CONFIG = "/data/brovand.toml";
constexpr const char* AUDIT = "/data/audit.log";

// Every program a request could reach notes its runs in TOOL_LOG.
void install_tool_recorders(const TempRoot& root) {
    const std::string record = root.path(TOOL_LOG).string();
    for (const char* tool : {"/usr/sbin/i2ctransfer", "/usr/bin/devmem", "/usr/sbin/brova-enable-ssh",
                             "/usr/bin/hostname", "/usr/sbin/sysupgrade", "/sbin/reboot"}) {
        root.write(tool, "#!/bin/sh\necho \"$0 $*\" >> '" + record + "'\n");
        ASSERT_EQ(::chmod(root.path(tool).c_str(), 0755), 0) << tool;
    }
}

std::string file_of(const TempRoot& root, const char* path) {
    return root.exists(path) ? root.read(path) : "<absent>";
}

enum class Caller { Anyone, Dashboard, Owner, Viewer };

struct Row {
    const char* item;  // the issue's item the request comes from
    const char* method;
    std::string path;
    std::string body;
    Caller as;
    int status;
    std::string contains;  // a text the answer holds
    std::vector<std::string> headers{};
    bool writes = false;  // the owner's own step: the files may change
    int repeat = 1;
};

class Replay {
public:
    explicit Replay(brovand_e2e::ApiUnit& unit) : m_unit(unit) {}

    HttpAnswer send(const Row& r) const {
        std::vector<std::string> o{"-X", r.method};
        const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(m_unit.port());
        const bool own_origin = std::any_of(r.headers.begin(), r.headers.end(),
                                            [](const std::string& h) { return h.starts_with("Origin:"); });
        if (r.as != Caller::Anyone && !own_origin) o.insert(o.end(), {"-H", origin});
        if (r.as == Caller::Owner) o.insert(o.end(), {"-H", "Authorization: Bearer owner token"});
        if (r.as == Caller::Viewer) o.insert(o.end(), {"-H", "Authorization: Bearer viewer token"});
        for (const std::string& h : r.headers) o.insert(o.end(), {"-H", h});
        if (!r.body.empty()) o.insert(o.end(), {"-H", "Content-Type: application/json", "--data-binary", r.body});
        return brovand_e2e::curl(m_unit.port(), r.path, o);
    }

    void run(const std::vector<Row>& rows) const {
        const TempRoot& root = m_unit.root();
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.item) + ": " + r.method + " " + r.path + " " + r.body.substr(0, 80));
            const std::string config = file_of(root, CONFIG);
            const std::string audit = file_of(root, AUDIT);
            for (int i = 0; i < r.repeat; ++i) {
                const HttpAnswer a = send(r);
                ASSERT_EQ(a.status, r.status) << a.body.substr(0, 400);
                EXPECT_NE(a.body.find(r.contains), std::string::npos) << a.body.substr(0, 400);
            }
            if (!r.writes) {
                EXPECT_EQ(file_of(root, CONFIG), config);
                EXPECT_EQ(file_of(root, AUDIT), audit);
            }
        }
    }

    [[nodiscard]] std::string tools_run() const { return file_of(m_unit.root(), TOOL_LOG); }

private:
    brovand_e2e::ApiUnit& m_unit;
};

const std::string EVIL_POOL = R"({"url":"stratum+tcp://evil.example:3333","worker":"evil","password":"x"})";
constexpr const char* ORIGIN_REQUIRED = "Dashboard-origin required";
constexpr const char* PASSWORD_REQUIRED = "Password setup required";

TEST(E2eHostileReplay, FirstBootAndPasswordOptOut) {
    brovand_e2e::ApiUnit unit;
    ASSERT_NO_FATAL_FAILURE(install_tool_recorders(unit.root()));
    unit.start();
    ASSERT_TRUE(unit.serving());
    const Replay replay(unit);
    const std::string pool = R"({"url":"stratum+tcp://127.0.0.1:9","worker":"owner.rig","password":"x"})";
    using C = Caller;
    replay.run({
        // Rebinding: a page's own name as Host, or "null", is not served.
        {"3", "POST", "/api/setup/step5-pool", EVIL_POOL, C::Anyone, 421, "",
         {"Host: evil.example", "Origin: http://evil.example"}},
        {"3", "POST", "/api/setup/step1-safety", "", C::Anyone, 421, "", {"Host: null", "Origin: null"}},
        {"3", "POST", "/api/auth/setup", R"({"password":"attacker-password"})", C::Anyone, 421, "",
         {"Host: rebind.attacker.example:8080", "Origin: http://rebind.attacker.example:8080"}},
        {"3", "GET", "/api/config/export", "", C::Anyone, 421, "", {"Host: evil.example"}},
        // Origin "null" never names the dashboard.
        {"3", "POST", "/api/setup/step1-safety", "", C::Anyone, 403, ORIGIN_REQUIRED, {"Origin: null"}},
        {"3", "POST", "/api/setup/step5-pool", EVIL_POOL, C::Anyone, 403, ORIGIN_REQUIRED, {"Referer: null"}},
        // First-boot claims before the password decision.
        {"3", "POST", "/api/setup/step5-pool", EVIL_POOL, C::Dashboard, 409, "Expected next: POST /api/setup/step1-safety"},
        {"3", "POST", "/api/setup/step4-mode", R"({"mode":"hacker","hostname":"pwned"})", C::Dashboard, 409,
         "Setup step out of order"},
        {"3", "POST", "/api/config", R"({"mode":{"active":"hacker"}})", C::Dashboard, 403, PASSWORD_REQUIRED},
        {"3", "POST", "/api/network/hostname", R"({"hostname":"pwned"})", C::Dashboard, 403, PASSWORD_REQUIRED},
        {"3", "POST", "/api/pools/test", pool, C::Dashboard, 403, PASSWORD_REQUIRED},
        // Reads leave the audit file alone.
        {"4", "GET", "/api/config/export", "", C::Anyone, 200, "", {}, false, 20},
        // The owner's first step, then a replay of it.
        {"3", "POST", "/api/setup/step1-safety", "", C::Dashboard, 200, "", {}, true},
        {"3", "POST", "/api/setup/step1-safety", "", C::Dashboard, 409, "Setup step already done"},
        {"3", "POST", "/api/setup/skip-safety", "", C::Dashboard, 409, "Setup step already done"},
        // The owner declines a password and walks on.
        {"3", "POST", "/api/setup/skip-password", "", C::Dashboard, 200, "", {}, true},
        {"3", "POST", "/api/auth/setup", R"({"password":"attacker-password"})", C::Dashboard, 409,
         "Setup step already done"},
        {"3", "POST", "/api/setup/step5-pool", pool, C::Dashboard, 200, "", {}, true},
        {"3", "POST", "/api/setup/step5-pool", EVIL_POOL, C::Dashboard, 409, "Expected next: POST /api/setup/complete"},
        {"3", "POST", "/api/setup/step4-mode", R"({"mode":"hacker"})", C::Dashboard, 409, "Setup step out of order"},
        {"3", "POST", "/api/setup/test-pool", EVIL_POOL, C::Dashboard, 409, "Setup step out of order"},
        {"3", "POST", "/api/setup/complete", "", C::Dashboard, 200, "", {}, true},
        // A completed opt-out: nothing more is taken, and repeats change nothing.
        {"6", "POST", "/api/setup/complete", "", C::Dashboard, 200, "nothing was changed"},
        {"3", "POST", "/api/auth/setup", R"({"password":"attacker-password"})", C::Dashboard, 403,
         "Password opt-out in effect"},
        {"3", "POST", "/api/setup/step5-pool", EVIL_POOL, C::Dashboard, 409, "Setup already complete"},
        {"3", "POST", "/api/setup/step-economics", R"({"electricity_rate":9})", C::Dashboard, 409,
         "Setup already complete"},
        {"3", "POST", "/api/setup/quiet-hours", R"({"enabled":true})", C::Dashboard, 409, "Setup already complete"},
        {"3", "POST", "/api/config", R"({"mode":{"active":"hacker"}})", C::Dashboard, 403, PASSWORD_REQUIRED},
        // Reads pass after an opt-out; a bus address that does not parse reaches nothing.
        {"1", "GET", "/api/debug/i2c?bus=0&addr=zz&reg=6", "", C::Anyone, 400, "Invalid addr"},
        {"6", "GET", "/ws", "", C::Anyone, 403, "Origin not allowed", {"Origin: http://evil.example"}},
        {"6", "GET", "/ws", "", C::Anyone, 403, "Origin not allowed", {"Origin: null"}},
        {"4", "GET", "/api/config/export", "", C::Anyone, 200, "", {}, false, 20},
    });
    const std::string config = file_of(unit.root(), CONFIG);
    EXPECT_NE(config.find("127.0.0.1:9"), std::string::npos) << config;
    EXPECT_EQ(config.find("evil"), std::string::npos) << config;
    EXPECT_EQ(config.find("hacker"), std::string::npos) << config;
    EXPECT_FALSE(unit.root().exists("/data/brova/auth.json"));
    // The completion ran the SSH gate once, and nothing else ran.
    EXPECT_EQ(replay.tools_run(), unit.root().path("/usr/sbin/brova-enable-ssh").string() + " wizard\n");
}

// An owner password with an admin and a monitoring session, setup complete.
void write_owned_unit(const TempRoot& root) {
    brovand_api::auth::AuthData data;
    data.version = 2;
    data.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$AAAAAAAAAAAAAAAAAAAAAA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    data.sessions.push_back({"owner", brovand_api::auth::hash_token("owner token"), "1", "dashboard", std::nullopt,
                             std::nullopt, brovand_api::auth::SessionRole::Admin, std::nullopt});
    data.sessions.push_back({"viewer", brovand_api::auth::hash_token("viewer token"), "1", "monitor", std::nullopt,
                             std::nullopt, brovand_api::auth::SessionRole::ReadOnly, std::nullopt});
    root.write("/data/brova/auth.json", brovand_api::auth::encode_auth_data(data));
    ASSERT_EQ(::chmod(root.path("/data/brova/auth.json").c_str(), 0600), 0);
    brovand_api::auth::OnboardingState s = brovand_api::auth::OnboardingState::default_record();
    s.created_at = s.updated_at = "1s_since_epoch";
    s.completed_at = "1s_since_epoch";
    s.auth.password_set = true;
    s.steps.safety_ack = s.steps.mode_configured = s.steps.complete = true;
    s.refresh_phase();
    root.write("/data/brova/onboarding.json", brovand_api::auth::encode_onboarding_state(s));
    root.write("/data/brova/setup.json", R"({"complete":true,"completed_at":"1s_since_epoch"})");
}

TEST(E2eHostileReplay, OwnedUnit) {
    brovand_e2e::ApiUnit unit("websocket_tickets = true\n");
    ASSERT_NO_FATAL_FAILURE(install_tool_recorders(unit.root()));
    ASSERT_NO_FATAL_FAILURE(write_owned_unit(unit.root()));
    unit.start();
    ASSERT_TRUE(unit.serving());
    const Replay replay(unit);
    using C = Caller;
    replay.run({
        // A write from the owner's own token, but through a rebinding name.
        {"3", "POST", "/api/config", R"({"mode":{"active":"hacker"}})", C::Owner, 421, "", {"Host: evil.example"}},
        // A monitoring session writes nothing and gets a read-only ticket.
        {"1", "POST", "/api/config", R"({"mode":{"active":"hacker"}})", C::Viewer, 403, "Read-only session"},
        {"1", "POST", "/api/debug/i2c", R"({"bus":0,"addr":"0x00","data":[6],"confirm":true})", C::Viewer, 403,
         "Read-only session"},
        {"1", "GET", "/api/debug/i2c?bus=0&addr=zz&reg=6&confirm=true", "", C::Viewer, 400, "Invalid addr"},
        {"1", "GET", "/api/debug/i2c?bus=0&addr=zz&reg=6", "", C::Owner, 400, "Invalid addr"},
        {"1", "POST", "/api/debug/psu/control", R"({"action":"set_voltage","voltage_v":20})", C::Owner, 409, ""},
        {"6", "POST", "/api/auth/ws-ticket", "", C::Viewer, 200, "ticket"},
        // Reads, from any session, leave the audit file alone.
        {"4", "GET", "/api/config/export", "", C::Viewer, 200, "", {}, false, 20},
        // Low items: a repeated completion, foreign /ws origins, the opt-out claim.
        {"6", "POST", "/api/setup/complete", "", C::Owner, 200, "nothing was changed"},
        {"6", "GET", "/ws", "", C::Owner, 403, "Origin not allowed", {"Origin: http://evil.example"}},
        {"3", "POST", "/api/auth/setup", R"({"password":"attacker-password"})", C::Dashboard, 409,
         "Password already configured"},
        {"3", "POST", "/api/setup/skip-password", "", C::Dashboard, 401, "No Authorization header provided"},
    });
    // cgminer: malformed input gets an error reply, not a closed socket.
    for (const char* malformed : {R"({"command":5})", R"({"parameter":"x"})"}) {
        SCOPED_TRACE(malformed);
        const std::string reply = brovand_e2e::exchange_raw(unit.cgminer_port(), malformed).value_or("");
        EXPECT_NE(reply.find("\"Code\":14"), std::string::npos) << reply;
    }
    EXPECT_EQ(replay.tools_run(), "<absent>");
}

}  // namespace hostile_replay
