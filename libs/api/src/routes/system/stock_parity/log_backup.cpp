/*
 * Builds a plain-text bundle from a snapshot of the miner state, the tails of the log files and
 * the end of the dmesg output, and returns it as a download. The handler copies what it needs out
 * of the shared state and assembles the text in a blocking job. The content of each section goes
 * through one filter, which applies a wallet mask to the whole text and then runs five passes over
 * single lines in a fixed order. The passes share one marker and one key test, and a later pass
 * may meet markers that an earlier one wrote.
 */
#include <brovand_api/routes/system/stock_parity.hpp>

#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/lossy_utf8.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>
#include <brovand_common/wallet_mask.hpp>

#include "ascii_case.hpp"
#include "routes/history/file_tail.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace brovand_api::routes::stock_parity {

namespace {

using brovand_common::text::lossy_utf8;

using brovand_common::runtime::Task;

// Looked up as substrings of a lowercased key, so entries must be lower case. A short entry
// reaches far: "worker" also covers "worker_name".
constexpr std::string_view SENSITIVE_KEY_PATTERNS[] = {
    "password", "passwd", "secret", "token", "api_key", "apikey", "private_key",
    "mqtt.password", "pool.password", "donation.password", "worker", "wallet",
};
constexpr std::string_view LOG_BUNDLE_SOURCES[] = {"/tmp/brovand.log", "/var/log/brovand.log", "/var/log/messages"};
constexpr std::size_t LOG_TAIL_BYTES = 262'144;
constexpr std::size_t DMESG_TAIL_BYTES = 65'536;
// Holds no white space, quote or "=", so redact_words takes it as one value when it meets it
// again, and it starts with "<", which url_char refuses.
constexpr std::string_view MARKER = "<redacted>";

// These characters end an unquoted value, and redact_words walks back to one of them to find where
// a key starts.
bool ends_word(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\''; }

// Rules a and b: a sensitive key before the line's first "=", or a quoted
// sensitive key before its first ":".
std::string redact_line(std::string_view line) {
    // The key is the whole trimmed text before the first "=", not its last word. A line such as
    // "12:00 worker up id=7" therefore counts as sensitive and loses what follows the "=".
    if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
        const std::string_view key = brovand_common::text::trim(line.substr(0, eq));
        if (!key.empty() && is_sensitive_key(key)) {
            // Keeps the indentation but drops blanks around the "=": "  pool.password = x" becomes
            // "  pool.password=<redacted>".
            const std::string_view rest = brovand_common::text::trim_start(line);
            std::string out(line.substr(0, line.size() - rest.size()));
            out.append(key).append("=").append(MARKER);
            return out;
        }
    }
    // Reached when the "=" rule did not fire. In a line that starts with two spaces and then
    // "token": "abc", the quotes stand at 2 and 8, so the key is 5 characters long. What follows
    // the colon is replaced whole, further members on the line included.
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        const std::string_view before = line.substr(0, colon);
        const std::size_t open = before.find('"');
        const std::size_t close = open == std::string_view::npos ? open : before.find('"', open + 1);
        if (close != std::string_view::npos && close > open + 1 &&
            is_sensitive_key(before.substr(open + 1, close - open - 1))) {
            std::string out(line.substr(0, colon + 1));
            out.append(" \"").append(MARKER).append("\",");
            return out;
        }
    }
    return std::string(line);
}

// The sensitive key=value words anywhere in the line (a log line puts its
// fields after a time stamp, where the line rule never looks).
std::string redact_words(std::string line) {
    // Takes the word before each "=" as a key. In "pool.user=a wallet=b" the second value is
    // masked and the first stays. A query such as "/p?a=1&token=x" has the key "/p?a=1&token" at
    // its second "=", which still matches.
    for (std::size_t eq = line.find('='); eq != std::string::npos; eq = line.find('=', eq + 1)) {
        std::size_t start = eq;
        while (start > 0 && !ends_word(line[start - 1])) --start;
        const std::string_view key = std::string_view(line).substr(start, eq - start);
        std::size_t value = eq + 1;
        std::size_t end = value;
        // A quoted value may contain spaces and runs to the matching quote, or to the end of the
        // line when that quote is absent. The quotes stay in place.
        if (value < line.size() && (line[value] == '"' || line[value] == '\'')) {
            const std::size_t closing = line.find(line[value], value + 1);
            ++value;
            end = closing == std::string::npos ? line.size() : closing;
        } else {
            while (end < line.size() && !ends_word(line[end])) ++end;
        }
        // key is a view into line, so it must not be read after the replace below.
        if (key.empty() || end == value || !is_sensitive_key(key)) continue;
        line.replace(value, end - value, MARKER);
        // Puts eq on the marker's last character, so that the loop goes on right behind it.
        eq = value + MARKER.size() - 1;
    }
    return line;
}

