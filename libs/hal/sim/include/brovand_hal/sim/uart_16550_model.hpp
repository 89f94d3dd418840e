#pragma once
// A 16550-class chain UART behind FakePhysMem: DLAB-switched divisor
// registers (and DLF), IER, FCR, LCR, MCR, LSR, a receive queue and a
// capture of transmitted bytes. Gaps in the receive queue make LSR.DR read
// clear once, so a reader sees the queued bytes in chosen chunks. Faults:
// THRE never set, LSR stuck at 0xFF, MCR writes that do not stick. With a
// reply script attached it acts as the chain: transmitted command frames are
// checked and answered into the receive queue.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <brovand_hal/sim/chain_script.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>

namespace brovand_hal::sim {

class Uart16550Model final : public RegisterModel {
public:
    [[nodiscard]] std::uint32_t read32(std::uint32_t offset) override;
    void write32(std::uint32_t offset, std::uint32_t value) override;

    // Queues received bytes; each call is one chunk (a gap follows it when
    // `gap_after`).
    void push_rx(std::span<const std::uint8_t> bytes, bool gap_after = false);
    void push_gap();
    [[nodiscard]] std::size_t rx_pending() const;
    // Every byte a read gives when the queue is empty and this is set
    // (a line that babbles without end).
    void babble(std::optional<std::uint8_t> byte);

    void fail_thre(bool never_ready);
    void stuck_lsr(bool stuck_ff);
    void mcr_ignores_writes(bool ignore);
    void attach(std::shared_ptr<ChainReplyScript> script);

    // Register state as a driver left it.
    void preset(std::uint32_t offset, std::uint32_t value);
    [[nodiscard]] std::uint32_t ier() const;
    [[nodiscard]] std::uint32_t lcr() const;
    [[nodiscard]] std::uint32_t mcr() const;
    [[nodiscard]] std::uint32_t divisor() const;  // DLM:DLL
    [[nodiscard]] std::uint32_t dlf() const;

    struct Write {
        std::uint32_t offset;
        std::uint32_t value;
        bool dlab;
        friend bool operator==(const Write&, const Write&) = default;
    };
    [[nodiscard]] std::vector<Write> writes() const;
    void clear_writes();
    [[nodiscard]] Bytes transmitted() const;
    [[nodiscard]] std::uint64_t lsr_reads() const;
    [[nodiscard]] int good_frames() const;
    [[nodiscard]] int bad_frames() const;

private:
    static constexpr int GAP = -1;
    mutable std::mutex m_mutex;
    std::uint32_t m_ier = 0, m_lcr = 0, m_mcr = 0, m_dll = 0, m_dlm = 0, m_dlf = 0, m_fcr = 0;
    std::deque<int> m_rx;
    std::optional<std::uint8_t> m_babble;
    bool m_thre_never = false;
    bool m_lsr_ff = false;
    bool m_mcr_sticky = false;
    std::vector<Write> m_writes;
    Bytes m_tx;
    std::uint64_t m_lsr_reads = 0;
    std::shared_ptr<ChainReplyScript> m_script;
    CommandFrameChecker m_checker;
};

}  // namespace brovand_hal::sim
