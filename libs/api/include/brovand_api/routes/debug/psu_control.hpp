#pragma once
// POST /api/debug/psu/control: the request record and the reply of a
// voltage change on the APW supply.

#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/psu/apw.hpp>

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>

namespace brovand_api::rest {

struct PsuControlRequest {
    std::string action;
    std::optional<double> voltage_v;
    std::optional<bool> confirm;
};

// After a programming attempt: on success waits 2 s
// on `clock`,
// measures, reads the status and re-arms the watchdog, and gives the
// success document; a programming error is handed back unchanged (no wait,
// no traffic).
[[nodiscard]] std::expected<nlohmann::json, brovand_hal::HalError> psu_set_voltage_reply(
    const brovand_hal::HalResult<void>& programmed, brovand_hal::psu::Psu& psu, brovand_hal::HwClock& clock,
    const std::string& action,
    const std::optional<std::string>& model, const std::optional<std::string>& fw_version, double target);

}  // namespace brovand_api::rest
