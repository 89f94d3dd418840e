// Cutting chip replies out of a serial chain's byte stream: 64 KB of replies
// with a 9-byte body (11 bytes on the wire) and 10% garbage between them.
// Goal: >= 30 MB/s through the link's receive-buffer rules (100x the line
// rate, so one thread can serve several chains), with the receive buffers
// bounded: the link's buffer stays within one read chunk plus a reply and
// its growth margin, the BM1362 reader's per-chain carry within 88 bytes.
// A buffer past its bound fails the run. The baseline in the same run copies
// the same stream through the same chunk size.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "alloc_counter.hpp"
#include "bench_goal.hpp"
#include "bench_timing.hpp"

#include <brovand_asic/bm1362/uart_transport.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace {

using brovand_hal::serial_chain::ReplyBuffer;

constexpr std::size_t STREAM_BYTES = 64 * 1024;
constexpr std::uint32_t BODY_LEN = 9;
constexpr std::size_t CHUNK = 512;  // the collecting reader's read size

const std::vector<std::uint8_t>& stream() {
    static const std::vector<std::uint8_t> s = [] {
        std::mt19937 rng(1);
        std::vector<std::uint8_t> out;
        out.reserve(STREAM_BYTES + 16);
        while (out.size() < STREAM_BYTES) {
            // About one garbage byte per reply: 10% of the stream.
            if (rng() % 10 < 9) {
                const std::size_t n = 1 + rng() % 2;
                for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(0x10 + rng() % 0x80));
            }
            out.push_back(0xAA);
            out.push_back(0x55);
            for (std::uint32_t i = 0; i < BODY_LEN; ++i) out.push_back(static_cast<std::uint8_t>(rng() % 0xA0));
        }
        out.resize(STREAM_BYTES);
        return out;
    }();
    return s;
}

void BM_CopyBaseline(benchmark::State& state) {
    const auto& s = stream();
    std::array<std::uint8_t, CHUNK> chunk{};
    for (auto _ : state) {
        for (std::size_t at = 0; at < s.size(); at += CHUNK) {
            const std::size_t n = std::min(CHUNK, s.size() - at);
            std::memcpy(chunk.data(), s.data() + at, n);
            benchmark::DoNotOptimize(chunk.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void BM_LinkReplyCutting(benchmark::State& state) {
    const auto& s = stream();
    ReplyBuffer rx;
    std::array<std::uint8_t, BODY_LEN> body{};
    std::size_t bodies = 0;
    std::size_t peak_capacity = 0;
    const double start = bench_timing::cpu_ns();
    for (auto _ : state) {
        rx.clear();
        for (std::size_t at = 0; at < s.size(); at += CHUNK) {
            const std::size_t n = std::min(CHUNK, s.size() - at);
            rx.append(std::span(s).subspan(at, n));
            while (rx.take_frame(BODY_LEN, body)) {
                ++bodies;
                benchmark::DoNotOptimize(body.data());
            }
        }
        peak_capacity = std::max(peak_capacity, rx.capacity());
    }
    const double ns = bench_timing::cpu_ns() - start;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
    state.counters["bodies_per_pass"] = static_cast<double>(bodies) / static_cast<double>(state.iterations());
    bench_goal::at_most(state, "buffer_capacity", static_cast<double>(peak_capacity),
                        static_cast<double>(1024 + CHUNK + 2 + BODY_LEN + 256));
    // Bytes per processor microsecond: MB/s.
    if (ns > 0) {
        bench_goal::at_least(state, "mb_per_s",
                             static_cast<double>(state.iterations()) * static_cast<double>(s.size()) / ns * 1e3, 30.0);
    }
}

// Serves the stream in 256-byte reads, a pass's worth at a time.
class StreamTransport final : public brovand_asic::bm1362::ByteTransport {
public:
    std::size_t read_timeout(std::span<std::uint8_t> buffer, std::uint64_t) override {
        if (m_pass_left == 0) return 0;
        const auto& s = stream();
        if (m_at >= s.size()) m_at = 0;
        const std::size_t n = std::min({buffer.size(), s.size() - m_at, m_pass_left});
        std::memcpy(buffer.data(), s.data() + m_at, n);
        m_at += n;
        m_pass_left -= n;
        return n;
    }
    void next_pass(std::size_t bytes) { m_pass_left = bytes; }

private:
    std::size_t m_at = 0;
    std::size_t m_pass_left = 0;
};

void BM_Bm1362ReaderPasses(benchmark::State& state) {
    auto transport = std::make_unique<StreamTransport>();
    StreamTransport* feed = transport.get();
    std::vector<std::unique_ptr<brovand_asic::bm1362::ByteTransport>> chains;
    chains.push_back(std::move(transport));
    brovand_asic::bm1362::Bm1362UartTransport reader(std::move(chains));
    constexpr std::size_t PASS_BYTES = 4096;
    std::size_t peak_carry = 0;
    for (auto _ : state) {
        for (std::size_t done = 0; done < STREAM_BYTES; done += PASS_BYTES) {
            feed->next_pass(PASS_BYTES);
            auto records = reader.poll_responses();
            benchmark::DoNotOptimize(records.data());
            peak_carry = std::max(peak_carry, reader.pending(0).size());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * STREAM_BYTES));
    state.counters["carry_capacity"] = static_cast<double>(reader.pending_capacity(0));
    bench_goal::at_most(state, "carry_peak", static_cast<double>(peak_carry),
                        static_cast<double>(brovand_asic::bm1362::MAX_CARRY_BYTES));
}

BENCHMARK(BM_CopyBaseline);
BENCHMARK(BM_LinkReplyCutting);
BENCHMARK(BM_Bm1362ReaderPasses);

}  // namespace

int main(int argc, char** argv) { return alloc_counter::run_benchmarks(argc, argv); }
