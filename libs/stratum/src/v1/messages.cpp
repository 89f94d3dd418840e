#include <brovand_stratum/v1/messages.hpp>

#include <brovand_stratum/hex.hpp>

#include <brovand_common/hex.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/json_scan.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace brovand_stratum::v1::messages {

namespace {

namespace text = brovand_common::text;
namespace bjson = brovand_common::json;
using connection::StratumV1Error;

// Deepest bracket nesting of `s` outside strings, stopping once past `limit`.
// Unbalanced text is left for the parser to refuse.
std::size_t nesting_depth(std::string_view s, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bjson::StringScan strings;
    for (char c : s) {
        if (strings.in_string(c)) continue;
        switch (c) {
            case '[':
            case '{':
                ++depth;
                if (depth > deepest) {
                    deepest = depth;
                    if (deepest > limit) return deepest;
                }
                break;
            case ']':
            case '}':
                if (depth != 0) --depth;
                break;
            default: break;
        }
    }
    return deepest;
}

// The DOM builder with the parse error's text kept instead of thrown.
class CapturingDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    explicit CapturingDomParser(Json& target) : json_sax_dom_parser(target, false) {}

    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const Exception& ex) {
        m_error = ex.what();
        return false;
    }

    [[nodiscard]] const std::string& error() const { return m_error; }

private:
    std::string m_error;
};

Unknown unknown(std::string text_) { return Unknown{std::move(text_)}; }

// A JSON integer that is not negative and fits 64 bits.
std::optional<std::uint64_t> as_u64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

std::uint64_t request_id(const Json& object) {
    const auto it = object.find("id");
    if (it == object.end()) return 0;
    return as_u64(*it).value_or(0);
}

// Reads a required non-empty string field of mining.notify into `out`.
std::optional<Unknown> notify_text(const Json& params, std::size_t index, std::string_view name, std::string& out) {
    const Json& v = params[index];
    if (!v.is_string()) return unknown(fmt::format("mining.notify: {} is missing or non-string", name));
    out = v.get<std::string>();
    if (out.empty()) return unknown(fmt::format("mining.notify: {} string is empty", name));
    return std::nullopt;
}

ServerMessage parse_notify(const Json& params) {
    if (!params.is_array()) return unknown("mining.notify: params is not an array");
    if (params.size() < 9) return unknown(fmt::format("mining.notify with {} params (need 9)", params.size()));
    Notify n;
    if (auto bad = notify_text(params, 0, "job_id", n.job_id)) return *bad;
    if (auto bad = notify_text(params, 1, "prev_hash", n.prev_hash)) return *bad;
    if (!params[2].is_string()) return unknown("mining.notify: coinbase1 is missing or non-string");
    n.coinbase1 = params[2].get<std::string>();
    if (!params[3].is_string()) return unknown("mining.notify: coinbase2 is missing or non-string");
    n.coinbase2 = params[3].get<std::string>();
    const Json& branches = params[4];
    if (!branches.is_array()) return unknown("mining.notify: merkle_branches is missing or non-array");
    n.merkle_branches.reserve(branches.size());
    for (std::size_t i = 0; i < branches.size(); ++i) {
        if (!branches[i].is_string()) return unknown(fmt::format("mining.notify: merkle_branches[{}] is not a string", i));
        n.merkle_branches.push_back(branches[i].get<std::string>());
    }
    if (auto bad = notify_text(params, 5, "version", n.version)) return *bad;
    if (auto bad = notify_text(params, 6, "nbits", n.nbits)) return *bad;
    if (auto bad = notify_text(params, 7, "ntime", n.ntime)) return *bad;
    if (!params[8].is_boolean()) return unknown("mining.notify: clean_jobs is missing or non-bool");
    n.clean_jobs = params[8].get<bool>();
    return n;
}

