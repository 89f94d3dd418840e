// The two tasks beside the relay that watch the other firmware's miner: the
// summary poll of its cgminer API and the process watchdog that publishes
// the runtime-health view.
#include "modes/relay.hpp"

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/unix_time.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <limits>
#include <utility>

namespace brovand::stratum_proxy {
namespace {

namespace asio = boost::asio;
namespace blog = brovand_common::log;
using brovand_common::Error;
using brovand_common::Result;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;
using brovand_common::sync::CancellationToken;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});
constexpr auto POLL_PERIOD = 10s;
constexpr auto PUBLISH_PERIOD = 3s;
constexpr std::string_view SUMMARY_REQUEST = "{\"command\":\"summary\"}\n";
constexpr std::size_t READ_PIECE = 1024;
constexpr std::size_t REPLY_RESERVE = 4096;
constexpr std::size_t REPLY_LIMIT = 16384;
constexpr std::uint32_t UNREACHABLE_AFTER = 3;

Task<boost::system::error_code> connect_to(tcp::socket* socket, tcp::endpoint target) {
    auto [ec] = co_await socket->async_connect(target, use_tuple);
    co_return ec;
}

struct Piece {
    boost::system::error_code ec;
    std::size_t bytes = 0;
};

Task<Piece> read_piece(tcp::socket* socket, std::array<char, READ_PIECE>* buffer) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(*buffer), use_tuple);
    co_return Piece{ec, n};
}

bool reply_complete(const std::string& reply) {
    return reply.find('\0') != std::string::npos || reply.find('\n') != std::string::npos ||
           reply.size() >= REPLY_LIMIT;
}

// One summary exchange with the miner's API; the socket closes with it.
Task<Result<MinerSummary>> poll_summary(const RelaySeams* seams) {
    const Executor executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(seams->miner_api_host, ec);
    if (ec) co_return std::unexpected(error_of(ec).context("bosminer summary connect failed"));
    tcp::socket socket(executor);
    auto connected = co_await brovand_common::clock::timeout(*seams->clock, seams->poll_connect_limit,
                                                             connect_to(&socket, tcp::endpoint(address, seams->miner_api_port)));
    if (!connected) co_return brovand_common::fail("bosminer summary connect timeout");
    if (*connected) co_return std::unexpected(error_of(*connected).context("bosminer summary connect failed"));

    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(SUMMARY_REQUEST), use_tuple);
    if (write_ec || written == 0) {
        Error cause = write_ec ? error_of(write_ec) : Error("no bytes accepted");
        co_return std::unexpected(std::move(cause).context("bosminer summary write failed"));
    }

    std::string reply;
    reply.reserve(REPLY_RESERVE);
    std::array<char, READ_PIECE> buffer{};
    const auto deadline = seams->clock->now() + seams->poll_reply_limit;
    for (;;) {
        auto piece = co_await brovand_common::clock::timeout_at(*seams->clock, deadline, read_piece(&socket, &buffer));
        if (!piece) co_return brovand_common::fail("bosminer summary read timeout");
        if (piece->ec == asio::error::eof) break;
        if (piece->ec) co_return std::unexpected(error_of(piece->ec).context("bosminer summary read failed"));
        reply.append(buffer.data(), piece->bytes);
        if (reply_complete(reply)) break;
    }
    (void)socket.close(ec);
    co_return parse_summary_reply(reply);
}

std::uint64_t wall_seconds(const brovand_common::clock::Clock& clock) {
    return brovand_common::clock::unix_seconds(clock.wall_now());
}

}  // namespace

Task<void> miner_health_task(std::shared_ptr<ProxyStats> stats, CancellationToken token, RelaySeams seams) {
    constexpr auto relaxed = std::memory_order_relaxed;
    brovand_common::clock::Interval ticks = brovand_common::clock::interval(*seams.clock, POLL_PERIOD);
    (void)co_await ticks.tick();
    std::uint32_t failures = 0;
    for (;;) {
        auto woke = co_await brovand_common::runtime::select(token.cancelled(), ticks.tick());
        if (woke.index() == 0) {
            BROVAND_INFO(LOG_TARGET, "bosminer health task: shutdown");
            co_return;
        }
        stats->last_poll_attempt_unix_s.store(wall_seconds(*seams.clock), relaxed);
        Result<MinerSummary> polled = co_await poll_summary(&seams);
        if (polled) {
            failures = 0;
            stats->bosminer_alive.store(true, relaxed);
            stats->last_poll_ok.store(true, relaxed);
            stats->consecutive_failures.store(0, relaxed);
            stats->alarm_bits.store(0, relaxed);
            stats->last_poll_ok_unix_s.store(wall_seconds(*seams.clock), relaxed);
            stats->accepted.store(polled->accepted, relaxed);
            stats->rejected.store(polled->rejected, relaxed);
            stats->mhs_5s_milli.store(mhs_to_milli(polled->mhs_5s), relaxed);
            BROVAND_DEBUG(LOG_TARGET, "bosminer summary", blog::field("accepted", polled->accepted),
                          blog::field("rejected", polled->rejected), blog::field("mhs_5s", polled->mhs_5s));
            continue;
        }
        if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
        stats->last_poll_ok.store(false, relaxed);
        stats->consecutive_failures.store(failures, relaxed);
        BROVAND_DEBUG(LOG_TARGET, "bosminer summary poll failed", blog::field("consecutive_failures", failures),
                      blog::text("error", polled.error().message()));
        if (failures >= UNREACHABLE_AFTER) {
            stats->alarm_bits.fetch_or(ALARM_CGMINER_UNREACHABLE, relaxed);
            if (stats->bosminer_alive.exchange(false, relaxed)) {
                BROVAND_WARN(LOG_TARGET,
                             "bosminer CGMiner API at 127.0.0.1:4028 unreachable — marking bosminer_alive=false",
                             blog::field("consecutive_failures", failures));
            }
        }
    }
}

Task<void> miner_watchdog_task(std::shared_ptr<ProxyStats> stats, HealthSender health_tx, CancellationToken token,
                               RelaySeams seams) {
    brovand_common::clock::Interval ticks = brovand_common::clock::interval(*seams.clock, PUBLISH_PERIOD);
    (void)co_await ticks.tick();
    std::vector<std::uint32_t> history;
    for (;;) {
        auto woke = co_await brovand_common::runtime::select(token.cancelled(), ticks.tick());
        if (woke.index() == 0) {
            BROVAND_INFO(LOG_TARGET, "proxy health publisher: shutdown");
            co_return;
        }
        auto scan = [root = seams.root] { return find_miner_process(root); };
        auto scanned = co_await brovand_common::runtime::run_blocking(std::move(scan));
        const std::optional<std::uint32_t> pid = scanned ? *scanned : std::nullopt;
        note_pid(history, pid);
        if (!health_tx.send(health_snapshot(*stats, pid, history))) {
            BROVAND_DEBUG(LOG_TARGET, "proxy health publisher has no runtime-health receivers");
        }
    }
}

}  // namespace brovand::stratum_proxy
