#include <brovand/daemon/tasks/thermal_tasks.hpp>

#include <brovand_common/select.hpp>

#include <chrono>
#include <cmath>

namespace brovand::daemon {

using brovand_common::runtime::Task;
using brovand_common::sync::CancellationToken;

OffGridController::OffGridController(float critical_v, float low_v, float reference_v, float high_v, float full_v,
                                     float recovery_v, std::uint16_t current_mhz, std::uint16_t min_mhz,
                                     std::uint16_t step_mhz)
    : m_thresholds{critical_v, low_v, reference_v, high_v, full_v, recovery_v},
      m_current_mhz(current_mhz),
      m_min_mhz(min_mhz),
      m_step_mhz(step_mhz) {}

SupervisorSnapshot SupervisorSnapshot::sensor_fault(const OffGridController& controller, std::string sensor_label,
                                                    bool has_current, std::string reason) {
    SupervisorSnapshot s;
    s.code = "sensor_fault";
    s.label = "Sensor fault";
    s.sensor_label = std::move(sensor_label);
    s.has_current = has_current;
    s.reason = std::move(reason);
    s.thresholds = controller.thresholds();
    return s;
}

bool SupervisorSnapshotSlot::install(SupervisorStatusReceiver receiver, bool enabled) {
    std::lock_guard lock(m_mutex);
    if (m_receiver) return false;
    m_receiver.emplace(std::move(receiver));
    m_enabled = enabled;
    return true;
}

std::optional<SupervisorStatusReceiver> SupervisorSnapshotSlot::receiver() const {
    std::lock_guard lock(m_mutex);
    return m_receiver;
}

bool SupervisorSnapshotSlot::enabled() const {
    std::lock_guard lock(m_mutex);
    return m_enabled;
}

Task<void> offgrid_controller_task(OffGridTaskInputs inputs, CancellationToken shutdown) {
    // The energy queue's receiver belongs to later tasks; this one only holds
    // its sender and the status channel until the stop.
    co_await shutdown.cancelled();
    (void)inputs;
}

Task<void> solar_policy_task(SolarTaskInputs inputs, CancellationToken shutdown) {
    co_await shutdown.cancelled();
    (void)inputs;
}

Task<void> thermal_supervisor_task(CancellationToken shutdown, ThermalSupervisorInputs inputs) {
    const float seconds = std::isfinite(inputs.thermal.pid_interval_s) && inputs.thermal.pid_interval_s > 0.0F
                              ? inputs.thermal.pid_interval_s
                              : 5.0F;
    const auto period = std::chrono::duration_cast<brovand_common::clock::Duration>(
        std::chrono::duration<double>(static_cast<double>(seconds)));
    brovand_common::clock::Interval ticks = brovand_common::clock::interval(*inputs.clock, period);
    for (;;) {
        auto woke = co_await brovand_common::runtime::select(shutdown.cancelled(), ticks.tick());
        if (woke.index() == 0) co_return;
        if (inputs.safety_liveness) inputs.safety_liveness->fetch_add(1, std::memory_order_relaxed);
        if (inputs.curtailment && inputs.dispatcher_curtailment) {
            inputs.dispatcher_curtailment->store(inputs.curtailment->get().sleep_requested);
        }
    }
}

}  // namespace brovand::daemon
