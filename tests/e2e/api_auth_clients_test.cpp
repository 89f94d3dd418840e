// curl against the built daemon's session and setup-wizard routes: the whole
// wizard from first boot, forged browser headers, the dashboard-proxy header
// on a dual-stack listener, the login lock-out and one-time tickets.
#include "api_unit.hpp"

#include <brovand_common/fs.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using brovand_common::sim::TempRoot;
using brovand_e2e::curl;
using brovand_e2e::HttpAnswer;

constexpr const char* PASSWORD = "owner-password-1";

// Parses without exceptions, so a body that is not JSON becomes a discarded value. Looking up a
// key in that value then throws, which fails the test at the place of use.
nlohmann::json json_of(const HttpAnswer& a) { return nlohmann::json::parse(a.body, nullptr, false); }

// curl options for a JSON request with extra headers.
std::vector<std::string> request(std::string method, std::string body = {},
                                 std::vector<std::string> headers = {}) {
    std::vector<std::string> o{"-X", std::move(method)};
    // Without a body there is no Content-Type header either, so steps that take no input are sent
    // as bare requests.
    if (!body.empty()) {
        o.insert(o.end(), {"-H", "Content-Type: application/json", "--data-binary", std::move(body)});
    }
    for (std::string& h : headers) o.insert(o.end(), {"-H", std::move(h)});
    return o;
}

// The program completion runs, as a script under the unit's root that notes
// its arguments beside itself.
void install_ssh_gate(const TempRoot& root) {
    root.write("/usr/sbin/brova-enable-ssh", "#!/bin/sh\necho \"$*\" > \"${0%/*}/ssh-gate.log\"\n");
    // The script needs its execute bit to be run directly. A failed ASSERT here leaves this helper
    // but not its caller.
    ASSERT_EQ(::chmod(root.path("/usr/sbin/brova-enable-ssh").c_str(), 0755), 0);
}

// googletest builds a new fixture for each test, so each one starts its own unit at first boot,
// and sessions, finished wizard steps and login lock-outs do not carry over.
class E2eAuthClients : public ::testing::Test {
protected:
    // Turns tickets on for all tests of the fixture, though WsTicketForABearerSession is the one
    // that asks for a ticket.
    E2eAuthClients() : unit("websocket_tickets = true\n") {}

    // The script is installed before the daemon starts, so it is in place when a test completes
    // the wizard. If the server does not answer, the fatal failure here keeps the test body from
    // running.
    void SetUp() override {
        install_ssh_gate(unit.root());
        unit.start();
        ASSERT_TRUE(unit.serving()) << "the daemon's HTTP server did not answer GET /";
        // The port is part of the origin: a first-boot write that names the right host with
        // another port is refused.
        origin = "Origin: http://127.0.0.1:" + std::to_string(unit.port());
    }

    HttpAnswer send(std::string_view target, std::vector<std::string> options) {
        return curl(unit.port(), target, std::move(options));
    }

    // A wizard write from the dashboard's own page.
    HttpAnswer wizard(std::string_view target, std::string body = {}, std::string bearer = {}) {
        std::vector<std::string> headers{origin};
        // The steps before the password have no token to send; those after it pass the one the
        // password step returned.
        if (!bearer.empty()) headers.push_back("Authorization: Bearer " + bearer);
        return send(target, request("POST", std::move(body), std::move(headers)));
    }

    brovand_e2e::ApiUnit unit;
    std::string origin;
};

