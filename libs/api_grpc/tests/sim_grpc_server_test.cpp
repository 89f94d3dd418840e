// The server in process on a loopback port, driven by an integrator's
// clients: Debian's python3-grpcio (unary calls and the reflection stream)
// and python3-h2 (raw HTTP/2, for what grpcio will not send). Real time: the
// clients wait for the port, and a deadline test waits 200 ms.

#include <brovand_api_grpc/connections.hpp>
#include <brovand_api_grpc/resets.hpp>
#include <brovand_api_grpc/server.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/loopback_port.hpp>
#include <brovand_common/sim/proc_threads.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace grpc = brovand_api_grpc;
namespace watch = brovand_common::sync::watch;
using brovand_common::runtime::Task;
using nlohmann::json;

// Records what reached it; set_tuner_mode never completes until cancelled.
class RecordingDelegate final : public grpc::GrpcWriteDelegate {
public:
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> calls;
        std::condition_variable changed;
        int dropped = 0;

        void drop() {
            std::lock_guard lock(mutex);
            ++dropped;
            changed.notify_all();
        }
    };
    explicit RecordingDelegate(std::shared_ptr<Seen> seen, bool hang) : m_seen(std::move(seen)), m_hang(hang) {}

    Task<grpc::GrpcWriteResult> set_pools(grpc::SetPoolsRequest request) override {
        note("set_pools " + std::to_string(request.pools.size()) + " " + request.pools.at(1).password.expose());
        co_return grpc::GrpcWriteOutcome{true, "pools saved", std::nullopt, std::nullopt};
    }
    Task<grpc::GrpcWriteResult> set_fan_mode(grpc::SetFanModeRequest request) override {
        note("set_fan_mode " + request.mode + " " + std::to_string(request.manual_pwm));
        co_return grpc::GrpcWriteOutcome{true, "fan set", request.manual_pwm, std::nullopt};
    }
    Task<grpc::GrpcWriteResult> set_tuner_mode(grpc::TunerMode request) override {
        note("set_tuner_mode " + request.mode);
        if (m_hang) {
            struct Dropped {
                Seen* seen;
                ~Dropped() { seen->drop(); }
            } guard{m_seen.get()};
            brovand_common::sync::CancellationToken never;
            co_await never.cancelled();
        }
        co_return grpc::GrpcWriteOutcome{false, "tuner busy", std::nullopt, std::nullopt};
    }
    Task<grpc::GrpcWriteResult> reboot() override {
        note("reboot");
        co_return std::unexpected(grpc::GrpcStatus{9, "restart refused: update running"});
    }
    Task<grpc::GrpcWriteResult> locate_device(grpc::LocateRequest request) override {
        note("locate_device " + std::to_string(request.duration_seconds));
        co_return grpc::GrpcWriteOutcome{true, "locate LED blinking", std::nullopt, std::string("blinking")};
    }

private:
    void note(std::string call) {
        std::lock_guard lock(m_seen->mutex);
        m_seen->calls.push_back(std::move(call));
    }
    std::shared_ptr<Seen> m_seen;
    bool m_hang;
};

grpc::GrpcReadSnapshot sample_snapshot() {
    grpc::GrpcReadSnapshot s;
    s.status = {"2026.12.1", "zynq-bm3-am2:am2-s19jpro", "bm1362", 104.5, 3, 2, 3600, "mining", 1488.0, "modelled",
                {257, 244, 250}, {"", "", "chip enumeration failed: 0 chips answered"}};
    s.tuner_mode.mode = "power_target";
    s.tuner_mode.power_target_watts = 3100;
    s.pools.push_back({"stratum+tcp://pool.example:3333", "rig.1", 0});
    s.fan_state = {{{0, 4200, 55, false}, {1, 0, 55, true}}, "auto", 100};
    return s;
}

class SimGrpcServer : public ::testing::Test {
protected:
    void make_runtime() {
        if (m_runtime) return;
        auto runtime = brovand_common::runtime::Runtime::create({.worker_threads = 2});
        ASSERT_TRUE(runtime.has_value());
        m_runtime = std::move(*runtime);
    }