bool url_char(char c) { return !ends_word(c) && c != '>' && c != '<' && c != ',' && c != ')' && c != ']' && c != '}'; }

// Every URL in the line: the password of its user information, and the
// token that webhook services carry in the path (Telegram's "/bot<token>",
// Discord's and Home Assistant's "/webhooks/<id>/<token>" and
// "/api/webhook/<id>", Slack's "/services/<...>").
std::string redact_urls(std::string line) {
    for (std::size_t scheme = line.find("://"); scheme != std::string::npos; scheme = line.find("://", scheme + 3)) {
        const std::size_t from = scheme + 3;
        std::size_t end = from;
        while (end < line.size() && line[end] != '/' && url_char(line[end])) ++end;
        const std::size_t at = std::string_view(line).substr(from, end - from).rfind('@');
        if (at != std::string::npos) {
            const std::size_t colon = std::string_view(line).substr(from, at).find(':');
            if (colon != std::string::npos && at > colon + 1) {
                line.replace(from + colon + 1, at - colon - 1, MARKER);
                // The old end is stale after the replace, and a scan from the start would stop at
                // the marker's "<". It resumes behind the marker and the "@", at 30 in the example
                // above.
                end = from + colon + 1 + MARKER.size() + 1;
                while (end < line.size() && line[end] != '/' && url_char(line[end])) ++end;
            }
        }
        std::size_t path_end = end;
        while (path_end < line.size() && url_char(line[path_end]) && line[path_end] != '?' && line[path_end] != '#') {
            ++path_end;
        }
        const std::string_view path = std::string_view(line).substr(end, path_end - end);
        std::size_t token = std::string_view::npos;
        // The first marker found in list order wins, and the path behind it is masked to its end,
        // an id before the token included.
        for (const std::string_view marker : {"/webhooks/", "/webhook/", "/services/"}) {
            if (const std::size_t m = path.find(marker); m != std::string_view::npos) {
                token = m + marker.size();
                break;
            }
        }
        if (token == std::string_view::npos) {
            const std::size_t bot = path.find("/bot");
            // A digit must follow "/bot", so a path such as "/bottom" stays readable.
            if (bot != std::string_view::npos && bot + 4 < path.size() && path[bot + 4] >= '0' && path[bot + 4] <= '9') {
                token = bot + 4;
            }
        }
        if (token == std::string_view::npos || token >= path.size()) continue;
        // Telegram's method name after the token stays readable.
        std::size_t token_end = path.size();
        if (path.substr(0, token).ends_with("/bot")) {
            const std::size_t slash = path.find('/', token);
            if (slash != std::string_view::npos) token_end = slash;
        }
        // path still points into line, so nothing may read it after this replace.
        line.replace(end + token, token_end - token, MARKER);
    }
    return line;
}

// Whether "authorization:" (any case, then spaces) ends just before `at`.
bool follows_authorization(std::string_view line, std::size_t at) {
    std::string_view before = line.substr(0, at);
    while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
    constexpr std::string_view HEADER = "authorization:";
    // Keeps the subtraction below from wrapping. In "Authorization: Basic abc" at is 15, and
    // dropping the space leaves 14 characters, just the header's length.
    if (before.size() < HEADER.size()) return false;
    return ascii_case::equals_ignoring_case(before.substr(before.size() - HEADER.size()), HEADER);
}