// Walks the steps in order, since each builds on the state left by earlier ones: the password step
// yields the token that the later writes, the full status and the logout present.
TEST_F(E2eAuthClients, CurlWalksTheWizard) {
    const nlohmann::json fresh = json_of(send("/api/setup/status", {}));
    EXPECT_EQ(fresh["phase"], "first_boot");
    EXPECT_TRUE(fresh["needs_setup"]);

    EXPECT_EQ(wizard("/api/setup/step1-safety").status, 200);
    const HttpAnswer circuit = wizard("/api/setup/step2-circuit", R"({"source":"grid","voltage":240,"amperage":30})");
    // 240 V * 30 A = 7200 W, of which 80 % is reported: 5760 W.
    EXPECT_EQ(json_of(circuit)["circuit_watts"], 5760) << circuit.body;

    const HttpAnswer password = wizard("/api/setup/step3-password", nlohmann::json{{"password", PASSWORD}}.dump());
    ASSERT_EQ(password.status, 200) << password.body;
    // The answer carries the session token in clear, so it must not be kept in a cache.
    EXPECT_EQ(password.header("cache-control"), "no-store");
    const std::string token = json_of(password)["api_token"];
    // The store holds the hash and the token's hash only, readable by the
    // owner alone.
    const auto stored = brovand_common::fs::read_to_string(unit.root().root(), "/data/brova/auth.json");
    ASSERT_TRUE(stored);
    // Searching the whole file, not one field, also catches a token or password written under an
    // unexpected key.
    EXPECT_EQ(stored->find(token), std::string::npos);
    EXPECT_EQ(stored->find(PASSWORD), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(unit.root().path("/data/brova/auth.json").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds and keeps the nine permission
    // bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(json_of(wizard("/api/setup/step4-mode", R"({"mode":"standard","hostname":"rig-7"})", token))["persisted"],
              true);
    const HttpAnswer pool = wizard("/api/setup/step5-pool",
                                   R"({"url":"stratum+tcp://pool.example:3333","worker":"bc1qworker.rig","password":"x"})",
                                   token);
    EXPECT_EQ(json_of(pool)["mining_ready"], true) << pool.body;
    EXPECT_EQ(json_of(wizard("/api/setup/step-economics", R"({"electricity_rate":0.2,"currency":"eur"})", token))["status"],
              "ok");
    const HttpAnswer done = wizard("/api/setup/complete", {}, token);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(json_of(done)["message"], "Setup complete — reboot to begin mining with your configured pool.");
    // The log holds the script's arguments, so this proves both that completion ran it and that
    // its argument was "wizard". If it did not run, the missing file reads as "" and the
    // comparison fails.
    EXPECT_EQ(brovand_common::fs::read_to_string(unit.root().root(), "/usr/sbin/ssh-gate.log").value_or(""),
              "wizard\n");

    const HttpAnswer status =
        send("/api/setup/status", request("GET", {}, {origin, "Authorization: Bearer " + token}));
    const nlohmann::json s = json_of(status);
    EXPECT_EQ(s["phase"], "configured") << status.body;
    // The token matters for the checks that follow: a status request without a session gets a null
    // "current" once a password is set.
    EXPECT_FALSE(s["needs_setup"]);
    EXPECT_EQ(s["current"]["pool"]["url"], "stratum+tcp://pool.example:3333");
    EXPECT_EQ(s["current"]["hostname"], "rig-7");
    // Reads the config file itself, to show that the economics step reached the disk and not just
    // the daemon's memory.
    const auto config = brovand_common::fs::read_to_string(unit.root().root(), "/data/brovand.toml").value_or("");
    EXPECT_NE(config.find("currency = \"eur\""), std::string::npos) << config;

    // The session ends with the logout.
    const HttpAnswer out = send("/api/auth/session/current", request("DELETE", {}, {"Authorization: Bearer " + token}));
    EXPECT_EQ(out.status, 200) << out.body;
    // The password step opened the one session of this test, so none is left. The count is
    // readable without credentials.
    EXPECT_EQ(json_of(send("/api/auth/status", {}))["active_sessions"], 0);
}

TEST_F(E2eAuthClients, ForgedBrowserHeaders) {
    // Given as an explicit header, this replaces the Host that curl would send by itself.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(unit.port());
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        // Used by the first-boot table. The second table leaves it at 0, because its cases share
        // the same expected answers.
        int status;
    };
    // First boot: a setup write must look like the dashboard's own page.
    // These headers are a browser's CSRF guard; a non-browser forges them and
    // is trusted on first use, as the wizard needs.
    const std::vector<Case> first_boot{
        {"no origin", {}, 403},
        {"foreign origin", {"Origin: http://evil.example"}, 403},
        {"origin with another port", {"Origin: http://127.0.0.1:1"}, 403},
        // A rebinding page's own name as Host is not served at all.
        {"forged host matching a foreign origin", {"Host: evil.example", "Origin: http://evil.example"}, 421},
        {"null origin and host", {"Host: null", "Origin: null"}, 421},
        {"null origin", {"Origin: null"}, 403},
        {"forged referer", {"Referer: http://127.0.0.1:" + std::to_string(unit.port()) + "/setup"}, 200},
        // Past the origin check, the step is taken once.
        {"sec-fetch-site", {"Sec-Fetch-Site: same-origin"}, 409},
        {"proxy header without the nonce", {"x-brovaos-dashboard-proxy: guess"}, 403},
    };
    // The order of the table matters, as all cases post the same step to the same unit. The
    // refused requests must leave the step open, the referer case then takes it with 200, and the
    // next request that passes the origin check finds it done and gets 409.
    for (const Case& c : first_boot) {
        SCOPED_TRACE(c.name);
        const HttpAnswer a = send("/api/setup/step1-safety", request("POST", {}, c.headers));
        // The two 421 cases name a foreign Host and are turned away for that, even though their
        // Origin agrees with it; the 403 cases reach the origin check.
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.status == 403) {
            EXPECT_EQ(json_of(a)["error"], "Dashboard-origin required");
        }
        if (c.status == 409) {
            EXPECT_EQ(json_of(a)["error"], "Setup step already done");
        }
    }

    const HttpAnswer password =
        send("/api/auth/setup", request("POST", nlohmann::json{{"password", PASSWORD}}.dump(), {origin}));
    ASSERT_EQ(password.status, 200) << password.body;
    // Kept for the end of the test; the requests in the next table go out without it, although the
    // session it belongs to is open.
    const std::string token = json_of(password)["api_token"];

    // With a password: forged same-origin headers without a session see the
    // limited status and no protected route.
    const std::vector<Case> configured{
        {"origin = host", {host, origin}, 0},
        {"referer = host", {host, "Referer: http://127.0.0.1:" + std::to_string(unit.port()) + "/"}, 0},
        {"sec-fetch-site", {"Sec-Fetch-Site: same-origin"}, 0},
        {"proxy header", {"x-brovaos-dashboard-proxy: guess", origin}, 0},
    };
    // Each case makes a read and a write. The read is answered but leaves out the current settings
    // and the trust data, and reports no token although one was issued. The write now fails with
    // 401 for the missing session, not with the 403 of first boot.
    for (const Case& c : configured) {
        SCOPED_TRACE(c.name);
        const nlohmann::json s = json_of(send("/api/setup/status", request("GET", {}, c.headers)));
        EXPECT_TRUE(s["current"].is_null());
        EXPECT_TRUE(s["trust"].is_null());
        EXPECT_EQ(s["auth"]["token_issued"], false);
        const HttpAnswer mode = send("/api/setup/step4-mode", request("POST", R"({"mode":"home"})", c.headers));
        EXPECT_EQ(mode.status, 401) << mode.body;
    }
    const nlohmann::json full =
        json_of(send("/api/setup/status", request("GET", {}, {origin, "Authorization: Bearer " + token})));
    // The counterpart to the loop above: the same route fills in these fields once the bearer
    // token is present, so the nulls there come from the missing session and not from an empty
    // unit.
    EXPECT_FALSE(full["current"].is_null());
    EXPECT_EQ(full["auth"]["token_issued"], true);
}

