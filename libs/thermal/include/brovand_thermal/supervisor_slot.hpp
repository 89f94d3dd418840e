#pragma once
// Where readers outside the thermal loop (the API's supervisor view) find the
// thermal supervisor's latest snapshot. Only the default run installs one;
// a process without it has no supervisor to show.

#include <brovand_common/sync/watch.hpp>
#include <brovand_thermal/supervisor.hpp>

#include <mutex>
#include <optional>

namespace brovand_thermal {

// The thermal supervisor's snapshot store: empty until the supervisor's
// first step.
using SupervisorStatusSender = brovand_common::sync::watch::Sender<std::optional<SupervisorSnapshot>>;
using SupervisorStatusReceiver = brovand_common::sync::watch::Receiver<std::optional<SupervisorSnapshot>>;

// Installed once per process (a later install keeps the first receiver and
// releases the new one), with whether supervision is configured, so a reader
// can tell a disabled supervisor from one that has not published yet.
class SupervisorSnapshotSlot {
public:
    // False when a receiver was already installed.
    bool install(SupervisorStatusReceiver receiver, bool enabled);
    [[nodiscard]] std::optional<SupervisorStatusReceiver> receiver() const;
    [[nodiscard]] bool enabled() const;

private:
    mutable std::mutex m_mutex;
    std::optional<SupervisorStatusReceiver> m_receiver;
    bool m_enabled = false;
};

}  // namespace brovand_thermal