// "Bearer <token>" wherever it stands, and "Basic <credentials>" after an
// Authorization header name (a header quoted into a log line).
std::string redact_auth_schemes(std::string line) {
    for (const std::string_view scheme : {"bearer ", "basic "}) {
        std::size_t from = 0;
        for (;;) {
            std::size_t hit = std::string::npos;
            for (std::size_t i = from; i + scheme.size() <= line.size(); ++i) {
                const bool same =
                    ascii_case::equals_ignoring_case(std::string_view(line).substr(i, scheme.size()), scheme);
                // The scheme must start a word or follow ":" or "=". "basic" is also an everyday
                // word, so it needs the header name before it; "basic settings loaded" stays as it
                // is.
                if (same && (i == 0 || ends_word(line[i - 1]) || line[i - 1] == ':' || line[i - 1] == '=') &&
                    (scheme == "bearer " || follows_authorization(line, i))) {
                    hit = i;
                    break;
                }
            }
            if (hit == std::string::npos) break;
            std::size_t value = hit + scheme.size();
            while (value < line.size() && line[value] == ' ') ++value;
            std::size_t end = value;
            while (end < line.size() && url_char(line[end])) ++end;
            if (end > value && std::string_view(line).substr(value, end - value) != MARKER) {
                line.replace(value, end - value, MARKER);
            }
            // Steps over the marker, whether written now or by an earlier pass. from may land past
            // the end of the line; the search then finds nothing and the loop ends.
            from = value + MARKER.size();
        }
    }
    return line;
}

// Every quoted JSON member whose key is sensitive, at any depth and anywhere
// in the line (a JSON body logged after a prefix): a scalar value, or each
// string of an array, becomes the marker. Objects are walked into, so their
// own sensitive members are found the same way.
std::string redact_json_members(std::string line) {
    std::size_t pos = 0;
    // Quotes are taken in pairs. A pair without a colon behind it, or with a key that is not
    // sensitive, is passed over, and the next pair may be that member's value or a nested key.
    while ((pos = line.find('"', pos)) != std::string::npos) {
        const std::size_t close = line.find('"', pos + 1);
        if (close == std::string::npos) break;
        const std::string_view key = std::string_view(line).substr(pos + 1, close - pos - 1);
        std::size_t colon = close + 1;
        while (colon < line.size() && (line[colon] == ' ' || line[colon] == '\t')) ++colon;
        if (colon >= line.size() || line[colon] != ':' || key.empty() || !is_sensitive_key(key)) {
            pos = close + 1;
            continue;
        }
        std::size_t value = colon + 1;
        while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
        if (value >= line.size()) break;
        // Continues inside the object, where members are tested by their own keys:
        // {"worker":{"id":1,"token":"x"}} keeps id and masks token.
        if (line[value] == '{') {
            pos = value + 1;
            continue;
        }
        if (line[value] == '[') {
            std::size_t end = line.find(']', value);
            if (end == std::string::npos) end = line.size();
            // An array holding objects is walked into as well. One without them is replaced whole,
            // so ["a","b"] becomes a single marker in brackets.
            if (line.find('{', value) < end) {
                pos = value + 1;
                continue;
            }
            const std::string masked = fmt::format("[\"{}\"]", MARKER);
            line.replace(value, (end == line.size() ? end : end + 1) - value, masked);
            pos = value + masked.size();
            continue;
        }
        std::size_t end = value;
        if (line[value] == '"') {
            end = value + 1;
            while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
            // A backslash advances by two so that an escaped quote does not end the value. That
            // step can pass the end of the line, hence the limit.
            end = std::min(end + 1, line.size());
        } else {
            while (end < line.size() && line[end] != ',' && line[end] != '}' && line[end] != ']' &&
                   !ends_word(line[end])) {
                ++end;
            }
        }
        // Numbers, true, false and null are replaced by a quoted marker too, so the value's type
        // is not kept.
        const std::string masked = fmt::format("\"{}\"", MARKER);
        line.replace(value, end - value, masked);
        pos = value + masked.size();
    }
    return line;
}

}  // namespace

std::string scrub_secret_line(std::string_view line) {
    // The innermost call runs first, and later passes finish what earlier ones leave. For
    // "password": "a=b" the line rule cuts at the "=" and leaves an unclosed string starting with
    // a; the JSON pass then replaces that whole string.
    return redact_json_members(redact_auth_schemes(redact_urls(redact_words(redact_line(line)))));
}

