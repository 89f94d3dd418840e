#pragma once
// Three small tasks that turn what the running autotuner reports (its status,
// its efficiency estimate, its chip-health list) into live events for the
// dashboard, with the age of the data and whether it is stale. They have no
// timer: each publishes when, and only when, its watched value changes.

#include <brovand_autotuner/power_budget.hpp>
#include <brovand_autotuner/telemetry/records.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/watch.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brovand::daemon {

// The live-event broadcast the publishers send on (the second of the run's
// two 64-entry channels).
using LiveEventSender = brovand_common::sync::broadcast::Sender<std::string>;

using AutotunerStatusReceiver = brovand_common::sync::watch::Receiver<brovand_autotuner::telemetry::AutotunerStatus>;
using EfficiencyReceiver =
    brovand_common::sync::watch::Receiver<std::optional<brovand_autotuner::power_budget::EfficiencySnapshot>>;
using ChipHealthReceiver = brovand_common::sync::watch::Receiver<brovand_autotuner::telemetry::ChipHealthSnapshot>;

// Data older than this many seconds is stale.
inline constexpr std::uint64_t AUTOTUNER_STALE_AFTER_S = 15;

// The events as compact JSON with sorted keys. `now_s` is the wall clock in
// Unix seconds, none when it cannot be read (the age is then 0).
[[nodiscard]] std::string autotuner_status_event(const brovand_autotuner::telemetry::AutotunerStatus& status,
                                                 std::optional<std::uint64_t> now_s);
[[nodiscard]] std::string efficiency_event(const brovand_autotuner::power_budget::EfficiencySnapshot& snapshot,
                                           std::optional<std::uint64_t> now_s);
[[nodiscard]] std::string chip_health_event(const brovand_autotuner::telemetry::ChipHealthSnapshot& health,
                                            std::optional<std::uint64_t> now_s);

// Each ends on the token or when the autotuner side drops its sender. The
// value the receiver held when it was created is not published. `clock`
// gives the wall time (the system clock when null) and outlives the task.
[[nodiscard]] brovand_common::runtime::Task<void> autotuner_status_publisher(
    brovand_common::sync::CancellationToken shutdown, LiveEventSender events, AutotunerStatusReceiver status,
    const brovand_common::clock::Clock* clock = nullptr);
[[nodiscard]] brovand_common::runtime::Task<void> efficiency_publisher(brovand_common::sync::CancellationToken shutdown,
                                                                       LiveEventSender events,
                                                                       EfficiencyReceiver efficiency,
                                                                       const brovand_common::clock::Clock* clock = nullptr);
[[nodiscard]] brovand_common::runtime::Task<void> chip_health_publisher(
    brovand_common::sync::CancellationToken shutdown, LiveEventSender events, ChipHealthReceiver chip_health,
    const brovand_common::clock::Clock* clock = nullptr);

}  // namespace brovand::daemon
