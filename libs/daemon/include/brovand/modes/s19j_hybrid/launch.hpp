#pragma once
// What main hands the S19j hybrid mode (the launch record), the share
// counters its pool-event task keeps, the work-history table of the FPGA work
// path and the two bring-up errors about the configuration and the chain
// device.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <brovand/config/config.hpp>
#include <brovand/modes/default/alerts.hpp>
#include <brovand/modes/default/boot_records.hpp>
#include <brovand/modes/power_cut.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/share_history.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/glitch_monitor.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_silicon_profiles/energize_gate.hpp>

namespace brovand::s19j_hybrid_mining {

using MinerStateSender = brovand_common::sync::watch::Sender<brovand_api::MinerState>;

struct HybridLaunch {
    brovand::config::BrovandConfig config;
    // When present, the run uses it for a diagnostic glitch-mirror write.
    std::optional<brovand_hal::glitch_monitor::BraiinsGlitchMonitor> glitch_monitor;
    // The hash-board probes the energize gate accepted during bring-up.
    std::vector<brovand_silicon_profiles::energize_gate::EnergizeProbe> accepted_probes;
    // A child of main's shutdown token; the run watches it throughout and
    // cancels it to end its heartbeats.
    brovand_common::sync::CancellationToken cancel;
    // Where the run publishes its MinerState; none: nothing is published.
    std::optional<MinerStateSender> status;
    // Where the run's trips are told (the webhook sender); none: nobody.
    std::optional<brovand::daemon::AlertSender> alerts;
    // The machine: devices under the root, the hardware clock of the blocking
    // sequences, wall time, child processes.
    brovand_hal::HwEnv hw;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    std::shared_ptr<brovand_common::process::CommandRunner> runner;
    // Where the run records its boot phases and milestones; empty: nowhere.
    brovand::daemon::BootRecords boot;
    // Where the pool side leaves its share results for the API.
    brovand_api::share_history::ShareFeeds shares;
    // Told when the run's last cut of PWR_CONTROL did not read back off, for
    // the fans of the state after a failed run; null: nobody.
    std::shared_ptr<brovand::modes::PowerCutRecord> power_cut;
    // The addresses the run's router dials, for the pool URL shown; set when
    // the router starts.
    brovand_api::PoolAddresses pool_addresses;
};

// Replaces the record's sender (releasing the old one, which closes its
// channel when it was the last) and gives the record back.
[[nodiscard]] HybridLaunch attach_launch_handle(HybridLaunch launch, std::optional<MinerStateSender> sender);

// Written only by the pool-event task, read by the run loops and the status
// publisher; relaxed, all 0 at the start of a run.
struct HybridShareCounters {
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> rejected{0};
    std::atomic<std::uint64_t> accepted_difficulty_milli{0};
    std::atomic<std::uint64_t> last_accept_unix_ms{0};
    // The pool difficulty last seen, as the pool set it (0: none yet). Kept
    // whole: a pool may set far less than a thousandth.
    std::atomic<double> pool_difficulty_value{0.0};

    [[nodiscard]] double pool_difficulty() const { return pool_difficulty_value.load(std::memory_order_relaxed); }
};

// One first-in-first-out queue per 7-bit work id, each with room for 32
// records, all storage taken when the table is made.
template <class Record>
class WorkHistoryTable {
public:
    static constexpr std::size_t SLOTS = 128;
    static constexpr std::size_t DEPTH = 32;

    WorkHistoryTable() : m_slots(std::make_unique<std::array<Slot, SLOTS>>()) {}

    // Files a record under its id; a full queue gives up its oldest record.
    std::optional<Record> push(std::uint8_t work_id, Record record) {
        Slot& slot = (*m_slots)[work_id % SLOTS];
        std::optional<Record> dropped;
        if (slot.len == DEPTH) {
            dropped = std::move(slot.records[slot.start]);
            slot.start = (slot.start + 1) % DEPTH;
            --slot.len;
        }
        slot.records[(slot.start + slot.len) % DEPTH] = std::move(record);
        ++slot.len;
        return dropped;
    }
    [[nodiscard]] std::size_t len(std::uint8_t work_id) const { return (*m_slots)[work_id % SLOTS].len; }
    // The i-th oldest record of the id (i < len).
    [[nodiscard]] const Record& at(std::uint8_t work_id, std::size_t i) const {
        const Slot& slot = (*m_slots)[work_id % SLOTS];
        return slot.records[(slot.start + i) % DEPTH];
    }

private:
    struct Slot {
        std::array<Record, DEPTH> records{};
        std::size_t start = 0;
        std::size_t len = 0;
    };
    std::unique_ptr<std::array<Slot, SLOTS>> m_slots;
};

template <class Record>
[[nodiscard]] WorkHistoryTable<Record> new_nonce_record_buffers() {
    return WorkHistoryTable<Record>();
}

// "Invalid fpga_chain_base hex address", caused by the parse error.
[[nodiscard]] brovand_common::Error invalid_fpga_chain_base_error(std::string_view parse_error);
// The configured `mining.fpga_chain_base` (leading "0x" removed, hex), else
// 0x43C00000.
[[nodiscard]] brovand_common::Result<std::uint64_t> fpga_chain_base(const brovand::config::BrovandConfig& config);
// "Cannot derive S19j dsPIC address from serial device '<path>'".
[[nodiscard]] brovand_common::Error dspic_address_error(std::string_view path);
// "/dev/ttyS1" 0x20, "/dev/ttyS2" 0x21, "/dev/ttyS3" 0x22, exactly.
[[nodiscard]] brovand_common::Result<std::uint8_t> dspic_address_for_uart(std::string_view path);

}  // namespace brovand::s19j_hybrid_mining
