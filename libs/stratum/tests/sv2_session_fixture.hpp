/*
 * Runs an SV2 client session against a simulated pool on one io_context, with time supplied by the
 * test clock. A test adjusts `config`, then calls run() with a coroutine that plays the pool;
 * run() starts both tasks, drives the loop and returns the session's outcome. client_config()
 * creates the job, share and event queues, giving one end of each to the session and keeping the
 * other in the fixture, so the fixture's ends are empty until it has run. The two tasks meet at
 * ended_at, which the session sets and the pool task waits for. Block100000 and open_channel()
 * supply known block data and the opening exchange.
 */
#pragma once
// An SV2 mining session wired to test queues, a test clock and a loopback
// Sv2PoolSim whose authority key is made when the fixture starts.

#include <brovand_stratum/sim/sv2_pool_sim.hpp>
#include <brovand_stratum/v2/adapter.hpp>
#include <brovand_stratum/v2/client.hpp>
#include <brovand_stratum/v2/messages.hpp>
#include <brovand_stratum/hex.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_common/sync/mpsc.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace brovand_stratum::test {

namespace mpsc = brovand_common::sync::mpsc;
namespace sv2msg = sim::sv2msg;
using brovand_common::runtime::Task;
using v2::client::SessionOutcome;
using v2::client::Sv2Client;
using v2::client::Sv2ClientConfig;

// Both adjustments keep 32 random bytes usable as a big-endian private scalar: clearing the top
// bit bounds it from above, and setting the last bit rules out zero.
inline sim::Bytes32 random_secret() {
    std::random_device rd;
    sim::Bytes32 out{};
    for (auto& b : out) b = static_cast<std::uint8_t>(rd());
    out[0] &= 0x7f;  // below the curve order
    out[31] |= 0x01;
    return out;
}

// The decoder's verdict is dropped, so callers must pass exactly 64 hex digits.
inline sim::Bytes32 hex32(std::string_view text) {
    sim::Bytes32 out{};
    (void)hex::decode_into(text, out);
    return out;
}

// Dereferences the decoded value directly; the text must be valid hex with an even number of
// digits.
inline sim::Bytes hex_bytes(std::string_view text) { return *hex::decode(text); }

// Block 100000 as an SV2 pool sends it (header-order previous hash).
struct Block100000 {
    static constexpr std::uint32_t VERSION = 1;
    static constexpr std::uint32_t NBITS = 0x1b04864c;
    static constexpr std::uint32_t NTIME = 0x4d1b2237;
    static constexpr std::uint32_t NONCE = 0x10572b0f;
    static constexpr std::string_view HASH = "000000000003ba27aa200b1cecaad478d2b00432346c3f1f3986da1afd33e506";
    // Header order reverses each four-byte group of the V1 mining.notify form: a group sent there
    // as 19011250 stands here as 50120119.
    static sim::Bytes32 prev_hash() {
        return hex32("50120119172a610421a6c3011dd330d9df07b63616c2cc1f1cd0020000000000");
    }
    // Ends inside the coinbase script. The length byte 08 counts the six script bytes given here,
    // 04 4c 86 04 1b 02, plus two more that extranonce_prefix() supplies; the suffix then starts
    // with the input's sequence, ffffffff.
    static sim::Bytes coinbase_prefix() {
        return hex_bytes("01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff08044c86041b02");
    }
    static sim::Bytes coinbase_suffix() {
        return hex_bytes(
            "ffffffff0100f2052a010000004341041b0e8c2567c12536aa13357b79a073dc4444acb83c4ec7a0e2f99dd7457516c5817242da7969"
            "24ca4e99947d087fedf9ce467cb9f7c6287078f801df276fdf84ac00000000");
    }
    // Fills both open script bytes, so prefix, these bytes and suffix already form the whole
    // coinbase with nothing left for the miner to add.
    static sim::Bytes extranonce_prefix() { return {0x06, 0x02}; }
    static std::vector<sim::Bytes32> merkle_path() {
        return {hex32("c40297f730dd7b5a99567eb8d27b78758f607507c52292d02d4031895b52f2ff"),
                hex32("49aef42d78e3e9999c9e6ec9e1dddd6cb880bf3b076a03be1318ca789089308e")};
    }
    // Joins the three coinbase parts in their serialized order and lets the adapter fold in the
    // two branches, giving tests a root to compare with the one the session derives.
    static sim::Bytes32 merkle_root() {
        sim::Bytes coinbase = coinbase_prefix();
        const auto prefix = extranonce_prefix();
        coinbase.insert(coinbase.end(), prefix.begin(), prefix.end());
        const auto suffix = coinbase_suffix();
        coinbase.insert(coinbase.end(), suffix.begin(), suffix.end());
        const auto path = merkle_path();
        return v2::adapter::merkle_root(coinbase, path);
    }
};

