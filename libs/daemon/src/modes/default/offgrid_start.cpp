/*
 * Brings up the two power controllers of a run: the off-grid battery controller and the solar
 * policy. Small pure helpers turn the configuration into thresholds, floors and labels, and one
 * coroutine passes them to the tasks it spawns. Each controller has a watch channel whose receiver
 * is returned in OffGridStart, while the sender goes to the task that publishes. Off-grid is
 * handled first. Both take the mining frequency as ceiling and respect the chips' own floor, and
 * both are spawned with the context's mining_stop.
 */
#include <brovand/modes/default/offgrid_start.hpp>
#include <brovand/work_dispatcher/frequency.hpp>

#include <brovand_api/routes/energy/solar_support.hpp>
#include <brovand_api/routes/energy/solar_provider.hpp>
#include <brovand_api/runtime_status.hpp>
#include <brovand_common/log.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <type_traits>
#include <variant>

namespace brovand::daemon {

namespace blog = brovand_common::log;
namespace bsync = brovand_common::sync;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";

}  // namespace

// Gives the label shown for the sensor and whether it also measures current. A sysfs ADC does not,
// so the task is told has_current = false for it.
SensorDescription sensor_description(const std::optional<config::AdcBackendConfig>& adc) {
    if (!adc) return {"Unconfigured", false};
    return std::visit(
        [](const auto& backend) -> SensorDescription {
            using B = std::decay_t<decltype(backend)>;
            if constexpr (std::is_same_v<B, config::AdcBackendConfig::Ina226>) {
                return {"INA226", true};
            } else if constexpr (std::is_same_v<B, config::AdcBackendConfig::Sysfs>) {
                return {"Sysfs ADC", false};
            } else {
                // Takes in whatever alternative is not named above, so a new backend added to the
                // variant would compile and be labelled Simulated until it gets its own branch.
                return {"Simulated", true};
            }
        },
        adc->backend);
}

// The values are passed by position, so their order here must match the member order of
// brovand_thermal::BatteryThresholds.
brovand_thermal::BatteryThresholds offgrid_thresholds(const config::OffGridConfig& offgrid) {
    const config::BatteryThresholds t = config::battery_thresholds(offgrid);
    return {t.critical_v, t.low_v, t.nominal_v, t.high_v, t.full_v, t.recovery_v};
}

// In the start step below this serves only to build the fault status when no ADC is configured;
// the running task gets the same settings through OffGridTaskInputs.
brovand_thermal::OffGridController offgrid_controller(const config::OffGridConfig& offgrid,
                                                      std::uint16_t mining_frequency_mhz,
                                                      brovand_common::clock::Instant now) {
    return brovand_thermal::OffGridController(offgrid_thresholds(offgrid), mining_frequency_mhz,
                                              offgrid.min_frequency_mhz, offgrid.freq_step_mhz, now);
}

// A target of 0 counts as unset. Target 900 and max 1200 give 900, target 0 and max 1200 give
// 1200, and 0 with 0 gives 1, so the result is never 0.
std::uint32_t solar_nominal_watts(std::uint32_t target_watts, std::uint32_t max_watts) {
    return target_watts != 0 ? target_watts : std::max<std::uint32_t>(max_watts, 1);
}

// An absent profile compares unequal to both strings and gives false, which agrees with the "grid"
// default used for the status.
bool solar_source_flag(const std::optional<std::string>& source_profile) {
    return source_profile == "direct_dc" || source_profile == "solar_battery";
}

// Example: an off-grid minimum of 50 is raised to 100, a chip floor of 250 raises it to 250, and a
// mining frequency of 200 then pulls it down to 200 with clamped_from = 250. The off-grid section
// counts here even when it is present but not enabled.
SolarFloor solar_frequency_floor(const std::optional<config::OffGridConfig>& offgrid,
                                 std::uint16_t mining_frequency_mhz, std::uint16_t chip_floor_mhz) {
    SolarFloor out;
    std::uint16_t floor = offgrid ? offgrid->min_frequency_mhz : std::uint16_t{200};
    if (floor <= 100) floor = 100;
    floor = std::max(floor, chip_floor_mhz);
    // The floor must not exceed the ceiling, so the ceiling wins even over the chip floor.
    // clamped_from keeps the refused value for the caller's warning.
    if (mining_frequency_mhz < floor) {
        out.clamped_from = floor;
        floor = mining_frequency_mhz;
    }
    out.floor_mhz = floor;
    return out;
}