    void start(bool home_mode, bool with_delegate, bool hang = false, const std::string& host = "127.0.0.1") {
        make_runtime();
        // Not a port the kernel hands out for outgoing connections: between
        // the pick and the bind, another test's client could take it.
        m_port = brovand_common::sim::free_loopback_port();
        auto [tx, rx] = watch::channel<std::optional<grpc::GrpcReadSnapshot>>(std::nullopt);
        m_publisher.emplace(std::move(tx));
        m_slots->install_read_snapshot(std::move(rx));
        if (with_delegate) {
            EXPECT_TRUE(m_slots->install_write_delegate(std::make_unique<RecordingDelegate>(m_seen, hang)));
        }
        grpc::ServeArgs args;
        args.addr = *brovand_common::net::parse_socket_addr(host + ":" + std::to_string(m_port));
        args.chip_label = "BM1362";
        args.mode = home_mode ? brovand_api_types::OperatingMode::Home : brovand_api_types::OperatingMode::Standard;
        args.slots = m_slots;
        args.root = m_tree.root();
        args.request_limit = m_request_limit;
        args.preface_limit = m_preface_limit;
        m_scope.emplace(m_runtime->executor());
        m_server = m_scope->spawn(grpc::serve(std::move(args)));
    }

    void TearDown() override {
        if (!m_scope) return;
        m_server.abort();
        EXPECT_TRUE(m_server.core()->wait_blocking_for(std::chrono::seconds(10)));
        m_scope.reset();
        m_runtime.reset();
    }

