#pragma once
// A Kovu interface device in front of an APW12 supply, as seen from the
// bit-banged SMBus. What the program relies on:
//  - per-byte frame writes: one transaction [0x11, b] per frame byte;
//  - a one-byte write transaction selects the reply register (and, in the
//    bare form of the cold-wake follow-up frame, carries a frame byte);
//  - a bulk write: the whole frame, starting 55 AA, in one transaction;
//  - reads hand out the pending reply in pieces (at most `piece_size`
//    reply bytes per read transaction, filler 0x00 after them), optionally
//    behind lead-in bytes;
//  - until woken it answers every read byte with the NAK marker 0xF5.
// A frame is complete at LEN + 2 bytes; it goes to the responder (an APW12
// model) and the responder's bytes become the pending reply.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <brovand_hal/sim/i2c_target.hpp>

namespace brovand_hal::sim {

class KovuFront final : public I2cTarget {
public:
    enum class Wake : std::uint8_t {
        Awake,          // answers from the start
        AfterInit,      // wakes on the cold-wake init frame
        AfterFollowUp,  // wakes on the bare follow-up frame
        Never,
    };
    using Responder = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& frame)>;

    explicit KovuFront(Responder responder, Wake wake = Wake::Awake);

    bool start(bool read) override;
    bool write_byte(std::uint8_t byte) override;
    std::uint8_t read_byte() override;
    void stop() override;

    void set_piece_size(std::size_t bytes);
    // Bytes handed out before each reply (e.g. {0x00}).
    void set_lead_in(std::vector<std::uint8_t> bytes);
    // NACK the address phase of `count` write transactions, starting with
    // write transaction number `from` (counted from 1).
    void nack_write_transactions(std::size_t from, std::size_t count);

    // NACK the CMD byte of per-byte frames with this opcode (the frame is
    // dropped), as a front that rejects the command would; none clears.
    void nack_opcode(std::optional<std::uint8_t> opcode);

    [[nodiscard]] bool awake() const;
    // Complete frames received (per-byte or bulk), in order.
    [[nodiscard]] std::vector<std::vector<std::uint8_t>> frames() const;
    [[nodiscard]] std::optional<std::uint8_t> reply_register() const;
    // Bytes received in bare one-byte transactions.
    [[nodiscard]] std::vector<std::uint8_t> bare_bytes() const;

private:
    void finish_write();
    void feed(std::vector<std::uint8_t>& stream, std::uint8_t byte);
    void deliver(std::vector<std::uint8_t> frame);

    mutable std::mutex m_mutex;
    Responder m_responder;
    Wake m_wake;
    bool m_awake;
    bool m_in_write = false;
    std::vector<std::uint8_t> m_txn;
    std::vector<std::uint8_t> m_prefixed_stream;
    std::vector<std::uint8_t> m_bare_stream;
    std::vector<std::uint8_t> m_bare_bytes;
    std::vector<std::vector<std::uint8_t>> m_frames;
    std::vector<std::uint8_t> m_reply;
    std::size_t m_reply_pos = 0;
    std::size_t m_piece_size = 64;
    std::size_t m_piece_left = 0;
    std::vector<std::uint8_t> m_lead_in;
    std::optional<std::uint8_t> m_reply_reg;
    std::size_t m_write_txns = 0;
    std::size_t m_nack_from = 0;
    std::size_t m_nack_count = 0;
    std::optional<std::uint8_t> m_nack_opcode;
    bool m_txn_refused = false;
};

}  // namespace brovand_hal::sim