// The shared pointers are taken by value so that the coroutine frame keeps their objects alive
// across suspensions; config is a reference into the context and depends on that.
brovand_common::runtime::Task<OffGridStart> start_offgrid_and_solar(std::shared_ptr<DaemonContext> context,
                                                                    std::shared_ptr<RunState> run,
                                                                    std::shared_ptr<StartupRecords> records) {
    OffGridStart out;
    const config::BrovandConfig& config = context->config;
    const brovand_common::runtime::Executor executor = co_await boost::asio::this_coro::executor;
    const std::uint16_t mining_mhz = config.mining.frequency_mhz;
    // The tasks receive this clock as a raw pointer, so the object behind the context's seam has
    // to outlive them.
    brovand_common::clock::Clock& clock = *context->seams.clock;

    // The dispatcher raises any ceiling below the chips' own floor to it:
    // neither controller may name a frequency the chips cannot take.
    const std::uint16_t chip_floor =
        context->chip_id != 0 ? brovand::work_dispatcher::frequency_floor(context->chip_id) : std::uint16_t{0};

    const std::optional<config::OffGridConfig>& offgrid = config.power.offgrid;
    if (offgrid && offgrid->enabled) {
        // A named pair, not a structured binding: the sender is used after a
        // suspension, which GCC 12 miscompiles for bindings in coroutines.
        auto status = bsync::watch::channel(std::optional<brovand_thermal::OffGridStatus>{});
        // The receiver is handed out before the ADC is looked at, so a reader gets a status
        // channel with a sensor and without one.
        out.offgrid_status.emplace(std::move(status.second));
        BROVAND_INFO(TARGET, "Off-grid mode ENABLED — voltage-based curtailment active");
        BROVAND_INFO(TARGET, "  Battery preset: {} , freq step: {} MHz, min freq: {} MHz", offgrid->battery_preset,
                     offgrid->freq_step_mhz, offgrid->min_frequency_mhz);
        const SensorDescription sensor = sensor_description(offgrid->adc);
        if (offgrid->adc) {
            OffGridTaskInputs inputs{
                .thresholds = offgrid_thresholds(*offgrid),
                .ceiling_mhz = mining_mhz,
                .min_frequency_mhz = std::max(offgrid->min_frequency_mhz, chip_floor),
                .freq_step_mhz = offgrid->freq_step_mhz,
                .loop_interval_ms = offgrid->loop_interval_ms,
                .open_sensor = adc_opener(context->seams.hw, *offgrid->adc, context->i2c_service),
                .sensor_label = sensor.label,
                .has_current = sensor.has_current,
                .status = std::move(status.first),
                .curtailment = records->curtailment,
                .energy = records->energy_tx,
                .clock = &clock,
                .meter = run->wall_meter_tx,
            };
            context->tasks(executor).spawn(offgrid_controller_task(std::move(inputs), context->mining_stop));
        } else {
            // Battery protection must not run blind: sleep instead.
            const brovand_thermal::OffGridController controller = offgrid_controller(*offgrid, mining_mhz, clock.now());
            // The sleep request is awaited before the fault status is published, so the status
            // does not run ahead of the request.
            if (records->curtailment) (void)co_await brovand_thermal::request_sleep(*records->curtailment);
            (void)status.first.send_replace(controller.sensor_fault_status(clock.now(), "Unconfigured", false,
                                                                        std::string(OFFGRID_NO_ADC_REASON)));
            // The channel must keep its value after this step: the API holds
            // the receiver and the sender stays with the run's state.
            out.offgrid_status_tx.emplace(std::move(status.first));
            BROVAND_ERROR(TARGET, "Off-grid mode enabled without ADC backend — forcing curtailment sleep fail-safe");
        }
    }

    const std::optional<config::SolarConfig>& solar = config.power.solar;
    if (!solar || !solar->enabled) co_return out;

    const SolarFloor floor = solar_frequency_floor(offgrid, mining_mhz, chip_floor);
    if (floor.clamped_from) {
        BROVAND_WARN(TARGET, "off-grid/solar frequency floor exceeds the mining ceiling; clamping floor to ceiling",
                     blog::field("mining_frequency_mhz", mining_mhz),
                     blog::field("offgrid_min_frequency_mhz", *floor.clamped_from));
    }

    // One seed serves as the returned solar_seed and as the first value of the watch channel, so a
    // reader sees the same state from either before the task publishes.
    SolarRuntimeStatus seed;
    seed.provider = solar->inverterBrand;
    seed.transport = brovand_api::rest::classify_provider_endpoint(solar->inverterBrand, solar->apiEndpoint);
    seed.action = "booting";
    seed.message = "Solar policy waiting for first provider sample";
    seed.solar_only_mode = solar->solarOnlyMode;
    seed.source_profile = config.power.source_profile.value_or("grid");
    // No provider sample yet: degraded until the first one, unless the
    // load is entered by hand.
    seed.power_input_mode = std::string(brovand_api::power_input_mode(solar->inverterBrand, false, true, false));
    if (run->power_rx) {
        // The reading is copied out, so the borrow ends with this statement.
        const PowerReading reading = *run->power_rx->borrow();
        seed.miner_load = brovand_api::rest::miner_load_source_text({reading.watts, reading.source, reading.calibrated});
    }
    out.solar_seed = seed;
    // A structured binding is fine here because solar_tx is not used after a suspension.
    auto [solar_tx, solar_rx] = bsync::watch::channel(seed);
    out.solar_status.emplace(std::move(solar_rx));

    SolarTaskInputs inputs;
    inputs.settings = *solar;
    inputs.source_profile = seed.source_profile;
    inputs.battery_backed = solar_source_flag(config.power.source_profile);
    inputs.ceiling_mhz = mining_mhz;
    inputs.floor_mhz = floor.floor_mhz;
    inputs.nominal_watts = solar_nominal_watts(config.power.target_watts, config.power.max_watts);
    inputs.energy = records->energy_tx;
    inputs.curtailment = records->curtailment;
    inputs.curtailed = records->curtailment_flag;
    inputs.status.emplace(std::move(solar_tx));
    inputs.verification = out.solar_verification;
    // Both receivers are copied, so the run keeps its own. A missing one leaves the task's
    // optional empty.
    if (run->power_rx) inputs.power.emplace(*run->power_rx);
    if (run->runtime_rx) inputs.miner.emplace(*run->runtime_rx);
    inputs.clock = &clock;
    context->tasks(executor).spawn(solar_policy_task(std::move(inputs), context->mining_stop));
    co_return out;
}

}  // namespace brovand::daemon
