#pragma once
// Hardware fingerprints of the resume state: built from the chain profiles
// and the boards' identities, and compared with a stored state.

#include <cstdint>
#include <map>
#include <string>

#include <brovand_autotuner/profile.hpp>
#include <brovand_autotuner/tuner.hpp>

namespace brovand_autotuner::telemetry {

// One entry per profile in ascending chain id; the optionals from the
// chain's board identity (none without one); `platform` always set.
[[nodiscard]] tuner::AutotunerHardwareFingerprint build_hardware_fingerprint(
    const std::map<std::uint8_t, profile::TuningProfile>& profiles, std::string platform,
    const std::map<std::uint8_t, tuner::BoardIdentity>& board_identities);

// True when the state is version 1 and its fingerprint equals `current`
// field by field, position by position.
[[nodiscard]] bool fingerprints_match(const tuner::AutotunerResumeState& state,
                                      const tuner::AutotunerHardwareFingerprint& current);

}  // namespace brovand_autotuner::telemetry
