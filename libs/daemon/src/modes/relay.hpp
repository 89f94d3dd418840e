#pragma once
// The relay's socket side, private to the daemon: it carries Asio's socket
// types.

#include <brovand/modes/relay/relay.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace brovand::stratum_proxy {

// An OS error as its system text, anything else as Asio's message.
[[nodiscard]] brovand_common::Error error_of(const boost::system::error_code& ec);

// One place among the live sessions; given back when the session ends.
class SessionSlot {
public:
    explicit SessionSlot(std::shared_ptr<std::atomic<std::size_t>> live) : m_live(std::move(live)) {}
    SessionSlot(SessionSlot&& other) noexcept = default;
    SessionSlot& operator=(SessionSlot&&) = delete;
    SessionSlot(const SessionSlot&) = delete;
    SessionSlot& operator=(const SessionSlot&) = delete;
    ~SessionSlot() {
        if (m_live) m_live->fetch_sub(1, std::memory_order_relaxed);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> m_live;
};

// The relay of one accepted miner connection (route, upstream connection,
// initial traffic window, bridge); logs how it ended.
[[nodiscard]] brovand_common::runtime::Task<void> session_task(
    std::uint64_t session, boost::asio::ip::tcp::socket inbound, boost::asio::ip::tcp::endpoint peer,
    UpstreamEndpoint primary, std::optional<UpstreamEndpoint> binary, std::shared_ptr<ProxyStats> stats,
    brovand_common::sync::CancellationToken token, std::shared_ptr<brovand_common::clock::Clock> clock,
    SessionSlot slot);

// "127.0.0.1:3333", "[::1]:3333".
[[nodiscard]] std::string peer_text(const boost::asio::ip::tcp::endpoint& peer);

}  // namespace brovand::stratum_proxy
