#pragma once
// The boot timeline: the milestones the daemon passes on its way to mining,
// each with the wall-clock time it was reached. The running mode records
// into it; the API serves it.

#include <brovand_api/runtime_status.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand_api::boot_phase_tracker {

enum class BootPhase : std::uint8_t {
    BootRom = 0,
    Fsbl = 1,
    UBoot = 2,
    KernelBoot = 3,
    InitStart = 4,
    ServicesStart = 5,
    ChainsEnumerated = 6,
    FirstWorkDispatch = 7,
    FirstShareAccepted = 8,
};

// The serialised names: "boot_rom", "fsbl", "u_boot", "kernel_boot",
// "init_start", "services_start", "chains_enumerated", "first_work_dispatch",
// "first_share_accepted".
[[nodiscard]] std::string_view phase_name(BootPhase phase);
// The names in logs: "BootRom", ..., "ServicesStart", ...
[[nodiscard]] std::string_view phase_variant_name(BootPhase phase);

struct PhaseRecord {
    // Milliseconds since the Unix epoch; 0 for a clock before 1970.
    std::uint64_t unix_ms = 0;
    BootPhase phase = BootPhase::BootRom;

    friend bool operator==(const PhaseRecord&, const PhaseRecord&) = default;
};

// A lock-guarded list of records, at most one per phase: the first time a
// phase is reached is the one kept. The lock is held only for one mark or
// one copy.
class BootPhaseTracker {
public:
    BootPhaseTracker() = default;
    // Room reserved up front; the list is not bounded by it.
    explicit BootPhaseTracker(std::size_t capacity) { m_milestones.entries.reserve(capacity); }

    // Ignored when the phase already has a record.
    void push(PhaseRecord record);
    [[nodiscard]] std::vector<PhaseRecord> snapshot() const;

private:
    BootMilestones m_milestones;
};

// Milliseconds since the Unix epoch of `now`; 0 before 1970.
[[nodiscard]] std::uint64_t unix_millis(std::chrono::system_clock::time_point now);

// Records (unix_millis(now), phase) unless the phase has a record. Cannot
// fail.
void record_phase(BootPhaseTracker& tracker, BootPhase phase, std::chrono::system_clock::time_point now);

}  // namespace brovand_api::boot_phase_tracker
