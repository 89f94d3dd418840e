// The wizard's configuration steps: operating mode and host name, the first
// pool and the electricity price.
#include <brovand_api/routes/setup/setup_steps.hpp>

#include <brovand_api/nullable_json.hpp>
#include "answers.hpp"

#include <brovand_api/http/readers.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/router/error.hpp>
#include <brovand_api/routes/setup/onboarding_progress.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/wallet_mask.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/pool_url.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>

namespace brovand_api::rest {

namespace decode = brovand_common::decode;
namespace blog = brovand_common::log;
using answers::TARGET;
using brovand_common::runtime::Task;

struct SetupModeRequest {
    std::string mode;
    std::optional<std::string> hostname;
};

struct SetupPoolRequest {
    std::optional<std::string> url;
    std::optional<std::string> worker;
    std::optional<std::string> password;
};

struct SetupEconomicsRequest {
    std::optional<double> electricity_rate;
    std::optional<std::string> currency;
};

const decode::RecordSpec<SetupModeRequest>& decode_spec(std::type_identity<SetupModeRequest>) {
    static const decode::RecordSpec<SetupModeRequest> spec = decode::record<SetupModeRequest>(
        "SetupModeRequest", decode::UnknownKeys::Skip,
        {decode::field<&SetupModeRequest::mode>("mode", decode::Need::Required),
         decode::field<&SetupModeRequest::hostname>("hostname")});
    return spec;
}

const decode::RecordSpec<SetupPoolRequest>& decode_spec(std::type_identity<SetupPoolRequest>) {
    static const decode::RecordSpec<SetupPoolRequest> spec = decode::record<SetupPoolRequest>(
        "SetupPoolRequest", decode::UnknownKeys::Skip,
        {decode::field<&SetupPoolRequest::url>("url"), decode::field<&SetupPoolRequest::worker>("worker"),
         decode::field<&SetupPoolRequest::password>("password")});
    return spec;
}

const decode::RecordSpec<SetupEconomicsRequest>& decode_spec(std::type_identity<SetupEconomicsRequest>) {
    static const decode::RecordSpec<SetupEconomicsRequest> spec = decode::record<SetupEconomicsRequest>(
        "SetupEconomicsRequest", decode::UnknownKeys::Skip,
        {decode::field<&SetupEconomicsRequest::electricity_rate>("electricity_rate"),
         decode::field<&SetupEconomicsRequest::currency>("currency")});
    return spec;
}

namespace {

using nullable_json::optional_or_null;

constexpr std::string_view POOL_SUGGESTION = "Check the pool URL format, worker name, and failover split settings.";

bool blank(const std::optional<std::string>& text) { return !text || brovand_common::text::trim(*text).empty(); }

// Reads the body, then runs `step` on the blocking pool.
template <class Body, class Step>
Task<http::Response> run_step(http::Request request, std::shared_ptr<AppState> state, Step step) {
    std::expected<Body, http::Response> body = http::read_json<Body>(request, http::PRE_AUTH_JSON_LIMITS);
    if (!body) co_return std::move(body.error());
    std::function<http::Response(auth::AuthRuntime&)> bound = [step, req = std::move(*body)](auth::AuthRuntime& rt) {
        return step(rt, req);
    };
    Task<http::Response> answer = answers::on_blocking_pool(std::move(state), std::move(bound));
    co_return co_await std::move(answer);
}

http::Response mode_now(auth::AuthRuntime& rt, const SetupModeRequest& req) {
    BROVAND_INFO(TARGET, "Operating mode selected: {}", req.mode, blog::text("mode", req.mode));
    bool persisted = true;
    const auto mode_saved = save_config_document(rt.root, "mode", {{"active", toml_string(req.mode)}});
    if (!mode_saved) {
        BROVAND_ERROR(TARGET, "Failed to persist mode config", blog::text("error", mode_saved.error()));
        persisted = false;
    }
    if (req.hostname) {
        const auto host_saved = save_config_document(rt.root, "general", {{"hostname", toml_string(*req.hostname)}});
        if (!host_saved) {
            BROVAND_ERROR(TARGET, "Failed to persist hostname config", blog::text("error", host_saved.error()),
                          blog::text("hostname", *req.hostname));
            persisted = false;
        }
    }
    if (persisted) {
        const auto progress =
            record_onboarding_progress(rt, [](auth::OnboardingState& s) { s.steps.mode_configured = true; });
        if (!progress) {
            BROVAND_WARN(TARGET, "Failed to update onboarding state after mode configuration",
                         blog::text("error", progress.error()));
        }
    }
    nlohmann::json body;
    body["mode"] = req.mode;
    body["persisted"] = persisted;
    body["status"] = "ok";
    return answers::json(200, body);
}

http::Response pool_now(auth::AuthRuntime& rt, const SetupPoolRequest& req) {
    const std::optional<std::string> masked =
        req.worker ? std::optional(brovand_common::wallet_mask::mask_middle(*req.worker)) : std::nullopt;
    BROVAND_INFO(TARGET, "Pool configured in setup wizard",
                 blog::text("url", brovand_stratum::redact_url(req.url.value_or(""))), blog::debug("worker", masked));
    if (!blank(req.url)) {
        const auto valid = brovand_stratum::router::validate_pool_url(*req.url, brovand_stratum::router::PoolUrlFamily::V1);
        if (!valid) return pool_validation_error(400, "pool_validation", valid.error().message(), std::string(POOL_SUGGESTION));
    }
    ConfigEntries entries;
    if (req.url) entries.emplace_back("url", toml_string(*req.url));
    if (req.worker) entries.emplace_back("worker", toml_string(*req.worker));
    if (req.password) entries.emplace_back("password", toml_string(*req.password));
    const bool mining_ready = !blank(req.url) && !blank(req.worker);
    bool persisted = true;
    if (!entries.empty()) {
        const auto saved = save_config_document(rt.root, "pool", std::move(entries));
        if (!saved) {
            BROVAND_ERROR(TARGET, "Failed to persist pool config", blog::text("error", saved.error()));
            persisted = false;
        }
    }
    if (persisted) {
        const auto progress = record_onboarding_progress(
            rt, [mining_ready](auth::OnboardingState& s) { s.steps.pool_configured = mining_ready; });
        if (!progress) {
            BROVAND_WARN(TARGET, "Failed to update onboarding state after pool configuration",
                         blog::text("error", progress.error()));
        }
    }
    nlohmann::json body;
    body["mining_ready"] = mining_ready;
    body["persisted"] = persisted;
    body["pool"] = {{"url", optional_or_null(req.url)}, {"worker", optional_or_null(req.worker)}};
    body["status"] = "ok";
    return answers::json(200, body);
}

http::Response economics_now(auth::AuthRuntime& rt, const SetupEconomicsRequest& req) {
    auto refused = [](std::string_view message) {
        nlohmann::json body;
        body["message"] = message;
        body["persisted"] = false;
        body["status"] = "error";
        return answers::json(400, body);
    };
    if (!req.electricity_rate) return refused("electricity_rate is required");
    const double rate = *req.electricity_rate;
    if (!std::isfinite(rate) || rate < 0.0 || rate > 10.0) {
        return refused("electricity_rate must be a finite value between 0 and 10 per kWh");
    }
    const std::string currency = blank(req.currency) ? std::string("USD")
                                                     : std::string(brovand_common::text::trim(*req.currency));
    BROVAND_INFO(TARGET, "Electricity economics confirmed at setup", blog::field("electricity_rate", rate),
                 blog::text("currency", currency));
    const auto saved = save_config_document(rt.root, "home",
                                            {{"electricity_rate", toml_float(rate)},
                                             {"currency", toml_string(currency)},
                                             {"electricity_rate_calibrated", toml_bool(true)}});
    if (!saved) BROVAND_ERROR(TARGET, "Failed to persist electricity economics", blog::text("error", saved.error()));
    nlohmann::json body;
    body["currency"] = currency;
    body["electricity_rate"] = rate;
    body["electricity_rate_calibrated"] = true;
    body["persisted"] = saved.has_value();
    body["status"] = saved ? "ok" : "error";
    return answers::json(200, body);
}

}  // namespace

http::Response pool_validation_error(std::uint16_t status, std::string_view code, std::string message,
                                     std::optional<std::string> suggestion) {
    http::Response r = json_error_response(
        ApiErrorBody{.error = std::move(message), .code = std::string(code), .suggestion = std::move(suggestion)});
    r.status = status;
    return r;
}

Task<http::Response> setup_step4_mode(http::Request request, std::shared_ptr<AppState> state) {
    return run_step<SetupModeRequest>(std::move(request), std::move(state), &mode_now);
}

Task<http::Response> setup_step5_pool(http::Request request, std::shared_ptr<AppState> state) {
    return run_step<SetupPoolRequest>(std::move(request), std::move(state), &pool_now);
}

Task<http::Response> setup_step_economics(http::Request request, std::shared_ptr<AppState> state) {
    return run_step<SetupEconomicsRequest>(std::move(request), std::move(state), &economics_now);
}

}  // namespace brovand_api::rest
