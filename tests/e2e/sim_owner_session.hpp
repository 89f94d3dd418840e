#pragma once
// brovand-sim under a temporary root with its API on a free loopback port,
// its owner's setup wizard finished in a given mode, and curl requests
// carrying that owner's bearer token.
#include "api_unit.hpp"
#include "sim_process.hpp"

#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace brovand_e2e {

class SimOwnerSession {
public:
    // Files the run needs go into root() before start().
    SimOwnerSession() : m_http(free_loopback_port()), m_log(m_files.path("/sim.log").string()) {}

    // Starts brovand-sim with `args` (port, root and run length added) and
    // finishes the wizard with `mode` as the operating mode.
    void start(std::vector<std::string> args, const std::string& mode) {
        args.insert(args.end(), {"--seconds", "300", "--http-port", std::to_string(m_http), "--cgminer-port",
                                 std::to_string(free_loopback_port()), "--root", m_root.root().base().string()});
        m_sim = std::make_unique<SimProcess>(args, m_log);
        ASSERT_TRUE(m_sim->started());
        // The API listens once the run is wired, after the boards' bring-up:
        // on three S19 Pro boards on a loaded machine, minutes.
        ASSERT_EQ(curl(m_http, "/api/auth/status",
                       {"--retry", "240", "--retry-max-time", "300", "--retry-connrefused", "--retry-delay", "1"})
                      .status,
                  200)
            << log();
        m_origin = "Origin: http://127.0.0.1:" + std::to_string(m_http);
        ASSERT_EQ(curl(m_http, "/api/setup/step1-safety", {"-X", "POST", "-H", m_origin}).status, 200);
        const HttpAnswer password =
            curl(m_http, "/api/setup/step3-password",
                 {"-X", "POST", "-H", m_origin, "-H", "Content-Type: application/json", "--data-binary",
                  R"({"password":"sim-owner-password"})"});
        ASSERT_EQ(password.status, 200) << password.body;
        m_bearer = "Authorization: Bearer " + nlohmann::json::parse(password.body)["api_token"].get<std::string>();
        EXPECT_EQ(post("/api/setup/step2-circuit", R"({"source":"grid","voltage":240,"amperage":30})").status, 200);
        EXPECT_EQ(post("/api/setup/step4-mode", R"({"mode":")" + mode + R"("})").status, 200);
        EXPECT_EQ(post("/api/setup/step5-pool",
                       R"({"url":"stratum+tcp://127.0.0.1:9","worker":"sim.rig","password":"x"})")
                      .status,
                  200);
        EXPECT_EQ(post("/api/setup/complete", {}).status, 200);
    }

    // A unit still bringing its boards up on a loaded machine can take its
    // time over an answer: a minute per request rather than curl's 20 s.
    HttpAnswer get(const std::string& path) const {
        return curl(m_http, path, {"--max-time", "60", "-H", m_bearer});
    }
    HttpAnswer post(const std::string& path, const std::string& json_body) const {
        std::vector<std::string> options{"--max-time", "60", "-X", "POST", "-H", m_origin, "-H", m_bearer};
        if (!json_body.empty())
            options.insert(options.end(), {"-H", "Content-Type: application/json", "--data-binary", json_body});
        return curl(m_http, path, options);
    }
    // The answer's body as JSON, after checking its status.
    nlohmann::json get_json(const std::string& path, int status = 200) const { return checked(get(path), path, status); }
    nlohmann::json post_json(const std::string& path, const std::string& body, int status = 200) const {
        return checked(post(path, body), path, status);
    }

    [[nodiscard]] const TempRoot& root() const { return m_root; }
    [[nodiscard]] std::string log() const { return read_file(m_log); }
    [[nodiscard]] const std::string& log_path() const { return m_log; }
    [[nodiscard]] std::uint16_t port() const { return m_http; }

private:
    static nlohmann::json checked(const HttpAnswer& a, const std::string& path, int status) {
        EXPECT_EQ(a.status, status) << path << ": " << a.body;
        return nlohmann::json::parse(a.body, nullptr, false);
    }

    TempRoot m_root;
    TempRoot m_files;
    std::uint16_t m_http;
    std::string m_log;
    std::string m_origin;
    std::string m_bearer;
    std::unique_ptr<SimProcess> m_sim;
};

}  // namespace brovand_e2e
