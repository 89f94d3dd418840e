#include <brovand/daemon/offgrid_start.hpp>

#include <brovand_api/rest/late.hpp>
#include <brovand_api/boot_phase_tracker.hpp>
#include <brovand_common/log.hpp>

#include <boost/asio/this_coro.hpp>

#include <type_traits>
#include <variant>

namespace brovand::daemon {

namespace blog = brovand_common::log;
namespace bsync = brovand_common::sync;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";

}  // namespace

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
                return {"Simulated", true};
            }
        },
        adc->backend);
}

OffGridController offgrid_controller(const config::OffGridConfig& offgrid, std::uint16_t mining_frequency_mhz) {
    const config::BatteryThresholds t = config::battery_thresholds(offgrid);
    return OffGridController(t.critical_v, t.low_v, t.nominal_v, t.high_v, t.full_v, t.recovery_v,
                             mining_frequency_mhz, offgrid.min_frequency_mhz, offgrid.freq_step_mhz);
}

bool solar_source_flag(const std::optional<std::string>& source_profile) {
    return source_profile == "direct_dc" || source_profile == "solar_battery";
}

SolarFloor solar_frequency_floor(const std::optional<config::OffGridConfig>& offgrid,
                                 std::uint16_t mining_frequency_mhz) {
    SolarFloor out;
    std::uint16_t floor = offgrid ? offgrid->min_frequency_mhz : std::uint16_t{200};
    if (floor <= 100) floor = 100;
    if (mining_frequency_mhz < floor) {
        out.clamped_from = floor;
        floor = mining_frequency_mhz;
    }
    out.floor_mhz = floor;
    return out;
}

brovand_common::runtime::Task<OffGridStart> start_offgrid_and_solar(std::shared_ptr<DaemonContext> context,
                                                                    std::shared_ptr<RunState> run,
                                                                    std::shared_ptr<StartupRecords> records) {
    OffGridStart out;
    const config::BrovandConfig& config = context->config;
    const brovand_common::runtime::Executor executor = co_await boost::asio::this_coro::executor;
    const std::uint16_t mining_mhz = config.mining.frequency_mhz;

    const std::optional<config::OffGridConfig>& offgrid = config.power.offgrid;
    if (offgrid && offgrid->enabled) {
        auto [status_tx, status_rx] = bsync::watch::channel(std::optional<SupervisorSnapshot>{});
        out.offgrid_status.emplace(std::move(status_rx));
        BROVAND_INFO(TARGET, "Off-grid mode ENABLED — voltage-based curtailment active");
        BROVAND_INFO(TARGET, "  Battery preset: {} , freq step: {} MHz, min freq: {} MHz", offgrid->battery_preset,
                     offgrid->freq_step_mhz, offgrid->min_frequency_mhz);
        const config::BatteryThresholds thresholds = config::battery_thresholds(*offgrid);
        const SensorDescription sensor = sensor_description(offgrid->adc);
        if (offgrid->adc) {
            OffGridTaskInputs inputs{
                .thresholds = thresholds,
                .freq_step_mhz = offgrid->freq_step_mhz,
                .current_mhz = mining_mhz,
                .min_frequency_mhz = offgrid->min_frequency_mhz,
                .loop_interval_ms = offgrid->loop_interval_ms,
                .adc = *offgrid->adc,
                .sensor_label = sensor.label,
                .has_current = sensor.has_current,
                .status = std::move(status_tx),
                .curtailment = records->curtailment,
                .energy = *records->energy_tx,
            };
            context->tasks(executor).spawn(offgrid_controller_task(std::move(inputs), context->shutdown));
        } else {
            // Battery protection must not run without a sensor: sleep instead.
            const OffGridController controller = offgrid_controller(*offgrid, mining_mhz);
            records->curtailment->request_sleep();
            (void)status_tx.send(SupervisorSnapshot::sensor_fault(controller, "Unconfigured", false,
                                                                  std::string(OFFGRID_NO_ADC_REASON)));
            // The channel must keep its value after this step: the API holds
            // the receiver and the sender stays with the run's state.
            out.offgrid_status_tx.emplace(std::move(status_tx));
            BROVAND_ERROR(TARGET, "Off-grid mode enabled without ADC backend — forcing curtailment sleep fail-safe");
        }
    }

    const std::optional<config::SolarConfig>& solar = config.power.solar;
    if (!solar || !solar->enabled) co_return out;

    const bool source_flag = solar_source_flag(config.power.source_profile);
    const SolarFloor floor = solar_frequency_floor(offgrid, mining_mhz);
    if (floor.clamped_from) {
        BROVAND_WARN(TARGET, "off-grid/solar frequency floor exceeds the mining ceiling; clamping floor to ceiling",
                     blog::field("mining_frequency_mhz", mining_mhz),
                     blog::field("offgrid_min_frequency_mhz", *floor.clamped_from));
    }

    SolarStatus seed;
    const brovand_api::rest::late::SolarProviderSupport provider =
        brovand_api::rest::late::SolarProvider::parse(solar->inverterBrand);
    seed.state = "booting";
    seed.note = "Solar policy waiting for first provider sample";
    seed.updated_at_ms = brovand_api::boot_phase_tracker::unix_millis(context->seams.clock->wall_now());
    seed.provider = provider.provider;
    seed.manual_source = provider.provider == "manual";
    if (run->power_rx) seed.miner_load_source = run->power_rx->borrow()->source;
    seed.power_input_mode = config.power.source_profile.value_or("grid");
    out.solar_seed = seed;

    SolarTaskInputs inputs{
        .settings = *solar,
        .provider = provider.provider,
        .source_flag = source_flag,
        .frequency_floor_mhz = floor.floor_mhz,
        .mining_frequency_mhz = mining_mhz,
        .status = std::move(seed),
        .curtailment = records->curtailment,
        .flag = records->curtailment_flag,
        .energy = *records->energy_tx,
        .samples = out.solar_samples,
        .alerts = run->alert_tx,
    };
    context->tasks(executor).spawn(solar_policy_task(std::move(inputs), context->shutdown));
    co_return out;
}

}  // namespace brovand::daemon