// The little-endian target of difficulty 1.
inline sim::Bytes32 difficulty1_target_le() {
    // The literal is written most significant byte first. In little-endian form its two ff bytes,
    // at positions 4 and 5, land at positions 27 and 26.
    return sv2msg::target_le(hex32("00000000ffff0000000000000000000000000000000000000000000000000000"));
}

// Some captured event's rendered message starts with `prefix`.
inline bool logged(const brovand_common::sim::CaptureSubscriber& capture, std::string_view prefix) {
    for (const auto& e : capture.events())
        if (e.message.starts_with(prefix)) return true;
    return false;
}

class Sv2SessionFixture : public ::testing::Test {
public:
    Sv2SessionFixture() {
        // The keys have to be in `options` before the simulator starts, because the authority key
        // text is read back from the running pool and then built into sv2_url.
        options.keys.static_secret = random_secret();
        options.keys.authority_secret = random_secret();
        pool = std::move(*sim::Sv2PoolSim::start(io.get_executor(), clock, options));
        key_text = *pool->authority_key_text();
        config.worker = "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq.rig1";
        // The V1 address names port 1 rather than the simulator's port; the simulator is reached
        // through sv2_url or, in session(), through its port directly.
        config.url = "stratum+tcp://127.0.0.1:1";
        config.sv2_url = pool->url(key_text);
        config.version_rolling = true;
        config.version_rolling_mask = 0x1fffe000;
    }

    // Builds the session's configuration from `config` (after adjusting it).
    Sv2ClientConfig& client_config() {
        // Built once and then returned as is, so changes made to `config` after the first call,
        // including the call made by a session, no longer reach the session.
        if (!m_cfg) {
            auto [jt, jr] = mpsc::channel<work::StratumJob>(64);
            auto [st, sr] = mpsc::channel<ShareSubmission>(64);
            auto [et, er] = mpsc::channel<StratumEvent>(1024);
            job_rx.emplace(std::move(jr));
            share_tx.emplace(std::move(st));
            status_rx.emplace(std::move(er));
            m_cfg = std::make_unique<Sv2ClientConfig>(config, clock, std::move(jt), std::move(sr), std::move(et));
        }
        return *m_cfg;
    }

    // The session task; reached and the end time are recorded.
    Task<SessionOutcome> session() { return session_to("127.0.0.1", pool->port()); }
    Task<SessionOutcome> session_to(std::string host, std::uint16_t port) {
        Sv2ClientConfig& cfg = client_config();
        SessionOutcome out = co_await Sv2Client::run_session(std::move(host), port, cfg, reached, clock);
        // Set only after run_session has returned. The pool task polls this value, so it also
        // releases the pool's end of the connection.
        ended_at = clock.now();
        co_return out;
    }

