#pragma once
// The result a timed HashReport job hands back to the diagnostics runner. The
// runner stores it in the job's registry entry and serves it unchanged; only
// the report builder that made it knows what is inside.

#include <brovand_common/uuid.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace brovand_diagnostics {

struct TimedJobArtifact {
    brovand_common::Uuid test_id;
    // Whole seconds the job observed the miner (not capped).
    std::uint64_t observed_seconds = 0;
    // The report document as compact JSON text.
    std::string report_json;
    // The unit's grade, as the report states it.
    std::string grade;
    std::vector<std::string> warnings;
    std::vector<std::string> recommendations;

    friend bool operator==(const TimedJobArtifact&, const TimedJobArtifact&) = default;
};

// What the HashReport job's builder returns.
using HashReportArtifact = TimedJobArtifact;

}  // namespace brovand_diagnostics
