// The provider HTTP fetch and the metric map it feeds.
#include <brovand_api/routes/energy/solar_providers.hpp>

#include <brovand_common/http.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_common/text.hpp>

#include "ascii_case.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace brovand_api::rest {

namespace {

namespace outgoing = brovand_common::http;
using brovand_common::runtime::Task;
using brovand_common::text::trim;
using nlohmann::json;

// A credential must never reach a failure text, even quoted back by the
// transport.
std::string scrub(std::string text, std::string_view key) {
    if (key.empty()) return text;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
        text.replace(at, key.size(), "***");
    }
    return text;
}

std::vector<outgoing::Header> credential_headers(std::string_view key, bool send_key_as_cookie) {
    std::vector<outgoing::Header> headers;
    if (key.empty()) return headers;
    if (key.find('=') != std::string_view::npos) {
        // A ready cookie string (a gateway session); left out rather than sent
        // broken.
        if (outgoing::header_value_ok(key)) headers.emplace_back("Cookie", std::string(key));
        return headers;
    }
    // An invalid value here makes the client refuse the request unsent.
    headers.emplace_back("Authorization", "Bearer " + std::string(key));
    headers.emplace_back("X-Api-Key", std::string(key));
    const std::string cookie = "AuthCookie=" + std::string(key);
    if (send_key_as_cookie && outgoing::header_value_ok(cookie)) headers.emplace_back("Cookie", cookie);
    return headers;
}

}  // namespace

Task<std::expected<json, std::string>> http_get_json(ProviderFetch fetch, ProviderLinkOptions options) {
    const std::string key(trim(fetch.key));
    outgoing::ClientOptions client{.timeout = options.http_timeout,
                               .accept_invalid_certs = fetch.accept_self_signed,
                               .trust_pem = options.trust_pem,
                               .max_body_bytes = std::nullopt};
    auto getting = outgoing::async_get(std::move(client), std::move(fetch.url), credential_headers(key, fetch.send_key_as_cookie));
    std::expected<outgoing::Response, std::string> response = co_await std::move(getting);
    if (!response) {
        co_return std::unexpected(fmt::format("{} HTTP request failed: {}", fetch.label, scrub(response.error(), key)));
    }
    const std::uint16_t status = response->status;
    if (status == 401 || status == 403) {
        co_return std::unexpected(
            fmt::format("{} HTTP endpoint rejected the request with status {}. Authentication is missing or invalid.",
                        fetch.label, outgoing::status_text(status)));
    }
    if (status < 200 || status > 299) {
        co_return std::unexpected(fmt::format("{} HTTP endpoint returned status {}", fetch.label, outgoing::status_text(status)));
    }
    std::expected<json, brovand_common::json::ReadError> document = brovand_common::json::parse_value(response->body);
    if (!document) {
        co_return std::unexpected(fmt::format("{} HTTP response was not valid JSON: {}", fetch.label, document.error().text()));
    }
    co_return std::move(*document);
}

std::string append_api_key_param(std::string_view url, std::string_view key) {
    if (trim(key).empty() || url.find("api_key=") != std::string_view::npos) return std::string(url);
    return fmt::format("{}{}api_key={}", url, url.find('?') != std::string_view::npos ? '&' : '?', key);
}

void flatten_metrics(const std::string& prefix, const json& value, MetricMap& map) {
    if (!prefix.empty()) {
        const json* w = &value;
        while (w->is_object() && w->contains("value")) w = &(*w)["value"];
        if (w->is_number()) map.insert_or_assign(prefix, w->get<double>());
    }
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            flatten_metrics(prefix.empty() ? std::to_string(i) : prefix + "/" + std::to_string(i), value[i], map);
        }
    } else if (value.is_object()) {
        // nlohmann's object keeps its members in ascending byte order.
        for (const auto& [name, member] : value.items()) {
            flatten_metrics(prefix.empty() ? name : prefix + "/" + name, member, map);
        }
    }
}

std::string normalize_metric_key(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char raw : name) {
        const char c = ascii_case::lower(raw);
        if (c == '/' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out.push_back(c);
    }
    return out;
}

std::optional<std::pair<std::string, double>> find_metric(const MetricMap& map,
                                                          const std::vector<std::string_view>& aliases) {
    std::vector<std::pair<std::string, const MetricMap::value_type*>> names;
    names.reserve(map.size());
    for (const auto& entry : map) names.emplace_back(normalize_metric_key(entry.first), &entry);
    for (std::string_view alias : aliases) {
        const std::string a = normalize_metric_key(alias);
        for (const auto& [normalized, entry] : names) {
            if (normalized.find(a) != std::string::npos) return std::pair{entry->first, entry->second};
        }
    }
    return std::nullopt;
}

std::optional<std::pair<double, std::vector<std::string>>> sum_metric_group(const MetricMap& map,
                                                                           const std::vector<std::string_view>& names) {
    double sum = 0.0;
    std::vector<std::string> contributors;
    for (std::string_view name : names) {
        const auto hit = find_metric(map, {name});
        if (!hit) continue;
        if (std::find(contributors.begin(), contributors.end(), hit->first) != contributors.end()) continue;
        sum += hit->second;
        contributors.push_back(hit->first);
    }
    if (contributors.empty()) return std::nullopt;
    return std::pair{sum, std::move(contributors)};
}

std::optional<std::uint64_t> metric_sample_age_ms(const MetricMap& map, const std::vector<std::string_view>& aliases,
                                                  std::uint64_t now_ms) {
    const auto hit = find_metric(map, aliases);
    if (!hit) return std::nullopt;
    const std::int64_t v = provider_net_watts(hit->second);
    if (v < 0) return std::nullopt;
    const auto value = static_cast<std::uint64_t>(v);
    constexpr std::uint64_t AGE_LIMIT = 1'000'000'000'000ULL;
    if (value <= AGE_LIMIT) return value;
    return value <= now_ms ? now_ms - value : value;
}

Task<std::expected<MetricMap, std::string>> read_bridge_http(std::string endpoint, std::string key,
                                                             ProviderLinkOptions options) {
    auto fetching = http_get_json({.url = std::move(endpoint), .key = std::move(key), .label = "Bridge"}, std::move(options));
    std::expected<json, std::string> document = co_await std::move(fetching);
    if (!document) co_return std::unexpected(std::move(document.error()));
    MetricMap map;
    flatten_metrics("", *document, map);
    co_return map;
}

}  // namespace brovand_api::rest
