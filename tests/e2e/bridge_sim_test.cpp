// brovand-sim paired with a bridge accessory on loopback: the accessory
// checks both signatures, and its reading becomes the unit's room
// temperature.

#include "api_unit.hpp"

#include <brovand_bridge/crypto.hpp>
#include <brovand_bridge/sim/accessory.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using brovand_common::sim::TempRoot;

// The bytes 0..31 in base32.
constexpr const char* KEY = "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ";

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits, on file-change events, until `path` holds `text`.
bool wait_for_text(const std::string& path, std::string_view text, std::chrono::seconds limit) {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) return false;
    (void)::inotify_add_watch(fd, path.c_str(), IN_MODIFY);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool found = read_file(path).find(text) != std::string::npos;
    while (!found && std::chrono::steady_clock::now() < deadline) {
        pollfd watch{.fd = fd, .events = POLLIN, .revents = 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (::poll(&watch, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1))) > 0) {
            char events[4096];
            (void)::read(fd, events, sizeof(events));
        }
        found = read_file(path).find(text) != std::string::npos;
    }
    ::close(fd);
    return found;
}

// brovand-sim with the unit key (or none) in its environment; stopped with
// SIGTERM when destroyed.
class BridgeSim {
public:
    BridgeSim(const std::vector<std::string>& args, const std::string& log, const char* key) {
        std::vector<std::string> argv_text = {brovand_common::sim::test_path_from_env("BROVAND_SIM_BIN")};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string_view(*e).starts_with("BROVA_BRIDGE_UNIT_SECRET=")) continue;
            env_text.emplace_back(*e);
        }
        if (key != nullptr) env_text.push_back(std::string("BROVA_BRIDGE_UNIT_SECRET=") + key);
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    BridgeSim(const BridgeSim&) = delete;
    BridgeSim& operator=(const BridgeSim&) = delete;
    ~BridgeSim() { (void)stop(); }

    [[nodiscard]] bool started() const { return m_pid > 0; }

    int stop() {
        if (m_pid <= 0) return m_status;
        ::kill(m_pid, SIGTERM);
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        bool exited = true;
        if (pidfd >= 0) {
            pollfd watch{.fd = pidfd, .events = POLLIN, .revents = 0};
            exited = ::poll(&watch, 1, 30'000) > 0;
            ::close(pidfd);
        }
        if (!exited) ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return m_status = (exited && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

std::vector<std::string> sim_args(std::uint16_t http, const std::string& gateway) {
    return {"--unit",         "s9", "--seconds", "180", "--http-port", std::to_string(http), "--cgminer-port",
            std::to_string(brovand_e2e::free_loopback_port()), "--bridge-gateway", gateway};
}

TEST(E2eBridgeSim, PairsHeartbeatsAndFeedsTheRoomTemperature) {
    auto key = brovand_bridge::crypto::decode_unit_secret(KEY);
    ASSERT_TRUE(key.has_value());
    brovand_bridge::sim::BridgeAccessorySim accessory(*key);
    accessory.set_temperature(21.37F);
    TempRoot logs;
    const std::string log = logs.path("/sim.log").string();
    const std::uint16_t http = brovand_e2e::free_loopback_port();
    BridgeSim sim(sim_args(http, accessory.gateway()), log, KEY);
    ASSERT_TRUE(sim.started());

    ASSERT_TRUE(wait_for_text(log, "paired with brova-pack bridge", std::chrono::seconds(120))) << read_file(log);
    // Heartbeats every 5 s, each signed over its exact body.
    ASSERT_TRUE(accessory.wait_for_heartbeats(2, std::chrono::seconds(30))) << read_file(log);
    EXPECT_EQ(accessory.bad_signatures(), 0U);
    EXPECT_EQ(accessory.verified_pairs(), 1U);
    const auto beats = accessory.requests_to("/api/v1/miner/heartbeat");
    ASSERT_FALSE(beats.empty());
    const auto body = nlohmann::json::parse(beats.back().body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << beats.back().body;
    EXPECT_TRUE(body.contains("uptime_s"));
    EXPECT_TRUE(body.contains("shares_accepted"));
    EXPECT_EQ(body["device_id"].get<std::string>().rfind("brovaos-", 0), 0U);

    // Polls every 2 s: by now the reading is the unit's room temperature.
    // The view needs the owner's token, so the wizard sets a password first.
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(http);
    auto post = [&](std::string_view target, std::string data) {
        std::vector<std::string> o{"-X", "POST", "-H", origin};
        if (!data.empty()) o.insert(o.end(), {"-H", "Content-Type: application/json", "--data-binary", data});
        return brovand_e2e::curl(http, target, o);
    };
    EXPECT_EQ(post("/api/setup/step1-safety", {}).status, 200);
    const auto password = post("/api/setup/step3-password", R"({"password":"bridge-owner-password"})");
    ASSERT_EQ(password.status, 200) << password.body;
    const std::string token = nlohmann::json::parse(password.body, nullptr, false).value("api_token", "");
    const auto swarm = brovand_e2e::curl(http, "/api/swarm", {"-H", "Authorization: Bearer " + token});
    ASSERT_EQ(swarm.status, 200) << swarm.body;
    const auto view = nlohmann::json::parse(swarm.body, nullptr, false);
    EXPECT_EQ(view["observedRoomTempC"], 21.3) << swarm.body;
    EXPECT_EQ(sim.stop(), 0) << read_file(log);
}

TEST(E2eBridgeSim, WithoutAKeyItSaysSoOnceAndAsksNothing) {
    brovand_bridge::sim::BridgeAccessorySim accessory(*brovand_bridge::crypto::decode_unit_secret(KEY));
    TempRoot logs;
    const std::string log = logs.path("/sim.log").string();
    const std::uint16_t http = brovand_e2e::free_loopback_port();
    BridgeSim sim(sim_args(http, accessory.gateway()), log, nullptr);
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(wait_for_text(log, "bridge client enabled but no unit secret provisioned; not pairing",
                              std::chrono::seconds(120)))
        << read_file(log);
    EXPECT_EQ(sim.stop(), 0) << read_file(log);
    const std::string text = read_file(log);
    EXPECT_EQ(text.find("not pairing"), text.rfind("not pairing"));
    EXPECT_TRUE(accessory.requests().empty());
}

}  // namespace
