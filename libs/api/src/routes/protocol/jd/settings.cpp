/*
 * Turns a Job Declaration request body into a normalised settings record, and a record into the
 * JSON that clients see. Bodies are decoded by the field table, then trimmed, clamped and checked
 * in one place. Saving, testing and loading from the configuration file go through that same step,
 * so they share its rules. The view hides the password and redacts the URLs.
 */
#include <brovand_api/routes/protocol/jd.hpp>

#include <brovand_api/http/readers.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/json.hpp>
#include <brovand_stratum/events.hpp>

#include "ascii_case.hpp"
#include "internal.hpp"
#include <brovand_common/text.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brovand_api::routes::jd {

namespace decode = brovand_common::decode;

// Ties each JSON key to its member; unknown keys are skipped. The static is built on the first
// call, so the returned reference stays valid. A new setting needs an entry here, in the view, and
// in the reading and saving of the TOML table.
const decode::RecordSpec<JdConfigRequest>& decode_spec(std::type_identity<JdConfigRequest>) {
    using R = JdConfigRequest;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "JdConfigRequest", decode::UnknownKeys::Skip,
        {decode::field<&R::enabled>("enabled"), decode::field<&R::mode>("mode"),
         decode::field<&R::bitcoind_rpc_url>("bitcoind_rpc_url"),
         decode::field<&R::bitcoind_rpc_user>("bitcoind_rpc_user"),
         decode::field<&R::bitcoind_rpc_password>("bitcoind_rpc_password"),
         decode::field<&R::bitcoind_rpc_cookie>("bitcoind_rpc_cookie"),
         decode::field<&R::template_provider_url>("template_provider_url"),
         decode::field<&R::job_declarator_url>("job_declarator_url"),
         decode::field<&R::coinbase_output_address>("coinbase_output_address"),
         decode::field<&R::template_refresh_interval_s>("template_refresh_interval_s"),
         decode::field<&R::fallback_to_pool_templates>("fallback_to_pool_templates"),
         decode::field<&R::declare_tx_data>("declare_tx_data"),
         decode::field<&R::coinbase_output_max_additional_size>("coinbase_output_max_additional_size"),
         decode::field<&R::coinbase_output_max_additional_sigops>("coinbase_output_max_additional_sigops")});
    return spec;
}

// Trims, lowers the case and turns '-' into '_' before comparing, so " Full-Template " gives
// "full_template". Empty text means coinbase_only. The error quotes the folded text, not the one
// sent.
std::expected<std::string, std::string> normalize_jd_mode(std::string_view mode) {
    std::string folded(brovand_common::text::trim(mode));
    for (char& c : folded) {
        c = ascii_case::lower(c);
        if (c == '-') c = '_';
    }
    if (folded.empty() || folded == "coinbase" || folded == "coinbase_only") return "coinbase_only";
    if (folded == "full" || folded == "full_template" || folded == "declare_tx_data") return "full_template";
    return std::unexpected("unsupported Job Declaration mode '" + folded + "'");
}

// Running this on its own output changes nothing, which matters because a saved record passes
// through it again on each load. The password is left out of the trimming, as spaces may belong to
// it.
std::expected<JdConfigRequest, std::string> normalize_jd_request(JdConfigRequest r) {
    auto mode = normalize_jd_mode(r.mode);
    if (!mode) return std::unexpected(std::move(mode.error()));
    r.mode = std::move(*mode);
    for (std::string* text : {&r.bitcoind_rpc_url, &r.bitcoind_rpc_user, &r.bitcoind_rpc_cookie,
                              &r.template_provider_url, &r.job_declarator_url, &r.coinbase_output_address}) {
        *text = std::string(brovand_common::text::trim(*text));
    }
    // Values outside the range are moved to its edge, not refused: 0 becomes 5 and 1000 becomes
    // 300.
    r.template_refresh_interval_s = std::clamp<std::uint32_t>(r.template_refresh_interval_s, 5, 300);
    // Derived from the mode; whatever the client or the file said is overwritten.
    r.declare_tx_data = r.mode == "full_template";
    // Both endpoints are required only when enabled, so a disabled record can be saved half
    // filled.
    if (r.enabled && r.template_provider_url.empty()) {
        return std::unexpected("template_provider_url is required when Job Declaration is enabled");
    }
    if (r.enabled && r.job_declarator_url.empty()) {
        return std::unexpected("job_declarator_url is required when Job Declaration is enabled");
    }
    return r;
}

// The password appears only as a flag saying whether one is set. "configured" looks at the two
// endpoint URLs and not at "enabled".
nlohmann::json jd_config_view(const JdConfigRequest& c) {
    return {
        {"bitcoind_rpc_cookie", c.bitcoind_rpc_cookie},
        {"bitcoind_rpc_password_set", !c.bitcoind_rpc_password.empty()},
        // A user and password written into an endpoint's URL are
        // credentials, never shown; a save of the display form keeps them, as
        // an empty password keeps the saved one.
        {"bitcoind_rpc_url", brovand_stratum::redact_url(c.bitcoind_rpc_url)},
        {"bitcoind_rpc_user", c.bitcoind_rpc_user},
        {"coinbase_output_address", c.coinbase_output_address},
        {"coinbase_output_max_additional_sigops", c.coinbase_output_max_additional_sigops},
        {"coinbase_output_max_additional_size", c.coinbase_output_max_additional_size},
        {"configured", !c.template_provider_url.empty() && !c.job_declarator_url.empty()},
        {"declare_tx_data", c.declare_tx_data},
        {"enabled", c.enabled},
        {"fallback_to_pool_templates", c.fallback_to_pool_templates},
        {"job_declarator_url", brovand_stratum::redact_url(c.job_declarator_url)},
        {"mode", c.mode},
        {"template_provider_url", brovand_stratum::redact_url(c.template_provider_url)},
        {"template_refresh_interval_s", c.template_refresh_interval_s},
    };
}

std::expected<JdConfigRequest, http::Response> read_jd_request(const http::Request& request) {
    return http::read_json<JdConfigRequest>(request);
}

http::Response jd_error(std::uint16_t status, std::string_view message) {
    const nlohmann::json body = {{"message", message}, {"status", "error"}};
    return http::Response::json(status, brovand_common::json::to_string(body));
}

}  // namespace brovand_api::routes::jd
