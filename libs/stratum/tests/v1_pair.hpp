/*
 * Opens a client connection to the simulated pool and accepts it on the pool's side, returning
 * both ends. Accepting runs as its own task while the connect is awaited, since both share one
 * executor.
 */
#pragma once
// A client connection and the simulated pool's side of it, opened together
// on the test's io_context.

#include <brovand_stratum/sim/v1_pool_sim.hpp>
#include <brovand_stratum/v1/connection.hpp>

#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace brovand_stratum::test {

using brovand_common::runtime::Task;

// After open_pair(), either `client` or `error` is set. `pool` can be null even beside a client,
// if accepting failed.
struct V1Pair {
    std::optional<v1::connection::StratumConnection> client;
    std::unique_ptr<sim::V1PoolConn> pool;
    std::optional<v1::connection::ConnectionError> error;
};

inline Task<V1Pair> open_pair(sim::V1PoolSim* pool_sim, brovand_common::clock::Clock* clock, std::string host,
                              bool tls, v1::connection::TrustStore trust) {
    brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
    auto accept = scope.spawn(pool_sim->accept());
    auto connected = co_await v1::connection::StratumConnection::connect(*clock, host, pool_sim->port(), tls,
                                                                         std::chrono::seconds(10), trust);
    V1Pair pair;
    // Returns without joining the accept task, which may never finish when no client arrived.
    if (!connected) {
        pair.error = connected.error();
        co_return pair;
    }
    pair.client.emplace(std::move(*connected));
    auto pool = co_await accept.join();
    if (pool) pair.pool = std::move(*pool);
    co_return pair;
}

inline Task<V1Pair> open_tcp_pair(sim::V1PoolSim* pool_sim, brovand_common::clock::Clock* clock) {
    // Temporaries are fine here: open_pair() takes host and trust store by value, so its coroutine
    // frame owns them.
    return open_pair(pool_sim, clock, "127.0.0.1", false, v1::connection::TrustStore::built_in());
}

}  // namespace brovand_stratum::test
