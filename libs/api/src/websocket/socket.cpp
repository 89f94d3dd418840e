// Beast's websocket stream over the connection a 101 answer handed over.
//
// The 101 is written by the HTTP server from our own handshake answer, so
// Beast never sees the real handshake. To open its stream in the server role
// we replay a canonical upgrade request to it and discard the answer it
// writes; from then on every byte goes to and comes from the client.

#include <brovand_api/websocket/socket.hpp>

#include <brovand_api/http/stream.hpp>
#include <brovand_common/select.hpp>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

namespace brovand_api::websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using IoResult = std::pair<error_code, std::size_t>;

Task<IoResult> read_once(std::shared_ptr<http::ByteStream> stream, asio::mutable_buffer into) {
    co_return co_await stream->read_some(std::span<char>(static_cast<char*>(into.data()), into.size()));
}

Task<IoResult> write_once(std::shared_ptr<http::ByteStream> stream, std::vector<asio::const_buffer> parts,
                          std::size_t total) {
    auto view = [](const asio::const_buffer& b) { return std::string_view(static_cast<const char*>(b.data()), b.size()); };
    // Frame header and payload go out as they are; anything longer is
    // gathered first. (Views are taken before the co_await: GCC 12 evaluates
    // a conditional inside a co_await expression wrongly.)
    std::string flat;
    std::string_view head;
    std::string_view tail;
    if (parts.size() <= 2) {
        head = view(parts[0]);
        if (parts.size() == 2) tail = view(parts[1]);
    } else {
        flat.reserve(total);
        for (const asio::const_buffer& b : parts) flat.append(view(b));
        head = flat;
    }
    const error_code ec = co_await stream->write(head, tail);
    co_return IoResult{ec, ec ? 0 : total};
}

// An Asio stream over the connection's ByteStream, for Beast. Reads first
// return the bytes that came after the upgrade request. All operations run
// on the executor the session took the connection over on.
class UpgradedIo {
public:
    using executor_type = Executor;

    UpgradedIo(std::shared_ptr<http::ByteStream> stream, std::string buffered, Executor executor)
        : m_stream(std::move(stream)), m_pending(std::move(buffered)), m_executor(std::move(executor)) {}

    [[nodiscard]] executor_type get_executor() const noexcept { return m_executor; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        asio::mutable_buffer into;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            if (asio::mutable_buffer(*it).size() > 0) {
                into = *it;
                break;
            }
        }
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, UpgradedIo* self, asio::mutable_buffer target) {
                self->start_read(target, IoHandler(std::move(handler)));
            },
            token, this, into);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        std::vector<asio::const_buffer> parts;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            if (asio::const_buffer(*it).size() > 0) parts.emplace_back(*it);
        }
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, UpgradedIo* self, std::vector<asio::const_buffer> p) {
                self->start_write(std::move(p), IoHandler(std::move(handler)));
            },
            token, this, std::move(parts));
    }

    // While set, writes are reported done and go nowhere.
    void discard_writes(bool discard) { m_discard_writes = discard; }

    void close() { m_stream->close(); }

private:
    void complete(IoHandler handler, error_code ec, std::size_t n) {
        // Never from inside the initiating call.
        asio::post(m_executor, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
    }

    void start_read(asio::mutable_buffer into, IoHandler handler) {
        if (!m_pending.empty() || into.size() == 0) {
            const std::size_t n = std::min(into.size(), m_pending.size());
            std::memcpy(into.data(), m_pending.data(), n);
            m_pending.erase(0, n);
            complete(std::move(handler), error_code(), n);
            return;
        }
        auto done = [h = std::move(handler)](std::exception_ptr failure, IoResult result) mutable {
            if (failure) result = IoResult{asio::error::operation_aborted, 0};
            std::move(h)(result.first, result.second);
        };
        asio::co_spawn(m_executor, read_once(m_stream, into), std::move(done));
    }

    void start_write(std::vector<asio::const_buffer> parts, IoHandler handler) {
        std::size_t total = 0;
        for (const asio::const_buffer& b : parts) total += b.size();
        if (m_discard_writes || total == 0) {
            complete(std::move(handler), error_code(), total);
            return;
        }
        auto done = [h = std::move(handler)](std::exception_ptr failure, IoResult result) mutable {
            if (failure) result = IoResult{asio::error::operation_aborted, 0};
            std::move(h)(result.first, result.second);
        };
        asio::co_spawn(m_executor, write_once(m_stream, std::move(parts), total), std::move(done));
    }

    std::shared_ptr<http::ByteStream> m_stream;
    std::string m_pending;
    Executor m_executor;
    bool m_discard_writes = false;
};

// Beast's hooks for ending the connection under the websocket layer: the
// close handshake is already over when it calls them.
[[maybe_unused]] void teardown(beast::role_type, UpgradedIo& io, error_code& ec) {
    io.close();
    ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, UpgradedIo& io, Handler&& handler) {
    io.close();
    asio::post(io.get_executor(), asio::append(std::forward<Handler>(handler), error_code()));
}

[[maybe_unused]] void beast_close_socket(UpgradedIo& io) { io.close(); }

