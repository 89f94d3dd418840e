/*
 * Collects reply bytes from several serial chains and cuts them into fixed-length frames, decoded
 * as UartResponse values. poll_responses reads each chain in turn into its own carry buffer, then
 * parse_chain consumes whole frames and hunts for the next AA 55 preamble when out of step.
 * Incomplete tails stay in the buffer for the next pass, so a frame may arrive split over several
 * polls. Counters are kept per chain, indexed like the transports.
 */
#include <brovand_asic/bm1362/uart_transport.hpp>

#include <brovand_common/byte_order.hpp>
#include <algorithm>
#include <utility>

namespace brovand_asic::bm1362 {

UartResponse decode_response(std::uint32_t chain, std::span<const std::uint8_t, REPLY_FRAME_LEN> frame) {
    UartResponse r;
    r.chain = chain;
    // The nonce is little-endian in bytes 2 to 5, but vbits below is big-endian: bytes 0x12, 0x34
    // give 0x1234.
    r.nonce = brovand_common::load_le32(&frame[2]);
    r.vbits = static_cast<std::uint16_t>(frame[8] << 8 | frame[9]);
    std::copy(frame.begin(), frame.end(), r.raw.begin());
    r.job_byte = frame[7];
    // The upper four bits of the byte land in bits 3 to 6: 0xA5 gives 0x52, masked to job_id 0x50,
    // while small_core is 5.
    r.job_id = static_cast<std::uint8_t>((frame[7] >> 1) & 0x78);
    r.small_core = frame[7] & 0x0F;
    r.reply_byte6 = frame[6];
    r.flags = frame[10];
    return r;
}

// The other vectors take their size from m_transports, so the class must declare that member ahead
// of them.
Bm1362UartTransport::Bm1362UartTransport(std::vector<std::unique_ptr<ByteTransport>> transports)
    : m_transports(std::move(transports)),
      m_pending(m_transports.size()),
      m_bytes_read(m_transports.size(), 0),
      m_frames(m_transports.size(), 0),
      m_nonce_frames(m_transports.size(), 0),
      m_register_frames(m_transports.size(), 0),
      m_skipped_bytes(m_transports.size(), 0),
      m_dropped_bytes(m_transports.size(), 0) {
    for (auto& pending : m_pending) pending.reserve(32);
}

std::vector<UartResponse> Bm1362UartTransport::poll_responses() {
    std::vector<UartResponse> out;
    for (std::uint32_t chain = 0; chain < m_transports.size(); ++chain) {
        std::vector<std::uint8_t>& pending = m_pending[chain];
        // The cap stops one busy chain from holding up the others; a read of zero bytes ends the
        // turn sooner.
        for (std::size_t reads = 0; reads < MAX_READS_PER_PASS; ++reads) {
            const std::size_t n = std::min(m_transports[chain]->read_timeout(m_rx, READ_TIMEOUT_MS), m_rx.size());
            if (n == 0) break;
            pending.insert(pending.end(), m_rx.begin(), m_rx.begin() + static_cast<std::ptrdiff_t>(n));
            m_bytes_read[chain] += n;
        }
        parse_chain(chain, out);
    }
    return out;
}

void Bm1362UartTransport::parse_chain(std::uint32_t chain, std::vector<UartResponse>& out) {
    std::vector<std::uint8_t>& buf = m_pending[chain];
    const std::size_t len = buf.size();
    // The loop looks at buf[i + 1] straight away, so it needs at least two bytes.
    if (len < 2) return;
    std::uint64_t frames = 0;
    std::uint64_t nonces = 0;
    std::uint64_t registers = 0;
    std::uint64_t skipped = 0;
    std::size_t i = 0;
    for (;;) {
        if (buf[i] == 0xAA && buf[i + 1] == 0x55) {
            if (len - i < REPLY_FRAME_LEN) break;  // a partial frame waits for the next pass
            const UartResponse r = decode_response(chain, std::span<const std::uint8_t, REPLY_FRAME_LEN>(&buf[i], REPLY_FRAME_LEN));
            ++frames;
            (r.is_nonce() ? nonces : registers) += 1;
            out.push_back(r);
            i += REPLY_FRAME_LEN;
            // A single byte left after a frame is kept, as it may be the 0xAA of the next one.
            if (i + 1 >= len) break;
        } else {
            ++skipped;
            // Moving by one byte finds a preamble at any offset: in AA AA 55 the first byte is
            // skipped and the frame starts at the second.
            ++i;
            if (len - i < 2) break;  // the last byte may begin a preamble
        }
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min(i, len)));
    if (buf.size() > MAX_CARRY_BYTES) {
        const std::size_t dropped = buf.size() - CARRY_KEEP_BYTES;
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(dropped));
        m_dropped_bytes[chain] += dropped;
    }
    m_frames[chain] += frames;
    m_nonce_frames[chain] += nonces;
    m_register_frames[chain] += registers;
    m_skipped_bytes[chain] += skipped;
}

}  // namespace brovand_asic::bm1362