TEST_F(E2eAuthClients, LoginLocksOutAndTicketsAreIssued) {
    // Sets the password that the logins are checked against. It also opens a session, which the
    // count at the end has to include.
    ASSERT_EQ(send("/api/auth/setup", request("POST", nlohmann::json{{"password", PASSWORD}}.dump(), {origin})).status,
              200);
    const std::string wrong = nlohmann::json{{"password", "not-the-password"}}.dump();
    // Five wrong passwords are all answered as plain failures; the lock shows on the sixth
    // attempt.
    for (int i = 0; i < 5; ++i) {
        const HttpAnswer a = send("/api/auth/session", request("POST", wrong));
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(json_of(a)["detail"], "Invalid credentials");
    }
    const HttpAnswer locked = send("/api/auth/session", request("POST", nlohmann::json{{"password", PASSWORD}}.dump()));
    // This attempt uses the right password, so the 429 shows that a locked login is refused
    // whatever the password is.
    ASSERT_EQ(locked.status, 429) << locked.body;
    // A missing header becomes "0" and fails the lower bound, where std::stoi on an empty string
    // would throw.
    const int retry = std::stoi(locked.header("retry-after").value_or("0"));
    EXPECT_GE(retry, 1);
    // A range and not a fixed number, since the wait shrinks while the test runs. The message must
    // quote the same number as the header.
    EXPECT_LE(retry, 15);
    EXPECT_EQ(json_of(locked)["detail"],
              "Login temporarily locked due to repeated failures. Retry in " + std::to_string(retry) + " seconds.");
    // Only the password step's session exists.
    EXPECT_EQ(json_of(send("/api/auth/status", {}))["active_sessions"], 1);
}

