// Two read-only hardware views that describe their own reach: the BM1368
// per-chip temperature shape (no publisher behind it yet) and the voltage
// controller firmware catalogue. Neither reads or writes hardware.

#include <brovand_api/routes/diagnostics/reports.hpp>

#include <brovand_api/identity.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_types/pic_firmware.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>

#include "ascii_case.hpp"
#include "off_reactor.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::uint16_t BM1368_DEFAULT_CHIPS = 108;

ojson f32_or_null(std::optional<float> v) {
    if (!v) return nullptr;
    return ojson::parse(diag::f32_number(*v).dump());
}

ojson chain_entry(std::uint8_t chain_id, std::uint16_t expected, std::optional<float> temp) {
    const bool has_temp = temp && std::isfinite(*temp) && *temp > 0.0F;
    ojson e;
    e["chain_id"] = chain_id;
    e["expected_chip_count"] = expected;
    // One chip gives 256, which the 8-bit interval cannot hold.
    e["address_interval"] = expected >= 2 ? ojson(256U / expected) : ojson(nullptr);
    e["status"] = "not_proven";
    e["board_temp_c"] = has_temp ? f32_or_null(temp) : ojson(nullptr);
    e["board_temp_source"] = has_temp ? ojson("existing_chain_temperature_snapshot") : ojson(nullptr);
    e["per_chip"] = ojson::array();
    e["limitations"] = {"Per-chip BM1368 temperature readback is not live-proven on a target miner yet.",
                        "Board/chain temperature is included only as existing aggregate telemetry, not as per-chip "
                        "proof."};
    return e;
}

std::string bm1368_view(const AppState& state) {
    const std::optional<HardwareInfo> info = state.hardware_info ? state.hardware_info->get() : std::nullopt;
    const MinerState runtime = *state.runtime_rx.borrow();
    const auto wall = brovand_common::clock::wall_now_or_system(state.clock);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();

    const std::string raw_chip = info ? info->chip_type : std::string();
    const std::string chip_type =
        brovand_common::text::trim(raw_chip).empty() ? std::string("unknown") : raw_chip;
    std::string model = "unknown";
    if (info && info->model_name) {
        model = *info->model_name;
    } else if (chip_type != "unknown") {
        model = fmt::format("Antminer ({})", chip_type);
    }
    const bool bm1368 = ascii_case::equals_ignoring_case(brovand_common::text::trim(chip_type), "bm1368");

    ojson chains = ojson::array();
    if (bm1368) {
        for (const ChainState& c : runtime.chains) {
            chains.push_back(chain_entry(c.id, c.chips == 0 ? BM1368_DEFAULT_CHIPS : c.chips, c.temp_c));
        }
        if (runtime.chains.empty()) chains.push_back(chain_entry(0, BM1368_DEFAULT_CHIPS, std::nullopt));
    }
    ojson r;
    r["schema"] = "brovaos.hardware.bm1368_chip_temperatures.v1";
    r["status"] = bm1368 ? "not_proven" : "unsupported";
    r["generated_at_ms"] = ms > 0 ? static_cast<std::uint64_t>(ms) : 0U;
    r["chip_type"] = chip_type;
    r["model"] = model;
    r["read_only"] = true;
    r["rest_handler_hardware_reads"] = false;
    r["rest_handler_hardware_writes"] = false;
    r["control_actions"] = false;
    r["live_service_handle_present"] = false;
    r["live_target_read_proven"] = false;
    r["chain_count"] = chains.size();
    r["per_chip_count"] = 0;
    r["chains"] = std::move(chains);
    r["source"] = bm1368 ? "api_state_without_bm1368_chip_temperature_publisher" : "unsupported_chip_family";
    if (bm1368) {
        r["limitations"] = {"BM1368/S21 per-chip temperature DTO shape is present, but live target readback is not "
                            "proven.",
                            "REST does not poll serial ASICs, issue register reads, or infer per-chip temperatures "
                            "from board sensors."};
    } else {
        r["limitations"] = {"This response shape is specific to S21/T21 BM1368 per-chip temperature readback.",
                            "No hardware reads or writes were performed by REST."};
    }
    return brovand_common::json::to_string(r);
}

std::string pic_info_view() {
    ojson variants = ojson::array();
    for (const auto& v : brovand_api_types::PIC_FIRMWARE_VARIANTS) {
        const auto row = brovand_api_types::PicFirmwareVariantRow::from_variant(v);
        ojson e;
        e["fw_byte"] = row.fw_byte;
        e["fw_byte_decimal"] = row.fw_byte_decimal;
        e["architecture"] = brovand_api_types::to_string(row.architecture);
        e["wire_form"] = brovand_api_types::to_string(row.wire_form);
        e["reset_safe"] = row.reset_safe;
        e["voltage_trusted"] = row.voltage_trusted;
        e["voltage_refused_by_default"] = row.voltage_refused_by_default;
        e["label"] = row.label;
        variants.push_back(std::move(e));
    }
    ojson live;
    live["status"] = "not_wired";
    live["service_handle_present"] = false;
    live["observations"] = ojson::array();
    live["limitations"] = {"No PicService/Pic0x89Service snapshot handle is present in API state.",
                           "REST did not issue I2C reads or writes to collect firmware bytes."};
    ojson r;
    r["schema"] = "brovaos.hardware.pic_info.v2";
    r["status"] = "catalog_only";
    r["read_only"] = true;
    r["rest_handler_hardware_reads"] = false;
    r["rest_handler_hardware_writes"] = false;
    r["control_actions"] = false;
    r["live_service_handle_present"] = false;
    r["count"] = variants.size();
    r["variants"] = std::move(variants);
    r["live_per_slot"] = std::move(live);
    r["limitations"] = {"PIC firmware semantics are cataloged from RE and live probe evidence.",
                        "fw=0x86 remains voltage-refused by default unless a lab override is explicitly enabled "
                        "outside this REST response.",
                        "RESET/JUMP safety is reported as metadata only; this endpoint executes no PIC commands."};
    return brovand_common::json::to_string(r);
}

}  // namespace

brovand_common::runtime::Task<http::Response> bm1368_chip_temps(http::Request /*request*/,
                                                                std::shared_ptr<AppState> state) {
    return diag::ready(http::Response::json(200, bm1368_view(*state)));
}

brovand_common::runtime::Task<http::Response> pic_info(http::Request /*request*/, std::shared_ptr<AppState> /*state*/) {
    return diag::ready(http::Response::json(200, pic_info_view()));
}

}  // namespace brovand_api::rest
