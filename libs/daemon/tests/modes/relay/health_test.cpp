#include "relay_fixture.hpp"

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace relay_test;
namespace proxy = brovand::stratum_proxy;
namespace blog = brovand_common::log;
using brovand_api::serde_types::RuntimeHealthMode;
using brovand_api::serde_types::RuntimeHealthSnapshot;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TestClock;
using brovand_common::sync::CancellationToken;
using namespace std::chrono_literals;

// The miner's cgminer API: one scripted answer per connection, in order.
struct MinerApi {
    enum class Kind { Reply, Close, Silent };
    struct Answer {
        Kind kind = Kind::Reply;
        std::string bytes;
    };
    explicit MinerApi(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    tcp::acceptor acceptor;
    std::vector<Answer> script;
    std::vector<std::string> requests;
};

Task<void> serve_api(MinerApi* api) {
    std::vector<std::shared_ptr<tcp::socket>> silent;
    for (std::size_t i = 0;; ++i) {
        auto [ec, accepted] = co_await api->acceptor.async_accept(use_tuple);
        if (ec) co_return;
        auto socket = std::make_shared<tcp::socket>(std::move(accepted));
        std::string request;
        std::array<char, 64> buffer{};
        while (request.find('\n') == std::string::npos) {
            auto [read_ec, n] = co_await socket->async_read_some(asio::buffer(buffer), use_tuple);
            if (read_ec) break;
            request.append(buffer.data(), n);
        }
        api->requests.push_back(request);
        const MinerApi::Answer answer = i < api->script.size() ? api->script[i] : MinerApi::Answer{MinerApi::Kind::Close, ""};
        if (answer.kind == MinerApi::Kind::Silent) {
            silent.push_back(socket);
            continue;
        }
        if (answer.kind == MinerApi::Kind::Reply) (void)co_await send(socket.get(), answer.bytes);
        socket->close();
    }
}

struct PollRecord {
    bool alive = false;
    bool last_ok = false;
    std::uint64_t failures = 0;
    std::uint64_t alarm = 0;
    std::uint64_t accepted = 0;
    std::uint64_t mhs_milli = 0;
    friend bool operator==(const PollRecord&, const PollRecord&) = default;
};

PollRecord record(const proxy::ProxyStats& s) {
    return {s.bosminer_alive.load(), s.last_poll_ok.load(), s.consecutive_failures.load(), s.alarm_bits.load(),
            s.accepted.load(), s.mhs_5s_milli.load()};
}

// Runs the poll for `polls` ticks, recording the counters after each.
std::vector<PollRecord> run_polls(MinerApi* api, std::optional<std::uint16_t> port, std::size_t polls,
                                  std::vector<std::string>* errors = nullptr) {
    asio::io_context& io = static_cast<asio::io_context&>(api->acceptor.get_executor().context());
    auto clock = std::make_shared<TestClock>(io);
    auto stats = proxy::new_shared_stats();
    std::vector<PollRecord> out;
    auto body = [&]() -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        scope.spawn(serve_api(api));
        CancellationToken token;
        proxy::RelaySeams seams;
        seams.clock = clock;
        seams.miner_api_port = port.value_or(api->acceptor.local_endpoint().port());
        auto task = proxy::spawn_relay(scope, stats, token, seams);
        co_await clock->sleep(5s);  // between ticks
        for (std::size_t i = 0; i < polls; ++i) {
            co_await clock->sleep(10s);
            out.push_back(record(*stats));
        }
        token.cancel();
        (void)co_await task.join();
    };
    CaptureSubscriber capture(blog::Level::Debug);
    auto result = brovand_common::sim::run_until(io, *clock, body());
    EXPECT_TRUE(result.has_value() && result->has_value());
    EXPECT_TRUE(capture.contains("bosminer health task: shutdown"));
    if (errors != nullptr) {
        for (const auto& e : capture.with_message("bosminer summary poll failed")) errors->push_back(*e.field("error"));
        for (const auto& e : capture.with_message(
                 "bosminer CGMiner API at 127.0.0.1:4028 unreachable — marking bosminer_alive=false")) {
            errors->push_back("WARN after " + *e.field("consecutive_failures"));
        }
    }
    return out;
}

