#pragma once
// The running mode's boot timeline as the API shows it: the phase the
// bring-up is in, when it began, and every phase recorded so far. Recorders
// write it; the API only reads it, one member at a time.

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

namespace brovand_api_types {

// The steps of the CV1835 board bring-up, in order.
enum class Cv1835BootStep : std::uint8_t {
    PsuInit = 0,
    PicDcDcEnable = 1,
    AsicEnum = 2,
    MiscCtrlTripleWrite = 3,
    FirstWorkTx = 4,
    AwaitingFirstNonce = 5,
};
enum class GenericBootState : std::uint8_t { Booting = 0, Starting = 1, Mining = 2 };
struct HybridModeNoApi {
    friend bool operator==(const HybridModeNoApi&, const HybridModeNoApi&) = default;
};

using BootPhase = std::variant<Cv1835BootStep, GenericBootState, HybridModeNoApi>;

struct BootTimelineEntry {
    BootPhase phase = GenericBootState::Booting;
    std::uint64_t started_at_unix_ms = 0;
    std::optional<std::uint64_t> ended_at_unix_ms;  // absent while the phase lasts
    friend bool operator==(const BootTimelineEntry&, const BootTimelineEntry&) = default;
};

// Each member behind its own lock; nobody holds two at once.
struct BootTimeline {
    mutable std::shared_mutex phase_mutex;
    BootPhase current = GenericBootState::Booting;  // guarded by phase_mutex
    mutable std::mutex started_mutex;
    std::optional<std::uint64_t> current_started_at_unix_ms;  // guarded by started_mutex
    mutable std::mutex entries_mutex;
    std::vector<BootTimelineEntry> entries;  // guarded by entries_mutex, recording order
};

// Makes `phase` the current one from `at_unix_ms`: the entry of the phase
// that was current ends then and the new one begins. Each phase is entered
// once: entering a phase the timeline already holds changes nothing.
void enter_phase(BootTimeline& timeline, BootPhase phase, std::uint64_t at_unix_ms);

// {"kind":"cv1835","phase":"boot_misc_ctrl_triple_write"},
// {"kind":"generic","phase":"mining"}, {"kind":"hybrid_mode_no_api"}.
[[nodiscard]] std::string boot_phase_json(const BootPhase& phase);

}  // namespace brovand_api_types
