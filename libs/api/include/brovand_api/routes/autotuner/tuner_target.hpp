#pragma once
// Writing the autotuner's target mode into the [autotuner] settings of
// "/data/brovand.toml", so it survives a restart.

#include <brovand_autotuner/config/tuner_mode.hpp>
#include <brovand_common/fs.hpp>

#include <expected>
#include <string>

namespace brovand_api::rest {

// Checks the mode against the autotuner's own rules first (a refusal is its
// text and nothing is written), then sets [autotuner] target_mode, the
// tuner_mode table and, for the modes with a number, target_watts and
// target_hashrate_ths, under the configuration-file lock. The error is the
// validation text or the writer's.
[[nodiscard]] std::expected<void, std::string> persist_tuner_target(const brovand_common::fs::Root& root,
                                                                    const brovand_autotuner::config::TunerMode& mode);

}  // namespace brovand_api::rest
