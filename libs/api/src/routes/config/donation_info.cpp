#include <brovand_api/routes/config/donation_info.hpp>

#include <brovand_api/config/config_document.hpp>
#include <brovand_api/routes/config/donation_config.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>
#include <brovand_stratum/events.hpp>

#include <nlohmann/json.hpp>

#include <utility>

namespace brovand_api::routes::donation {

namespace {

constexpr std::string_view PLAIN_SCHEME = "stratum+tcp://";

std::pair<std::string, std::string> defaults() {
    return {std::string(rest::DEFAULT_DONATION_POOL_URL), std::string(rest::DEFAULT_DONATION_WORKER)};
}

std::pair<std::string, std::string> configured(const brovand_common::fs::Root& root) {
    std::pair<std::string, std::string> out = defaults();
    auto text = brovand_common::fs::read_to_string(root, rest::config_read_path(root));
    if (!text) return out;
    auto document = rest::parse_config_text(*text);
    if (!document) return out;
    const rest::TomlValue* table = rest::table_get(*document, "donation");
    if (table == nullptr || !rest::is_table(*table)) return out;
    if (const auto* v = rest::table_get(*table, "pool_url"); v != nullptr && rest::is_string(*v)) out.first = v->text;
    if (const auto* v = rest::table_get(*table, "worker"); v != nullptr && rest::is_string(*v)) out.second = v->text;
    return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

brovand_common::runtime::Task<http::Response> get_donation_info(http::Request, std::shared_ptr<AppState> state) {
    auto read_job = [root = state->root] { return configured(root); };
    auto read = co_await brovand_common::runtime::run_blocking(std::move(read_job));
    auto [pool_url, worker] = read ? std::move(*read) : defaults();
    // The answer is public: a pool URL that carries credentials is shown
    // without them.
    pool_url = brovand_stratum::redact_url(pool_url);
    const std::string pool_host = pool_url.starts_with(PLAIN_SCHEME) ? pool_url.substr(PLAIN_SCHEME.size()) : pool_url;
    const nlohmann::json body = {
        {"disclosure", "Donation slice flows to the address above. Verify on the block explorer."},
        {"explorer_name", EXPLORER_NAME},
        {"explorer_url", replace_all(std::string(EXPLORER_URL_TEMPLATE), "{addr}", DONATION_PAYOUT_ADDRESS)},
        {"payout_address", DONATION_PAYOUT_ADDRESS},
        {"pool_host", pool_host},
        {"pool_url", pool_url},
        {"trust_model", "trust_but_verify"},
        {"verify_label", "View on-chain payout history"},
        {"worker", worker},
    };
    co_return http::Response::json(200, brovand_common::json::to_string(body));
}

http::RouteList donation_routes() {
    return {http::Binding{.method = http::Method::Get, .path = "/api/donation/info", .handler = get_donation_info}};
}

}  // namespace brovand_api::routes::donation
