// The wizard's safety acknowledgement and circuit steps.
#include <brovand_api/routes/setup/setup_steps.hpp>

#include <brovand_api/nullable_json.hpp>
#include "answers.hpp"

#include <brovand_api/auth/middleware.hpp>
#include <brovand_api/auth/onboarding.hpp>
#include <brovand_api/fs_util.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/routes/setup/onboarding_progress.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <functional>

namespace brovand_api::rest {

namespace decode = brovand_common::decode;
namespace blog = brovand_common::log;
using answers::TARGET;
using brovand_common::runtime::Task;

struct SetupCircuitRequest {
    std::optional<std::string> source;
    std::optional<std::uint16_t> voltage;
    std::optional<std::uint16_t> amperage;
};

const decode::RecordSpec<SetupCircuitRequest>& decode_spec(std::type_identity<SetupCircuitRequest>) {
    static const decode::RecordSpec<SetupCircuitRequest> spec = decode::record<SetupCircuitRequest>(
        "SetupCircuitRequest", decode::UnknownKeys::Skip,
        {decode::field<&SetupCircuitRequest::source>("source"), decode::field<&SetupCircuitRequest::voltage>("voltage"),
         decode::field<&SetupCircuitRequest::amperage>("amperage")});
    return spec;
}

namespace {

using nullable_json::optional_or_null;

constexpr std::string_view SAFETY_ACK_TEXT = "{\n  \"acknowledged\": true\n}";
constexpr std::array<std::string_view, 4> POWER_SOURCES{"grid", "direct_dc", "solar_battery", "hybrid"};

// Writes the marker; the error is the write's text.
std::expected<void, std::string> write_safety_ack(auth::AuthRuntime& rt) {
    (void)brovand_common::fs::create_dir_all(rt.root, auth::AUTH_DIR_PATH);
    const fs_util::IoStatus written = fs_util::atomic_write_bytes(rt.root, auth::SAFETY_ACK_PATH, SAFETY_ACK_TEXT);
    if (!written) return std::unexpected(written.error().message);
    const auto progress = record_onboarding_progress(rt, [](auth::OnboardingState& s) { s.steps.safety_ack = true; });
    if (!progress) {
        BROVAND_WARN(TARGET, "Failed to update onboarding state after safety acknowledgement",
                     blog::text("error", progress.error()));
    }
    return {};
}

std::optional<std::string> validate_circuit(std::string_view source, std::optional<std::uint16_t> voltage,
                                            std::optional<std::uint16_t> amperage) {
    if (!source.empty() && std::find(POWER_SOURCES.begin(), POWER_SOURCES.end(), source) == POWER_SOURCES.end()) {
        return "source must be one of: grid, direct_dc, solar_battery, hybrid";
    }
    if (!voltage || !amperage) return std::nullopt;
    if (*voltage < 90 || *voltage > 300) return "circuit voltage must be between 90 and 300 V";
    if (*amperage < 1 || *amperage > 200) return "circuit amperage must be between 1 and 200 A";
    if (std::uint32_t{*voltage} * *amperage < 300) {
        return "declared circuit power (voltage x amperage) must be between 300 and 60000 W";
    }
    return std::nullopt;
}

http::Response circuit_now(auth::AuthRuntime& rt, const SetupCircuitRequest& req) {
    const std::string source(brovand_common::text::trim(req.source.value_or("")));
    if (req.voltage.has_value() != req.amperage.has_value()) {
        return answers::status_error(400, "Both voltage and amperage are required together");
    }
    if (const auto refusal = validate_circuit(source, req.voltage, req.amperage)) {
        return answers::status_error(400, *refusal);
    }
    const bool circuit = req.voltage.has_value();
    std::optional<std::uint32_t> declared;
    std::optional<std::uint32_t> usable;
    if (circuit) {
        declared = std::uint32_t{*req.voltage} * *req.amperage;
        usable = *declared * 80 / 100;
        BROVAND_INFO(TARGET, "Power commissioning updated", blog::text("source", source),
                     blog::field("voltage", *req.voltage), blog::field("amperage", *req.amperage),
                     blog::field("declared_watts", *declared), blog::field("circuit_watts", *usable));
    }

    bool persisted = true;
    if (circuit) {
        const auto saved = save_config_document(rt.root, "power",
                                                {{"circuit_capacity_watts", toml_integer(*usable)},
                                                 {"circuit_voltage_v", toml_integer(*req.voltage)},
                                                 {"circuit_amperage_a", toml_integer(*req.amperage)},
                                                 {"source_profile", toml_string(source)}});
        if (!saved) {
            BROVAND_ERROR(TARGET, "Failed to persist circuit config", blog::text("error", saved.error()));
            persisted = false;
        }
    } else if (!source.empty()) {
        const auto saved = save_config_document(rt.root, "power", {{"source_profile", toml_string(source)}});
        if (!saved) {
            BROVAND_ERROR(TARGET, "Failed to persist power source profile", blog::text("error", saved.error()));
            persisted = false;
        }
    }
    if (persisted) {
        const auto progress = record_onboarding_progress(rt, [circuit, &source](auth::OnboardingState& s) {
            s.steps.circuit_configured = circuit;
            if (!source.empty()) s.power_source = source;
        });
        if (!progress) {
            BROVAND_WARN(TARGET, "Failed to update onboarding state after circuit configuration",
                         blog::text("error", progress.error()));
        }
    }

    nlohmann::json body;
    body["amperage"] = optional_or_null(req.amperage);
    body["circuit_watts"] = optional_or_null(usable);
    body["declared_watts"] = optional_or_null(declared);
    body["persisted"] = persisted;
    body["source"] = optional_or_null(req.source);
    body["status"] = "ok";
    body["voltage"] = optional_or_null(req.voltage);
    return answers::json(200, body);
}

}  // namespace

Task<http::Response> acknowledge_safety(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    if (!state->auth) co_return answers::auth_unavailable();
    auto job = [rt = state->auth] { return write_safety_ack(*rt); };
    auto written = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!written) co_return answers::join_failure(written.error());
    if (!*written) co_return answers::detail_error(500, "Failed to save acknowledgement", written->error());
    brovand_api_types::audit_log::Free event{"safety_acknowledgement",
                                             "operator acknowledged residential safety warnings"};
    Task<void> audit = routes::audit_log::record_audit_event(state, "operator", std::move(event));
    co_await std::move(audit);
    nlohmann::json body;
    body["acknowledged"] = true;
    body["status"] = "ok";
    co_return answers::json(200, body);
}

Task<http::Response> setup_step2_circuit(http::Request request, std::shared_ptr<AppState> state) {
    std::expected<SetupCircuitRequest, http::Response> body =
        http::read_json<SetupCircuitRequest>(request, http::PRE_AUTH_JSON_LIMITS);
    if (!body) co_return std::move(body.error());
    std::function<http::Response(auth::AuthRuntime&)> step = [req = std::move(*body)](auth::AuthRuntime& rt) {
        return circuit_now(rt, req);
    };
    Task<http::Response> answer = answers::on_blocking_pool(std::move(state), std::move(step));
    co_return co_await std::move(answer);
}

}  // namespace brovand_api::rest
