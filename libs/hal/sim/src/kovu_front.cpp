/*
 * Simulates a target that receives framed commands over I2C and hands back replies in pieces.
 * Write bytes gather in a transaction that is interpreted when it ends, at stop or at the next
 * start. Completed frames go to the responder, whose answer becomes the reply that later reads
 * consume. Until the configured wake sequence has been seen, reads return a marker byte and frames
 * produce no reply.
 */
#include <brovand_hal/sim/kovu_front.hpp>

#include <algorithm>
#include <array>

namespace brovand_hal::sim {

namespace {
constexpr std::array<std::uint8_t, 7> INIT_FRAME = {0x55, 0xAA, 0x04, 0x02, 0x06, 0x00, 0x0C};
constexpr std::array<std::uint8_t, 7> FOLLOW_FRAME = {0x55, 0xAA, 0x04, 0x02, 0x04, 0x02, 0x0E};
constexpr std::uint8_t NAK_MARKER = 0xF5;

template <std::size_t N>
bool ends_with(const std::vector<std::uint8_t>& v, const std::array<std::uint8_t, N>& tail) {
    return v.size() >= N && std::equal(tail.begin(), tail.end(), v.end() - static_cast<std::ptrdiff_t>(N));
}
}  // namespace

KovuFront::KovuFront(Responder responder, Wake wake)
    : m_responder(std::move(responder)), m_wake(wake), m_awake(wake == Wake::Awake) {}

bool KovuFront::start(bool read) {
    std::lock_guard lock(m_mutex);
    // A repeated start comes without a stop, so the pending write is completed here and its reply
    // is ready for the read that follows.
    if (m_in_write) finish_write();
    if (read) {
        // Each read gets a fresh allowance but continues in the reply: ten bytes with a piece size
        // of 4 arrive as 4, 4 and 2, with zeros after each piece.
        m_piece_left = m_piece_size;
        return true;
    }
    ++m_write_txns;
    // Counting starts at 1 and includes refused writes: from 3 with count 2 refuses the third and
    // fourth.
    if (m_nack_count > 0 && m_write_txns >= m_nack_from && m_write_txns < m_nack_from + m_nack_count) return false;
    m_in_write = true;
    m_txn_refused = false;
    m_txn.clear();
    return true;
}

bool KovuFront::write_byte(std::uint8_t byte) {
    std::lock_guard lock(m_mutex);
    m_txn.push_back(byte);
    // The CMD position of a per-byte frame: 55 AA LEN already assembled.
    if (m_nack_opcode && m_awake && m_txn.size() == 2 && m_txn[0] == 0x11 && m_prefixed_stream.size() == 3 &&
        byte == *m_nack_opcode) {
        // The flag makes finish_write discard this transaction, and with the stream cleared the
        // frame has to be resent from its first byte.
        m_txn_refused = true;
        m_prefixed_stream.clear();
        return false;
    }
    return true;
}

std::uint8_t KovuFront::read_byte() {
    std::lock_guard lock(m_mutex);
    if (!m_awake) return NAK_MARKER;
    if (m_piece_left > 0 && m_reply_pos < m_reply.size()) {
        --m_piece_left;
        return m_reply[m_reply_pos++];
    }
    return 0x00;
}

void KovuFront::stop() {
    std::lock_guard lock(m_mutex);
    if (m_in_write) finish_write();
}

// Sorts a finished write by shape: 0x11 plus one byte feeds the assembled frame, a lone byte
// selects the reply register, and a transaction starting 55 AA is a whole frame. Other shapes are
// dropped. The caller must hold the lock.
void KovuFront::finish_write() {
    m_in_write = false;
    if (m_txn_refused) {
        m_txn_refused = false;
        m_txn.clear();
        return;
    }
    if (m_txn.size() == 2 && m_txn[0] == 0x11) {
        feed(m_prefixed_stream, m_txn[1]);
        if (!m_awake && m_wake == Wake::AfterInit && ends_with(m_prefixed_stream, INIT_FRAME)) {
            m_awake = true;
            m_prefixed_stream.clear();
        }
    } else if (m_txn.size() == 1) {
        m_reply_reg = m_txn[0];
        m_bare_bytes.push_back(m_txn[0]);
        m_bare_stream.push_back(m_txn[0]);
        if (!m_awake && m_wake == Wake::AfterFollowUp && ends_with(m_bare_stream, FOLLOW_FRAME)) {
            m_awake = true;
            m_prefixed_stream.clear();
        }
    } else if (m_txn.size() >= 2 && m_txn[0] == 0x55 && m_txn[1] == 0xAA) {
        deliver(m_txn);
    }
    m_txn.clear();
}

// Frames assemble from 55 AA; anything before a preamble is dropped.
void KovuFront::feed(std::vector<std::uint8_t>& stream, std::uint8_t byte) {
    stream.push_back(byte);
    if (stream.size() == 1 && stream[0] != 0x55) {
        stream.clear();
        return;
    }
    if (stream.size() == 2 && stream[1] != 0xAA) {
        stream.clear();
        // The failed second byte may itself open a frame, so 55 55 AA still synchronises.
        if (byte == 0x55) stream.push_back(byte);
        return;
    }
    // No length cut happens while asleep. INIT_FRAME has seven bytes, but its third byte, 4, would
    // end the frame at 4 + 2 = 6 and the wake match would never succeed.
    if (!m_awake) return;
    if (stream.size() >= 3 && stream.size() == static_cast<std::size_t>(stream[2]) + 2) {
        deliver(stream);
        stream.clear();
    }
}

// Frames are logged even while asleep, but only an awake target replaces its reply and rewinds the
// read position. The responder runs with the lock held.
void KovuFront::deliver(std::vector<std::uint8_t> frame) {
    m_frames.push_back(frame);
    if (!m_awake) return;
    m_reply = m_lead_in;
    if (m_responder) {
        const auto answer = m_responder(frame);
        m_reply.insert(m_reply.end(), answer.begin(), answer.end());
    }
    m_reply_pos = 0;
}

void KovuFront::set_piece_size(std::size_t bytes) {
    std::lock_guard lock(m_mutex);
    m_piece_size = bytes;
}

void KovuFront::set_lead_in(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(m_mutex);
    m_lead_in = std::move(bytes);
}

void KovuFront::nack_write_transactions(std::size_t from, std::size_t count) {
    std::lock_guard lock(m_mutex);
    m_nack_from = from;
    m_nack_count = count;
}

void KovuFront::nack_opcode(std::optional<std::uint8_t> opcode) {
    std::lock_guard lock(m_mutex);
    m_nack_opcode = opcode;
}

bool KovuFront::awake() const {
    std::lock_guard lock(m_mutex);
    return m_awake;
}

std::vector<std::vector<std::uint8_t>> KovuFront::frames() const {
    std::lock_guard lock(m_mutex);
    return m_frames;
}

std::optional<std::uint8_t> KovuFront::reply_register() const {
    std::lock_guard lock(m_mutex);
    return m_reply_reg;
}

std::vector<std::uint8_t> KovuFront::bare_bytes() const {
    std::lock_guard lock(m_mutex);
    return m_bare_bytes;
}

}  // namespace brovand_hal::sim
