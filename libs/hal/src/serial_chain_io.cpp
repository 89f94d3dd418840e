// Framed I/O on the serial chain link: chip commands out, reply bodies cut
// from the received byte stream by their AA 55 preamble and fixed length.

#include <brovand_hal/serial_chain.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include <brovand_common/log.hpp>

namespace blog = brovand_common::log;

namespace brovand_hal::serial_chain {
namespace {

constexpr std::string_view TARGET = "brovand_hal::serial_chain";
constexpr std::size_t STREAM_CHUNK = 256;
constexpr std::size_t COLLECT_CHUNK = 512;
constexpr std::uint64_t STREAM_TIMEOUT_MS = 10;
constexpr std::size_t PREVIEW_BYTES = 24;

std::string preview(std::span<const std::uint8_t> bytes) {
    return hex_bytes(bytes.first(std::min(bytes.size(), PREVIEW_BYTES)));
}

}  // namespace

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out.push_back(DIGITS[bytes[i] >> 4]);
        out.push_back(DIGITS[bytes[i] & 0x0F]);
    }
    return out;
}

void ReplyBuffer::append(std::span<const std::uint8_t> chunk) {
    if (m_area.size() - m_count < chunk.size()) m_area.resize(m_count + chunk.size() + 256, 0);
    if (!chunk.empty()) std::memcpy(m_area.data() + m_count, chunk.data(), chunk.size());
    m_count += chunk.size();
}

void ReplyBuffer::drop_front(std::size_t n) {
    if (n >= m_count) {
        m_count = 0;
        return;
    }
    std::memmove(m_area.data(), m_area.data() + n, m_count - n);
    m_count -= n;
}

