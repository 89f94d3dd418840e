#pragma once
// Where the BeagleBone mode mines: one paced cycle per tick on the entry's
// thread (liveness, thermal poll, job intake, one work frame to one chain,
// nonce validation against the recent work, duplicate suppression, shares
// to the pool router, a summary every 15 s) until shutdown, a closed pool
// queue or a thermal failure. The pool router and the pool-event task run on
// the daemon's runtime and meet the loop only through three bounded queues.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <brovand/config/config.hpp>
#include <brovand/modes/default/alerts.hpp>
#include <brovand/modes/beaglebone/uart_transport.hpp>
#include <brovand_api/boot_phase_tracker.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/share_history.hpp>
#include <brovand_asic/bm1362/uart_transport.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_hal/fan_backend.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/work.hpp>

namespace brovand::am3_bb_mining {

inline constexpr std::size_t JOB_QUEUE_CAPACITY = 32;
inline constexpr std::size_t SHARE_QUEUE_CAPACITY = 256;
inline constexpr std::size_t STATUS_QUEUE_CAPACITY = 64;
inline constexpr std::uint64_t DEFAULT_DISPATCH_INTERVAL_US = 20000;
inline constexpr std::uint8_t FAN_HARD_CAP_PWM = 30;
inline constexpr std::size_t DEDUP_MAX_KEYS = 8192;

// One chain's dispatch record: the last 16 (valid, job id) pairs sent.
struct ChainDispatchState {
    std::array<std::pair<std::uint8_t, std::uint8_t>, 16> ring{};
    std::uint64_t last_dispatch_us = 0;
    std::uint32_t ring_index = 0;
    bool dispatched = false;
};

// The chain links as mining drives them: writes per chain, the response
// reader over the same links, and each chain's dispatch record.
class Am3BbMiningTransport {
public:
    explicit Am3BbMiningTransport(std::vector<std::unique_ptr<Am335xUartTransport>> links);

    [[nodiscard]] std::size_t chain_count() const { return m_links.size(); }
    [[nodiscard]] std::uint64_t dispatch_interval_us() const { return m_dispatch_interval_us; }
    // ChainOutOfRange for a chain beyond the links.
    [[nodiscard]] DispatchOutcome send_raw(std::size_t chain, std::span<const std::uint8_t> frame);
    [[nodiscard]] std::size_t read_timeout(std::size_t chain, std::span<std::uint8_t> buffer, std::uint64_t ms);
    [[nodiscard]] brovand_asic::bm1362::Bm1362UartTransport& reader() { return m_reader; }
    [[nodiscard]] std::vector<ChainDispatchState>& dispatch_states() { return m_dispatch; }
    [[nodiscard]] std::span<std::uint8_t> rx_buffer() { return m_rx; }

private:
    static std::vector<std::unique_ptr<brovand_asic::bm1362::ByteTransport>> as_byte_transports(
        std::vector<std::unique_ptr<Am335xUartTransport>>& links, std::vector<Am335xUartTransport*>& raw);

    std::vector<Am335xUartTransport*> m_links;
    brovand_asic::bm1362::Bm1362UartTransport m_reader;
    std::vector<ChainDispatchState> m_dispatch;
    std::array<std::uint8_t, 256> m_rx{};
    std::uint64_t m_dispatch_interval_us = DEFAULT_DISPATCH_INTERVAL_US;
};

// ---- derived settings ----------------------------------------------------

// max(500, per-chain interval / max(chains, 1)) microseconds.
[[nodiscard]] std::uint64_t mining_tick_us(std::uint64_t dispatch_interval_us, std::size_t chains);
// max(1000, round(max(pid_interval_s, 1) x 1000)).
[[nodiscard]] std::uint64_t thermal_poll_ms(float pid_interval_s);
// min(max(fan_min, 10), min(fan_max, 30)).
[[nodiscard]] std::uint8_t fan_start_pwm(std::uint8_t fan_min_pwm, std::uint8_t fan_max_pwm);
// The fans as the API shows them: every measured fan at the duty, the
// headline the fastest.
[[nodiscard]] brovand_api::FanState shown_fans(std::uint8_t pwm,
                                               const std::vector<std::pair<std::uint8_t, std::uint32_t>>& rpms);
// min(fan_max, 30).
[[nodiscard]] std::uint8_t fan_pwm_cap(std::uint8_t fan_max_pwm);

// The slow fan PID on the hottest LM75 reading: at most 3 % per step,
// never outside start PWM .. cap.
struct FanPid {
    float integral = 0;
    float previous_error = 0;
    std::uint8_t pwm = 0;
    std::uint8_t start_pwm = 0;
    std::uint8_t cap = 0;

