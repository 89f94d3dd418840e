#include <brovand_stratum/v1/client.hpp>

#include "v1/public_suffix.hpp"

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/net.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace brovand_stratum::v1::client {

namespace blog = brovand_common::log;

namespace {

constexpr std::string_view TARGET = "brovand_stratum::v1::client";

std::string lower_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return brovand_common::ascii_case::to_lower(host);
}

// Letters, digits, '-', '_' and '.' only: what resolves is what was checked
// (a NUL would end the name the resolver sees, after the check had read
// the whole of it).
bool is_plain_host_name(std::string_view host) {
    return std::all_of(host.begin(), host.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.';
    });
}

bool is_subdomain_of(std::string_view host, std::string_view domain) {
    return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

StratumV1Client::StratumV1Client(router::StratumRouterConfig config_in, brovand_common::clock::Clock& clock_in,
                                 JobSender job_tx_in, ShareReceiver share_rx_in, StatusSender status_tx_in)
    : config(std::move(config_in)),
      clock(&clock_in),
      job_tx(std::move(job_tx_in)),
      share_rx(std::move(share_rx_in)),
      status_tx(std::move(status_tx_in)),
      status(make_shared_pool_status()),
      acceptance(clock_in) {}

brovand_common::runtime::Task<void> StratumV1Client::send_status(StratumEvent event) {
    auto sent = co_await status_tx.send(std::move(event));
    if (!sent) BROVAND_WARN(TARGET, "Status channel closed");
}

std::string SessionEnd::debug() const {
    struct Visitor {
        std::string operator()(const ShareChannelClosed&) const { return "ShareChannelClosed"; }
        std::string operator()(const DonationPhaseElapsed&) const { return "DonationPhaseElapsed"; }
        std::string operator()(const SplitSliceElapsed&) const { return "SplitSliceElapsed"; }
        std::string operator()(const FallbackWindowElapsed&) const { return "FallbackWindowElapsed"; }
        std::string operator()(const Reconnect& r) const {
            return fmt::format("Reconnect {{ host: {}, port: {}, wait_seconds: {} }}",
                               brovand_common::text::debug_str(r.host), r.port, r.wait_seconds);
        }
    };
    return std::visit(Visitor{}, kind);
}

bool reconnect_target_allowed(std::string_view configured_host, std::string_view target_host) {
    const std::string configured = lower_host(configured_host);
    const std::string target = lower_host(target_host);
    if (configured.empty() || target.empty()) return false;
    const auto configured_ip = brovand_common::net::parse_ip_addr(configured);
    const auto target_ip = brovand_common::net::parse_ip_addr(target);
    if (configured_ip) return target_ip && *target_ip == *configured_ip;
    if (target_ip || !is_plain_host_name(target)) return false;
    if (target == configured || is_subdomain_of(target, configured)) return true;
    // Siblings only under the same registrable domain: a shared public suffix
    // such as "co.uk" or "github.io" is shared with strangers.
    const auto configured_domain = public_suffix::registrable_domain(configured);
    const auto target_domain = public_suffix::registrable_domain(target);
    return configured_domain && target_domain && *configured_domain == *target_domain;
}

}  // namespace brovand_stratum::v1::client
