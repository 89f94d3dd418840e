#pragma once
// Phases 6 to 8 of the stock FPGA mode and its mining loop: the DMA work
// engine, the pool router, the loop that turns pool jobs into FPGA jobs and
// FPGA nonces into shares, and the shutdown that stops the accelerator, cuts
// the PIC voltage outputs and leaves the fans at a quiet cooling speed.

#include <brovand/config/config.hpp>
#include <brovand/modes/stock/bringup.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/stock_fpga.hpp>
#include <brovand_hal/stock_fpga_work.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/work.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_common::runtime {
class TaskScope;
}

namespace brovand::stock_mining {

inline constexpr std::size_t JOB_CHANNEL_CAPACITY = 32;
inline constexpr std::size_t SHARE_CHANNEL_CAPACITY = 256;
inline constexpr std::size_t STATUS_CHANNEL_CAPACITY = 64;
// A FIFO count that never falls (a stuck register) must not hold the loop:
// the drain leaves after this many records and goes on next tick.
inline constexpr std::size_t NONCE_DRAIN_LIMIT = 1001;
inline constexpr std::uint8_t COOLDOWN_PWM_CAP = 30;

using JobSender = brovand_common::sync::mpsc::Sender<brovand_stratum::work::StratumJob>;
using JobReceiver = brovand_common::sync::mpsc::Receiver<brovand_stratum::work::StratumJob>;
using ShareSender = brovand_common::sync::mpsc::Sender<brovand_stratum::ShareSubmission>;
using ShareReceiver = brovand_common::sync::mpsc::Receiver<brovand_stratum::ShareSubmission>;
using StatusSender = brovand_common::sync::mpsc::Sender<brovand_stratum::StratumEvent>;
using StatusReceiver = brovand_common::sync::mpsc::Receiver<brovand_stratum::StratumEvent>;

// The engine's view of one work: spans into `job` and `work`, which outlive it.
[[nodiscard]] brovand_hal::stock_fpga_work::DhashWork dhash_work(const brovand_stratum::work::StratumJob& job,
                                                                 const brovand_stratum::work::StratumWork& work);

// FAN_CONTROL word of the post-mining cooldown: min(fan_max_pwm, 30) %.
[[nodiscard]] std::uint8_t cooldown_pct(std::uint8_t fan_max_pwm);
[[nodiscard]] std::uint32_t fan_control_word(std::uint8_t pct);

struct WorkHistoryEntry {
    std::string job_id;
    std::string extranonce2;
    std::uint32_t ntime = 0;
    std::uint32_t version = 0;
    brovand_stratum::work::Bytes32 target{};
    brovand_stratum::work::Bytes32 midstate{};
    brovand_stratum::work::HeaderTail header_tail{};
};

// 256 slots indexed by the work id the FPGA reports back.
class WorkHistory {
public:
    void put(std::uint8_t work_id, WorkHistoryEntry entry) { m_slots[work_id] = std::move(entry); }
    [[nodiscard]] const WorkHistoryEntry* get(std::uint8_t work_id) const {
        return m_slots[work_id] ? &*m_slots[work_id] : nullptr;
    }
    void clear() {
        for (auto& slot : m_slots) slot.reset();
    }

private:
    std::array<std::optional<WorkHistoryEntry>, 256> m_slots;
};

struct StockSeams {
    brovand_hal::HwEnv env;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // Starts the pool side on the three channel ends; empty: the pool
    // router built from the configuration with donation off.
    std::function<void(brovand_common::runtime::TaskScope&, JobSender, ShareReceiver, StatusSender)> start_router;
};

// Why the mode will not run: nothing in it reads a hash-board temperature or
// sets a fan speed while the boards are energised.
inline constexpr std::string_view BLIND_REFUSAL =
    "Stock FPGA mode refuses to power the hash boards: it cannot read a hash-board temperature or set a fan speed "
    "while mining, so it would mine blind. Use the default mode (brovand without --stock-fpga) to mine an S9 with "
    "temperature protection.";

// The mode's entry: refuses with BLIND_REFUSAL before it opens any device,
// so no board is ever energised. bring_up and mine are the pieces a run with
// a board-temperature source would be made of.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> run(brovand::config::BrovandConfig config,
                                                                         brovand_common::sync::CancellationToken shutdown,
                                                                         StockSeams seams);

// Phases 6 to 8, the loop and the shutdown over a completed bring-up.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> mine(brovand::config::BrovandConfig config,
                                                                          brovand_common::sync::CancellationToken shutdown,
                                                                          StockSeams seams, BringUp up);

}  // namespace brovand::stock_mining
