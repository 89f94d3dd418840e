#pragma once
// Chip-health and board-health snapshots: pure functions of a
// ChipHealthContext. No stress test runs; they only read the snapshot.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <brovand_diagnostics/chip_health.hpp>

namespace brovand_diagnostics::builders {

using chip_health::BoardHealthRow;
using chip_health::ChainSnapshot;
using chip_health::ChipHealthContext;
using chip_health::ChipHealthReport;

struct ChipFamily {
    std::uint32_t cores_per_chip = 1280;
    bool known = false;
};
// Labels compare exactly; an unknown label still gets 1280 cores.
[[nodiscard]] ChipFamily chip_family(std::string_view chip_type);

// Score to letter: A >= 0.9, B >= 0.75, C >= 0.5, D >= 0.25, else F.
[[nodiscard]] char grade_for_score(double score);
// 0 (healthy) .. 3 (weak); 4 for zero, negative or non-finite scores.
[[nodiscard]] std::uint8_t colour_class_for_score(double score);
// Chip index x 4; 255 for indices 64 and up.
[[nodiscard]] std::uint8_t chip_address(std::uint16_t index);

struct GridShape {
    std::uint16_t slots = 0;
    std::uint8_t rows = 0;
    std::uint8_t columns = 0;
};
[[nodiscard]] GridShape grid_shape(std::uint16_t expected_chips);

// One row per chain (only `chain` when set), ascending chain id. `now` stamps
// the cells' health_ts; pass the injectable clock's wall time.
[[nodiscard]] ChipHealthReport chip_health_rows(const ChipHealthContext& context, std::optional<std::uint8_t> chain,
                                                std::chrono::system_clock::time_point now);

// One board-health row per chain of `chains` (only `chain` when set), in the
// order of `chains`; callers sort by chain_id. `chip_report` is the
// chip-health report of the same context, looked up by chain id for dead
// chips and the data source.
[[nodiscard]] std::vector<BoardHealthRow> runtime_chain_summary(std::span<const ChainSnapshot> chains,
                                                                std::optional<std::uint8_t> chain,
                                                                const ChipHealthReport& chip_report,
                                                                const ChipHealthContext& context);

}  // namespace brovand_diagnostics::builders
