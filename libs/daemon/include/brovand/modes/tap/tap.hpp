#pragma once
// The tap mode: bosminer keeps an am2 S19j Pro's power supply, voltage
// controllers, chain UART and FPGA chain engine; this mode only writes its
// own work into one chain's WORK_TX FIFO, takes the nonces that match its
// work from WORK_RX and submits them through its own pool connection. It
// writes no other register and leaves the moment CTRL changes.

#include <brovand/config/config.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/work.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_common::runtime {
class TaskScope;
}

namespace brovand::s19j_tap_mining {

inline constexpr std::string_view LOG_TARGET = "brovand::s19j_tap_mining";
inline constexpr std::uint32_t EXPECTED_CTRL = 0x00901002;
inline constexpr std::string_view DEFAULT_CHAIN_BASE = "0x43C30000";
inline constexpr std::uint8_t DEFAULT_CHAIN_ID = 1;
inline constexpr std::uint8_t DEFAULT_GLITCH_UIO = 18;
inline constexpr std::string_view GLITCH_UIO_ENV = "BROVA_BRAIINS_GLITCH_UIO";
inline constexpr std::size_t FRAME_WORDS = 20;
inline constexpr std::size_t HISTORY_SLOTS = 128;
inline constexpr std::size_t RECORDS_PER_SLOT = 32;
// Entries one drain tick may read, whatever became of them: a WORK_RX that
// never reports empty cannot hold the loop.
inline constexpr std::uint32_t DRAIN_LIMIT = 101;

using JobSender = brovand_common::sync::mpsc::Sender<brovand_stratum::work::StratumJob>;
using ShareReceiver = brovand_common::sync::mpsc::Receiver<brovand_stratum::ShareSubmission>;
using StatusSender = brovand_common::sync::mpsc::Sender<brovand_stratum::StratumEvent>;
using StatusReceiver = brovand_common::sync::mpsc::Receiver<brovand_stratum::StratumEvent>;

// `fpga_chain_base` as configured (unset: 0x43C30000): every leading "0x"
// removed, the rest hexadecimal with one optional "+"; else "Invalid
// fpga_chain_base hex: " and the text as written.
[[nodiscard]] brovand_common::Result<std::uint64_t> parse_chain_base(const std::optional<std::string>& configured);

struct ChainMap {
    std::uint8_t phys_idx = 0;
    std::uint32_t mirror_offset = 0;
};
// Chain 1: physical 2, mirror 0x30; chain 4: physical 3, mirror 0x34.
[[nodiscard]] std::optional<ChainMap> chain_map(std::uint8_t chain_id);

// BROVA_BRAIINS_GLITCH_UIO as a decimal 0..255 (one leading "+"), else 18.
[[nodiscard]] std::uint8_t glitch_uio_index();

// The 20 WORK_TX words of one work: work id x 2, nbits, ntime, the merkle
// tail word, then the first midstate's state words H7..H0 twice.
[[nodiscard]] std::array<std::uint32_t, FRAME_WORDS> work_frame(std::uint8_t work_id,
                                                                const brovand_stratum::work::StratumWork& work);

struct TapWorkRecord {
    std::string job_id;
    std::string extranonce2;
    std::vector<std::optional<std::string>> version_bits;
    std::uint32_t ntime = 0;
    std::uint32_t nbits = 0;
    std::uint32_t version = 0;
    brovand_stratum::work::Bytes32 target{};
    brovand_stratum::work::Bytes32 prev_hash{};    // header order
    brovand_stratum::work::Bytes32 merkle_root{};  // header order
    bool rolled = false;
};

// 128 slots by work id, each a ring of the 32 newest records.
class TapWorkHistory {
public:
    void push(std::uint8_t work_id, TapWorkRecord record);
    [[nodiscard]] const std::deque<TapWorkRecord>& slot(std::uint8_t work_id) const { return m_slots[work_id % HISTORY_SLOTS]; }
    void clear();

private:
    std::array<std::deque<TapWorkRecord>, HISTORY_SLOTS> m_slots;
};

struct TapSeams {
    brovand_hal::HwEnv env;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // Starts the pool side on the three channel ends; empty: the pool
    // router built from the configuration with donation off.
    std::function<void(brovand_common::runtime::TaskScope&, JobSender, ShareReceiver, StatusSender)> start_router;
};

class S19jTapMiner {
public:
    // `shutdown` is the mode's own token, a child of main's.
    [[nodiscard]] static brovand_common::Result<S19jTapMiner> create(brovand::config::BrovandConfig config,
                                                                     brovand_common::sync::CancellationToken shutdown,
                                                                     TapSeams seams);

    // Start-up, then the loop until shutdown or a CTRL change (both
    // success). Start-up refusals are errors; nothing is written to the
    // chain but its WORK_TX FIFO, ever. The object outlives the wait.
    [[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> run();

    [[nodiscard]] const brovand_common::sync::CancellationToken& token() const { return m_shutdown; }

private:
    S19jTapMiner(brovand::config::BrovandConfig config, brovand_common::sync::CancellationToken shutdown,
                 TapSeams seams)
        : m_config(std::move(config)), m_shutdown(std::move(shutdown)), m_seams(std::move(seams)) {}

    brovand::config::BrovandConfig m_config;
    brovand_common::sync::CancellationToken m_shutdown;
    TapSeams m_seams;
    // Where the router and the pool-event task run: they end once the loop
    // has ended.
    std::shared_ptr<brovand_common::runtime::TaskScope> m_tasks;
};

// Logs state, difficulty, accepted and rejected events until `shutdown`.
[[nodiscard]] brovand_common::runtime::Task<void> pool_event_task(StatusReceiver events,
                                                                  brovand_common::sync::CancellationToken shutdown);

// The mining loop over a chain whose start-up checks passed.
struct TapLoopInputs {
    const brovand_hal::fpga_chain::DevmemFpgaChain* chain = nullptr;
    std::uint8_t chain_id = 0;
    std::string worker;
    brovand_common::sync::CancellationToken shutdown;
    std::shared_ptr<brovand_common::clock::Clock> clock;
};
[[nodiscard]] brovand_common::runtime::Task<void> mining_loop(
    TapLoopInputs inputs, brovand_common::sync::mpsc::Receiver<brovand_stratum::work::StratumJob> jobs,
    brovand_common::sync::mpsc::Sender<brovand_stratum::ShareSubmission> shares);

}  // namespace brovand::s19j_tap_mining
