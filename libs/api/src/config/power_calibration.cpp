#include <brovand_api/config/power_calibration.hpp>

#include <brovand_api/config/config_document.hpp>

#include <limits>
#include <mutex>

namespace brovand_api::rest {

std::expected<TomlValue, std::string> power_calibration_table(const brovand_autotuner::power_budget::PowerCalibration& c) {
    TomlValue table = toml_table();
    table_set(table, "enabled", toml_bool(c.enabled));
    table_set(table, "multiplier", toml_float(c.multiplier));
    if (c.reference_wall_watts) table_set(table, "reference_wall_watts", toml_float(*c.reference_wall_watts));
    if (c.estimated_wall_watts) table_set(table, "estimated_wall_watts", toml_float(*c.estimated_wall_watts));
    if (c.estimated_board_watts) table_set(table, "estimated_board_watts", toml_float(*c.estimated_board_watts));
    if (c.updated_at_ms) {
        if (*c.updated_at_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(std::string("u64 value was too large"));
        }
        table_set(table, "updated_at_ms", toml_integer(static_cast<std::int64_t>(*c.updated_at_ms)));
    }
    table_set(table, "operator_confirmed", toml_bool(c.operator_confirmed));
    if (c.confirmed_hashrate_ths) table_set(table, "confirmed_hashrate_ths", toml_float(*c.confirmed_hashrate_ths));
    return table;
}

std::expected<void, std::string> apply_power_calibration(
    const brovand_common::fs::Root& root, std::optional<brovand_autotuner::power_budget::PowerCalibration> calibration) {
    const std::lock_guard lock(config_file_lock());
    auto document = load_config_document(root);
    if (!document) return std::unexpected(std::move(document.error()));
    auto power = config_root_table(*document, "power");
    if (!power) return std::unexpected(std::move(power.error()));
    if (calibration) {
        auto table = power_calibration_table(*calibration);
        if (!table) return std::unexpected("Failed to serialize calibration: " + table.error());
        table_set(**power, "calibration", std::move(*table));
    } else {
        table_remove(**power, "calibration");
    }
    return write_config_document(root, *document);
}

}  // namespace brovand_api::rest
