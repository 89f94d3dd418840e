#include <brovand_api/boot_phase_tracker.hpp>

namespace brovand_api::boot_phase_tracker {

std::string_view phase_name(BootPhase phase) {
    switch (phase) {
        case BootPhase::BootRom: return "boot_rom";
        case BootPhase::Fsbl: return "fsbl";
        case BootPhase::UBoot: return "u_boot";
        case BootPhase::KernelBoot: return "kernel_boot";
        case BootPhase::InitStart: return "init_start";
        case BootPhase::ServicesStart: return "services_start";
        case BootPhase::ChainsEnumerated: return "chains_enumerated";
        case BootPhase::FirstWorkDispatch: return "first_work_dispatch";
        case BootPhase::FirstShareAccepted: return "first_share_accepted";
    }
    return "boot_rom";
}

std::string_view phase_variant_name(BootPhase phase) {
    switch (phase) {
        case BootPhase::BootRom: return "BootRom";
        case BootPhase::Fsbl: return "Fsbl";
        case BootPhase::UBoot: return "UBoot";
        case BootPhase::KernelBoot: return "KernelBoot";
        case BootPhase::InitStart: return "InitStart";
        case BootPhase::ServicesStart: return "ServicesStart";
        case BootPhase::ChainsEnumerated: return "ChainsEnumerated";
        case BootPhase::FirstWorkDispatch: return "FirstWorkDispatch";
        case BootPhase::FirstShareAccepted: return "FirstShareAccepted";
    }
    return "BootRom";
}

void BootPhaseTracker::push(PhaseRecord record) {
    record_boot_milestone(m_milestones, static_cast<std::uint8_t>(record.phase), record.unix_ms);
}

std::vector<PhaseRecord> BootPhaseTracker::snapshot() const {
    brovand_api_types::firmware_boot_timeline::StampList stamps;
    {
        std::lock_guard lock(m_milestones.mutex);
        stamps = brovand_api_types::firmware_boot_timeline::snapshot(m_milestones.entries);
    }
    std::vector<PhaseRecord> out;
    out.reserve(stamps.size());
    for (const auto& stamp : stamps) out.push_back(PhaseRecord{stamp.at_unix_ms, static_cast<BootPhase>(stamp.stage)});
    return out;
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void record_phase(BootPhaseTracker& tracker, BootPhase phase, std::chrono::system_clock::time_point now) {
    tracker.push(PhaseRecord{unix_millis(now), phase});
}

}  // namespace brovand_api::boot_phase_tracker