    // Runs a client and parses the one JSON line it prints.
    json client(const std::string& script, const std::string& scenario, const std::string& extra = "") {
        const char* data = std::getenv("BROVAND_TEST_DATA_DIR");
        if (data == nullptr) {
            ADD_FAILURE() << "BROVAND_TEST_DATA_DIR not set";
            return {};
        }
        const std::string command = "/usr/bin/python3 " + std::string(data) + "/" + script + " " +
                                    std::to_string(m_port) + " " + scenario + " " + extra + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return {};
        std::string out;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        const int status = ::pclose(pipe);
        EXPECT_EQ(status, 0) << out;
        json parsed = json::parse(out, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << out;
        return parsed;
    }

    brovand_common::sim::CaptureSubscriber m_capture{brovand_common::log::Level::Info};
    brovand_common::sim::TempRoot m_tree;
    std::shared_ptr<grpc::InstallSlots> m_slots = std::make_shared<grpc::InstallSlots>();
    std::shared_ptr<RecordingDelegate::Seen> m_seen = std::make_shared<RecordingDelegate::Seen>();
    std::optional<grpc::ReadSnapshotSender> m_publisher;
    std::unique_ptr<brovand_common::runtime::Runtime> m_runtime;
    std::optional<brovand_common::runtime::TaskScope> m_scope;
    brovand_common::runtime::JoinHandle<brovand_common::Status> m_server;
    std::uint16_t m_port = 0;
    std::chrono::milliseconds m_request_limit = grpc::ServeArgs{}.request_limit;
    std::chrono::milliseconds m_preface_limit = grpc::ServeArgs{}.preface_limit;
};

// A client's socket on the server, once the server takes connections.
boost::asio::ip::tcp::socket connect_with_retry(boost::asio::io_context& io,
                                                const boost::asio::ip::tcp::endpoint& server) {
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    for (int i = 0; i < 200; ++i) {
        socket.connect(server, ec);
        if (!ec) break;
        socket.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(ec) << ec.message();
    return socket;
}

json status(int code, const std::string& details) { return {{"code", code}, {"details", details}}; }

TEST_F(SimGrpcServer, ReadCallsAnswerUnavailableBeforeThePublicationAndTheSnapshotAfter) {
    start(false, false);
    const json before = client("grpc_client.py", "reads");
    const json unavailable =
        status(14, "runtime snapshot not yet installed (daemon booting or running a mode without live state)");
    for (const char* call : {"GetStatus", "GetTunerMode", "GetPools", "GetFanState"}) {
        EXPECT_EQ(before[call], unavailable) << call;
    }
    // GetConstraints needs no snapshot.
    EXPECT_EQ(before["GetConstraints"]["chip_family"], "bm1362");
    EXPECT_EQ(before["GetConstraints"]["mode"], "MODE_STANDARD");
    EXPECT_EQ(before["GetConstraints"]["fan_envelope"], json({{"min_pwm", 0}, {"max_pwm", 100}}));
    EXPECT_EQ(before["GetConstraints"]["voltage_envelope"], json({{"min_mv", 11880}, {"max_mv", 14500}}));

    m_publisher->send_replace(sample_snapshot());
    const json after = client("grpc_client.py", "reads");
    EXPECT_EQ(after["GetStatus"], json({{"firmware_version", "2026.12.1"},
                                        {"platform_marker", "zynq-bm3-am2:am2-s19jpro"},
                                        {"chip_family", "bm1362"},
                                        {"hashrate_ths", 104.5},
                                        {"chain_count", 3},
                                        {"chain_alive_count", 2},
                                        {"uptime_seconds", "3600"},
                                        {"mining_state", "mining"},
                                        {"wall_power_watts", 1488.0},
                                        {"power_source", "modelled"},
                                        {"chain_frequency_mhz", {257, 244, 250}},
                                        {"chain_failure", {"", "", "chip enumeration failed: 0 chips answered"}}}));
    EXPECT_EQ(after["GetTunerMode"]["mode"], "power_target");
    EXPECT_EQ(after["GetTunerMode"]["power_target_watts"], 3100);
    EXPECT_EQ(after["GetPools"]["pools"], json::array({{{"url", "stratum+tcp://pool.example:3333"},
                                                        {"worker", "rig.1"},
                                                        {"password", ""},
                                                        {"priority", 0}}}));
    EXPECT_EQ(after["GetFanState"]["fans"].size(), 2U);
    EXPECT_EQ(after["GetFanState"]["fans"][1], json({{"index", 1}, {"rpm", 0}, {"pwm", 55}, {"failed", true}}));
    EXPECT_EQ(after["GetFanState"]["control_mode"], "auto");
    EXPECT_EQ(after["GetFanState"]["home_cap_pwm"], 100);

    EXPECT_TRUE(m_capture.contains("starting brovand-api-grpc server (S5.1 scaffold)"));
    const auto gate_line = m_capture.with_message("gRPC Bearer auth interceptor installed (enforced on release images only)");
    ASSERT_EQ(gate_line.size(), 1U);
    EXPECT_EQ(gate_line[0].field("release_image"), "false");
}

TEST_F(SimGrpcServer, WriteCallsAreUnavailableWithoutADelegate) {
    start(false, false);
    const json answers = client("grpc_client.py", "writes");
    for (const char* call : {"Reboot", "SetTunerMode", "SetPools", "SetFanMode", "LocateDevice"}) {
        EXPECT_EQ(answers[call], status(14, "gRPC writes unavailable: no write control in this run "
                                            "(BROVA_GRPC_WRITE_CONTROL is off, or the mode has no live state to act "
                                            "on)"))
            << call;
    }
}

TEST_F(SimGrpcServer, WriteCallsReachTheDelegateWithTheHomeFanCap) {
    start(true, true);
    m_publisher->send_replace(sample_snapshot());
    const json answers = client("grpc_client.py", "writes");
    // A status from the delegate reaches the client unchanged.
    EXPECT_EQ(answers["Reboot"], status(9, "restart refused: update running"));
    // Not acknowledged is still a reply; the mode in force is the snapshot's.
    EXPECT_EQ(answers["SetTunerMode"]["acknowledged"], false);
    EXPECT_EQ(answers["SetTunerMode"]["detail"], "tuner busy");
    EXPECT_EQ(answers["SetTunerMode"]["active_mode"]["mode"], "power_target");
    EXPECT_EQ(answers["SetPools"], json({{"acknowledged", true}, {"detail", "pools saved"}}));
    EXPECT_EQ(answers["SetFanMode"], json({{"acknowledged", true}, {"detail", "fan set"}, {"applied_pwm", 30}}));
    EXPECT_EQ(answers["LocateDevice"],
              json({{"acknowledged", true}, {"detail", "locate LED blinking"}, {"led_state", "blinking"}}));
    std::lock_guard lock(m_seen->mutex);
    EXPECT_EQ(m_seen->calls, (std::vector<std::string>{"reboot", "set_tuner_mode manual", "set_pools 2 y",
                                                       "set_fan_mode manual 30", "locate_device 30"}));
}

TEST_F(SimGrpcServer, APassedDeadlineDropsThePendingWrite) {
    start(false, true, /*hang=*/true);
    const json answers = client("grpc_client.py", "deadline");
    EXPECT_EQ(answers["SetTunerMode"], status(4, "Deadline Exceeded"));
    // The client has its answer; a write the server had started is dropped on
    // its own threads (only a failing test waits the whole budget). One the
    // deadline passed before is never started: a loaded machine can hold the
    // call up past 200 ms.
    std::unique_lock lock(m_seen->mutex);
    if (m_seen->calls.empty()) return;
    EXPECT_EQ(m_seen->calls, (std::vector<std::string>{"set_tuner_mode efficiency"}));
    EXPECT_TRUE(m_seen->changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_seen->dropped > 0; }));
    EXPECT_EQ(m_seen->dropped, 1);
}

