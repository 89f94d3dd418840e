#include "brovand_api_types/mining_pipeline.hpp"

namespace brovand_api_types {

MiningPipelineSnapshot MiningPipelineSnapshot::disabled() { return disabled_at(0); }

MiningPipelineSnapshot MiningPipelineSnapshot::disabled_at(std::uint64_t generated_at_ms) {
    MiningPipelineSnapshot s;
    s.schema = "brovaos.mining.pipeline.snapshot.v1";
    s.status = "disabled_pipeline_snapshot_gate";
    s.live = false;
    s.publisher_enabled = false;
    s.snapshot_available = false;
    s.read_only = true;
    s.control_actions = false;
    s.hardware_writes = false;
    s.filesystem_mutation = false;
    s.generated_at_ms = generated_at_ms;
    s.notes = {
        "Mining pipeline snapshot publisher is disabled by default.",
        "No current job, notify age, nonce flow, queue depth, or drop counters are inferred.",
        "Live fields require a mining-pipeline-owned nonblocking publisher and S9/S19 Pro/S21 hardware smoke "
        "before promotion.",
    };
    return s;
}

}  // namespace brovand_api_types
