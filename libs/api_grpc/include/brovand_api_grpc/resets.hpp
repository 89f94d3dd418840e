#pragma once
// What the server reads of a connection's HTTP/2 frames before grpc does.
//
// grpc 1.51 takes every stream a client opens and resets at once: reset
// streams do not count against the stream limit, and each still becomes a
// call queued for the one completion-queue thread. That thread also does
// grpc's reading, which goes on as long as the socket has bytes, so a client
// that opens and resets streams in a loop queues calls far faster than they
// are worked off, each holding memory until then, while every other client
// waits behind them. The connections therefore reach grpc through a relay
// that counts the client's RST_STREAM frames against a budget refilled over
// time and ends the connection with GOAWAY ENHANCE_YOUR_CALM once it is
// spent, before the frames past it reach grpc.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace brovand_api_grpc::resets {

// RST_STREAM frames a connection may send at once, and how many more it is
// allowed each second. A client cancels a call with one (its deadline
// passed, its user gave up): far fewer than this.
inline constexpr double BURST = 100;
inline constexpr double PER_SECOND = 10;

// Frame boundaries in one direction of a connection, fed as the bytes come.
class Frames {
public:
    struct Header {
        std::uint8_t type;
        std::uint32_t stream;
    };

    // Calls `on_header` with each frame header completed by `bytes`, until
    // it returns false; the bytes after that one are not looked at.
    template <class OnHeader>
    void feed(std::span<const char> bytes, OnHeader on_header) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            if (m_payload_left > 0) {
                const std::size_t skipped = std::min<std::size_t>(m_payload_left, bytes.size() - at);
                m_payload_left -= skipped;
                at += skipped;
                continue;
            }
            m_header[m_header_size++] = static_cast<std::uint8_t>(bytes[at++]);
            if (m_header_size < m_header.size()) continue;
            m_header_size = 0;
            m_payload_left = (std::size_t{m_header[0]} << 16U) | (std::size_t{m_header[1]} << 8U) | m_header[2];
            const std::uint32_t stream = ((std::uint32_t{m_header[5]} & 0x7FU) << 24U) |
                                         (std::uint32_t{m_header[6]} << 16U) | (std::uint32_t{m_header[7]} << 8U) |
                                         m_header[8];
            if (!on_header(Header{m_header[3], stream})) return;
        }
    }

    // Whether the bytes fed so far end with a whole frame.
    [[nodiscard]] bool at_boundary() const { return m_header_size == 0 && m_payload_left == 0; }

private:
    std::array<std::uint8_t, 9> m_header{};
    std::size_t m_header_size = 0;
    std::size_t m_payload_left = 0;
};

// The client's side of one connection: its preface, then its frames.
class ResetBudget {
public:
    explicit ResetBudget(std::chrono::steady_clock::time_point start) : m_refilled(start) {}

    // False once `bytes` hold a RST_STREAM past the budget, and for every
    // later call. Bytes that do not start with the HTTP/2 client preface
    // are not HTTP/2 (grpc refuses them) and are not looked at.
    [[nodiscard]] bool admit(std::span<const char> bytes, std::chrono::steady_clock::time_point now);

    // The highest stream the client opened in the bytes admitted so far.
    [[nodiscard]] std::uint32_t last_stream() const { return m_last_stream; }

private:
    bool spend(std::chrono::steady_clock::time_point now);

    std::size_t m_preface_seen = 0;
    bool m_opaque = false;
    bool m_spent = false;
    Frames m_frames;
    double m_left = BURST;
    std::chrono::steady_clock::time_point m_refilled;
    std::uint32_t m_last_stream = 0;
};

// The GOAWAY frame that ends a connection whose client was told to calm
// down: ENHANCE_YOUR_CALM, streams after `last_stream` not processed.
[[nodiscard]] std::string calm_goaway(std::uint32_t last_stream);

}  // namespace brovand_api_grpc::resets