// An open call holds its connection, and the caps count connections: a
// call whose request never ends, or a reflection stream left open, used to
// keep its connection for good, so sixteen of them shut an address out.
// Both are ended once the request limit has passed.
TEST_F(SimGrpcServer, ACallWhoseRequestNeverEndsIsCancelledAtTheRequestLimit) {
    m_request_limit = std::chrono::seconds(1);
    start(false, true);
    const json r = client("grpc_client.py", "open_request");
    EXPECT_EQ(r["unary"], (json{{"code", 1}, {"ended_within_10_s", true}})) << r.dump();
    EXPECT_EQ(r["reflection"], (json{{"code", 1}, {"answers", 1}})) << r.dump();
}

// A client that sent its whole request but keeps its flow-control window
// shut holds the reply, and with it the connection: sixteen such calls shut
// their address out until the daemon restarted. The reply gets the same
// limit as the request.
TEST_F(SimGrpcServer, AReplyItsClientNeverTakesIsCancelledAtTheLimit) {
    m_request_limit = std::chrono::seconds(1);
    start(false, false);
    const json r = client("h2_client.py", "shut_window");
    EXPECT_FALSE(r["reset"].is_null()) << r.dump();
    EXPECT_EQ(r["data"], false) << r.dump();
    EXPECT_LT(r["seconds"].get<double>(), 10.0) << r.dump();
}

// A client that opens and resets streams over and over used to queue calls
// faster than the server worked them off, growing its memory without bound
// while every other client timed out behind them. Past its reset budget the
// connection is told to calm down and closed, having brought grpc about the
// budget's streams and no more, and another client is answered.
TEST_F(SimGrpcServer, AConnectionThatKeepsResettingStreamsIsToldToCalmDownAndClosed) {
    start(false, false);
    m_publisher->send_replace(sample_snapshot());
    const json r = client("h2_client.py", "rapid_reset");
    EXPECT_EQ(r["other_status"], "0") << r.dump();
    ASSERT_EQ(r["goaway"], 11) << r.dump();  // ENHANCE_YOUR_CALM
    EXPECT_EQ(r["closed"], true) << r.dump();
    // Client streams are odd; the budget refills a little while the flood runs.
    const int streams = (r["last_stream"].get<int>() + 1) / 2;
    EXPECT_LE(streams, 2 * static_cast<int>(grpc::resets::BURST)) << r.dump();
    const auto closed = m_capture.with_message("gRPC connection closed: too many reset streams");
    ASSERT_EQ(closed.size(), 1U);
    EXPECT_EQ(closed[0].field("addr"), "127.0.0.1");
    EXPECT_EQ(closed[0].field("limit"), "100");
}

// grpc's stock pools are sized from the machine's CPUs (26 threads for an
// idle server on 15 of them, more under load); this server's stay at four
// whatever the machine, counted after sixteen clients called at once.
TEST_F(SimGrpcServer, SixteenClientsAtOnceAreServedByAtMostFourThreads) {
    make_runtime();
    const brovand_common::fs::Root host;
    const auto before = brovand_common::sim::process_threads(host);
    start(false, true);
    const json r = client("grpc_client.py", "burst");
    EXPECT_EQ(r["answered"], 160) << r.dump();
    EXPECT_EQ(r["errors"], json::array()) << r.dump();
    const auto after = brovand_common::sim::process_threads(host);
    std::string names;
    for (const std::string& name : after.named) names += name + " ";
    EXPECT_LE(after.total - before.total, 4) << names;
    EXPECT_LE(after.named.size(), 4U) << names;
}

