#include <brovand/modes/s19j_hybrid/status.hpp>

#include <brovand/modes/s19j_hybrid/fans.hpp>
#include <brovand/modes/s19j_hybrid/thermal.hpp>

#include <algorithm>
#include <cmath>

#include <brovand_api_types/operating_mode.hpp>

namespace brovand::s19j_hybrid_mining {

CurrentChainFreqMhz& current_chain_freq_mhz() {
    static CurrentChainFreqMhz value;
    return value;
}

brovand_api::ChainState build_chain_status(const HybridLaunch& launch, std::uint8_t dspic_addr, std::uint8_t chips,
                                           double hashrate_ghs, std::uint64_t nonces, std::uint32_t errors, bool live,
                                           std::optional<float> board_c) {
    brovand_api::ChainState chain;
    // The chain shows its hash board's own sensor, never the SoC die; with
    // no good reading it shows none.
    if (board_c && std::isfinite(*board_c) && *board_c > 0.0F) {
        chain.temp_c = *board_c;
        chain.temp_source = "board_sensor";
    }
    chain.status = nonces == 0 ? "active" : (live ? "mining" : "stalled");
    const std::uint16_t applied = current_chain_freq_mhz().load();
    chain.frequency_mhz = applied != 0 ? applied : launch.config.mining.frequency_mhz;
    chain.id = (dspic_addr >= 0x21 && dspic_addr <= 0x23) ? static_cast<std::uint8_t>(dspic_addr - 32) : 0;
    chain.chips = chips;
    chain.voltage_mv = HYBRID_CHAIN_VOLTAGE_MV;
    chain.hashrate_ghs = hashrate_ghs;
    chain.errors = errors;
    // The errors' denominator: without it any CRC error reads as a 100 %
    // hardware-error rate in the cgminer and Prometheus answers.
    chain.nonces = nonces;
    return chain;
}

void publish_pool_quality_snapshot(const HybridLaunch& launch, const HybridShareCounters& counters,
                                   const brovand_stratum::acceptance_tracker::PoolSessionTelemetry& telemetry,
                                   std::vector<brovand_api::ChainState> chains, double hashrate_ghs,
                                   double hashrate_5s_ghs, std::uint64_t uptime_s, bool live) {
    if (!launch.status) return;
    const auto& config = launch.config;
    brovand_api::MinerState state;
    const std::uint64_t accepted_before = counters.accepted.load(std::memory_order_relaxed);
    state.pool.url = config.pool.url;
    state.pool.worker = config.pool.worker;
    state.pool.status = accepted_before > 0 ? "mining" : "connecting";
    state.pool.protocol = config.pool.protocol.value_or("sv1");
    state.pool.difficulty = counters.pool_difficulty();
    state.pool.last_share_s = counters.last_accept_unix_ms.load(std::memory_order_relaxed) / 1000;
    brovand_api::apply_pool_telemetry(state, telemetry, launch.pool_addresses);

    const std::uint64_t rejected_now = counters.rejected.load(std::memory_order_relaxed);
    std::string& status = state.pool.status;
    if (accepted_before == 0 && rejected_now >= 3 &&
        (status == "mining" || status == "donating" || status == "authorized")) {
        status = "rejecting";
    }
    if (accepted_before > 0 && (status == "connecting" || status == "authorized")) status = "mining";
    if (!live && status == "mining") status = "stalled";

    state.accepted = counters.accepted.load(std::memory_order_relaxed);
    state.rejected = counters.rejected.load(std::memory_order_relaxed);
    // What the fans really run at: the cap while mining, full duty while
    // blind, never the configured minimum.
    state.fans = read_am2_fan_state(launch.hw.root);
    state.version = "0.9.0";
    state.operating_mode = brovand_api_types::parse_operating_mode(config.mode.active);
    state.hashrate_ghs = hashrate_ghs;
    state.hashrate_5s_ghs = hashrate_5s_ghs;
    state.uptime_s = uptime_s;
    state.chains = std::move(chains);
    // No receiver left: the value is dropped.
    (void)launch.status->send(std::move(state));
}

void show_final_share_counts(const HybridLaunch& launch, const HybridShareCounters& counters) {
    if (!launch.status) return;
    const std::uint64_t accepted = counters.accepted.load(std::memory_order_relaxed);
    const std::uint64_t rejected = counters.rejected.load(std::memory_order_relaxed);
    launch.status->send_modify([accepted, rejected](brovand_api::MinerState& state) {
        state.accepted = accepted;
        state.rejected = rejected;
    });
}

void notify_thermal_trip(const HybridLaunch& launch, const Am2ThermalSupervisor* thermal) {
    if (!launch.alerts || thermal == nullptr) return;
    // A full or closed queue loses this one notice; the trip itself is
    // already done and logged.
    if (thermal->dangerous_trip_c) {
        (void)launch.alerts->try_send(brovand::daemon::alert::EmergencyShutdown{*thermal->dangerous_trip_c, 0});
    } else if (thermal->fans_failed) {
        (void)launch.alerts->try_send(brovand::daemon::alert::FanFailure{0});
    }
}

}  // namespace brovand::s19j_hybrid_mining
