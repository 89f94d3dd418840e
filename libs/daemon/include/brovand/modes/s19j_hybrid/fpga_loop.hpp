#pragma once
// The FPGA work path of a hybrid run: pool jobs become 20-word works in the
// chain's WORK_TX FIFO, nonce pairs from WORK_RX are matched to the works
// they came from, and the ones that meet their work's target become shares.
//
// The loop's state is private to the run loop's task; nothing here locks.
// The work history and the duplicate filter take all their storage when the
// loop is made, so a nonce tick allocates nothing.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <brovand/config/config.hpp>
#include <brovand/modes/s19j_hybrid/fpga_diag.hpp>
#include <brovand/modes/s19j_hybrid/launch.hpp>
#include <brovand/modes/s19j_hybrid/psu.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/serial_chain.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/work.hpp>

namespace brovand::s19j_hybrid_mining {

// One written work, as the nonce path needs it back.
struct WorkRecord {
    std::string job_id;
    std::string extranonce2;
    // One entry per midstate of the work; empty on this path.
    std::vector<std::optional<std::string>> version_bits;
    std::uint32_t ntime = 0;
    std::uint32_t nbits = 0;
    std::uint32_t version = 0;
    brovand_stratum::work::Bytes32 target{};
    brovand_stratum::work::Bytes32 prev_hash{};
    brovand_stratum::work::Bytes32 merkle_root{};
    // The SHA-256 state after the header's first 64 bytes under `version`:
    // a nonce check of that version starts from it, one compression less.
    brovand_stratum::work::Bytes32 midstate{};
    bool version_rolled = false;
};
using WorkHistory = WorkHistoryTable<WorkRecord>;

// The (work id, nonce) pairs already seen, at most 8192: the 8193rd distinct
// pair empties the set. Open addressing over a fixed table.
class SeenNonceSet {
public:
    static constexpr std::size_t LIMIT = 8192;
    SeenNonceSet();
    // True when the pair was new (and is now kept).
    bool insert(std::uint8_t work_id, std::uint32_t nonce);
    void clear();
    [[nodiscard]] std::size_t size() const { return m_size; }

private:
    static constexpr std::size_t SLOTS = 16384;
    std::unique_ptr<std::array<std::uint64_t, SLOTS>> m_slots;
    std::size_t m_size = 0;
};

// The 20-word frame of one work: id << 1, nbits, ntime, the first tail word,
// then midstate 0 as H7..H0, twice.
using WorkFrame = std::array<std::uint32_t, 20>;
[[nodiscard]] WorkFrame compose_work_frame(std::uint8_t work_id, const brovand_stratum::work::StratumWork& work);

struct FpgaLoopSettings {
    std::uint8_t chain_id = 1;
    bool passthrough = false;
    bool skip_fifo_reset = false;
    bool first_work_timeline = false;
    std::string worker;
    // The run's stop, as the blocking first-dispatch diagnostics look at it:
    // a stop ends their window and skips the chain probe. Empty: never.
    brovand_hal::StopCheck stop_requested;
};

class FpgaWorkLoop {
public:
    // Pairs that reach the candidate search end a nonce tick past this many.
    static constexpr std::uint32_t PAIRS_PER_TICK = 100;

    FpgaWorkLoop(const HybridFpgaChain& chain, brovand_hal::HwEnv env, FpgaLoopSettings settings);

    // Optional link to the chain's UART for the first-dispatch diagnostics;
    // released when they have run.
    void set_serial_probe(std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> link) {
        m_serial = std::move(link);
    }
    [[nodiscard]] std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> take_serial_probe() {
        return std::move(m_serial);
    }

    void on_job(const brovand_stratum::work::StratumJob& job);
    // One 10 ms dispatch tick: at most one work written.
    void dispatch_tick();

    // The drain of one nonce tick, one step at a time: reads pairs until one
    // becomes a share, WORK_RX reads empty, or the tick's limit is passed.
    // Every pair counts against the limit, so a FIFO that never empties still
    // gives the loop back within one tick.
    struct DrainStep {
        std::optional<brovand_stratum::ShareSubmission> share;
        bool tick_done = false;
    };
    void begin_nonce_tick() { m_tick_pairs = 0; }
    [[nodiscard]] DrainStep drain_step();
    void share_sent(std::uint32_t nonce);

    // The 5 s status logs. Gives the no-nonce failure text when the armed
    // guard trips.
    [[nodiscard]] std::optional<std::string> status_tick(std::optional<std::uint64_t> no_nonce_timeout_s,
                                                         SharedPsu* psu);

    [[nodiscard]] std::uint64_t work_sent() const { return m_work_sent; }
    [[nodiscard]] std::uint64_t nonces_total() const { return m_nonces_total; }
    [[nodiscard]] std::uint64_t shares_total() const { return m_shares_total; }
    [[nodiscard]] std::uint8_t next_work_id() const { return m_work_id; }
    [[nodiscard]] const WorkHistory& history() const { return m_history; }
    [[nodiscard]] bool has_job() const { return m_job.has_value(); }

private:
    void flush_for_clean_jobs();
    void write_work();
    void blocked_dispatch_diagnostics();
    void first_dispatch_diagnostics();
    void dump(std::string_view phase) const;
    [[nodiscard]] std::optional<brovand_stratum::ShareSubmission> match(std::uint8_t work_id, std::uint8_t solution,
                                                                        std::uint32_t nonce);

    const HybridFpgaChain* m_chain;
    brovand_hal::HwEnv m_env;
    FpgaLoopSettings m_settings;
    std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> m_serial;

    std::optional<brovand_stratum::work::StratumJob> m_job;
    brovand_stratum::work::WorkCounter m_counter;
    std::uint8_t m_work_id = 0;
    WorkHistory m_history;
    SeenNonceSet m_seen;
    std::uint64_t m_work_sent = 0;
    std::uint64_t m_nonces_total = 0;
    std::uint64_t m_shares_total = 0;
    std::uint64_t m_nonces_window = 0;
    std::uint32_t m_tick_pairs = 0;
    brovand_hal::HwClock::Instant m_started{};
    brovand_hal::HwClock::Instant m_window_start{};
    std::optional<brovand_hal::HwClock::Instant> m_first_work_at;
    bool m_diagnostics_pending = true;
    bool m_gate_bypass_used = false;
    bool m_chain4_diag_done = false;
    bool m_chain4_timeline = false;
    bool m_version_warned = false;
    bool m_rolled_warned = false;
};

}  // namespace brovand::s19j_hybrid_mining
