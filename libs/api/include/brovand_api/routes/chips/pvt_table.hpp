#pragma once
// GET /api/miner/pvt-table: the built-in frequency and voltage levels of the
// unit's hash-board bin, keyed by its SKU code.

#include <brovand_api/http/types.hpp>
#include <brovand_common/runtime.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api::routes::pvt_table {

struct PvtPoint {
    std::uint16_t freq_mhz = 0;
    std::uint16_t voltage_mv = 0;
};

// One row of the built-in table; points highest frequency first.
struct PvtRow {
    std::string_view grade = "standard";
    bool voltage_fixed = false;
    bool mix_levels = false;
    bool requires_apw12_plus = false;
    bool inverted_curve = false;
    std::uint8_t chain_count = 0;
    std::uint8_t asics_per_chain = 0;
    std::span<const PvtPoint> points;
};

struct PvtLevel {
    std::uint16_t freq_mhz = 0;
    std::vector<std::uint16_t> voltages_mv;  // one per chain
    friend bool operator==(const PvtLevel&, const PvtLevel&) = default;
};

struct PvtTableResponse {
    std::string sku = "unknown";
    // The SKU's row of the built-in table; the empty "standard" row while
    // the SKU is unrecognised.
    PvtRow row;
    std::vector<PvtLevel> levels;
};

// The row of a SKU text (exact match); the empty "standard" row otherwise.
[[nodiscard]] const PvtRow& pvt_row_for_sku(std::string_view sku);
[[nodiscard]] std::vector<PvtLevel> expand_levels(std::span<const PvtPoint> points, std::uint8_t chain_count);
[[nodiscard]] PvtTableResponse pvt_table_for_sku(std::string_view sku);
[[nodiscard]] std::string to_json(const PvtTableResponse& response);

[[nodiscard]] http::Response get_pvt_table(http::Request request, std::shared_ptr<AppState> state);

[[nodiscard]] http::RouteList pvt_table_routes();

}  // namespace brovand_api::routes::pvt_table
