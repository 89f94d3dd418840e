#pragma once
// The byte plumbing under every Stratum V2 connection (the mining session and
// the Job Declaration endpoints): a TCP connect under a time limit with
// TCP_NODELAY, reads of at most 4096 bytes that survive a lost select, the
// read of the Noise responder's answer, and the intake that turns received
// bytes back into plaintext frames (encrypted or, for the Job Declaration
// cleartext exceptions, plain).
//
// The socket lives behind a pointer, so this header stays free of Asio.

#include <brovand_stratum/v2/framing.hpp>
#include <brovand_stratum/v2/noise.hpp>
#include <brovand_stratum/v2/noise_send.hpp>

#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace brovand_stratum::v2::transport {

using Bytes = std::vector<std::uint8_t>;
using brovand_common::runtime::Task;

// Each socket read moves at most this many bytes.
inline constexpr std::size_t READ_CHUNK = 4096;
// The responder has this long to deliver its whole handshake answer.
inline constexpr std::chrono::seconds HANDSHAKE_READ_TIMEOUT{15};

struct ConnectError {
    enum class Kind : std::uint8_t { Timeout, Io, NoDelay };
    Kind kind = Kind::Io;
    // Io and NoDelay: the system's error text.
    std::string message;
    friend bool operator==(const ConnectError&, const ConnectError&) = default;
};

// What one read gave: the bytes (empty when the peer closed the connection),
// or the read error's text.
using ReadResult = std::expected<Bytes, std::string>;

class Sv2Stream final : public noise::FrameWriter {
public:
    // Resolves and connects to host:port within `limit` on `clock` (which
    // outlives the stream), then switches TCP_NODELAY on; a refusal of that
    // is NoDelay when `nodelay_required`, else ignored.
    [[nodiscard]] static Task<std::expected<Sv2Stream, ConnectError>> connect(brovand_common::clock::Clock& clock,
                                                                               std::string host, std::uint16_t port,
                                                                               brovand_common::clock::Duration limit,
                                                                               bool nodelay_required = true);

    Sv2Stream(Sv2Stream&&) noexcept;
    Sv2Stream& operator=(Sv2Stream&&) noexcept;
    Sv2Stream(const Sv2Stream&) = delete;
    Sv2Stream& operator=(const Sv2Stream&) = delete;
    // Closes the socket.
    ~Sv2Stream() override;

    // Writes all of `bytes`, or fails with the I/O error's text.
    [[nodiscard]] Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override;

    // One read of at most `max` bytes (at most READ_CHUNK) in two steps, for
    // waits on several sources: wait_read ends once a result is ready; a
    // wait that is cancelled leaves its socket read in flight and the result
    // for the next wait, so no bytes are lost. take_read takes the result.
    [[nodiscard]] Task<void> wait_read(std::size_t max = READ_CHUNK);
    [[nodiscard]] bool read_ready() const;
    [[nodiscard]] ReadResult take_read();
    [[nodiscard]] Task<ReadResult> read_some(std::size_t max = READ_CHUNK);

    void close();

    struct Impl;

private:
    explicit Sv2Stream(std::shared_ptr<Impl> impl);
    // Shared with a socket read in flight, which outlives a cancelled wait.
    std::shared_ptr<Impl> m_impl;
};

struct HandshakeReadError {
    enum class Kind : std::uint8_t { Timeout, Io, Closed };
    Kind kind = Kind::Closed;
    // Io: the read error's text.
    std::string message;
    friend bool operator==(const HandshakeReadError&, const HandshakeReadError&) = default;
};

// The responder's handshake answer: reads until all MESSAGE2_SIZE bytes are
// in, however the peer split them, and never past them (frames that follow
// stay in the socket). The whole read runs under one `limit`; a close before
// the answer is complete is Closed.
[[nodiscard]] Task<std::expected<Bytes, HandshakeReadError>> read_handshake_response(
    Sv2Stream& stream, brovand_common::clock::Clock& clock,
    brovand_common::clock::Duration limit = HANDSHAKE_READ_TIMEOUT);

struct IntakeError {
    enum class Kind : std::uint8_t { HeaderDecrypt, HeaderSize, Oversized, PayloadDecrypt };
    Kind kind = Kind::HeaderDecrypt;
    // HeaderDecrypt, PayloadDecrypt: the Noise error text.
    std::string message;
    // HeaderSize: the decrypted header's length.
    std::size_t header_size = 0;
    // Oversized: the announced payload length, the cap and the message type.
    std::uint32_t payload_len = 0;
    std::size_t cap = 0;
    std::uint8_t msg_type = 0;
    friend bool operator==(const IntakeError&, const IntakeError&) = default;
};

// Received bytes in, whole plaintext frames (6-byte header and payload) out.
// With Noise each frame is a 22-byte header block and then the payload's
// blocks (noise::encrypted_payload_size of its length); without, the plain
// header and payload. An announced payload above the cap is refused as soon
// as its header is known, before any of it is awaited.
class FrameIntake {
public:
    // `max_payload` 0: no cap.
    explicit FrameIntake(std::size_t max_payload) : m_max_payload(max_payload) {}

    void append(std::span<const std::uint8_t> bytes);

    // The next whole frame, nullopt while more bytes are needed. `noise`
    // null: cleartext. After an error the connection is unusable.
    [[nodiscard]] std::expected<std::optional<Bytes>, IntakeError> next(noise::NoiseInitiator* noise);

    // The header of the frame whose payload is awaited.
    [[nodiscard]] const std::optional<framing::Sv2FrameHeader>& pending_header() const { return m_pending; }
    [[nodiscard]] std::size_t buffered() const { return m_buffer.size() - m_begin; }

private:
    void consume(std::size_t n);

    std::size_t m_max_payload;
    Bytes m_buffer;
    std::size_t m_begin = 0;
    std::optional<framing::Sv2FrameHeader> m_pending;
    Bytes m_pending_header_bytes;
};

struct FrameReadError {
    enum class Kind : std::uint8_t { Closed, Io, Intake };
    Kind kind = Kind::Closed;
    // Io: the read error's text.
    std::string message;
    // Intake: what the intake refused.
    IntakeError intake;
};

// Reads until `intake` yields one frame (bytes already buffered first).
// Closed: the peer closed the connection before a whole frame. The caller
// puts its own limit around it.
[[nodiscard]] Task<std::expected<Bytes, FrameReadError>> read_frame(Sv2Stream& stream, FrameIntake& intake,
                                                                    noise::NoiseInitiator* noise);

}  // namespace brovand_stratum::v2::transport