std::optional<std::size_t> ReplyBuffer::take_frame(std::uint32_t body_len, std::span<std::uint8_t> out) {
    if (m_count < 2) return std::nullopt;
    const std::uint8_t* data = m_area.data();
    std::size_t i = 0;
    bool found = false;
    for (; i + 1 < m_count; ++i) {
        // Skip straight to the next candidate first byte.
        const void* hit = std::memchr(data + i, REPLY_PREAMBLE_0, m_count - 1 - i);
        if (hit == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
        if (data[i + 1] == REPLY_PREAMBLE_1) {
            found = true;
            break;
        }
    }
    if (!found) {
        // The last byte may be the first half of a preamble split across reads.
        drop_front(m_count - 1);
        return std::nullopt;
    }
    const std::size_t end = i + 2 + body_len;
    if (m_count < end) {
        if (i > 0) drop_front(i);
        return std::nullopt;
    }
    const std::size_t copied = std::min<std::size_t>(out.size(), body_len);
    if (copied > 0) std::memcpy(out.data(), data + i + 2, copied);
    drop_front(end);
    return copied;
}

std::size_t SerialChainBackend::buffered_len() const {
    std::lock_guard lock(m_rx_mutex);
    return m_rx.len();
}

std::size_t SerialChainBackend::buffer_capacity() const {
    std::lock_guard lock(m_rx_mutex);
    return m_rx.capacity();
}

bool SerialChainBackend::use_budget(std::atomic<std::uint32_t>& budget) {
    std::uint32_t left = budget.load(std::memory_order_relaxed);
    while (left > 0) {
        if (budget.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

HalResult<void> SerialChainBackend::send_command(std::span<const std::uint8_t> payload) {
    const std::vector<std::uint8_t> frame = command_frame(payload);
    {
        std::lock_guard lock(m_device_mutex);
        if (auto written = write_locked(frame); !written) return written;
    }
    BROVAND_TRACE(TARGET, "TX cmd", blog::field("chain_id", m_chain_id), blog::field("frame_len", frame.size()),
                  blog::text("payload_hex", hex_bytes(payload)), blog::text("crc", fmt::format("{:02X}", frame.back())));
    return {};
}

HalResult<void> SerialChainBackend::write_register_all(std::uint8_t reg, std::uint32_t value) {
    const auto payload = register_write_all_payload(reg, value);
    return send_command(payload);
}

HalResult<std::optional<SerialChainBackend::Body>> SerialChainBackend::read_response_stream() {
    const std::uint32_t body_len = response_len();
    Body body(body_len, 0);
    {
        std::lock_guard lock(m_rx_mutex);
        if (m_rx.take_frame(body_len, body)) return std::optional<Body>(std::move(body));
    }
    const auto deadline = m_env.clock->now() + std::chrono::milliseconds(STREAM_TIMEOUT_MS);
    std::size_t observed = 0;
    std::array<std::uint8_t, STREAM_CHUNK> chunk{};
    for (;;) {
        const auto now = m_env.clock->now();
        if (now >= deadline) {
            if (observed > 0) {
                std::size_t buffered_len = 0;
                std::string buffered;
                {
                    std::lock_guard lock(m_rx_mutex);
                    buffered_len = m_rx.len();
                    if (buffered_len > 0) buffered = preview(m_rx.bytes());
                }
                if (buffered_len > 0 && use_budget(m_timeout_budget)) {
                    BROVAND_INFO(TARGET, "serial_rx_timeout_with_buffered_bytes", blog::field("chain_id", m_chain_id),
                                 blog::field("body_len", body_len), blog::field("timeout_ms", STREAM_TIMEOUT_MS),
                                 blog::field("observed_bytes", observed), blog::field("buffered_len", buffered_len),
                                 blog::text("buffered", buffered));
                }
            }
            return std::optional<Body>();
        }
        auto got = read_chunk(chunk);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) {
            (void)wait_for_input(deadline - now);
            continue;
        }
        observed += *got;
        const std::span<const std::uint8_t> piece(chunk.data(), *got);
        std::size_t buffered_len = 0;
        std::string buffered;
        {
            std::lock_guard lock(m_rx_mutex);
            m_rx.append(piece);
            if (m_rx.take_frame(body_len, body)) return std::optional<Body>(std::move(body));
            buffered_len = m_rx.len();
            if (m_unframed_budget.load(std::memory_order_relaxed) > 0) buffered = preview(m_rx.bytes());
        }
        if (use_budget(m_unframed_budget)) {
            BROVAND_INFO(TARGET, "serial_rx_unframed_bytes", blog::field("chain_id", m_chain_id),
                         blog::field("body_len", body_len), blog::field("chunk_len", *got),
                         blog::field("buffered_len", buffered_len), blog::text("chunk", preview(piece)),
                         blog::text("buffered", buffered));
        }
    }
}

HalResult<std::vector<SerialChainBackend::Body>> SerialChainBackend::read_all_responses(std::uint64_t timeout_ms) {
    const std::uint32_t body_len = response_len();
    std::vector<Body> bodies;
    const auto take_all = [&] {
        for (;;) {
            Body body(body_len, 0);
            if (!m_rx.take_frame(body_len, body)) break;
            bodies.push_back(std::move(body));
        }
    };
    {
        std::lock_guard lock(m_rx_mutex);
        take_all();
    }
    const auto deadline = m_env.clock->now() + std::chrono::milliseconds(timeout_ms);
    std::array<std::uint8_t, COLLECT_CHUNK> chunk{};
    for (auto now = m_env.clock->now(); now < deadline; now = m_env.clock->now()) {
        auto got = read_chunk(chunk);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) {
            (void)wait_for_input(deadline - now);
            continue;
        }
        std::lock_guard lock(m_rx_mutex);
        m_rx.append(std::span<const std::uint8_t>(chunk.data(), *got));
        take_all();
    }
    BROVAND_DEBUG(TARGET, "Read {} responses from serial", bodies.size(), blog::field("chain_id", m_chain_id),
                  blog::field("count", bodies.size()));
    return bodies;
}

}  // namespace brovand_hal::serial_chain
