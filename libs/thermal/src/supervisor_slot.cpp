/*
 * Holds one status receiver and its enabled flag behind a mutex: the first install wins, later
 * ones return false and change nothing, and readers get copies.
 */
#include <brovand_thermal/supervisor_slot.hpp>

namespace brovand_thermal {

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

}  // namespace brovand_thermal
