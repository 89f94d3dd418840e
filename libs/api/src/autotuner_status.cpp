#include <brovand_api/autotuner_status.hpp>

namespace brovand_autotuner::telemetry {

AutotunerStatus AutotunerStatus::runtime_unavailable() {
    return AutotunerStatus{"runtime_unavailable", "disabled", "Autotuner runtime unavailable"};
}

}  // namespace brovand_autotuner::telemetry