// What Beast is shown as the handshake it answered. The key only has to be
// well formed: the answer Beast writes is discarded.
bhttp::request<bhttp::empty_body> replayed_handshake() {
    bhttp::request<bhttp::empty_body> request{bhttp::verb::get, "/ws", 11};
    request.set(bhttp::field::host, "localhost");
    request.set(bhttp::field::upgrade, "websocket");
    request.set(bhttp::field::connection, "upgrade");
    request.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(bhttp::field::sec_websocket_version, "13");
    return request;
}

}  // namespace

struct WebSocket::Impl {
    Impl(UpgradedIo io, std::shared_ptr<brovand_common::clock::Clock> c) : ws(std::move(io)), clock(std::move(c)) {
        ws.read_message_max(MAX_MESSAGE_BYTES);
        // One text frame per message sent.
        ws.auto_fragment(false);
        ws.set_option(bws::stream_base::timeout{bws::stream_base::none(), bws::stream_base::none(), false});
    }

    bws::stream<UpgradedIo> ws;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // Whether the last text frame left whole (one write at a time).
    bool frame_sent = false;
    beast::flat_buffer inbound{MAX_MESSAGE_BYTES};
};

namespace {

using Impl = std::shared_ptr<WebSocket::Impl>;

Task<ClientMessage> receive_message(Impl impl) {
    impl->inbound.clear();
    auto [ec, n] = co_await impl->ws.async_read(impl->inbound, use_tuple);
    (void)n;
    ClientMessage message;
    if (ec == bws::error::closed) {
        message.kind = ClientMessage::Kind::Close;
    } else if (ec) {
        message.kind = ClientMessage::Kind::Error;
    } else if (impl->ws.got_text()) {
        message.kind = ClientMessage::Kind::Text;
        message.text = beast::buffers_to_string(impl->inbound.data());
    } else {
        message.kind = ClientMessage::Kind::Binary;
    }
    impl->inbound.clear();
    impl->inbound.shrink_to_fit();
    co_return message;
}

Task<void> write_text_frame(Impl impl, std::string text) {
    impl->ws.text(true);
    auto [ec, n] = co_await impl->ws.async_write(asio::buffer(text), use_tuple);
    (void)n;
    impl->frame_sent = !ec;
}

// Closing the connection is what ends a write that waits on a full buffer;
// a cancelled wait alone would leave it parked.
Task<void> drop_after(Impl impl, brovand_common::clock::Duration wait) {
    co_await impl->clock->sleep(wait);
    impl->ws.next_layer().close();
}

// The write reports through the stream's state, so this is the same select
// of two void branches as the close's.
Task<bool> send_text_frame(Impl impl, std::string text) {
    impl->frame_sent = false;
    auto outcome = co_await brovand_common::runtime::select(write_text_frame(impl, std::move(text)),
                                                            drop_after(impl, SEND_LIMIT));
    co_return outcome.index() == 0 && impl->frame_sent;
}

Task<void> close_handshake(Impl impl, std::uint16_t code, std::string reason) {
    const bws::close_reason frame(static_cast<bws::close_code>(code), reason);
    auto [ec] = co_await impl->ws.async_close(frame, use_tuple);
    (void)ec;
}

Task<void> close_with_limit(Impl impl, std::uint16_t code, std::string reason) {
    // A client that never answers the close frame loses the connection
    // anyway; closing it also ends Beast's wait for that answer.
    co_await brovand_common::runtime::select(close_handshake(impl, code, std::move(reason)),
                                             drop_after(impl, CLOSE_WAIT));
}

}  // namespace

Task<std::optional<WebSocket>> WebSocket::take_over(http::UpgradedConnection connection,
                                                    std::shared_ptr<brovand_common::clock::Clock> clock) {
    const Executor executor = co_await asio::this_coro::executor;
    connection.stream->limit_send_buffer(SEND_BUFFER_BYTES);
    auto impl = std::make_shared<Impl>(
        UpgradedIo(std::shared_ptr<http::ByteStream>(std::move(connection.stream)), std::move(connection.buffered),
                   executor),
        std::move(clock));
    const bhttp::request<bhttp::empty_body> handshake = replayed_handshake();
    impl->ws.next_layer().discard_writes(true);
    auto [ec] = co_await impl->ws.async_accept(handshake, use_tuple);
    impl->ws.next_layer().discard_writes(false);
    if (ec) {
        impl->ws.next_layer().close();
        co_return std::nullopt;
    }
    co_return WebSocket(std::move(impl));
}

WebSocket::~WebSocket() {
    if (m_impl) m_impl->ws.next_layer().close();
}

Task<ClientMessage> WebSocket::receive() const { return receive_message(m_impl); }

Task<bool> WebSocket::send_text(std::string text) const { return send_text_frame(m_impl, std::move(text)); }

Task<void> WebSocket::close(std::uint16_t code, std::string reason) const {
    return close_with_limit(m_impl, code, std::move(reason));
}

void WebSocket::abort() const { m_impl->ws.next_layer().close(); }

}  // namespace brovand_api::websocket
