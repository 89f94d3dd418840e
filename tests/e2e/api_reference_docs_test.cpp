// The reference catalogs and descriptor documents on brovand-sim's S9 after
// the owner finished the wizard, read with curl and python3: every path
// answers the library's bytes with the owner's session, Python's own JSON
// module finds them compact and (for the generic-value documents) in key
// order, the boot timeline shows the bring-up's milestones, and the update
// capability follows the release key file placed under the unit's root.
#include "api_unit.hpp"
#include "sim_process.hpp"

#include <brovand_api/routes/catalogs/descriptors.hpp>
#include <brovand_api/routes/catalogs/re_catalog.hpp>
#include <brovand_common/fs.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using brovand_common::sim::TempRoot;
using brovand_e2e::curl;
using brovand_e2e::HttpAnswer;

// Fetches every path named on stdin's lines ("<style> <path>") with the
// session; "flat" bodies must equal json.dumps without sorting, "sorted" ones
// with sort_keys (both compact, raw UTF-8). Prints one line per problem.
constexpr std::string_view ORACLE = R"py(
import json, sys, urllib.request
port, token = sys.argv[1], sys.argv[2]
bad = 0
for line in sys.stdin:
    style, path = line.split()
    req = urllib.request.Request('http://127.0.0.1:' + port + path, headers={'Authorization': 'Bearer ' + token})
    resp = urllib.request.urlopen(req, timeout=20)
    body = resp.read().decode('utf-8')
    if resp.status != 200 or resp.headers.get('Content-Type') != 'application/json':
        print('status', path, resp.status, resp.headers.get('Content-Type')); bad += 1; continue
    again = json.dumps(json.loads(body), sort_keys=(style == 'sorted'), separators=(',', ':'), ensure_ascii=False)
    if again != body:
        print('bytes', path); bad += 1
print('checked', bad)
)py";

class E2eApiReferenceDocs : public ::testing::Test {
protected:
    void SetUp() override {
        port = brovand_e2e::free_loopback_port();
        sim.emplace(std::vector<std::string>{"--unit", "s9", "--seconds", "600", "--http-port", std::to_string(port),
                                             "--cgminer-port", std::to_string(brovand_e2e::free_loopback_port()),
                                             "--root", unit_root.root().base().string()},
                    logs.path("/sim.log").string());
        ASSERT_TRUE(sim->started());
        const HttpAnswer first =
            curl(port, "/api/setup/status", {"--retry", "120", "--retry-delay", "1", "--retry-connrefused"});
        ASSERT_EQ(first.status, 200) << sim_log();
        ASSERT_EQ(wizard("/api/setup/step1-safety").status, 200);
        const HttpAnswer password = wizard("/api/setup/step3-password", R"({"password": "owner-password-1"})");
        ASSERT_EQ(password.status, 200) << password.body;
        token = nlohmann::json::parse(password.body)["api_token"];
        ASSERT_EQ(wizard("/api/setup/complete").status, 200);
    }

    void TearDown() override {
        if (sim) {
            EXPECT_EQ(sim->stop(), 0) << sim_log();
        }
    }

    std::string sim_log() const {
        return brovand_common::fs::read_to_string(logs.root(), "/sim.log").value_or("<no log>");
    }

    HttpAnswer wizard(std::string_view target, std::string body = {}) {
        std::vector<std::string> o{"-X", "POST", "-H", "Origin: http://127.0.0.1:" + std::to_string(port)};
        if (!body.empty()) o.insert(o.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        if (!token.empty()) o.insert(o.end(), {"-H", "Authorization: Bearer " + token});
        return curl(port, target, o);
    }

    HttpAnswer get(std::string_view target) { return curl(port, target, {"-H", "Authorization: Bearer " + token}); }

    std::string run_oracle(const std::string& paths) const {
        logs.write("/oracle.py", std::string(ORACLE));
        logs.write("/paths.txt", paths);
        const std::string command = "/usr/bin/python3 " + logs.path("/oracle.py").string() + " " +
                                    std::to_string(port) + " " + token + " < " + logs.path("/paths.txt").string() +
                                    " 2>&1";
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return "python3 could not be started";
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        pclose(pipe);
        return output;
    }

    TempRoot unit_root;
    TempRoot logs;
    std::optional<brovand_e2e::SimProcess> sim;
    std::uint16_t port = 0;
    std::string token;
};

TEST_F(E2eApiReferenceDocs, EveryDocumentWithTheSessionThroughPythonAndTheLiveViews) {
    ASSERT_FALSE(token.empty());
    std::string paths;
    std::size_t count = 0;
    for (const auto& doc : brovand_api::routes::re_catalog::catalog_documents()) {
        SCOPED_TRACE(doc.path);
        const HttpAnswer a = get(doc.path);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, doc.build());
        const bool flat = a.body.starts_with("{\"schema\":") || a.body.starts_with("{\"family\":");
        paths += std::string(flat ? "flat " : "sorted ") + std::string(doc.path) + "\n";
        ++count;
    }
    for (const auto& doc : brovand_api::rest::descriptor_documents()) {
        SCOPED_TRACE(doc.path);
        EXPECT_EQ(get(std::string(doc.path) + "?x=1").body, doc.build());
        paths += "sorted " + std::string(doc.path) + "\n";
        ++count;
    }
    for (const char* live : {"/api/system/boot_timeline", "/api/system/update_capability", "/api/history/audit"}) {
        paths += "sorted " + std::string(live) + "\n";
        ++count;
    }
    EXPECT_EQ(count, 48U);
    EXPECT_EQ(run_oracle(paths), "checked 0\n");
    // A session is what lets a caller in once the owner has a password.
    EXPECT_EQ(curl(port, "/api/re/catalog").status, 401);

    const nlohmann::json timeline = nlohmann::json::parse(get("/api/system/boot_timeline").body);
    ASSERT_FALSE(timeline["observed"].empty()) << timeline.dump();
    EXPECT_EQ(timeline["observed"][0]["phase"], "services_start");
    EXPECT_EQ(timeline["canonical"].size(), 7U);

    auto state = [this] {
        return nlohmann::json::parse(get("/api/system/update_capability").body)["brovaos"]["signature_state"];
    };
    EXPECT_EQ(state(), "inert_no_key");
    unit_root.write(std::string(brovand_api::rest::RELEASE_KEY_PATH), "ed25519 public key\n");
    EXPECT_EQ(state(), "enforced");

    // The wizard's steps are audited; the view answers them newest last.
    const nlohmann::json history = nlohmann::json::parse(get("/api/history/audit?limit=2").body);
    EXPECT_EQ(history["returned"], history["events"].size());
    EXPECT_LE(history["returned"].get<int>(), 2);
    EXPECT_GE(history["total_seen"].get<int>(), history["returned"].get<int>());
}

}  // namespace
