#include <brovand_stratum/v2/transport.hpp>

#include "tcp_connect.hpp"

#include <brovand_common/select.hpp>
#include <brovand_common/sync/mpsc.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <utility>

namespace brovand_stratum::v2::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = brovand_common::clock::Clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<brovand_common::runtime::Executor>{});

struct ReadCompletion {
    boost::system::error_code ec;
    std::size_t bytes = 0;
};

}  // namespace

struct Sv2Stream::Impl : std::enable_shared_from_this<Sv2Stream::Impl> {
    tcp::socket socket;
    // A socket read, once started, runs to its completion even when the wait
    // that started it is cancelled; its completion waits in `reads`.
    std::array<std::uint8_t, READ_CHUNK> buffer{};
    bool read_in_flight = false;
    brovand_common::sync::mpsc::Sender<ReadCompletion> reads_tx;
    brovand_common::sync::mpsc::Receiver<ReadCompletion> reads;
    std::optional<ReadResult> ready;

    Impl(const brovand_common::runtime::Executor& executor,
         std::pair<brovand_common::sync::mpsc::Sender<ReadCompletion>,
                   brovand_common::sync::mpsc::Receiver<ReadCompletion>>
             channel)
        : socket(executor), reads_tx(std::move(channel.first)), reads(std::move(channel.second)) {}

    void start_read(std::size_t max) {
        read_in_flight = true;
        auto done = [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            (void)self->reads_tx.try_send(ReadCompletion{ec, n});
        };
        socket.async_read_some(asio::buffer(buffer.data(), std::clamp<std::size_t>(max, 1, READ_CHUNK)),
                               std::move(done));
    }

