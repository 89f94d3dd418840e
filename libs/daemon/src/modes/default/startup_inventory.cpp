#include <brovand/modes/default/startup_inventory.hpp>

#include <brovand/board/board_identity.hpp>
#include <brovand/modes/default/board_model.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>

namespace brovand::daemon {

namespace blog = brovand_common::log;
namespace bsync = brovand_common::sync;
namespace at = brovand_autotuner;
using brovand_asic::PicType;

std::optional<std::uint16_t> configured_chip_id(const std::optional<std::string>& model) {
    if (!model) return std::nullopt;
    const auto entry = board_identity::chip_label_for_model(*model);
    if (!entry) return std::nullopt;
    return entry->chip_id;
}

std::string psu_inventory_text(const config::PowerConfig& power) {
    if (power.psu_override && power.psu_override->enabled &&
        !brovand_common::text::trim(power.psu_override->model).empty()) {
        return fmt::format("override:{}@{}V", power.psu_override->model,
                           brovand_common::text::display_f64(power.psu_override->voltage_v));
    }
    return "smart-detect";
}

std::string_view controller_family(PicType kind) {
    switch (kind) {
        case PicType::Pic16F1704:
            return "pic16";
        case PicType::DsPic33EP:
            return "dspic";
        case PicType::NoPic:
            return "nopic";
    }
    return "nopic";
}

HardwareInventory hardware_inventory(const config::BrovandConfig& config, std::uint16_t detected_chip_id,
                                     const brovand_asic::drivers::ChipSpec* chip_spec, PicType kind,
                                     std::size_t chains) {
    HardwareInventory inv;
    const std::uint16_t chip = configured_chip_id(config.mining.model).value_or(detected_chip_id);
    inv.chip_id = fmt::format("0x{:X}", chip);
    inv.pic = std::string(brovand_asic::to_string(kind));
    inv.chains = chains;
    inv.chips_per_chain = chips_per_chain_for_model(config.mining.model)
                              .value_or(chip_spec != nullptr ? chip_spec->chips_per_chain : FALLBACK_CHIPS_PER_CHAIN);
    inv.frequency_mhz = config.mining.frequency_mhz;
    inv.psu = psu_inventory_text(config.power);
    inv.mode = config.mode.active;
    return inv;
}

void log_hardware_inventory(const HardwareInventory& inv) {
    BROVAND_INFO("hw_inventory",
                 "HARDWARE INVENTORY (startup identity — runtime-detected chip enum + dsPIC fw + smart-PSU model are "
                 "logged later during bring-up)",
                 blog::text("chip_id", inv.chip_id), blog::text("pic", inv.pic), blog::field("chains", inv.chains),
                 blog::field("chips_per_chain", inv.chips_per_chain), blog::field("frequency_mhz", inv.frequency_mhz),
                 blog::text("psu", inv.psu), blog::text("mode", inv.mode));
}

at::config::PresetResolution resolve_startup_preset(const std::optional<std::string>& model, PicType kind,
                                                    const at::config::AutoTunerConfig& section) {
    const std::uint16_t chip = configured_chip_id(model).value_or(0);
    const std::optional<std::string> opt_in = brovand_common::env::var(VOLTAGE_AUTOTUNE_ENV);
    std::optional<std::string_view> opt_in_view;
    if (opt_in) opt_in_view = *opt_in;
    const at::config::CapabilityProfile profile =
        at::config::capability_profile_with_voltage_autotune(chip, controller_family(kind), opt_in_view);
    return at::config::resolve_autotuner_settings(section, profile);
}

at::telemetry::AutotunerStatus autotuner_status_seed(bool enabled, const at::config::PresetResolution& resolution) {
    if (!enabled) return at::telemetry::AutotunerStatus::runtime_unavailable();
    at::telemetry::AutotunerStatus status;
    status.enabled = true;
    status.state = "runtime_bootstrap";
    status.phase = "Waiting";
    status.message = "Autotuner waiting for mining stabilization";
    at::telemetry::AutotunerPolicyStatus policy;
    policy.requested_preset = resolution.requested_preset;
    policy.effective_preset = resolution.effective_preset;
    policy.requested_preset_supported = resolution.requested_preset_supported;
    policy.requested_preset_reason = resolution.reason;
    policy.degraded_from_requested = resolution.degraded;
    policy.capabilities = resolution.capability_profile;
    status.policy = std::move(policy);
    return status;
}

brovand_common::runtime::Task<std::shared_ptr<StartupRecords>> start_startup_inventory(
    std::shared_ptr<DaemonContext> context, std::shared_ptr<RunState> run) {
    auto records = std::make_shared<StartupRecords>();
    const config::BrovandConfig& config = context->config;

    // 1. Inventory.
    std::optional<brovand_asic::drivers::ChipSpec> row;
    if (context->chip_spec != nullptr) row = *context->chip_spec;
    records->pic_type = pic_type_for_model(context->seams.hw, config.mining.model, row);
    std::size_t chains = 0;
    if (run->runtime_rx) chains = run->runtime_rx->borrow()->chains.size();
    log_hardware_inventory(hardware_inventory(config, context->chip_id, context->chip_spec, records->pic_type, chains));

    // 2-3. Preset resolution and the autotuner cells.
    records->preset = resolve_startup_preset(config.mining.model, records->pic_type, config.autotuner);
    {
        auto [tx, rx] = bsync::watch::channel(autotuner_status_seed(config.autotuner.enabled, records->preset));
        records->autotuner_status_tx.emplace(std::move(tx));
        records->autotuner_status_rx.emplace(std::move(rx));
    }
    records->telemetry_tx.emplace(bsync::watch::channel(at::telemetry::unavailable_telemetry()).first);
    {
        auto [tx, rx] = bsync::watch::channel(std::optional<at::power_budget::EfficiencySnapshot>{});
        records->efficiency_tx.emplace(std::move(tx));
        records->efficiency_rx.emplace(std::move(rx));
    }
    {
        auto [tx, rx] = bsync::watch::channel(at::telemetry::ChipHealthSnapshot{});
        records->chip_health_tx.emplace(std::move(tx));
        records->chip_health_rx.emplace(std::move(rx));
    }
    {
        auto [tx, rx] = bsync::mpsc::channel<at::LiveTunerCommand>(LIVE_TUNER_QUEUE_CAPACITY);
        records->live_tuner_tx.emplace(std::move(tx));
        records->live_tuner_rx.emplace(std::move(rx));
    }
    {
        auto [tx, rx] = bsync::mpsc::channel<AutotunerControl>(AUTOTUNER_CONTROL_QUEUE_CAPACITY);
        records->autotuner_control_tx.emplace(std::move(tx));
        records->autotuner_control_rx.emplace(std::move(rx));
    }

    // 4. Job Declaration: the channel starts with the status of the settings
    // alone; the supervisor runs whether or not the section is enabled.
    {
        brovand_common::clock::Clock& clock = *context->seams.clock;
        const auto wall_s = static_cast<std::uint64_t>(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count()));
        auto initial = runtime::job_declaration::JdRuntimeStatus::from_settings(
            runtime::job_declaration::from_config(config.job_declaration), wall_s);
        auto [tx, rx] = bsync::watch::channel(std::move(initial));
        // The pool router takes its receiver from the run's state.
        run->jd_status_rx.emplace(rx);
        records->jd_status_rx.emplace(std::move(rx));
        const brovand_common::runtime::Executor executor = co_await boost::asio::this_coro::executor;
        runtime::job_declaration::spawn_supervisor(context->tasks(executor), clock, config.job_declaration,
                                                   std::move(tx), context->shutdown);
    }

    // 5. Hardware identity.
    // The slot holds the unresolved record until the collection below
    // replaces it, so its holders always find a value.
    records->hardware = std::make_shared<HardwareInfoCell>();
    records->hardware->set(runtime::hardware_info::HardwareInfo{});
    {
        const brovand_hal::HwEnv env = context->seams.hw;
        const config::BrovandConfig copy = config;
        auto job = [env, copy] { return runtime::hardware_info::collect_hardware_info(env, copy); };
        auto info = co_await brovand_common::runtime::run_blocking(std::move(job));
        if (info) {
            std::lock_guard lock(records->hardware->mutex);
            records->hardware->info = std::move(*info);
        }
    }

    // 6. Curtailment records and the energy queue.
    records->curtailment = std::make_shared<CurtailmentCell>();
    records->curtailment_flag = std::make_shared<std::atomic<bool>>(false);
    {
        auto [tx, rx] = bsync::mpsc::channel<EnergyEvent>(ENERGY_QUEUE_CAPACITY);
        records->energy_tx.emplace(std::move(tx));
        records->energy_rx.emplace(std::move(rx));
    }
    co_return records;
}

}  // namespace brovand::daemon
