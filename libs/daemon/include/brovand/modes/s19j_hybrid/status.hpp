#pragma once
#include <optional>
// The runtime state the hybrid run loops publish for the API each status
// tick: one ChainState per chain, and the whole MinerState sent through the
// launch record's sender.

#include <atomic>
#include <cstdint>
#include <vector>

#include <brovand/modes/s19j_hybrid/launch.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_stratum/acceptance_tracker.hpp>

namespace brovand::s19j_hybrid_mining {

// The chain frequency last applied, MHz (0: none recorded). Written by the
// cold wake and the thermal throttle, read by the throttle and the status
// builder on other threads.
class CurrentChainFreqMhz {
public:
    [[nodiscard]] std::uint16_t load() const { return m_mhz.load(std::memory_order_relaxed); }
    void store(std::uint16_t mhz) { m_mhz.store(mhz, std::memory_order_relaxed); }

private:
    std::atomic<std::uint16_t> m_mhz{0};
};
// The process-wide value.
[[nodiscard]] CurrentChainFreqMhz& current_chain_freq_mhz();

// The published voltage of a hybrid chain: the dsPIC's fixed set-point.
inline constexpr std::uint16_t HYBRID_CHAIN_VOLTAGE_MV = 13700;

[[nodiscard]] brovand_api::ChainState build_chain_status(const HybridLaunch& launch, std::uint8_t dspic_addr,
                                                         std::uint8_t chips, double hashrate_ghs,
                                                         std::uint64_t nonces, std::uint32_t errors, bool live,
                                                         std::optional<float> board_c = std::nullopt);

// Builds the whole state and sends it; without a sender (or receivers)
// nothing is published and no device is touched.
void publish_pool_quality_snapshot(const HybridLaunch& launch, const HybridShareCounters& counters,
                                   const brovand_stratum::acceptance_tracker::PoolSessionTelemetry& telemetry,
                                   std::vector<brovand_api::ChainState> chains, double hashrate_ghs,
                                   double hashrate_5s_ghs, std::uint64_t uptime_s, bool live);

// The share counts as they stand when a mining loop ends, into the state
// last published: the stopped view keeps that state, which can be up to a
// status period older than the shares the pool accepted.
void show_final_share_counts(const HybridLaunch& launch, const HybridShareCounters& counters);

struct Am2ThermalSupervisor;

// Tells the launch record's alert queue of a thermal supervisor's trip: an
// emergency shutdown at the reading that crossed the dangerous threshold,
// or a fan failure when it found the fans stopped. A trip for another cause,
// no supervisor or no queue tells nothing here; why mining stopped is told
// by main, whatever ended the run.
void notify_thermal_trip(const HybridLaunch& launch, const Am2ThermalSupervisor* thermal);

}  // namespace brovand::s19j_hybrid_mining
