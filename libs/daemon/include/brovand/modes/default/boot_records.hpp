#pragma once
// A run's boot records: the milestones it passes (the boot-phase tracker)
// and the phases of its bring-up (the boot timeline), each phase and each
// milestone recorded once, at the first time it is reached. Every mode that
// brings hardware up records into them; the API it serves from shows them.

#include <brovand_api/boot_phase_tracker.hpp>
#include <brovand_api_types/boot_timeline.hpp>
#include <brovand_common/clock.hpp>

#include <memory>

namespace brovand_api {
struct AppState;
}

namespace brovand::daemon {

struct BootRecords {
    std::shared_ptr<brovand_api::boot_phase_tracker::BootPhaseTracker> phases;
    std::shared_ptr<brovand_api_types::BootTimeline> timeline;
};

// Both records, empty.
[[nodiscard]] BootRecords new_boot_records();

// Enters `phase` at the clock's wall time (the system clock without one);
// nothing when the records have no timeline.
void enter_boot_phase(const BootRecords& boot, brovand_api_types::GenericBootState phase,
                      const brovand_common::clock::Clock* clock);
// Records `milestone` at the clock's wall time; nothing without a tracker.
void record_boot_milestone(const BootRecords& boot, brovand_api::boot_phase_tracker::BootPhase milestone,
                           const brovand_common::clock::Clock* clock);

// Serves the records the run has from `state` (what it lacks keeps the
// state's own).
void install_boot_records(brovand_api::AppState& state, const BootRecords& boot);

}  // namespace brovand::daemon