    void close() {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
};

Sv2Stream::Sv2Stream(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Sv2Stream::Sv2Stream(Sv2Stream&&) noexcept = default;
Sv2Stream& Sv2Stream::operator=(Sv2Stream&&) noexcept = default;
Sv2Stream::~Sv2Stream() { close(); }

void Sv2Stream::close() {
    if (m_impl) m_impl->close();
}

Task<std::expected<Sv2Stream, ConnectError>> Sv2Stream::connect(Clock& clock, std::string host, std::uint16_t port,
                                                                 brovand_common::clock::Duration limit,
                                                                 bool nodelay_required) {
    const auto executor = co_await asio::this_coro::executor;
    auto impl = std::make_shared<Impl>(executor, brovand_common::sync::mpsc::channel<ReadCompletion>(1));
    // Resolution and connection complete from outside the reactor's timers:
    // a test clock must not jump past them.
    brovand_common::runtime::PendingIo pending = brovand_common::runtime::mark_pending_io(executor);
    const auto deadline = clock.now() + limit;

    auto opened = co_await tcp_connect::connect_before(clock, deadline, &impl->socket, host, port);
    if (!opened) {
        if (opened.error().timed_out) co_return std::unexpected(ConnectError{ConnectError::Kind::Timeout, {}});
        co_return std::unexpected(ConnectError{ConnectError::Kind::Io, opened.error().error.message()});
    }
    boost::system::error_code ec;
    impl->socket.set_option(tcp::no_delay(true), ec);
    if (ec && nodelay_required) {
        impl->close();
        co_return std::unexpected(ConnectError{ConnectError::Kind::NoDelay, ec.message()});
    }
    co_return Sv2Stream(std::move(impl));
}

Task<std::expected<void, std::string>> Sv2Stream::write_all(std::span<const std::uint8_t> bytes) {
    auto [ec, n] = co_await asio::async_write(m_impl->socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    (void)n;
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
}

Task<void> Sv2Stream::wait_read(std::size_t max) {
    Impl& s = *m_impl;
    if (s.ready) co_return;
    if (!s.read_in_flight) s.start_read(max);
    auto done = co_await s.reads.recv();
    // Only a cancelled wait ends without a completion; the read stays in
    // flight for the next wait.
    if (!done) co_return;
    s.read_in_flight = false;
    if (done->ec == asio::error::eof) {
        s.ready.emplace(Bytes{});
    } else if (done->ec) {
        s.ready.emplace(std::unexpected(done->ec.message()));
    } else {
        s.ready.emplace(Bytes(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(done->bytes)));
    }
}

bool Sv2Stream::read_ready() const { return m_impl->ready.has_value(); }

ReadResult Sv2Stream::take_read() {
    if (!m_impl->ready) return std::unexpected(std::string("no read result ready"));
    ReadResult out = std::move(*m_impl->ready);
    m_impl->ready.reset();
    return out;
}

Task<ReadResult> Sv2Stream::read_some(std::size_t max) {
    co_await wait_read(max);
    co_return take_read();
}

Task<std::expected<Bytes, HandshakeReadError>> read_handshake_response(Sv2Stream& stream, Clock& clock,
                                                                       brovand_common::clock::Duration limit) {
    const auto deadline = clock.now() + limit;
    Bytes answer;
    answer.reserve(noise::MESSAGE2_SIZE);
    while (answer.size() < noise::MESSAGE2_SIZE) {
        const std::size_t want = noise::MESSAGE2_SIZE - answer.size();
        auto waited = co_await brovand_common::clock::timeout_at(clock, deadline, stream.wait_read(want));
        if (!stream.read_ready()) {
            (void)waited;
            co_return std::unexpected(HandshakeReadError{HandshakeReadError::Kind::Timeout, {}});
        }
        ReadResult read = stream.take_read();
        if (!read) co_return std::unexpected(HandshakeReadError{HandshakeReadError::Kind::Io, std::move(read.error())});
        if (read->empty()) co_return std::unexpected(HandshakeReadError{HandshakeReadError::Kind::Closed, {}});
        answer.insert(answer.end(), read->begin(), read->end());
    }
    co_return answer;
}

void FrameIntake::append(std::span<const std::uint8_t> bytes) {
    if (m_begin > 0 && m_begin == m_buffer.size()) {
        m_buffer.clear();
        m_begin = 0;
    }
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
}

void FrameIntake::consume(std::size_t n) {
    m_begin += n;
    if (m_begin == m_buffer.size()) {
        m_buffer.clear();
        m_begin = 0;
    } else if (m_begin >= 65'536 && m_begin * 2 >= m_buffer.size()) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_begin));
        m_begin = 0;
    }
}

std::expected<std::optional<Bytes>, IntakeError> FrameIntake::next(noise::NoiseInitiator* noise) {
    const std::span<const std::uint8_t> data(m_buffer.data() + m_begin, m_buffer.size() - m_begin);
    if (!m_pending) {
        const std::size_t header_wire = noise ? noise::ENCRYPTED_HEADER_SIZE : framing::HEADER_SIZE;
        if (data.size() < header_wire) return std::optional<Bytes>{};
        Bytes header;
        if (noise) {
            auto plain = noise->decrypt(data.first(header_wire));
            if (!plain) {
                IntakeError e;
                e.kind = IntakeError::Kind::HeaderDecrypt;
                e.message = std::move(plain.error());
                return std::unexpected(std::move(e));
            }
            if (plain->size() != framing::HEADER_SIZE) {
                IntakeError e;
                e.kind = IntakeError::Kind::HeaderSize;
                e.header_size = plain->size();
                return std::unexpected(std::move(e));
            }
            header = std::move(*plain);
        } else {
            header.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(header_wire));
        }
        consume(header_wire);
        auto parsed = framing::parse_header(header);
        m_pending = *parsed;  // six bytes always parse
        m_pending_header_bytes = std::move(header);
    }
    const framing::Sv2FrameHeader h = *m_pending;
    if (m_max_payload != 0 && h.payload_len > m_max_payload) {
        IntakeError e;
        e.kind = IntakeError::Kind::Oversized;
        e.payload_len = h.payload_len;
        e.cap = m_max_payload;
        e.msg_type = h.msg_type;
        return std::unexpected(std::move(e));
    }
    const std::size_t payload_wire = noise ? noise::encrypted_payload_size(h.payload_len) : h.payload_len;
    const std::span<const std::uint8_t> rest(m_buffer.data() + m_begin, m_buffer.size() - m_begin);
    if (rest.size() < payload_wire) return std::optional<Bytes>{};
    Bytes frame = std::move(m_pending_header_bytes);
    m_pending_header_bytes.clear();
    m_pending.reset();
    if (noise) {
        auto plain = noise->decrypt_payload(rest.first(payload_wire));
        consume(payload_wire);
        if (!plain) {
            IntakeError e;
            e.kind = IntakeError::Kind::PayloadDecrypt;
            e.message = std::move(plain.error());
            return std::unexpected(std::move(e));
        }
        frame.insert(frame.end(), plain->begin(), plain->end());
    } else {
        frame.insert(frame.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(payload_wire));
        consume(payload_wire);
    }
    return std::optional<Bytes>(std::move(frame));
}

Task<std::expected<Bytes, FrameReadError>> read_frame(Sv2Stream& stream, FrameIntake& intake,
                                                      noise::NoiseInitiator* noise) {
    for (;;) {
        auto next = intake.next(noise);
        if (!next) {
            FrameReadError e;
            e.kind = FrameReadError::Kind::Intake;
            e.intake = std::move(next.error());
            co_return std::unexpected(std::move(e));
        }
        if (*next) co_return std::move(**next);
        ReadResult read = co_await stream.read_some();
        if (!read) {
            FrameReadError e;
            e.kind = FrameReadError::Kind::Io;
            e.message = std::move(read.error());
            co_return std::unexpected(std::move(e));
        }
        if (read->empty()) co_return std::unexpected(FrameReadError{});
        intake.append(*read);
    }
}

}  // namespace brovand_stratum::v2::transport
