#include <brovand/modes/s19j_hybrid/freq_tuner.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include <brovand/modes/default/hashboard_sku.hpp>
#include <brovand/modes/s19j_hybrid/status.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand/modes/serial/chain_common.hpp>
#include <brovand_autotuner/config/presets.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>

namespace blog = brovand_common::log;
namespace acfg = brovand_autotuner::config;

namespace brovand::s19j_hybrid_mining {

brovand_hal::HalResult<std::uint16_t> apply_broadcast_pll(brovand_hal::serial_chain::SerialChainBackend& chain,
                                                          brovand_hal::HwClock& clock, std::uint16_t requested_mhz) {
    const std::uint16_t applied = std::clamp(requested_mhz, BROADCAST_PLL_MIN_MHZ, BROADCAST_PLL_MAX_MHZ);
    const auto entry = brovand::serial_mining::bm1362_pll_for_mhz(applied);
    const std::array<std::uint8_t, 8> reset{0x51, 0x09, 0x00, 0x70, 0x00, 0x00, 0x00, 0x00};
    if (auto sent = chain.send_command(reset); !sent) return std::unexpected(sent.error());
    clock.sleep(std::chrono::milliseconds(10));
    const auto pll = brovand::serial_mining::register_payload(0x51, 0x00, 0x08, entry.word);
    if (auto sent = chain.send_command(pll); !sent) return std::unexpected(sent.error());
    clock.sleep(std::chrono::milliseconds(10));
    // Every change of the chain's clock is recorded, so the throttle and the
    // status always start from what the chips run at.
    current_chain_freq_mhz().store(entry.mhz);
    BROVAND_INFO(TARGET, "am2 freq-only autotuner: broadcast PLL applied (chain-wide, no voltage write)",
                 blog::field("requested_mhz", requested_mhz), blog::field("applied_mhz", applied),
                 blog::field("table_mhz", entry.mhz), blog::text("pll_reg", fmt::format("0x{:08X}", entry.word)));
    return entry.mhz;
}

bool freq_tuner_opted_in(const acfg::AutoTunerConfig& config) {
    if (config.am2_frequency_autotune) return true;
    const auto v = brovand_common::env::var("BROVA_AM2_FREQUENCY_AUTOTUNE");
    return v && acfg::is_truthy(*v);
}

acfg::AutoTunerConfig derive_freq_only_config(acfg::AutoTunerConfig config, std::string_view operating_mode) {
    config.enabled = true;
    if (config.min_freq_mhz <= 244) config.min_freq_mhz = 245;
    if (config.max_freq_mhz >= 546) config.max_freq_mhz = 545;
    if (config.min_freq_mhz > config.max_freq_mhz) {
        config.min_freq_mhz = 245;
        config.max_freq_mhz = 545;
    }
    config.voltage_optimization = false;
    config.dvfs_enabled = false;
    if (config.target_mode == acfg::TargetMode::Efficiency && operating_mode == "hacker") {
        config.target_mode = acfg::TargetMode::Hashrate;
        BROVAND_INFO(TARGET,
                     "am2 freq-only autotuner target_mode adjusted by operating-mode default (Heater/Mining → "
                     "Efficiency [quiet home], Hacker → Hashrate)",
                     blog::text("operating_mode", operating_mode),
                     blog::text("old", brovand_autotuner::tuner::target_mode_name(acfg::TargetMode::Efficiency)),
                     blog::text("new", brovand_autotuner::tuner::target_mode_name(acfg::TargetMode::Hashrate)));
    }
    return config;
}

std::string freq_band_text(const acfg::AutoTunerConfig& config) {
    return fmt::format("{}-{} MHz (applied {}-{})", config.min_freq_mhz, config.max_freq_mhz, BROADCAST_PLL_MIN_MHZ,
                       BROADCAST_PLL_MAX_MHZ);
}

std::optional<std::uint8_t> tuner_sku_code(
    std::span<const brovand_silicon_profiles::energize_gate::EnergizeProbe> probes) {
    std::optional<std::uint8_t> code;
    bool any = false;
    for (const auto& probe : probes) {
        const auto* id = std::get_if<brovand_silicon_profiles::energize_gate::Identified>(&probe);
        if (id == nullptr) continue;
        any = true;
        const auto c = brovand::daemon::silicon_profile_sku_index(id->sku);
        if (!c || *c >= 14) return std::nullopt;
        if (code && *code != *c) return std::nullopt;
        code = c;
    }
    return any ? code : std::nullopt;
}

brovand_common::runtime::Task<void> freq_only_autotuner_task(FreqTunerInputs inputs) {
    auto tuner = brovand_autotuner::tuner::build_tuner_context(inputs.config, inputs.nominal_mhz, "BM1362", "dspic",
                                                               nullptr);
    tuner.root = inputs.root;
    tuner.clock = inputs.clock;
    if (inputs.sku_code) brovand_autotuner::tuner::set_chain_byte(tuner, 0, *inputs.sku_code);
    // The first tick of the 5 s start timer is due at once; a run cancelled
    // by then never starts characterising.
    if (inputs.cancel.is_cancelled()) {
        BROVAND_INFO(TARGET, "am2 freq-only autotuner stopping before characterization started");
        co_return;
    }
    BROVAND_INFO(TARGET,
                 "am2 freq-only autotuner: beginning chain-level frequency characterization (Efficiency walk-down)");
    brovand::daemon::FullTuningRun run =
        inputs.run_full_tuning ? inputs.run_full_tuning : brovand::daemon::default_full_tuning_run();
    auto tuning = run(tuner, std::move(inputs.chains), std::move(inputs.stats), std::move(inputs.commands),
                      inputs.cancel);
    co_await std::move(tuning);
}

}  // namespace brovand::s19j_hybrid_mining
