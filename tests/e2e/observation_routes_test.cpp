// The fleet, block-view and posture routes of the daemon on loopback, read
// with curl after a password opt-out: the block view reports the
// [network_block] settings the daemon started with, never the credentials,
// and nothing connects to the node it names.
#include "api_unit.hpp"
#include "setup_opt_out.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

using brovand_e2e::curl;
using brovand_e2e::HttpAnswer;
using nlohmann::json;

// A loopback listener that never accepts on its own.
class Listener {
public:
    Listener() {
        // Non-blocking, so that the accept in contacted() returns at once when nobody has
        // connected instead of hanging the test.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
        // Once listening, the kernel completes handshakes by itself: a client's connect succeeds
        // and waits in the queue without any accept here. If a step fails, m_port stays 0.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(m_fd, 8) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            m_port = ntohs(addr.sin_port);
        }
    }
    ~Listener() { ::close(m_fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // Whether a connection is waiting to be accepted.
    [[nodiscard]] bool contacted() const {
        // Takes the connection off the queue, so one contact is reported once: a second call sees
        // only what else has queued.
        const int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0) {
            ::close(peer);
            return true;
        }
        // An empty queue gives EAGAIN. Any other error, such as EBADF from a socket that was never
        // opened, counts as contact, so a broken listener cannot pass for silence.
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

TEST(E2eObservationRoutes, ServeTheUnitsOwnStateWithoutContactingAnyHost) {
    // Declared before the unit, so it is destroyed after it and its port stays taken for the
    // unit's whole life.
    Listener node;
    ASSERT_NE(node.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/";
    brovand_e2e::ApiUnit unit("\n[network_block]\nenabled = true\nlocal_node_rpc_url = \"" + url +
                              "\"\nlocal_node_rpc_user = \"rpc\"\nlocal_node_rpc_password = \"node-secret-pw\"\n");
    brovand_e2e::write_setup_opt_out(unit.root());
    unit.start();
    ASSERT_TRUE(unit.serving());

    const HttpAnswer block = curl(unit.port(), "/api/network/block");
    ASSERT_EQ(block.status, 200) << block.body;
    EXPECT_EQ(block.header("content-type"), "application/json");
    // Searches the raw text, so the password is caught under whichever key it might appear.
    EXPECT_EQ(block.body.find("node-secret-pw"), std::string::npos);
    const json b = json::parse(block.body, nullptr, false);
    EXPECT_EQ(b["source"], "local_node");
    EXPECT_EQ(b["source_manifest"]["local_node"]["endpoint_label"], url);
    EXPECT_EQ(b["source_manifest"]["local_node"]["credential_mode"], "user_password");
    EXPECT_EQ(b["source_manifest"]["local_node"]["configured"], true);
    EXPECT_TRUE(b["block_height"].is_null());

    struct Case {
        std::string path;
        std::string key;
    };
    for (const Case& c : {Case{"/api/fleet/pool-stats", "stats"}, Case{"/api/fleet/miners", "miners"},
                          Case{"/api/thermal/posture", "thermal"}, Case{"/api/mining/work/posture", "job_declaration"}}) {
        SCOPED_TRACE(c.path);
        const HttpAnswer a = curl(unit.port(), c.path);
        ASSERT_EQ(a.status, 200) << a.body;
        // With exceptions off, malformed JSON yields a discarded value, which fails the is_object
        // check below and prints the body.
        const json doc = json::parse(a.body, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << a.body;
        EXPECT_TRUE(doc.contains(c.key)) << a.body;
    }
    const json work = json::parse(curl(unit.port(), "/api/mining/work/posture").body, nullptr, false);
    EXPECT_EQ(work["job_declaration"]["enabled"], false);
    EXPECT_FALSE(work["job_declaration"]["runtime_state"].get<std::string>().empty());
    EXPECT_EQ(json::parse(curl(unit.port(), "/api/fleet/miners").body)["miners"].size(), 1U);

    // Comes last, so that it covers startup and all the requests above: a connection made during
    // any of them would still be queued.
    EXPECT_FALSE(node.contacted());
}

}  // namespace
