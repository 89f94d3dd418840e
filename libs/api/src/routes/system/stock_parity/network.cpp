/*
 * Reports the network state of the host and stores a new hostname. The report is gathered in a
 * blocking job from system files and the output of the ip command; a source that fails leaves its
 * field empty or at a default, often with a warning, and the rest goes on. The update checks the
 * name and writes it to the daemon's configuration, not to /etc/hostname, which is where the
 * report reads the name from. The interface and file helpers near the end also serve the miner
 * type handler.
 */
#include <brovand_api/routes/system/stock_parity.hpp>

#include <brovand_api/http/readers.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/router/error.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/net.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/text.hpp>

#include <filesystem>
#include <vector>

namespace brovand_api::routes::stock_parity {

namespace {

namespace blog = brovand_common::log;
namespace decode = brovand_common::decode;
using brovand_common::runtime::Task;
using brovand_common::text::trim;

constexpr std::string_view TARGET = "brovand_api::routes::stock_parity";
constexpr std::string_view LEASE_FILES[] = {"/tmp/udhcpc.leases", "/var/lib/dhcp/dhclient.leases",
                                            "/var/lib/dhclient/dhclient.leases"};

struct HostnameUpdateRequest {
    std::string hostname;
};

// The static spec is built on the first call and then shared. hostname must be present, while
// unknown keys are skipped.
const decode::RecordSpec<HostnameUpdateRequest>& decode_spec(std::type_identity<HostnameUpdateRequest>) {
    static const decode::RecordSpec<HostnameUpdateRequest> spec = decode::record<HostnameUpdateRequest>(
        "HostnameUpdateRequest", decode::UnknownKeys::Skip,
        {decode::field<&HostnameUpdateRequest::hostname>("hostname", decode::Need::Required)});
    return spec;
}


// Lines without their line feed (and a carriage return before it).
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into text, so its owner must outlive the result. "a\n\nb\n" gives three
    // lines, the middle one empty; the final line feed adds none.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The n-th (0-based) white-space-separated token of a line.
std::optional<std::string_view> token(std::string_view line, std::size_t n) {
    // For "inet A/24 brd B" index 1 gives "A/24", and leading blanks do not count. n is tested
    // before it is lowered, so it cannot wrap below zero.
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) return std::nullopt;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (n == 0) return line.substr(start, i - start);
        --n;
    }
}

// Standard output of "ip <args>" when it could be run and is UTF-8.
std::optional<std::string> ip_output(brovand_common::process::CommandRunner* runner, std::vector<std::string> args) {
    if (runner == nullptr) return std::nullopt;
    // The exit status is not consulted: callers look for lines they know, and output without them
    // leaves the field as it was.
    auto result = runner->run({.program = "ip", .args = std::move(args), .stdin_data = {}, .timeout = {}});
    if (!result || !brovand_common::text::is_valid_utf8(result->out)) return std::nullopt;
    return std::move(result->out);
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

struct NetworkInfo {
    std::string hostname, mac, primary_interface, ipv4_cidr, ipv4, ipv6, gateway, dns, link_state;
    bool dhcp = false;
    std::vector<std::string> warnings;
};

NetworkInfo collect(const brovand_common::fs::Root& root, brovand_common::process::CommandRunner* runner) {
    NetworkInfo n;
    const std::string iface = primary_interface_name(root);
    n.primary_interface = iface;
    // A readable but blank file counts as read, so the default is used just when read_trimmed
    // returns nothing.
    if (auto h = read_trimmed(root, "/etc/hostname")) {
        n.hostname = std::move(*h);
    } else {
        n.hostname = "brovaos";
        n.warnings.emplace_back("hostname unreadable; defaulting to brovaos");
    }
    if (auto mac = read_trimmed(root, "/sys/class/net/" + iface + "/address")) {
        n.mac = std::move(*mac);
    } else {
        n.warnings.push_back("MAC for " + iface + " unreadable");
    }
    if (auto out = ip_output(runner, {"-4", "addr", "show", iface})) {
        for (const auto line : lines_of(*out)) {
            // The space after "inet" keeps "inet6" lines out. The search ends at the first match,
            // so further IPv4 addresses on the interface are not reported.
            if (line.find("inet ") == std::string_view::npos) continue;
            if (auto t = token(line, 1)) n.ipv4_cidr = std::string(*t);
            break;
        }
    }
    if (n.ipv4_cidr.empty()) n.warnings.push_back("IPv4 for " + iface + " unreadable");
    // Cuts off the prefix length: "A/24" gives "A". Without a slash find returns npos and substr
    // keeps the whole text.
    n.ipv4 = n.ipv4_cidr.substr(0, n.ipv4_cidr.find('/'));
    if (auto out = ip_output(runner, {"-6", "addr", "show", iface})) {
        // Unlike IPv4, addresses are taken from all matching lines and joined, and having none
        // gives no warning.
        std::vector<std::string> v6;
        for (const auto line : lines_of(*out)) {
            if (line.find("inet6 ") == std::string_view::npos) continue;
            if (auto t = token(line, 1)) v6.emplace_back(*t);
        }
        n.ipv6 = join(v6);
    }
    if (auto out = ip_output(runner, {"-4", "route", "show", "default"})) {
        for (const auto line : lines_of(*out)) {
            if (line.size() < 7 || !line.starts_with("default")) continue;
            // In "default via G dev eth0" index 2 is G. The first default route is the one
            // reported.
            if (auto t = token(line, 2)) n.gateway = std::string(*t);
            break;
        }
    }
    if (n.gateway.empty()) n.warnings.emplace_back("no IPv4 default route");
    if (auto resolv = read_trimmed(root, "/etc/resolv.conf")) {
        std::vector<std::string> servers;
        for (const auto line : lines_of(*resolv)) {
            const std::string_view t = trim(line);
            // The word "nameserver" is 10 characters long, so substr(10) starts right behind it
            // and trim removes the blanks before the address.
            if (t.size() >= 10 && t.starts_with("nameserver")) servers.emplace_back(trim(t.substr(10)));
        }
        n.dns = join(servers);
        if (servers.empty()) n.warnings.emplace_back("no DNS resolvers configured");
    } else {
        n.warnings.emplace_back("no DNS resolvers configured");
    }
    n.link_state = read_trimmed(root, "/sys/class/net/" + iface + "/operstate").value_or("unknown");
    // Without an address the search must be skipped: an empty string is found in every text, so a
    // readable lease file would turn dhcp on.
    if (!n.ipv4.empty()) {
        for (const auto path : LEASE_FILES) {
            auto text = brovand_common::fs::read_to_string(root, path);
            if (text && text->find(n.ipv4) != std::string::npos) {
                n.dhcp = true;
                break;
            }
        }
    }
    return n;
}

// Unknown strings are written as empty text, not null, and warnings is an array even when it has
// no entries.
std::string to_json(const NetworkInfo& n) {
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object();
    w.member("hostname", n.hostname).member("mac", n.mac).member("primary_interface", n.primary_interface);
    w.member("ipv4_cidr", n.ipv4_cidr).member("ipv4", n.ipv4).member("ipv6", n.ipv6);
    w.member("gateway", n.gateway).member("dns", n.dns).member("link_state", n.link_state).member("dhcp", n.dhcp);
    w.key("warnings").begin_array();
    for (const auto& warning : n.warnings) w.value(warning);
    w.end_array().end_object();
    return out;
}

}  // namespace