    // The new duty, or none when the reading is skipped (not finite, or at
    // or above the dangerous threshold).
    [[nodiscard]] std::optional<std::uint8_t> step(float hottest_c, std::uint8_t target_temp_c,
                                                   std::uint8_t dangerous_temp_c);
};

// Thermal polls in a row on which a measured fan reads 0 RPM while the fans
// are driven, before the loop stops mining. The tach thread publishes a
// speed per window of at least a second, so this is at least three windows.
inline constexpr std::uint32_t FAN_STALL_POLLS = 3;

// Watches the fans once per thermal poll. A fan whose tach line was not
// armed has no measured speed and cannot be watched; without any measured
// fan the watch says so once and the LM75 supervisor stays the only stop.
class FanStallWatch {
public:
    // `measured`: (fan index, RPM) of the measured fans; `duty_percent`: the
    // duty the fans are driven at. The stop's error text once a measured fan
    // has read 0 at a duty above 0 on FAN_STALL_POLLS polls in a row.
    [[nodiscard]] std::optional<std::string> poll(const std::vector<std::pair<std::uint8_t, std::uint32_t>>& measured,
                                                  std::uint8_t duty_percent);

private:
    std::uint32_t m_stalled_polls = 0;
    bool m_unwatched_told = false;
};

// ---- the loop ------------------------------------------------------------

using JobSender = brovand_common::sync::mpsc::Sender<brovand_stratum::work::StratumJob>;
using ShareReceiver = brovand_common::sync::mpsc::Receiver<brovand_stratum::ShareSubmission>;
using StatusSender = brovand_common::sync::mpsc::Sender<brovand_stratum::StratumEvent>;
// Spawns the pool side into `scope` with the router's ends of the queues.
using PoolStarter = std::function<void(brovand_common::runtime::TaskScope& scope, JobSender jobs,
                                       ShareReceiver shares, StatusSender status)>;

struct MiningLoopInputs {
    brovand::config::BrovandConfig config;
    Am3BbMiningTransport* transport = nullptr;
    std::uint32_t total_chips = 0;
    // What the bring-up set the chains to: the PLL frequency after the
    // table's clamp and the controllers' steady rail. The published chains
    // show these, not the configured values they were derived from.
    std::uint16_t chain_frequency_mhz = 0;
    std::uint16_t chain_voltage_mv = 0;
    brovand_common::sync::CancellationToken cancel;
    // The daemon's runtime, where the pool side runs.
    brovand_common::runtime::Executor executor;
    std::optional<brovand_hal::i2c::I2cServiceHandle> dspic_i2c;
    std::vector<std::uint8_t> active_dspic_addrs;
    std::shared_ptr<brovand_hal::FanBackend> fan;
    std::uint8_t fan_min_pwm = 0;
    std::uint8_t fan_max_pwm = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> liveness;
    // Pacing, thermal polls and statistics.
    std::shared_ptr<brovand_hal::HwClock> clock;
    // The pool router's clock.
    std::shared_ptr<brovand_common::clock::Clock> pool_clock;
    // Empty: the router over the configured pools.
    PoolStarter start_pool{};
    // Where the loop publishes its runtime state for the API (pool, shares,
    // hashrate, chains, temperature, fans); none: nothing is published.
    std::optional<brovand_common::sync::watch::Sender<brovand_api::MinerState>> status;
    // The pool-state task records the first accepted share here.
    std::shared_ptr<brovand_api::boot_phase_tracker::BootPhaseTracker> boot_phases;
    // Where the pool-state task records shares and sends share events, the
    // API's own; empty: no list is kept and the events go to a feed nobody
    // reads.
    brovand_api::share_history::ShareFeeds shares;
    // Where a dangerous board or a stalled fan that ends the run is told as
    // the webhook's emergency or fan alert; empty: nowhere.
    std::optional<brovand::daemon::AlertSender> alerts;
};

// How often the loop publishes its runtime state.
inline constexpr std::chrono::seconds STATUS_PUBLISH_PERIOD{5};

// Blocks until the loop ends; success on shutdown or a closed pool queue.
[[nodiscard]] brovand_common::Status run_mining_loop(MiningLoopInputs inputs);

// The router over the configuration's pools, as the loop starts it.
[[nodiscard]] PoolStarter router_pool_starter(const brovand::config::BrovandConfig& config,
                                              std::shared_ptr<brovand_common::clock::Clock> clock);

}  // namespace brovand::am3_bb_mining