ServerMessage parse_set_difficulty(const Json& params) {
    if (!params.is_array()) return unknown("mining.set_difficulty: params is not an array");
    if (params.empty()) return unknown("mining.set_difficulty: params array is empty");
    const Json& v = params[0];
    double d = 0.0;
    if (v.is_number_unsigned()) {
        d = static_cast<double>(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
        d = static_cast<double>(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
        d = v.get<double>();
    } else {
        return unknown(fmt::format("mining.set_difficulty: params[0] is not numeric ({})", bjson::to_string(v)));
    }
    if (!std::isfinite(d) || !(d > 0.0)) {
        return unknown(
            fmt::format("mining.set_difficulty: params[0]={} is not a finite positive number", text::display_f64(d)));
    }
    return SetDifficulty{d};
}

ServerMessage parse_set_extranonce(const Json& params) {
    if (!params.is_array()) return unknown("mining.set_extranonce: params is not an array");
    if (params.empty() || !params[0].is_string()) {
        return unknown("mining.set_extranonce: extranonce1 is missing or non-string");
    }
    SetExtranonce s{params[0].get<std::string>(), 4};
    if (s.extranonce1.empty()) return unknown("mining.set_extranonce: extranonce1 string is empty");
    if (params.size() >= 2) {
        const auto size = as_u64(params[1]);
        if (!size) {
            return unknown(
                "mining.set_extranonce: extranonce2_size present but not a non-negative integer "
                "(float/negative/string) — ignoring rotation");
        }
        // A size past 32 bits is carried as one above the largest accepted size.
        s.extranonce2_size = *size <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(*size) : 9;
    }
    return s;
}

ServerMessage parse_set_version_mask(const Json& params) {
    if (!params.is_array()) return unknown("mining.set_version_mask: params is not an array");
    if (params.empty() || !params[0].is_string()) return unknown("mining.set_version_mask: mask is missing or non-string");
    SetVersionMask m{params[0].get<std::string>()};
    if (m.mask.empty()) return unknown("mining.set_version_mask: mask string is empty");
    return m;
}

ServerMessage parse_show_message(const Json& params) {
    if (params.is_array() && !params.empty() && params[0].is_string()) return ShowMessage{params[0].get<std::string>()};
    return ShowMessage{};
}

ServerMessage parse_reconnect(const Json& params) {
    if (!params.is_array()) return unknown("client.reconnect: params is not an array");
    if (params.empty() || !params[0].is_string()) return unknown("client.reconnect: host is missing or non-string");
    Reconnect r;
    r.host = params[0].get<std::string>();
    if (r.host.empty()) return unknown("client.reconnect: host string is empty");
    const std::optional<std::uint64_t> port = params.size() >= 2 ? as_u64(params[1]) : std::nullopt;
    if (!port) return unknown("client.reconnect: port is missing or non-numeric");
    if (*port < 1 || *port > 65535) return unknown(fmt::format("client.reconnect: port {} out of range 1..=65535", *port));
    r.port = static_cast<std::uint16_t>(*port);
    if (params.size() >= 3) {
        if (const auto wait = as_u64(params[2])) r.wait_seconds = static_cast<std::uint32_t>(std::min<std::uint64_t>(*wait, 300));
    }
    return r;
}

void write_request(std::string& out, std::uint64_t id, std::string_view method, const Json& params) {
    bjson::Writer w(out);
    w.begin_object().member("id", id).member("method", method).key("params");
    bjson::write(w, params);
    w.end_object();
    out += '\n';
}

std::string answer_line(std::uint64_t id, const char* result) {
    std::string out;
    bjson::Writer w(out);
    w.begin_object().key("error").null().member("id", id).key("result");
    if (result == nullptr) {
        w.null();
    } else {
        w.value(result);
    }
    w.end_object();
    out += '\n';
    return out;
}

void append_debug_json(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: out += "Null"; return;
        case Json::value_t::boolean: out += v.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
        case Json::value_t::number_integer: out += fmt::format("Number({})", v.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: out += fmt::format("Number({})", v.get<std::uint64_t>()); return;
        case Json::value_t::number_float: out += "Number(" + text::debug_f64(v.get<double>()) + ")"; return;
        case Json::value_t::string: out += "String(" + text::debug_str(v.get_ref<const std::string&>()) + ")"; return;
        case Json::value_t::array: {
            out += "Array [";
            bool first = true;
            for (const Json& item : v) {
                if (!first) out += ", ";
                first = false;
                append_debug_json(out, item);
            }
            out += "]";
            return;
        }
        case Json::value_t::object: {
            out += "Object {";
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                out += text::debug_str(key);
                out += ": ";
                append_debug_json(out, item);
            }
            out += "}";
            return;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: out += "Null"; return;
    }
}

std::string debug_optional_json(const std::optional<Json>& v) {
    if (!v) return std::string(text::DEBUG_NONE);
    return text::debug_some(debug_json(*v));
}

}  // namespace

std::expected<Json, JsonSyntaxError> parse_json_limited(std::string_view input) {
    if (nesting_depth(input, MAX_JSON_DEPTH) > MAX_JSON_DEPTH) {
        return std::unexpected(JsonSyntaxError{fmt::format("JSON nested deeper than {} levels", MAX_JSON_DEPTH)});
    }
    Json root;
    CapturingDomParser sax(root);
    const bool ok = Json::sax_parse(input.begin(), input.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok || root.is_discarded()) {
        return std::unexpected(JsonSyntaxError{sax.error().empty() ? std::string("invalid JSON") : sax.error()});
    }
    return root;
}

std::expected<ServerMessage, JsonSyntaxError> parse_server_message(std::string_view line) {
    auto parsed = parse_json_limited(line);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const Json& v = *parsed;
    if (!v.is_object() || v.empty()) return unknown(std::string(line));
    const auto method_it = v.find("method");
    if (method_it != v.end() && method_it->is_string()) {
        const auto params_it = v.find("params");
        const Json params = params_it == v.end() ? Json::array() : *params_it;
        const std::uint64_t id = request_id(v);
        const std::string& method = method_it->get_ref<const std::string&>();
        if (method == "mining.notify") return parse_notify(params);
        if (method == "mining.set_difficulty") return parse_set_difficulty(params);
        if (method == "mining.set_extranonce") return parse_set_extranonce(params);
        if (method == "mining.set_version_mask") return parse_set_version_mask(params);
        if (method == "mining.ping") return Ping{id};
        if (method == "client.reconnect") return parse_reconnect(params);
        if (method == "client.get_version") return GetVersion{id};
        if (method == "client.show_message") return parse_show_message(params);
        return unknown(std::string(line));
    }
    const auto id_it = v.find("id");
    if (id_it == v.end()) return unknown(std::string(line));
    const auto id = as_u64(*id_it);
    if (!id) return unknown(std::string(line));
    Response r;
    r.id = *id;
    if (const auto it = v.find("result"); it != v.end()) r.result = *it;
    if (const auto it = v.find("error"); it != v.end()) r.error = *it;
    return r;
}

std::string debug_json(const Json& value) {
    std::string out;
    append_debug_json(out, value);
    return out;
}

std::string debug(const ServerMessage& message) {
    struct Visitor {
        std::string operator()(const Notify& n) const {
            return text::debug_struct("Notify")
                .field("job_id", text::debug_str(n.job_id))
                .field("prev_hash", text::debug_str(n.prev_hash))
                .field("coinbase1", text::debug_str(n.coinbase1))
                .field("coinbase2", text::debug_str(n.coinbase2))
                .field("merkle_branches", text::debug(n.merkle_branches))
                .field("version", text::debug_str(n.version))
                .field("nbits", text::debug_str(n.nbits))
                .field("ntime", text::debug_str(n.ntime))
                .field("clean_jobs", text::debug(n.clean_jobs))
                .finish();
        }
        std::string operator()(const SetDifficulty& s) const { return "SetDifficulty(" + text::debug_f64(s.difficulty) + ")"; }
        std::string operator()(const SetExtranonce& s) const {
            return text::debug_struct("SetExtranonce")
                .field("extranonce1", text::debug_str(s.extranonce1))
                .field("extranonce2_size", text::debug(s.extranonce2_size))
                .finish();
        }
        std::string operator()(const SetVersionMask& s) const { return "SetVersionMask(" + text::debug_str(s.mask) + ")"; }
        std::string operator()(const ShowMessage& s) const { return "ShowMessage(" + text::debug_str(s.text) + ")"; }
        std::string operator()(const Reconnect& r) const {
            return text::debug_struct("Reconnect")
                .field("host", text::debug_str(r.host))
                .field("port", text::debug(r.port))
                .field("wait_seconds", text::debug(r.wait_seconds))
                .finish();
        }
        std::string operator()(const Ping& p) const { return fmt::format("Ping({})", p.id); }
        std::string operator()(const GetVersion& g) const { return fmt::format("GetVersion({})", g.id); }
        std::string operator()(const Response& r) const {
            return text::debug_struct("Response")
                .field("id", text::debug(r.id))
                .field("result", debug_optional_json(r.result))
                .field("error", debug_optional_json(r.error))
                .finish();
        }
        std::string operator()(const Unknown& u) const { return "Unknown(" + text::debug_str(u.text) + ")"; }
    };
    return std::visit(Visitor{}, message);
}

std::string StratumRequest::to_line() const {
    std::string out;
    write_request(out, id, method, params);
    return out;
}

StratumRequest configure_request(std::string_view mask, std::optional<std::uint64_t> min_difficulty) {
    Json extensions = Json::array({"version-rolling", "subscribe-extranonce"});
    // nlohmann::json keeps object members sorted by name, the order the wire wants.
    Json parameters = Json::object();
    parameters["version-rolling.mask"] = std::string(mask);
    parameters["version-rolling.min-bit-count"] = 2;
    if (min_difficulty) {
        extensions.insert(extensions.begin() + 1, "minimum-difficulty");
        parameters["minimum-difficulty.value"] = *min_difficulty;
    }
    return StratumRequest{1, "mining.configure", Json::array({std::move(extensions), std::move(parameters)})};
}

StratumRequest subscribe_request() { return StratumRequest{2, "mining.subscribe", Json::array({USER_AGENT})}; }

StratumRequest authorize_request(std::string_view worker, std::string_view password) {
    return StratumRequest{3, "mining.authorize", Json::array({std::string(worker), std::string(password)})};
}

StratumRequest suggest_difficulty_request(std::uint64_t difficulty) {
    return StratumRequest{4, "mining.suggest_difficulty", Json::array({difficulty})};
}

StratumRequest extranonce_subscribe_request() {
    return StratumRequest{5, "mining.extranonce.subscribe", Json::array()};
}

std::string null_result_response(std::uint64_t id) { return answer_line(id, nullptr); }

std::string version_response(std::uint64_t id) {
    static const std::string agent(USER_AGENT);
    return answer_line(id, agent.c_str());
}

std::expected<void, StratumV1Error> parse_subscribe_result(const Json& result, std::vector<std::uint8_t>& extranonce1,
                                                           std::uint32_t& extranonce2_size) {
    constexpr std::uint64_t MAX_EXTRANONCE2_SIZE = 8;
    if (!result.is_array()) return std::unexpected(StratumV1Error::parse("subscribe result not array"));
    if (result.size() < 2 || !result[1].is_string()) {
        return std::unexpected(StratumV1Error::parse("missing extranonce1"));
    }
    auto bytes = hex::decode(result[1].get_ref<const std::string&>());
    if (!bytes) return std::unexpected(StratumV1Error::parse("bad extranonce1 hex: " + bytes.error().message()));
    const std::optional<std::uint64_t> size = result.size() >= 3 ? as_u64(result[2]) : std::nullopt;
    if (!size) return std::unexpected(StratumV1Error::parse("missing extranonce2_size"));
    if (*size < 1 || *size > MAX_EXTRANONCE2_SIZE) {
        return std::unexpected(StratumV1Error::parse(
            fmt::format("invalid extranonce2_size {} (expected 1..={})", *size, MAX_EXTRANONCE2_SIZE)));
    }
    extranonce1 = std::move(*bytes);
    extranonce2_size = static_cast<std::uint32_t>(*size);
    return {};
}

std::string_view VersionMaskError::message() const {
    switch (kind) {
        case Kind::Empty: return "version mask is empty";
        case Kind::NotHexadecimal: return "version mask must be hexadecimal";
        case Kind::TooWide: return "version mask must fit in 32 bits";
    }
    return {};
}

std::expected<std::uint32_t, VersionMaskError> parse_version_mask(std::string_view input) {
    using Kind = VersionMaskError::Kind;
    std::string_view s = text::trim(input);
    if (s.empty()) return std::unexpected(VersionMaskError{Kind::Empty});
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty()) return std::unexpected(VersionMaskError{Kind::Empty});
    if (s.size() > 8) return std::unexpected(VersionMaskError{Kind::TooWide});
    // At most eight digits: only a byte that is not a digit fails here.
    const auto value = brovand_common::parse_hex_digits(s);
    if (!value) return std::unexpected(VersionMaskError{Kind::NotHexadecimal});
    return static_cast<std::uint32_t>(*value);
}

std::string format_version_mask(std::uint32_t mask) { return fmt::format("{:08x}", mask); }

}  // namespace brovand_stratum::v1::messages