TEST(RelayHealthPoll, ThreeFailuresInARowMarkTheMinerUnreachableOnce) {
    asio::io_context io;
    MinerApi api(io);
    const std::string doc = R"({"SUMMARY":[{"Accepted":12,"Rejected":3,"MHS 5s":13.5}]})";
    using K = MinerApi::Kind;
    api.script = {{K::Reply, doc + std::string(1, '\0')}, {K::Close, ""}, {K::Reply, "{\"SUMMARY\":[]}\n"},
                  {K::Silent, ""}, {K::Close, ""}, {K::Reply, doc + "\n"}};
    std::vector<std::string> errors;
    const auto polls = run_polls(&api, std::nullopt, 6, &errors);
    const std::vector<PollRecord> expected = {
        {true, true, 0, 0, 12, 13500},  {true, false, 1, 0, 12, 13500}, {true, false, 2, 0, 12, 13500},
        {false, false, 3, 1, 12, 13500}, {false, false, 4, 1, 12, 13500}, {true, true, 0, 0, 12, 13500},
    };
    EXPECT_EQ(polls, expected);
    EXPECT_EQ(errors, (std::vector<std::string>{"bosminer summary JSON parse failed",
                                                "bosminer summary missing SUMMARY[0]", "bosminer summary read timeout",
                                                "bosminer summary JSON parse failed", "WARN after 3"}));
    ASSERT_FALSE(api.requests.empty());
    EXPECT_EQ(api.requests[0], "{\"command\":\"summary\"}\n");
}

TEST(RelayHealthPoll, NothingListeningNeverRaisesTheAliveWarning) {
    asio::io_context io;
    MinerApi api(io);
    std::uint16_t dead = 0;
    {
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        dead = probe.local_endpoint().port();
    }
    std::vector<std::string> errors;
    const auto polls = run_polls(&api, dead, 3, &errors);
    ASSERT_EQ(polls.size(), 3u);
    EXPECT_EQ(polls[1], (PollRecord{false, false, 2, 0, 0, 0}));
    EXPECT_EQ(polls[2], (PollRecord{false, false, 3, 1, 0, 0}));
    EXPECT_EQ(errors, std::vector<std::string>(3, "bosminer summary connect failed"));
}

TEST(RelayHealthPublisher, PublishesTheMinerProcessAndCountersEveryThreeSeconds) {
    CaptureSubscriber capture(blog::Level::Debug);
    asio::io_context io;
    auto clock = std::make_shared<TestClock>(io);
    brovand_common::sim::TempRoot root;
    root.write("/proc/1/comm", "init\n");
    root.write("/proc/1/cmdline", "init");
    root.write("/proc/311/comm", "bosminer\n");
    auto stats = proxy::new_shared_stats();
    stats->accepted = 7;
    stats->last_poll_attempt_unix_s = 1000;
    auto [tx, rx] = brovand_common::sync::watch::channel(RuntimeHealthSnapshot::for_mode(RuntimeHealthMode::Proxy));
    std::optional<brovand_api::serde_types::RuntimeHealthReceiver> reader(std::move(rx));
    std::vector<RuntimeHealthSnapshot> seen;
    auto body = [&]() -> Task<void> {
        TaskScope scope(co_await asio::this_coro::executor);
        CancellationToken token;
        proxy::RelaySeams seams;
        seams.clock = clock;
        seams.root = root.root();
        auto task = proxy::spawn_health_watchdog(scope, stats, std::move(tx), token, seams);
        co_await clock->sleep(1s);
        seen.push_back(*reader->borrow());  // the seed until the first tick
        co_await clock->sleep(3s);
        seen.push_back(*reader->borrow());
        root.write("/proc/311/comm", "sh\n");  // the miner restarted as 412
        root.write("/proc/412/comm", "bosminer\n");
        co_await clock->sleep(3s);
        seen.push_back(*reader->borrow());
        reader.reset();
        co_await clock->sleep(3s);
        token.cancel();
        (void)co_await task.join();
    };
    auto result = brovand_common::sim::run_until(io, *clock, body());
    ASSERT_TRUE(result.has_value() && result->has_value());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], RuntimeHealthSnapshot::for_mode(RuntimeHealthMode::Proxy));
    EXPECT_EQ(seen[1].pid, 311u);
    EXPECT_EQ(seen[1].accepted, 7u);
    EXPECT_EQ(seen[1].last_poll_ms, 1'000'000u);
    EXPECT_EQ(seen[2].pid, 412u);
    EXPECT_EQ(seen[2].pid_history, (std::vector<std::uint32_t>{311, 412}));
    EXPECT_EQ(capture.with_message("proxy health publisher has no runtime-health receivers").size(), 1u);
    EXPECT_TRUE(capture.contains("proxy health publisher: shutdown"));
}

}  // namespace