    // Runs the session beside `pool_side` (which gets the accepted
    // connection) until the session ends.
    template <class F>
    SessionOutcome run(F pool_side) {
        brovand_common::runtime::TaskScope scope(brovand_common::sim::detail::executor_of(io));
        auto handle = scope.spawn(session());
        // `self` and `side` are parameters, not captures: a coroutine keeps its parameters in its
        // own frame, while captures live in the lambda object.
        auto pool_task = [](Sv2SessionFixture* self, F side) -> Task<void> {
            std::unique_ptr<sim::Sv2PoolConn> conn = co_await self->pool->accept();
            if (conn) co_await side(conn.get());
            // Also set when accept() gave no connection. It stays false if the pool side is still
            // suspended when the session ends, which lets a test tell whether its script ran to
            // the end.
            self->pool_done = true;
            // Hold the connection until the session is over.
            while (!self->ended_at) co_await self->clock.sleep(std::chrono::seconds(1));
        };
        auto pool_handle = scope.spawn(pool_task(this, std::move(pool_side)));
        brovand_common::sim::Budget budget;
        // Virtual time, so long session timeouts can expire without a real wait; a session that
        // hangs ends the drive instead of blocking the test.
        budget.virtual_time = std::chrono::hours(2);
        // Watches the session's handle alone. The pool task may still be in its one-second sleep
        // when this returns.
        const bool done = brovand_common::sim::detail::drive(
            io, &clock, [&] { return handle.is_finished(); }, budget);
        EXPECT_TRUE(done);
        auto joined = handle.try_join();
        // Reports an unfinished or failed task as an error outcome, so the caller can still
        // examine events and jobs after the failed expectation.
        if (!joined || !joined->has_value()) return std::unexpected(std::string("session task did not finish"));
        return std::move(**joined);
    }

    // Returns a copy of every event received since the start, not just the new ones: the queue is
    // drained into m_events, which is never cleared. This lets events_of() be called for several
    // types in turn. Needs client_config() to have run.
    std::vector<StratumEvent> events() {
        while (auto e = status_rx->try_recv()) m_events.push_back(std::move(*e));
        return m_events;
    }
    template <class T>
    std::vector<T> events_of() {
        std::vector<T> out;
        for (const auto& e : events())
            if (const auto* p = e.get_if<T>()) out.push_back(*p);
        return out;
    }
    // Unlike events(), hands each job out once; a second call returns just the jobs that arrived
    // in between.
    std::vector<work::StratumJob> jobs() {
        std::vector<work::StratumJob> out;
        while (auto j = job_rx->try_recv()) out.push_back(std::move(*j));
        return out;
    }

    // Declaration order matters: the clock and the pool are built on io, and members are destroyed
    // in reverse, so the configuration and the pool go before the clock and io.
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    brovand_common::sim::CaptureSubscriber capture{brovand_common::log::Level::Debug};
    sim::Sv2PoolOptions options;
    std::unique_ptr<sim::Sv2PoolSim> pool;
    std::string key_text;
    router::StratumRouterConfig config;
    std::optional<mpsc::Receiver<work::StratumJob>> job_rx;
    std::optional<mpsc::Sender<ShareSubmission>> share_tx;
    std::optional<mpsc::Receiver<StratumEvent>> status_rx;
    bool reached = false;
    bool pool_done = false;
    std::optional<brovand_common::clock::Instant> ended_at;

private:
    std::unique_ptr<Sv2ClientConfig> m_cfg;
    std::vector<StratumEvent> m_events;
};

// Handshake, SetupConnection answered, the channel open read and answered
// with channel 7 (standard) or 9 (extended) at difficulty 1.
inline Task<std::optional<sim::SimFrame>> open_channel(sim::Sv2PoolConn* conn, bool extended) {
    if (!co_await conn->serve_handshake()) co_return std::nullopt;
    if (!co_await conn->serve_setup()) co_return std::nullopt;
    const std::uint8_t type =
        extended ? v2::messages::OPEN_EXTENDED_MINING_CHANNEL : v2::messages::OPEN_STANDARD_MINING_CHANNEL;
    auto open = co_await conn->expect(type);
    if (!open) co_return open;
    const std::optional<sim::Bytes32> target = difficulty1_target_le();
    // The extended answer carries the block's extranonce prefix 06 02, which the client needs to
    // complete the coinbase; the standard answer carries none.
    sim::Bytes payload = extended ? sv2msg::open_extended_success(1, 9, target, 0, Block100000::extranonce_prefix(),
                                                                  std::nullopt)
                                  : sv2msg::open_standard_success(1, 7, target, {}, std::nullopt);
    const std::uint8_t answer = extended ? v2::messages::OPEN_EXTENDED_MINING_CHANNEL_SUCCESS
                                         : v2::messages::OPEN_STANDARD_MINING_CHANNEL_SUCCESS;
    if (!co_await conn->send(answer, std::move(payload))) co_return std::nullopt;
    co_return open;
}

}  // namespace brovand_stratum::test