TEST_F(E2eAuthClients, WsTicketForABearerSession) {
    const HttpAnswer password =
        send("/api/auth/setup", request("POST", nlohmann::json{{"password", PASSWORD}}.dump(), {origin}));
    ASSERT_EQ(password.status, 200) << password.body;
    // Creating a ticket takes a bearer session; the ticket then stands in for that token when the
    // client connects.
    const std::string token = json_of(password)["api_token"];
    // Operational writes wait for the end of the wizard.
    ASSERT_EQ(wizard("/api/setup/complete", {}, token).status, 200);
    const HttpAnswer ticket = send("/api/auth/ws-ticket", request("POST", {}, {"Authorization: Bearer " + token}));
    ASSERT_EQ(ticket.status, 200) << ticket.body;
    EXPECT_EQ(ticket.header("cache-control"), "no-store");
    const nlohmann::json t = json_of(ticket);
    // The ticket lasts 30 s, so the client below has to be started without a long pause.
    EXPECT_EQ(t["expires_in_s"], 30);
    EXPECT_EQ(t["query_param"], "ticket");
    EXPECT_EQ(t["ticket"].get<std::string>().size(), 64u);
    // A bearer token that belongs to no session gets no ticket, even with tickets turned on.
    const HttpAnswer basic = send("/api/auth/ws-ticket", request("POST", {}, {"Authorization: Bearer nope"}));
    EXPECT_EQ(basic.status, 401);

    // The ticket opens one session; presented again it is refused.
    const brovand_e2e::ClientRun client = brovand_e2e::run_python_client(
        "ws_client.py", {std::to_string(unit.port()), "--ticket", t["ticket"].get<std::string>()});
    // Both signs are required: a zero exit status and the client's own OK in its output, so a
    // client that ends early without a word does not pass.
    EXPECT_EQ(client.status, 0) << client.output;
    EXPECT_NE(client.output.find("OK"), std::string::npos) << client.output;
}

// A listener on "::" takes IPv4 clients as ::ffff:127.0.0.1: not the
// loopback the dashboard proxy runs on, so the proxy header with the right
// nonce earns nothing there.
TEST(E2eAuthClientsDualStack, MappedLoopbackIsNotProxyTrusted) {
    // Builds its own root and daemon instead of using the fixture, because the listener address
    // has to be "::" in the config file.
    TempRoot root;
    // Picked before the start, since the config file must name the port and the requests below
    // need to know it.
    const std::uint16_t http = brovand_e2e::free_loopback_port();
    root.write("/data/brovand.toml", "[mining]\nenabled = false\n\n[api]\nhttp_bind = \"::\"\nhttp_port = " +
                                         std::to_string(http) +
                                         "\ncgminer_port = " + std::to_string(brovand_e2e::free_loopback_port()) + "\n");
    // Written before the daemon starts. The request at the end sends this same value, so a refusal
    // there cannot be put down to a wrong nonce.
    root.write("/run/brovaos/proxy_nonce", "n0nce-for-the-proxy\n");
    brovand_e2e::Daemon daemon(root, {});
    ASSERT_TRUE(daemon.wait_for("Waiting for SIGTERM.")) << daemon.err() << daemon.out();
    HttpAnswer root_answer;
    // A status of 0 stands for no answer yet. Up to 100 tries with pauses of 50 ms give the
    // listener about five seconds to come up.
    for (int i = 0; i < 100 && root_answer.status == 0; ++i) {
        root_answer = brovand_e2e::http_request(http, "GET", "/");
        // Used as a pause: the log is not expected to contain this byte, so the wait runs to its
        // 50 ms limit.
        if (root_answer.status == 0) (void)daemon.wait_for("\x01", std::chrono::milliseconds(50));
    }
    // A host that cannot serve this listener skips the test instead of failing it.
    if (root_answer.status == 0) GTEST_SKIP() << "no dual-stack listener on this host";

    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(http);
    // The password has to be set first. It moves the unit out of first boot, where a write without
    // a matching origin would be refused with 403 and the 401 checked below could not occur.
    ASSERT_EQ(curl(http, "/api/auth/setup", request("POST", nlohmann::json{{"password", PASSWORD}}.dump(), {origin}))
                  .status,
              200);
    const HttpAnswer proxied = curl(http, "/api/setup/step4-mode",
                                    request("POST", R"({"mode":"home"})", {"x-brovaos-dashboard-proxy: n0nce-for-the-proxy"}));
    // The same answer that a guessed nonce gets on a configured unit: the request counts as one
    // without a session.
    EXPECT_EQ(proxied.status, 401) << proxied.body;

    daemon.terminate();
    // The daemon must also stop in order, with exit status 0; its error output is shown if it does
    // not.
    EXPECT_EQ(daemon.finish(), 0) << daemon.err();
}

}  // namespace