// Connections past a cap are closed before grpc sees them, so idle clients
// cannot hold every descriptor the daemon has; once grpc closed some there is
// room again. An IPv4 listener takes no IPv6 peers.
TEST_F(SimGrpcServer, ConnectionsPastTheCapsAreClosedAndAnIpv4ListenerTakesNoIpv6Peer) {
    start(false, false, false, "0.0.0.0");
    boost::asio::io_context io;
    using boost::asio::ip::tcp;
    const tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), m_port);
    auto connect = [&] { return connect_with_retry(io, loopback); };
    const std::size_t sockets_before = brovand_api_grpc::connections::process_sockets().size();
    std::vector<tcp::socket> held;
    for (std::size_t i = 0; i < brovand_api_grpc::connections::MAX_CONNECTIONS_PER_PEER; ++i) held.push_back(connect());
    tcp::socket extra = connect();
    const timeval wait{10, 0};
    ASSERT_EQ(::setsockopt(extra.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    std::array<char, 64> buffer{};
    boost::system::error_code read_ec;
    (void)extra.read_some(boost::asio::buffer(buffer), read_ec);
    // Closed unread: grpc would have sent its SETTINGS frame first.
    EXPECT_TRUE(read_ec == boost::asio::error::eof || read_ec == boost::asio::error::connection_reset)
        << read_ec.message();
    const auto refused = m_capture.with_message("gRPC connection refused: per-address connection cap reached");
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(refused[0].field("addr"), "127.0.0.1");
    EXPECT_EQ(refused[0].field("limit"), "16");

    held.clear();
    // Once grpc has closed its ends, a client is served again.
    for (int i = 0; i < 500 && brovand_api_grpc::connections::process_sockets().size() > sockets_before + 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const json answers = client("grpc_client.py", "writes");
    EXPECT_EQ(answers["Reboot"]["code"], 14) << answers.dump();

    tcp::socket v6(io);
    boost::system::error_code v6_ec;
    v6.connect(tcp::endpoint(boost::asio::ip::make_address("::1"), m_port), v6_ec);
    EXPECT_TRUE(v6_ec) << "an IPv6 peer reached a listener on 0.0.0.0";
}

// A connection that never sends the HTTP/2 preface, or only part of it,
// used to keep its slot under the caps for grpc's 120 s idle limit: sixteen
// idle sockets opened every two minutes kept an address out for good.
TEST_F(SimGrpcServer, AConnectionWithoutThePrefaceIsClosedAtThePrefaceLimit) {
    m_preface_limit = std::chrono::seconds(1);
    start(false, false);
    boost::asio::io_context io;
    using boost::asio::ip::tcp;
    const tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), m_port);
    std::vector<tcp::socket> idle;
    for (const std::string_view sent : {std::string_view(), std::string_view("PRI * HTTP/2.0\r\n")}) {
        tcp::socket socket = connect_with_retry(io, loopback);
        if (!sent.empty()) boost::asio::write(socket, boost::asio::buffer(sent.data(), sent.size()));
        const timeval wait{30, 0};
        ASSERT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
        idle.push_back(std::move(socket));
    }
    const auto start_at = std::chrono::steady_clock::now();
    for (tcp::socket& socket : idle) {
        // grpc's own SETTINGS may come first; then the close.
        std::array<char, 256> buffer{};
        boost::system::error_code read_ec;
        while (!read_ec) (void)socket.read_some(boost::asio::buffer(buffer), read_ec);
        EXPECT_TRUE(read_ec == boost::asio::error::eof || read_ec == boost::asio::error::connection_reset)
            << read_ec.message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start_at, std::chrono::seconds(10));
}

