#pragma once
// The autotuner status record the API serves. Arrangements that run no
// autotuner serve runtime_unavailable(). Kept beside the API state until the
// autotuner's telemetry module brings its own.

#include <string>

namespace brovand_autotuner::telemetry {

struct AutotunerStatus {
    std::string state;
    std::string mode;
    std::string message;

    // state "runtime_unavailable", mode "disabled", message "Autotuner
    // runtime unavailable".
    [[nodiscard]] static AutotunerStatus runtime_unavailable();

    friend bool operator==(const AutotunerStatus&, const AutotunerStatus&) = default;
};

}  // namespace brovand_autotuner::telemetry
