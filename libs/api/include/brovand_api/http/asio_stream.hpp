#pragma once
// ByteStream over an Asio stream object: the TCP socket of a real
// connection, or Beast's in-memory test stream; and the direct socket write
// the cgminer listener shares with it. Include only where one is made (the
// listeners, connection tests, benchmarks): it pulls in Asio.

#include <brovand_api/http/stream.hpp>
#include <brovand_common/runtime.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace brovand_api::http {

// Writes what a non-blocking socket takes now of `head`, then `body`, and
// takes the bytes written off their fronts. Returns the error that stopped
// it: none once everything went out.
template <class Socket>
boost::system::error_code write_what_fits(Socket& socket, std::string_view& head, std::string_view& body) {
    boost::system::error_code ec;
    while (!head.empty() || !body.empty()) {
        const std::array<boost::asio::const_buffer, 2> rest{boost::asio::buffer(head.data(), head.size()),
                                                             boost::asio::buffer(body.data(), body.size())};
        const std::size_t n = socket.write_some(rest, ec);
        if (ec) break;
        const std::size_t from_head = std::min(n, head.size());
        head.remove_prefix(from_head);
        body.remove_prefix(n - from_head);
    }
    return ec;
}

// write_what_fits stopped only for want of room: the rest waits for the
// socket to drain.
[[nodiscard]] inline bool socket_full(const boost::system::error_code& ec) {
    return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again ||
           ec == boost::asio::error::interrupted;
}

template <class Stream>
class AsioByteStream final : public ByteStream {
public:
    // `external`: data arrives from outside the io_context (a real socket),
    // so a test clock must not jump ahead while a read waits.
    AsioByteStream(Stream stream, std::optional<PeerAddress> peer, bool external)
        : m_stream(std::move(stream)), m_peer(std::move(peer)), m_external(external) {
        if constexpr (DIRECT_WRITES) {
            boost::system::error_code ec;
            (void)m_stream.non_blocking(true, ec);
            m_direct = !ec;
        }
    }

    brovand_common::runtime::Task<std::pair<boost::system::error_code, std::size_t>> read_some(
        std::span<char> into) override {
        using Executor = brovand_common::runtime::Executor;
        std::optional<brovand_common::runtime::PendingIo> pending;
        if (m_external) pending.emplace(brovand_common::runtime::mark_pending_io(co_await boost::asio::this_coro::executor));
        auto [ec, n] = co_await m_stream.async_read_some(boost::asio::buffer(into.data(), into.size()),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{}));
        co_return std::pair{ec, n};
    }

    brovand_common::runtime::Task<boost::system::error_code> write(std::string_view head,
                                                                   std::string_view body) override {
        using Executor = brovand_common::runtime::Executor;
        if constexpr (DIRECT_WRITES) {
            // An answer the socket takes whole goes out at once: the
            // asynchronous write would complete through the runtime's queue
            // even when its first try wrote everything. Only what the socket
            // will not take yet waits for room.
            if (m_direct) {
                const boost::system::error_code ec = write_what_fits(m_stream, head, body);
                if (!socket_full(ec)) co_return ec;
            }
        }
        const std::array<boost::asio::const_buffer, 2> parts{boost::asio::buffer(head.data(), head.size()),
                                                              boost::asio::buffer(body.data(), body.size())};
        auto [ec, n] = co_await boost::asio::async_write(m_stream, parts,
                                                         boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{}));
        (void)n;
        co_return ec;
    }

    void close() override { close_stream(m_stream); }

    [[nodiscard]] std::optional<PeerAddress> peer() const override { return m_peer; }

    void limit_send_buffer(std::size_t bytes) override {
        const boost::asio::socket_base::send_buffer_size size(static_cast<int>(bytes));
        if constexpr (requires(boost::system::error_code& ec) { m_stream.set_option(size, ec); }) {
            boost::system::error_code ignored;
            (void)m_stream.set_option(size, ignored);
        }
    }

    [[nodiscard]] Stream& next_layer() { return m_stream; }

private:
    template <class S>
    static void close_stream(S& s) {
        if constexpr (requires { s.shutdown(S::shutdown_both, std::declval<boost::system::error_code&>()); }) {
            boost::system::error_code ignored;
            (void)s.shutdown(S::shutdown_both, ignored);
            (void)s.close(ignored);
        } else {
            s.close();
        }
    }

    // Sockets (not the in-memory test stream) can be written without
    // waiting: in non-blocking mode a write takes what fits and says so.
    static constexpr bool DIRECT_WRITES = requires(Stream& s, boost::system::error_code& ec) {
        s.non_blocking(true, ec);
        s.write_some(std::declval<const std::array<boost::asio::const_buffer, 2>&>(), ec);
    };

    Stream m_stream;
    std::optional<PeerAddress> m_peer;
    bool m_external;
    bool m_direct = false;
};

}  // namespace brovand_api::http