namespace {

std::string snapshot_text(const MinerState& miner) {
    nlohmann::json chains = nlohmann::json::array();
    for (const ChainState& c : miner.chains) {
        nlohmann::json temp = nullptr;
        // JSON has no NaN or infinity, so such a reading is given as null, like a missing one.
        if (c.temp_c && std::isfinite(*c.temp_c)) temp = static_cast<double>(*c.temp_c);
        chains.push_back({{"chips", c.chips},
                          {"frequency_mhz", c.frequency_mhz},
                          {"id", c.id},
                          {"temp_c", temp},
                          {"voltage_mv", c.voltage_mv}});
    }
    const nlohmann::json doc = {
        {"chains", std::move(chains)},
        {"firmware", "BROVAos"},
        {"hashrate_ghs", std::isfinite(miner.hashrate_ghs) ? nlohmann::json(miner.hashrate_ghs) : nullptr},
        {"mode", brovand_api_types::to_string(miner.operating_mode)},
        {"uptime_s", miner.uptime_s},
        {"version", miner.version},
    };
    return brovand_common::json::to_string(doc, true);
}

std::string build_bundle(const brovand_common::fs::Root& root, brovand_common::process::CommandRunner* runner,
                         const MinerState& miner, std::uint64_t now_s) {
    std::string out;
    out.reserve(65'536);
    out += "# BROVA_OS log backup bundle\n";
    out += "# RE2 §15.2 create_log_backup.cgi parity. Redacted via key-pattern match.\n";
    out += "# Generated at unix_ts=" + std::to_string(now_s) + "\n\n";
    out += "===== miner state snapshot =====\n";
    out += redact_bundle_text(snapshot_text(miner));
    out += "\n\n";
    out += "===== daemon log tail =====\n";
    bool any = false;
    for (const auto path : LOG_BUNDLE_SOURCES) {
        const auto tail = read_file_tail(root, path, LOG_TAIL_BYTES);
        if (!tail) continue;
        any = true;
        out += "--- " + std::string(path) + " ---\n";
        out += redact_bundle_text(lossy_utf8(tail->bytes));
        out += '\n';
    }
    if (!any) out += "(no daemon log files readable)\n";
    out += '\n';
    out += "===== dmesg tail =====\n";
    std::optional<brovand_common::process::RunResult> ran;
    if (runner != nullptr) ran = runner->run({.program = "dmesg", .args = {"-T"}, .stdin_data = {}, .timeout = {}});
    // No runner, a command that could not be run and a nonzero exit share one note. The tests must
    // keep this order, since the later ones read through the earlier ones.
    if (!ran || !*ran || (*ran)->status.code != 0) {
        out += "(dmesg unavailable)\n";
    } else {
        std::string text = lossy_utf8((*ran)->out);
        // Keeps the last 65,536 bytes, so a text of 70,000 starts at 4,464. The cut can fall
        // inside a UTF-8 character, so continuation bytes (10xxxxxx) are skipped.
        std::size_t start = text.size() > DMESG_TAIL_BYTES ? text.size() - DMESG_TAIL_BYTES : 0;
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
        out += redact_bundle_text(std::string_view(text).substr(start));
    }
    out += '\n';
    return out;
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
    const std::string lower = ascii_case::to_lower(key);
    for (const auto pattern : SENSITIVE_KEY_PATTERNS) {
        if (lower.find(pattern) != std::string::npos) return true;
    }
    return false;
}

std::string redact_bundle_text(std::string_view text) {
    // masked must outlive the loop, which reads views into it. The mask sees the whole text before
    // it is split into lines.
    const auto masked = brovand_common::wallet_mask::mask_pool_username(text);
    std::string_view rest = masked.view();
    std::string out;
    out.reserve(rest.size());
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += scrub_secret_line(line);
        out += '\n';
        // A last line without a line feed still gets one, and a text that ends in one gains no
        // empty line: "a\r\nb" gives "a\nb\n".
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

Task<http::Response> get_log_backup(http::Request, std::shared_ptr<AppState> state) {
    const MinerState miner = *state->runtime_rx.borrow();
    const std::uint64_t generated = brovand_common::clock::unix_seconds_now(state->clock);
    // The job holds its own handles and a copy of the miner state, so it does not read AppState
    // while it runs.
    auto bundle_job = [root = state->root, runner = state->runner, miner, generated] {
            return build_bundle(root, runner.get(), miner, generated);
        };
    auto bundle = co_await brovand_common::runtime::run_blocking(std::move(bundle_job));
    http::Response r = http::Response::text(200, bundle ? std::move(*bundle) : std::string());
    // Carries the same second as the "Generated at" line, which ties the file name to its content.
    r.headers.set("content-disposition",
                  "attachment; filename=\"brovaos-log-bundle-" + std::to_string(generated) + ".txt\"");
    co_return r;
}

}  // namespace brovand_api::routes::stock_parity
