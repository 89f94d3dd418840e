#pragma once
// What the Job Declaration supervisor publishes to the SV2 sessions: whether
// work selection is on and the current custom-job candidate, which the session
// hands on to the declaring code without looking inside.

#include <memory>

namespace brovand_stratum::v2::jd {

// Defined with the Job Declaration code.
struct CustomJobCandidate;

struct JdWatchValue {
    bool work_selection = false;
    // Absent while there is no candidate.
    std::shared_ptr<const CustomJobCandidate> candidate;
};

}  // namespace brovand_stratum::v2::jd
