#pragma once
// Writing the autotuner's target mode into the [autotuner] settings of
// "/data/brovand.toml". Not built yet: fails with "persist_tuner_target is
// not built yet" and writes nothing.

#include <brovand_autotuner/config/tuner_mode.hpp>
#include <brovand_common/fs.hpp>

#include <expected>
#include <string>

namespace brovand_api::rest::late {

[[nodiscard]] std::expected<void, std::string> persist_tuner_target(const brovand_common::fs::Root& root,
                                                                    const brovand_autotuner::config::TunerMode& mode);

}  // namespace brovand_api::rest::late
