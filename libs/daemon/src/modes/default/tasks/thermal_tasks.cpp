#include <brovand/modes/default/tasks/thermal_tasks.hpp>

#include <brovand/modes/default/thermal/protective_actions.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_hal/adc.hpp>
#include <brovand_hal/ina226.hpp>

#include <fmt/format.h>

#include <cmath>

namespace brovand::daemon {

namespace blog = brovand_common::log;
namespace dsp = brovand_api_types::dispatcher;
using brovand_common::runtime::Task;
using brovand_common::sync::CancellationToken;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";

// Sends the off-grid actions in their order: the sleep or wake request,
// then the ceiling.
Task<void> apply_offgrid_actions(const OffGridTaskInputs& in, brovand_thermal::OffGridActions actions) {
    if (in.curtailment) {
        if (actions.request_sleep) (void)co_await brovand_thermal::request_sleep(*in.curtailment);
        if (actions.request_wake) (void)co_await brovand_thermal::request_wake(*in.curtailment);
    }
    if (!actions.ceiling_mhz) co_return;
    std::string error = "channel closed";
    bool sent = false;
    if (in.energy) {
        auto r = in.energy->try_send(EnergyEvent{dsp::FrequencyLimitSource::OffGrid, *actions.ceiling_mhz});
        sent = r.has_value();
        if (!sent) error = std::string(r.error().message());
    }
    if (sent) co_return;
    if (actions.wake_ceiling) {
        BROVAND_WARN(TARGET, "Off-grid wake freq command failed", blog::text("error", error));
    } else {
        BROVAND_WARN(TARGET, "Off-grid freq command send failed", blog::text("error", error));
    }
}

// A meter reading for the dispatcher, from a sensor that is the unit's meter.
void publish_meter(const OffGridTaskInputs& in, const std::optional<std::string>& label,
                   std::optional<work_dispatcher::WallMeterReading> reading) {
    if (in.meter && label) (void)in.meter->send_replace(std::move(reading));
}

}  // namespace

Task<void> energy_forwarder_task(EnergyReceiver energy, DispatcherCommandSender commands, CancellationToken shutdown) {
    const std::optional<DispatcherCommandSender> queue(std::move(commands));
    for (;;) {
        auto got = co_await brovand_common::runtime::select(shutdown.cancelled(), energy.recv());
        if (got.index() == 0) co_return;
        auto& event = std::get<1>(got);
        if (!event) co_return;
        (void)send_frequency_limit(queue, 255, event->max_freq_mhz, event->source);
    }
}

AdcOpener adc_opener(brovand_hal::HwEnv env, config::AdcBackendConfig config,
                     std::optional<brovand_hal::i2c::I2cServiceHandle> service) {
    return [env = std::move(env), config = std::move(config),
            service = std::move(service)]() -> brovand_hal::HalResult<std::unique_ptr<brovand_hal::adc::AdcBackend>> {
        const auto* ina = std::get_if<config::AdcBackendConfig::Ina226>(&config.backend);
        if (ina != nullptr && ina->i2c_bus == 0 && service) {
            auto opened = brovand_hal::ina226::Ina226Backend::open_via_service(env, *service, *ina);
            if (!opened) return std::unexpected(std::move(opened.error()));
            return std::unique_ptr<brovand_hal::adc::AdcBackend>(std::move(*opened));
        }
        return brovand_hal::adc::open_adc_backend(env, config);
    };
}

Task<void> offgrid_controller_task(OffGridTaskInputs in, CancellationToken shutdown) {
    brovand_common::clock::Clock& clock = *in.clock;
    brovand_thermal::OffGridController controller(in.thresholds, in.ceiling_mhz, in.min_frequency_mhz,
                                                  in.freq_step_mhz, clock.now());
    brovand_hal::HalResult<std::unique_ptr<brovand_hal::adc::AdcBackend>> opened =
        in.open_sensor ? in.open_sensor()
                       : brovand_hal::HalResult<std::unique_ptr<brovand_hal::adc::AdcBackend>>(
                             std::unexpected(brovand_hal::HalError::other("no ADC backend")));
    if (!opened) {
        const std::string error(opened.error().to_string());
        Task<void> applying = apply_offgrid_actions(in, controller.on_sensor_error());
        co_await std::move(applying);
        if (in.status) (void)in.status->send_replace(controller.sensor_fault_status(clock.now(), in.sensor_label, in.has_current,
                                                                    fmt::format("ADC init failed: {}", error)));
        BROVAND_ERROR(TARGET, "Off-grid ADC init failed — forcing curtailment sleep fail-safe", blog::text("error", error));
        co_return;
    }
    std::shared_ptr<brovand_hal::adc::AdcBackend> sensor(std::move(*opened));
    const std::string name(sensor->name());
    const bool has_current = sensor->has_current();
    // Only a sensor that measures the unit's input counts as its meter.
    const std::optional<std::string> meter_label = work_dispatcher::wall_meter_label(name, has_current);

    const brovand_common::clock::Duration period = brovand_thermal::offgrid_loop_interval(in.loop_interval_ms);
    brovand_common::clock::Interval ticks = brovand_common::clock::interval(clock, period);
    BROVAND_INFO(TARGET, "Off-grid controller running — monitoring voltage every {} ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(period).count(), blog::text("sensor", name),
                 blog::field("has_current", has_current));
    for (;;) {
        auto woke = co_await brovand_common::runtime::select(shutdown.cancelled(), ticks.tick());
        if (woke.index() == 0) {
            BROVAND_INFO(TARGET, "Off-grid controller stopping");
            co_return;
        }
        auto job = [sensor] { return sensor->read(); };
        auto joined = co_await brovand_common::runtime::run_blocking(std::move(job));
        brovand_hal::HalResult<brovand_hal::adc::AdcReading> reading =
            joined ? std::move(*joined)
                   : brovand_hal::HalResult<brovand_hal::adc::AdcReading>(
                         std::unexpected(brovand_hal::HalError::other(std::string(joined.error().panic_message()))));
        if (!reading) {
            publish_meter(in, meter_label, std::nullopt);
            const std::string error(reading.error().to_string());
            Task<void> applying = apply_offgrid_actions(in, controller.on_sensor_error());
            co_await std::move(applying);
            if (in.status) (void)in.status->send_replace(controller.sensor_fault_status(clock.now(), name, has_current,
                                                                        fmt::format("ADC read failed: {}", error)));
            BROVAND_WARN(TARGET, "Off-grid ADC read failed — entering sensor_fault and curtailment sleep",
                         blog::text("error", error), blog::text("sensor", name));
            continue;
        }
        const brovand_thermal::AdcReading r{reading->volts, reading->amps, reading->watts};
        if (meter_label && std::isfinite(reading->watts) && reading->watts > 0.0F) {
            publish_meter(in, meter_label, work_dispatcher::WallMeterReading{reading->watts, *meter_label, clock.now()});
        } else {
            publish_meter(in, meter_label, std::nullopt);
        }
        Task<void> applying = apply_offgrid_actions(in, controller.on_reading(clock.now(), r));
        co_await std::move(applying);
        if (in.status) (void)in.status->send_replace(controller.status(clock.now(), name, has_current));
    }
}

}  // namespace brovand::daemon
