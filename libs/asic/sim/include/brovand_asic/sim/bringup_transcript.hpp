#pragma once
// A chain bring-up as lines, in order: "all RR VVVVVVVV", "one AA RR
// VVVVVVVV", "inactive", "addr AA", "count", "baud XX", "work_time
// VVVVVVVV" and "pause N" (ms). Three sources give the same lines: a
// recording bring-up link, the simulated FPGA engine's access log with the
// virtual clock's sleeps, and the frames a chain UART received.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <brovand_asic/bringup.hpp>
#include <brovand_common/byte_order.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>

namespace brovand_asic::sim {

// Lines of one chip command's payload (command byte first); empty for
// anything that is not a bring-up command.
inline std::string payload_line(const std::vector<std::uint8_t>& p) {
    if (p.size() == 4 && p[0] == 0x53) return "inactive";
    if (p.size() == 4 && p[0] == 0x40) return fmt::format("addr {:02X}", p[2]);
    if (p.size() == 4 && p[0] == 0x52) return "count";
    if (p.size() == 8) {
        const std::uint32_t v = brovand_common::load_be32(p.data() + 4);
        const bool all = p[0] == 0x51 || p[0] == 0x58;
        return all ? fmt::format("all {:02X} {:08X}", p[3], v) : fmt::format("one {:02X} {:02X} {:08X}", p[2], p[3], v);
    }
    return fmt::format("raw {:02X}", fmt::join(p, " "));
}

// The lines of the complete 55 AA frames in `bytes` from `offset` on;
// `offset` moves past them (a partial frame waits for more bytes).
inline std::vector<std::string> frame_lines(std::span<const std::uint8_t> bytes, std::size_t& offset) {
    std::vector<std::string> out;
    while (offset + 3 < bytes.size()) {
        if (bytes[offset] != 0x55 || bytes[offset + 1] != 0xAA) {
            ++offset;
            continue;
        }
        // The length byte counts the payload and its CRC-5.
        const std::size_t len = bytes[offset + 3];
        if (len < 2 || offset + 2 + len > bytes.size()) break;
        out.push_back(payload_line(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset + 2),
                                                             bytes.begin() + static_cast<std::ptrdiff_t>(offset + 1 + len))));
        offset += 2 + len;
    }
    return out;
}

// A bring-up link that records every step; the count answers `answered`.
class RecordingLink final : public bringup::Transport {
public:
    explicit RecordingLink(std::size_t answered) : m_answered(answered) {}
    brovand_common::Status write_all(std::uint8_t reg, std::uint32_t value) override {
        return line(fmt::format("all {:02X} {:08X}", reg, value));
    }
    brovand_common::Status write_one(std::uint8_t addr, std::uint8_t reg, std::uint32_t value) override {
        return line(fmt::format("one {:02X} {:02X} {:08X}", addr, reg, value));
    }
    brovand_common::Status chain_inactive() override { return line("inactive"); }
    brovand_common::Status set_address(std::uint8_t addr) override { return line(fmt::format("addr {:02X}", addr)); }
    brovand_common::Status host_baud(std::uint32_t divisor) override {
        return line(fmt::format("baud {:02X}", divisor));
    }
    brovand_common::Status work_time(std::uint32_t value) override {
        return line(fmt::format("work_time {:08X}", value));
    }
    void pause(std::chrono::milliseconds d) override { lines.push_back(fmt::format("pause {}", d.count())); }
    brovand_common::Result<std::size_t> count() override {
        lines.push_back("count");
        return m_answered;
    }
    [[nodiscard]] bool stop_requested() const override { return stop_after && lines.size() >= *stop_after; }

    std::vector<std::string> lines;
    // The link reports a stop once it holds this many lines.
    std::optional<std::size_t> stop_after;

private:
    brovand_common::Status line(std::string text) {
        lines.push_back(std::move(text));
        return {};
    }
    std::size_t m_answered;
};

// The lines a sequence gives on a recording link whose counts answer
// `answered` (a verdict that fails ends them, as on a real link).
inline std::vector<std::string> sequence_lines(const bringup::Sequence& s, std::size_t answered) {
    RecordingLink link(answered);
    (void)s.run(link, bringup::OnError::Stop);
    return link.lines;
}

// Records an FPGA chain's bring-up: hook it to the clock before the run.
class FpgaTranscript {
public:
    FpgaTranscript(std::shared_ptr<brovand_hal::sim::FakeHwClock> clock,
                   std::shared_ptr<brovand_hal::sim::FpgaChainEngine> engine)
        : m_clock(std::move(clock)), m_engine(std::move(engine)) {
        m_clock->on_sleep([this](auto) {
            take();
            m_lines.push_back(fmt::format("pause {}",
                std::chrono::duration_cast<std::chrono::milliseconds>(m_clock->sleeps().back()).count()));
        });
    }
    ~FpgaTranscript() { m_clock->on_sleep({}); }

    [[nodiscard]] std::vector<std::string> lines() {
        take();
        return m_lines;
    }

private:
    void take() {
        namespace fc = brovand_hal::fpga_chain;
        const auto log = m_engine->log();
        for (; m_seen < log.size(); ++m_seen) {
            const auto& a = log[m_seen];
            if (!a.write) continue;
            if (a.block == fc::Block::Common && a.offset == fc::BAUD_REG) {
                m_lines.push_back(fmt::format("baud {:02X}", a.value));
            } else if (a.block == fc::Block::Common && a.offset == fc::WORK_TIME) {
                m_lines.push_back(fmt::format("work_time {:08X}", a.value));
            } else if (a.block == fc::Block::CmdRx && a.offset == fc::CMD_TX_FIFO) {
                if (m_pending.empty()) {
                    for (int i = 0; i < 4; ++i) m_pending.push_back(static_cast<std::uint8_t>(a.value >> (8 * i)));
                    if (m_pending[1] != 0x09) {
                        m_lines.push_back(payload_line(m_pending));
                        m_pending.clear();
                    }
                } else {
                    for (int i = 3; i >= 0; --i) m_pending.push_back(static_cast<std::uint8_t>(a.value >> (8 * (3 - i))));
                    m_lines.push_back(payload_line(m_pending));
                    m_pending.clear();
                }
            }
        }
    }

    std::shared_ptr<brovand_hal::sim::FakeHwClock> m_clock;
    std::shared_ptr<brovand_hal::sim::FpgaChainEngine> m_engine;
    std::vector<std::string> m_lines;
    std::vector<std::uint8_t> m_pending;
    std::size_t m_seen = 0;
};

}  // namespace brovand_asic::sim