std::string primary_interface_name(const brovand_common::fs::Root& root) {
    // eth0 wins when it exists. Otherwise the first entry other than lo is taken in directory
    // order, which the standard library leaves unspecified, so with several interfaces the choice
    // does not follow their names.
    if (brovand_common::fs::exists(root, "/sys/class/net/eth0")) return "eth0";
    std::error_code ec;
    // The error_code forms turn an unreadable directory into the eth0 fallback instead of an
    // exception.
    std::filesystem::directory_iterator it(root.resolve("/sys/class/net"), ec);
    if (ec) return "eth0";
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name != "lo") return name;
    }
    return "eth0";
}

std::optional<std::string> read_trimmed(const brovand_common::fs::Root& root, std::string_view path) {
    auto text = brovand_common::fs::read_to_string(root, path);
    // Nothing is returned for an unreadable file or invalid UTF-8, while an empty file gives an
    // empty string. Trimming takes off the line feed that sysfs files end with.
    if (!text || !brovand_common::text::is_valid_utf8(*text)) return std::nullopt;
    return std::string(trim(*text));
}

std::expected<std::string, std::string> validate_hostname(std::string_view requested) {
    return brovand_common::net::validate_hostname(requested);
}

Task<http::Response> get_network_info(http::Request, std::shared_ptr<AppState> state) {
    auto info_job = [root = state->root, runner = state->runner] { return collect(root, runner.get()); };
    auto info = co_await brovand_common::runtime::run_blocking(std::move(info_job));
    co_return http::Response::json(200, to_json(info ? *info : NetworkInfo{}));
}

Task<http::Response> post_network_hostname(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<HostnameUpdateRequest>(request);
    if (!body) co_return std::move(body.error());
    auto name = validate_hostname(body->hostname);
    if (!name) {
        http::Response r = rest::json_error_response(
            {.error = name.error(),
             .code = "invalid_hostname",
             .suggestion = "Use letters, numbers, dots, and hyphens; each label must start and end with a letter or "
                           "number."});
        r.status = 400;
        co_return r;
    }
    // Captures the name that validation returned, not the requested text, and the same value is
    // logged and sent back below.
    auto saved_job = [root = state->root, hostname = *name] {
        rest::ConfigEntries entries;
        entries.emplace_back("hostname", rest::toml_string(hostname));
        return rest::save_config_document(root, "general", std::move(entries));
    };
    auto saved = co_await brovand_common::runtime::run_blocking(std::move(saved_job));
    std::optional<std::string> failure;
    // Two layers can fail: the job itself, and the save inside it. The outer result must be tested
    // before the inner one is read.
    if (!saved) failure = saved.error().panic_message();
    if (saved && !*saved) failure = saved->error();
    if (failure) {
        BROVAND_ERROR(TARGET, "Failed to persist network hostname", blog::text("error", *failure),
                      blog::text("hostname", *name));
        http::Response r = rest::json_error_response(
            {.error = "failed to persist hostname", .detail = *failure, .code = "hostname_persist_failed"});
        r.status = 500;
        co_return r;
    }
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object().member("status", "ok").member("persisted", true).member("hostname", *name);
    w.member("note", "Saved to daemon config. The active OS hostname updates after the next daemon or host restart.");
    w.end_object();
    co_return http::Response::json(200, std::move(out));
}

}  // namespace brovand_api::routes::stock_parity
