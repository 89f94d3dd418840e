#pragma once
// A chain's byte source for the BM1362 reply reader in tests: each read hands
// out the next scripted chunk (cut to the buffer, the rest kept for the next
// read); an empty chunk is a read that times out. With babble on, every read
// past the script returns a full buffer of garbage. Reads are counted.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <brovand_asic/bm1362/uart_transport.hpp>

namespace brovand_asic::sim {

class ScriptedByteTransport final : public bm1362::ByteTransport {
public:
    void push(std::vector<std::uint8_t> chunk);
    // Pushes `bytes` cut into chunks of the given sizes (the last one takes
    // the rest), each followed by nothing: the next read continues.
    void push_split(std::span<const std::uint8_t> bytes, std::span<const std::size_t> sizes);
    void babble(std::optional<std::uint8_t> byte) { m_babble = byte; }

    [[nodiscard]] std::size_t read_timeout(std::span<std::uint8_t> buffer, std::uint64_t timeout_ms) override;

    [[nodiscard]] std::size_t reads() const { return m_reads; }
    [[nodiscard]] std::uint64_t last_timeout_ms() const { return m_last_timeout; }

private:
    std::deque<std::vector<std::uint8_t>> m_chunks;
    std::optional<std::uint8_t> m_babble;
    std::size_t m_reads = 0;
    std::uint64_t m_last_timeout = 0;
};

}  // namespace brovand_asic::sim
