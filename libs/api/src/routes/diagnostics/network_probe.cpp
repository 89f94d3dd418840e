// The network path from the miner to its pool, step by step: interface,
// gateway, name resolution of the pool host, and the pool state the mining
// side reports. Changes nothing.

#include <brovand_api/routes/diagnostics/reports.hpp>

#include <brovand_api/routes/pools/pool_url.hpp>
#include <brovand_api/routes/pools/pool_words.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/text.hpp>
#include <brovand_stratum/events.hpp>

#include "off_reactor.hpp"

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using json = nlohmann::json;
namespace process = brovand_common::process;

// Looked up when the pool URL gives no host.
constexpr std::string_view FALLBACK_DNS_HOST = "pool.braiins.com";

process::RunResult run(const AppState& state, std::string program, std::vector<std::string> args) {
    return diag::run_tool(state, std::move(program), std::move(args));
}

// Both halves are needed: a tool that could not be started has no exit status to look at, and
// counts as a failure like a non-zero exit.
bool succeeded(const process::RunResult& ran) { return ran && ran->status.success(); }

// The exit status is not considered, so a failed tool's output is passed on as well. Text that is
// not UTF-8 is dropped because it would end up in a JSON string, and nlohmann's dump throws on
// such bytes by default.
std::optional<std::string> utf8_output(const process::RunResult& ran) {
    if (!ran || !brovand_common::text::is_valid_utf8(ran->out)) return std::nullopt;
    return ran->out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits on runs of blanks, so " a  b " gives "a" and "b" with no empty tokens. The views point
// into `text`, which must outlive the result.
std::vector<std::string_view> tokens(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !blank(text[i])) ++i;
        // With trailing blanks the first inner loop runs to the end and leaves i equal to start;
        // the test keeps an empty token out.
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Takes the second word of the first line holding "inet ": from "inet A/24 brd B" it returns
// "A/24", prefix length included. The blank in the search text keeps "inet6" lines from matching.
std::string interface_address(const std::string& listing) {
    std::string_view rest = listing;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // The last line may lack a newline. substr with npos then took all of it, and the empty
        // rest ends the loop.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find("inet ") == std::string_view::npos) continue;
        const auto t = tokens(line);
        return t.size() >= 2 ? std::string(t[1]) : std::string("unknown");
    }
    return "unknown";
}

json network_probe(const AppState& state) {
    const auto read_trimmed = [&state](std::string_view path) -> std::optional<std::string> {
        auto text = brovand_common::fs::read_to_string(state.root, path);
        if (!text) return std::nullopt;
        return std::string(brovand_common::text::trim(*text));
    };
    json ethernet = json::object();
    ethernet["mac"] = read_trimmed("/sys/class/net/eth0/address").value_or("unknown");
    // An unreadable carrier file compares unequal to "1", so it reads as link down and not as
    // unknown.
    ethernet["link_up"] = read_trimmed("/sys/class/net/eth0/carrier") == std::optional<std::string>("1");
    const auto listing = utf8_output(run(state, "ip", {"-4", "addr", "show", "eth0"}));
    ethernet["ip"] = listing ? interface_address(*listing) : std::string("unknown");
    std::string gateway = "unknown";
    if (const auto route = utf8_output(run(state, "ip", {"route", "show", "default"}))) {
        const auto t = tokens(*route);
        // In "default via G dev eth0" the gateway is the third word. The output is split as a
        // whole, so with several default routes the first one listed is used.
        if (t.size() >= 3) gateway = std::string(t[2]);
    }
    ethernet["gateway"] = gateway;
    // One packet with a wait of 2 seconds bounds how long a silent gateway can hold up the answer.
    const bool gateway_reachable = succeeded(run(state, "ping", {"-c", "1", "-W", "2", gateway}));

    // Copied out once, so the pool URL and the pool status below come from the same published
    // state.
    const MinerState runtime = *state.runtime_rx.borrow();
    // The redacted form serves both the answer and the host lookup, so the raw URL goes no further
    // than this line.
    const std::string display = brovand_stratum::redact_url(runtime.pool.url);
    std::string host(FALLBACK_DNS_HOST);
    // The host checked is the pool's, never a path segment after it.
    if (auto parsed = parse_pool_url(pool_url_authority(display))) host = parsed->host;
    // A host that begins with "-" would reach nslookup as an option.
    const bool dns_ok = !host.starts_with('-') && succeeded(run(state, "nslookup", {host}));

    json body = json::object();
    body["ethernet"] = std::move(ethernet);
    body["gateway_reachable"] = gateway_reachable;
    body["dns_ok"] = dns_ok;
    body["dns_test_host"] = host;
    body["pool_url"] = display;
    body["pool_connected"] = pool_status_is_connected(runtime.pool.status);
    return body;
}

}  // namespace

brovand_common::runtime::Task<http::Response> troubleshoot_network(http::Request /*request*/,
                                                                   std::shared_ptr<AppState> state) {
    return diag::off_reactor([state = std::move(state)] { return diag::json_answer(200, network_probe(*state)); });
}

}  // namespace brovand_api::rest
