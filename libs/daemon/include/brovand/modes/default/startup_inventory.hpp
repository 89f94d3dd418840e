#pragma once
// The start-up records of the mining run, right after the runtime state is
// seeded: the one-line hardware inventory, the autotuner's status seeds (the
// API shows them before any autotuner runs), the Job Declaration supervisor,
// the resolved hardware identity, and the shared curtailment records the
// energy and thermal tasks coordinate through.

#include <brovand/config/config.hpp>
#include <brovand/modes/default/context.hpp>
#include <brovand/modes/default/runtime_seed.hpp>
#include <brovand/modes/default/tasks/runtime_tasks.hpp>
#include <brovand/modes/default/tasks/thermal_tasks.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand/runtime/job_declaration.hpp>

#include <brovand_api/state.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_asic/pic_type.hpp>
#include <brovand_autotuner/config/presets.hpp>
#include <brovand_autotuner/telemetry/records.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/watch.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brovand::daemon {

inline constexpr std::string_view VOLTAGE_AUTOTUNE_ENV = "BROVA_AM2_VOLTAGE_AUTOTUNE";
// Chips per chain when neither the model nor the chip family says.
inline constexpr std::uint8_t FALLBACK_CHIPS_PER_CHAIN = 63;

// The fields of the hardware inventory line.
struct HardwareInventory {
    // "0x1398".
    std::string chip_id;
    // "pic16f1704", "dspic33ep" or "nopic".
    std::string pic;
    std::size_t chains = 0;
    std::uint8_t chips_per_chain = 0;
    std::uint16_t frequency_mhz = 0;
    // "override:APW12@12.5V" or "smart-detect".
    std::string psu;
    std::string mode;
    friend bool operator==(const HardwareInventory&, const HardwareInventory&) = default;
};

// The chip id of the configured model's board-identity entry, when it names
// one.
[[nodiscard]] std::optional<std::uint16_t> configured_chip_id(const std::optional<std::string>& model);

// "override:{model}@{voltage}V" with the PSU override (enabled, with a
// model), else "smart-detect".
[[nodiscard]] std::string psu_inventory_text(const config::PowerConfig& power);

// "pic16", "dspic" or "nopic": the autotuner's controller family.
[[nodiscard]] std::string_view controller_family(brovand_asic::PicType kind);

// The inventory: the configured model's chip id (else the detected one),
// the resolved controller kind, the chain count, chips per chain (the
// model's, else the chip family's, else 63), the configured frequency, the
// PSU text and the configured mode.
[[nodiscard]] HardwareInventory hardware_inventory(const config::BrovandConfig& config, std::uint16_t detected_chip_id,
                                                   const brovand_asic::drivers::ChipSpec* chip_spec,
                                                   brovand_asic::PicType kind, std::size_t chains);

// INFO (target hw_inventory) "HARDWARE INVENTORY (startup identity — ...)".
void log_hardware_inventory(const HardwareInventory& inventory);

// The capability profile of the configured model's chip id (0 when the
// model names none) under the controller family, with the voltage-autotune
// opt-in of BROVA_AM2_VOLTAGE_AUTOTUNE, and the [autotuner] settings resolved
// against it.
[[nodiscard]] brovand_autotuner::config::PresetResolution resolve_startup_preset(
    const std::optional<std::string>& model, brovand_asic::PicType kind,
    const brovand_autotuner::config::AutoTunerConfig& section);

// The autotuner status before an autotuner runs: enabled, state
// "runtime_bootstrap", phase "Waiting", the resolution's presets; or the
// runtime-unavailable record when the autotuner is off.
[[nodiscard]] brovand_autotuner::telemetry::AutotunerStatus autotuner_status_seed(
    bool enabled, const brovand_autotuner::config::PresetResolution& resolution);

// The resolved hardware identity, read by the API.
using HardwareInfoCell = brovand_api::HardwareInfoSlot;

// What this step creates; later steps take their ends from here.
struct StartupRecords {
    // The board's resolved controller kind.
    brovand_asic::PicType pic_type = brovand_asic::PicType::Pic16F1704;
    brovand_autotuner::config::PresetResolution preset;

    std::optional<brovand_common::sync::watch::Sender<brovand_autotuner::telemetry::AutotunerStatus>> autotuner_status_tx;
    std::optional<AutotunerStatusReceiver> autotuner_status_rx;
    std::optional<brovand_common::sync::watch::Sender<brovand_autotuner::telemetry::CharacterizationTelemetry>>
        telemetry_tx;
    std::optional<brovand_common::sync::watch::Sender<std::optional<brovand_autotuner::power_budget::EfficiencySnapshot>>>
        efficiency_tx;
    std::optional<EfficiencyReceiver> efficiency_rx;
    std::optional<brovand_common::sync::watch::Sender<brovand_autotuner::telemetry::ChipHealthSnapshot>> chip_health_tx;
    std::optional<ChipHealthReceiver> chip_health_rx;
    std::optional<brovand_autotuner::LiveTunerCommandSender> live_tuner_tx;
    std::optional<brovand_autotuner::LiveTunerCommandReceiver> live_tuner_rx;
    std::optional<brovand_common::sync::mpsc::Sender<AutotunerControl>> autotuner_control_tx;
    std::optional<brovand_common::sync::mpsc::Receiver<AutotunerControl>> autotuner_control_rx;

    // The Job Declaration supervisor's status (it holds the sender).
    std::optional<brovand_common::sync::watch::Receiver<runtime::job_declaration::JdRuntimeStatus>> jd_status_rx;

    std::shared_ptr<HardwareInfoCell> hardware;

    SharedCurtailment curtailment;
    SharedBool curtailment_flag;
    std::optional<EnergySender> energy_tx;
    std::optional<EnergyReceiver> energy_rx;
};

// The whole step: inventory line, preset resolution and status seeds, the
// Job Declaration supervisor spawned into the run's scope (its status
// receiver also goes to `run->jd_status_rx`), the hardware
// identity (collected on the blocking pool: it may probe the PSU), the
// curtailment records and the energy queue.
[[nodiscard]] brovand_common::runtime::Task<std::shared_ptr<StartupRecords>> start_startup_inventory(
    std::shared_ptr<DaemonContext> context, std::shared_ptr<RunState> run);

}  // namespace brovand::daemon