TEST_F(SimGrpcServer, ReflectionServesBothFilesAsProtocWroteThem) {
    start(false, false);
    const json r = client("grpc_client.py", "reflection");
    EXPECT_EQ(r["services"], json::array({"brova.v1.MinerService", "brova.v1.TunerService", "brova.v1.PoolService",
                                          "brova.v1.FanService", "brova.v1.LocateService",
                                          "grpc.reflection.v1.ServerReflection"}));
    EXPECT_EQ(r["valid_host"], "h");
    EXPECT_EQ(r["echoes_request"], true);
    EXPECT_EQ(r["file_count"], 1);
    EXPECT_EQ(r["file_is_protocs"], true);
    EXPECT_EQ(r["reflection_file_is_protocs"], true);
    EXPECT_EQ(r["json_name"], "chainAliveCount");
    EXPECT_EQ(r["trailing"], json::array({"\"silicon-profiles\" | \"fallback\" | \"unknown\"", "0 == off",
                                          "0..100; capped at 30 in home mode by server"}));
    EXPECT_EQ(r["detached_banners"], 6);
    const json brova = json::array({"brova_v1.proto"});
    EXPECT_EQ(r["symbols"], json::array({brova, brova, brova, json::array({"reflection_v1.proto"}),
                                         json({{"code", 5}, {"message", "Symbol not found."}}),
                                         json({{"code", 5}, {"message", "File not found."}})}));
    EXPECT_EQ(r["extensions_of_empty"], json::array({"brova.v1.Empty", json::array()}));
    EXPECT_EQ(r["extensions_of_unknown"], json({{"code", 5}, {"message", "Type not found."}}));
    EXPECT_EQ(r["extension_query"], json({{"code", 5}, {"message", "Extension not found."}}));
    EXPECT_EQ(r["v1alpha"], status(12, ""));
}

TEST_F(SimGrpcServer, AReleaseImageRefusesCallsWithoutTheTokenButNotReflection) {
    m_tree.write("/etc/brovaos/release-image", "");
    start(false, false);
    const json none = client("grpc_client.py", "gated");
    EXPECT_EQ(none["GetStatus"], status(16, "release image: gRPC auth token not provisioned — refusing all RPCs"));
    // Unknown methods of a gated service are gated too; other packages are not.
    EXPECT_EQ(none["Unknown"], none["GetStatus"]);
    EXPECT_EQ(none["OtherPackage"], status(12, ""));
    EXPECT_EQ(none["reflection"], json::array({"brova.v1.MinerService"}));

    // Provisioned while the server runs: takes effect with the next call.
    m_tree.write("/run/brovaos/grpc_token", "s3cret-token\n");
    EXPECT_EQ(client("grpc_client.py", "gated", "wrong")["GetStatus"],
              status(16, "release image: valid Bearer token required"));
    const json right = client("grpc_client.py", "gated", "s3cret-token");
    EXPECT_EQ(right["GetStatus"]["code"], 14);  // through the gate; no snapshot yet
    EXPECT_EQ(right["Unknown"], status(12, ""));
}

