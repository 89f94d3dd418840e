#pragma once
// The chip side of a simulated serial chain, shared by the pty peer and the
// 16550 model: command frames (55 AA payload CRC-5) are checked for length
// and checksum and counted; each good command goes to a reply script, whose
// answer (AA 55 replies, possibly split into pieces) goes back on the line.
// Later chip models implement ChainReplyScript.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace brovand_hal::sim {

using Bytes = std::vector<std::uint8_t>;

class ChainReplyScript {
public:
    virtual ~ChainReplyScript() = default;
    // The pieces to send back for one good command payload, each piece one
    // write on the line (empty: silence).
    [[nodiscard]] virtual std::vector<Bytes> on_command(std::span<const std::uint8_t> payload) = 0;
};

// Answers from a queue: each command takes the next scripted answer (none
// left: silence). Records the payloads it saw.
class QueuedReplies final : public ChainReplyScript {
public:
    void push(std::vector<Bytes> pieces);
    [[nodiscard]] std::vector<Bytes> on_command(std::span<const std::uint8_t> payload) override;
    [[nodiscard]] std::vector<Bytes> payloads() const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::vector<Bytes>> m_answers;
    std::vector<Bytes> m_payloads;
};

// Cuts command frames out of the bytes a chain receives. A frame starts at
// 55 AA; its length byte must be 5 or 9 and its last byte the payload's
// CRC-5. Bytes before a preamble and frames that fail a check count as bad.
class CommandFrameChecker {
public:
    // Feeds received bytes; calls `on_good` with each good payload.
    void feed(std::span<const std::uint8_t> bytes, const std::function<void(std::span<const std::uint8_t>)>& on_good);
    [[nodiscard]] int good_frames() const { return m_good; }
    [[nodiscard]] int bad_frames() const { return m_bad; }

private:
    Bytes m_pending;
    int m_good = 0;
    int m_bad = 0;
};

// AA 55 followed by `body`.
[[nodiscard]] Bytes reply_frame(std::span<const std::uint8_t> body);

}  // namespace brovand_hal::sim