// The status as one header block that ends the stream.
json trailers_only(int code, const std::string& message) {
    json headers = {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", std::to_string(code)}};
    if (!message.empty()) headers["grpc-message"] = message;
    return {{"headers", headers}, {"trailers_only", true}, {"body", ""}, {"trailers", json::object()}};
}

// One framed reply (its first bytes), then grpc-status 0.
json replied(const std::string& body) {
    return {{"headers", {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-accept-encoding", "identity"}}},
            {"trailers_only", false},
            {"body", body},
            {"trailers", {{"grpc-status", "0"}}}};
}

TEST_F(SimGrpcServer, RawHttp2RequestsGetTheTransportsAnswers) {
    start(false, true, /*hang=*/true);
    const json r = client("h2_client.py", "all");
    // GetConstraints of "BM1362": a 50-byte reply.
    const std::string constraints =
        "00000000320a06626d31333632120808910110850518191a0608e85c10a471220210642801321073696c69636f6e2d70726f66696c6573";
    EXPECT_EQ(r["success"], replied(constraints.substr(0, 10)));
    EXPECT_EQ(r["query"], replied(constraints));
    EXPECT_EQ(r["identity"], replied(constraints));
    EXPECT_EQ(r["fields_in_empty"], replied(constraints));
    EXPECT_EQ(r["unknown_method"], trailers_only(12, ""));
    EXPECT_EQ(r["lower_case"], trailers_only(12, ""));
    // The first message is served, the second decoded and dropped.
    EXPECT_EQ(r["two_messages"], replied("000000000d0801120766616e207365741828"));
    EXPECT_EQ(r["bad_second"],
              trailers_only(3, "failed to decode Protobuf message: SetFanModeRequest.manual_pwm: invalid wire type: "
                                "LengthDelimited (expected Varint)"));
    // The client's fault, so INVALID_ARGUMENT.
    EXPECT_EQ(r["no_message"], trailers_only(3, "Missing request message."));
    // What grpc++ itself answers: a cut frame reads as no message, gzip is
    // refused as disabled, the receive limit is RESOURCE_EXHAUSTED, a passed
    // grpc-timeout is DEADLINE_EXCEEDED, a GET is UNKNOWN.
    EXPECT_EQ(r["cut_body"], trailers_only(3, "Missing request message."));
    EXPECT_EQ(r["gzip"], trailers_only(12, "Compression algorithm 'gzip' is disabled."));
    EXPECT_EQ(r["limit"], replied(constraints.substr(0, 10)));
    EXPECT_EQ(r["over_limit"], trailers_only(8, "Received message larger than max (4194305 vs. 4194304)"));
    // A write whose stream breaks after a good first message is refused
    // whole: the client is told it failed, so it must not have run (the
    // calls seen below hold no "set_fan_mode  25").
    EXPECT_EQ(r["write_then_over_limit"],
              trailers_only(8, "Received message larger than max (4194305 vs. 4194304)"));
    EXPECT_EQ(r["timeout"], trailers_only(4, "Deadline Exceeded"));
    EXPECT_EQ(r["get_method"], trailers_only(2, "Bad method header"));
    EXPECT_EQ(r["http11_served"], false);
    // Neither an unknown encoding nor a compressed-flag other than 0 is
    // refused: the empty message is served.
    EXPECT_EQ(r["unknown_encoding"], replied(constraints));
    EXPECT_EQ(r["compressed_flag"], replied(constraints));
    // A flag of 2 is grpc++'s own call, and its answer depends on how the
    // frame arrives: the empty message served, or (seen on a loaded 2-core
    // run) the request read as having none, which grpc++ has answered both
    // as INTERNAL and as INVALID_ARGUMENT.
    EXPECT_TRUE(r["flag_two"] == replied(constraints) ||
                r["flag_two"] == trailers_only(13, "Missing request message.") ||
                r["flag_two"] == trailers_only(3, "Missing request message."))
        << r["flag_two"].dump();
    // The write past its 100 ms deadline reached the delegate only if the
    // server started it in time; once started, it is dropped.
    std::unique_lock lock(m_seen->mutex);
    ASSERT_GE(m_seen->calls.size(), 1U);
    EXPECT_EQ(m_seen->calls[0], "set_fan_mode  40");
    const bool reached = m_seen->calls.size() == 2;
    EXPECT_EQ(m_seen->calls, reached ? (std::vector<std::string>{"set_fan_mode  40", "set_tuner_mode "})
                                     : (std::vector<std::string>{"set_fan_mode  40"}));
    if (reached) {
        EXPECT_TRUE(m_seen->changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_seen->dropped > 0; }));
    }
}

TEST_F(SimGrpcServer, ATakenPortEndsServeWithTheTransportError) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto runtime = brovand_common::runtime::Runtime::create({.worker_threads = 1});
    ASSERT_TRUE(runtime.has_value());
    grpc::ServeArgs args;
    args.addr = *brovand_common::net::parse_socket_addr("127.0.0.1:" + std::to_string(taken.local_endpoint().port()));
    args.root = m_tree.root();
    auto ended = (*runtime)->block_on(grpc::serve(std::move(args)));
    ASSERT_TRUE(ended.has_value());
    ASSERT_FALSE(ended->has_value());
    EXPECT_EQ(ended->error().display_chain(), "transport error");
    EXPECT_TRUE(m_capture.contains("gRPC Bearer auth interceptor installed (enforced on release images only)"));
}

}  // namespace
