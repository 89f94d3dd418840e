/*
 * Turns the raw parts of a request into typed values, or into the response that refuses them.
 * Content types and part headers go through one parser, media_type(), which the JSON check, the
 * boundary lookup and the form reader share. Query strings are first split into decoded pairs; the
 * typed getters then fetch a pair through text() and convert it, keeping "absent" (an empty
 * optional) apart from "wrong" (a 400 response). Path segments are decoded more strictly than
 * query strings.
 */
#include <brovand_api/http/readers.hpp>
#include <brovand_api/http/multipart_stream.hpp>
#include "ascii_case.hpp"

#include <brovand_common/hex.hpp>
#include <brovand_common/lossy_utf8.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace brovand_api::http {
namespace {

using brovand_common::text::lossy_utf8;

using ascii_case::to_lower;

// Strips spaces and tabs, not line breaks. The result is a view into the argument and lives no
// longer than its data.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

using brovand_common::hex_digit_value;

// %XX escapes decoded; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view raw, bool plus_is_space) {
    // "%41" gives 4 * 16 + 1 = 65, the letter A, while "%4" at the end is copied unchanged. A plus
    // sign written as "%2B" stays a plus, because a decoded byte skips the space rule at the end
    // of the loop.
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '%' && i + 2 < raw.size()) {
            const int hi = hex_digit_value(raw[i + 1]);
            const int lo = hex_digit_value(raw[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plus_is_space && c == '+') ? ' ' : c;
    }
    return out;
}

// The media type (type/subtype, lower case) and the parameters of a
// Content-Type value.
struct MediaType {
    std::string essence;
    // Kept in the order they appeared, repeats included; names are lower case, values keep their
    // case.
    std::vector<std::pair<std::string, std::string>> params;
};

// Given `Text/Plain; Charset="UTF-8"` this yields "text/plain" and the pair charset, UTF-8. One
// pair of surrounding quotes is taken off a value, and a parameter without an equals sign is
// skipped. Nothing is refused here: callers judge the essence themselves.
MediaType media_type(std::string_view value) {
    MediaType media;
    const std::size_t semi = value.find(';');
    media.essence = to_lower(trim(value.substr(0, semi)));
    std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    while (!rest.empty()) {
        const std::size_t next = rest.find(';');
        const std::string_view param = trim(rest.substr(0, next));
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view v = trim(param.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        media.params.emplace_back(to_lower(trim(param.substr(0, eq))), std::string(v));
    }
    return media;
}

}  // namespace

// ---- JSON bodies -------------------------------------------------------------

std::optional<Response> json_content_type_refusal(const Request& request) {
    // Returns nothing when the body may be read as JSON. "application/problem+json; charset=utf-8"
    // passes, since parameters play no part; "text/json" and a request without the header are
    // refused.
    const std::optional<std::string_view> value = request.headers.get("content-type");
    if (value) {
        const MediaType media = media_type(*value);
        const std::size_t slash = media.essence.find('/');
        if (slash != std::string::npos && media.essence.substr(0, slash) == "application") {
            const std::string_view subtype = std::string_view(media.essence).substr(slash + 1);
            if (subtype == "json" || subtype.ends_with("+json")) return std::nullopt;
        }
    }
    return Response::text(415, "Expected request with `Content-Type: application/json`");
}

Response body_too_large_refusal() {
    return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

Response json_syntax_refusal(const brovand_common::json::ReadError& error) {
    return Response::text(400, "Failed to parse the request body as JSON: " + error.text());
}

Response json_data_refusal(const brovand_common::json::ReadError& error) {
    // The keys "pools", "[2]", "url" become "pools[2].url". A key of just "[]" is too short to be
    // a position and is joined like a name.
    std::string path;
    for (const std::string& key : error.path) {
        // Element positions arrive as "[n]" and attach without a dot.
        if (key.size() > 2 && key.front() == '[' && key.back() == ']') {
            path += key;
        } else {
            if (!path.empty()) path += '.';
            path += key;
        }
    }
    std::string text = "Failed to deserialize the JSON body into the target type: ";
    if (!path.empty()) text += path + ": ";
    text += error.text();
    return Response::text(422, std::move(text));
}

// ---- query strings -------------------------------------------------------------

Query Query::parse(std::string_view raw) {
    // Splits before decoding, so an escaped "&" or "=" stays inside its value. "a=1&&b&c=x%26y"
    // gives a as "1", b as an empty string and c as "x&y"; the empty pair is dropped. Repeated
    // keys are kept here and refused by text() when that key is asked for.
    Query query;
    while (!raw.empty()) {
        const std::size_t amp = raw.find('&');
        const std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        // Escapes can produce bytes that are not valid UTF-8, so the conversion has to come after
        // the decoding.
        query.m_pairs.emplace_back(lossy_utf8(percent_decode(key, true)), lossy_utf8(percent_decode(value, true)));
    }
    return query;
}

Response Query::query_refusal(std::string_view reason) {
    return Response::text(400, "Failed to deserialize query string: " + std::string(reason));
}

// The base of the typed getters. The loop runs on after a match in order to notice a second one,
// and the views of a missing key and an empty value differ: "a=" gives an empty string, no "a" at
// all gives an empty optional.
std::expected<std::optional<std::string>, Response> Query::text(std::string_view key) const {
    std::optional<std::string> found;
    for (const auto& [k, v] : m_pairs) {
        if (k != key) continue;
        if (found) return std::unexpected(query_refusal("duplicate field `" + std::string(key) + "`"));
        found = v;
    }
    return found;
}

std::expected<std::string, Response> Query::required_text(std::string_view key) const {
    return require(text(key), key);
}

namespace {

// Rust's integer parsing: an optional sign, then at least one digit.
struct IntText {
    bool negative = false;
    // A view into the string given to split_int(), which must outlive it. It holds at least one
    // digit when the split succeeds.
    std::string_view digits;
};

// Checks the form of the number and leaves its range to the caller. "+7" and "-7" pass; "-" alone
// and "--7" are invalid digits, and an empty string has a message of its own.
std::expected<IntText, std::string> split_int(std::string_view s) {
    if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    IntText out;
    if (s.front() == '+' || s.front() == '-') {
        out.negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(std::string("invalid digit found in string"));
    }
    out.digits = s;
    return out;
}

}  // namespace

// Reads the digits as an unsigned magnitude first and applies the sign afterwards. That is needed
// for the lowest value, whose magnitude 9223372036854775808 is one more than the signed type can
// hold. Both bounds are inclusive.
std::expected<std::optional<std::int64_t>, Response> Query::integer(std::string_view key, std::int64_t min,
                                                                    std::int64_t max) const {
    auto raw = text(key);
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (!*raw) return std::optional<std::int64_t>();
    auto parts = split_int(**raw);
    if (!parts) return std::unexpected(query_refusal(parts.error()));
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(parts->digits.data(), parts->digits.data() + parts->digits.size(), magnitude);
    (void)ptr;
    const auto too_small = [] { return std::unexpected(query_refusal("number too small to fit in target type")); };
    const auto too_large = [] { return std::unexpected(query_refusal("number too large to fit in target type")); };
    // Both bounds hold whatever their signs: [5, 10] refuses 3 and -3 alike.
    constexpr std::uint64_t NEGATIVE_MAGNITUDE_MAX =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    // The digits exceed even the unsigned type, so the magnitude is unusable and the sign alone
    // decides which message fits.
    if (ec == std::errc::result_out_of_range) return parts->negative ? too_small() : too_large();
    if (parts->negative && magnitude > NEGATIVE_MAGNITUDE_MAX) return too_small();
    if (!parts->negative && magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return too_large();
    }
    // Subtracting one before the cast keeps the lowest value in range: 9223372036854775808 becomes
    // 9223372036854775807, then its negative, then one less. Zero, from "-0", is taken apart so
    // that the subtraction cannot wrap.
    const std::int64_t value = !parts->negative      ? static_cast<std::int64_t>(magnitude)
                               : magnitude == 0       ? 0
                                                      : -static_cast<std::int64_t>(magnitude - 1) - 1;
    if (value < min) return too_small();
    if (value > max) return too_large();
    return std::optional<std::int64_t>(value);
}

// Shares the digit check with integer() but refuses a minus sign outright, so "-0" is an error
// too. The bound is inclusive: with a maximum of 100, "100" passes and "101" does not.
std::expected<std::optional<std::uint64_t>, Response> Query::unsigned_integer(std::string_view key,
                                                                              std::uint64_t max) const {
    auto raw = text(key);
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (!*raw) return std::optional<std::uint64_t>();
    auto parts = split_int(**raw);
    // Unsigned types take no minus sign at all.
    if (parts && parts->negative) parts = std::unexpected(std::string("invalid digit found in string"));
    if (!parts) return std::unexpected(query_refusal(parts.error()));
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(parts->digits.data(), parts->digits.data() + parts->digits.size(), value);
    (void)ptr;
    // The error code must be tested as well as the value, because from_chars leaves the value at
    // its initial 0 when the digits overflow.
    if (ec == std::errc::result_out_of_range || value > max) {
        return std::unexpected(query_refusal("number too large to fit in target type"));
    }
    return std::optional<std::uint64_t>(value);
}

// Takes the sign off first, since from_chars accepts no leading plus, and puts it back at the end.
// Infinity and NaN are accepted as words in any letter case, so a caller that needs a finite
// number has to check for it.
std::expected<std::optional<double>, Response> Query::number(std::string_view key) const {
    auto raw = text(key);
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (!*raw) return std::optional<double>();
    std::string_view s = **raw;
    if (s.empty()) return std::unexpected(query_refusal("cannot parse float from empty string"));
    const bool negative = s.front() == '-';
    if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
    const std::string word = to_lower(s);
    if (word == "inf" || word == "infinity") {
        return std::optional<double>(negative ? -std::numeric_limits<double>::infinity()
                                              : std::numeric_limits<double>::infinity());
    }
    if (word == "nan") return std::optional<double>(std::numeric_limits<double>::quiet_NaN());
    double value = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // Demands a digit or a point right after the sign. Without this "--5" would get through, as
    // from_chars reads a minus itself. Comparing the end pointer refuses trailing text such as
    // "1.5x".
    const bool only_number = !s.empty() && (std::isdigit(static_cast<unsigned char>(s.front())) != 0 || s.front() == '.');
    if (!only_number || ptr != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return std::unexpected(query_refusal("invalid float literal"));
    }
    return std::optional<double>(negative ? -value : value);
}

std::expected<std::optional<bool>, Response> Query::boolean(std::string_view key) const {
    auto raw = text(key);
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (!*raw) return std::optional<bool>();
    // The match is exact: "True", "1" and an empty value are refused.
    if (**raw == "true") return std::optional<bool>(true);
    if (**raw == "false") return std::optional<bool>(false);
    return std::unexpected(query_refusal("provided string was not `true` or `false`"));
}

// ---- multipart forms -------------------------------------------------------------

std::expected<std::vector<FormPart>, Response> read_multipart(const Request& request) {
    const Response wrong_type = Response::text(415, "Expected request with `Content-Type: multipart/form-data`");
    const Response malformed = Response::text(400, "Error parsing `multipart/form-data` request");
    const std::optional<std::string> boundary = multipart_boundary(request);
    if (!boundary) return std::unexpected(wrong_type);

    const std::string delimiter = "--" + *boundary;
    std::string_view body = request.body;
    // The first delimiter is searched for without a line break before it, as it may open the body;
    // later ones need the break, which belongs to the delimiter and not to the data.
    std::size_t at = body.find(delimiter);
    if (at == std::string_view::npos) return std::unexpected(malformed);
    std::vector<FormPart> parts;
    for (;;) {
        at += delimiter.size();
        if (body.substr(at, 2) == "--") return parts;  // the closing delimiter
        if (body.substr(at, 2) != "\r\n") return std::unexpected(malformed);
        at += 2;
        const std::size_t head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string_view::npos) return std::unexpected(malformed);
        const std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
        if (next == std::string_view::npos) return std::unexpected(malformed);

        std::expected<FormPartHead, std::string> head = parse_form_part_head(body.substr(at, head_end - at));
        if (!head) return std::unexpected(malformed);
        FormPart part;
        part.name = std::move(head->name);
        part.filename = std::move(head->filename);
        part.content_type = std::move(head->content_type);
        // The data begins after the 4 bytes of the blank line and ends where the next delimiter's
        // line break starts. With the head ending at 60 and that break at 70, it is the 6 bytes
        // from 64.
        part.data = std::string(body.substr(head_end + 4, next - head_end - 4));
        parts.push_back(std::move(part));
        // Steps over the line break so that the position is again at the dashes of a delimiter, as
        // the top of the loop expects.
        at = next + 2;
    }
}

// Empty when the request is no multipart form or names no usable boundary; both form readers
// answer that with 415. The boundary keeps its letter case, as it must match the body byte for
// byte.
std::optional<std::string> multipart_boundary(const Request& request) {
    const std::optional<std::string_view> value = request.headers.get("content-type");
    if (!value) return std::nullopt;
    const MediaType media = media_type(*value);
    if (media.essence != "multipart/form-data") return std::nullopt;
    for (const auto& [k, v] : media.params) {
        if (k == "boundary" && !v.empty()) return v;
    }
    return std::nullopt;
}

// Goes through the header lines, ignoring those it has no use for; a line without a colon fails
// the whole head. If a field is given twice, the later one replaces the earlier.
std::expected<FormPartHead, std::string> parse_form_part_head(std::string_view head) {
    FormPartHead part;
    // Kept apart from the name itself, because a name that is present but empty is accepted.
    bool named = false;
    while (!head.empty()) {
        const std::size_t eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::unexpected(std::string("malformed part header line"));
        const std::string name = to_lower(trim(line.substr(0, colon)));
        const std::string_view field = trim(line.substr(colon + 1));
        if (name == "content-type") {
            part.content_type = std::string(field);
            for (const auto& [k, v] : media_type(field).params) {
                if (k == "charset") part.charset = to_lower(v);
            }
        } else if (name == "content-disposition") {
            for (const auto& [k, v] : media_type(field).params) {
                if (k == "name") {
                    part.name = v;
                    named = true;
                } else if (k == "filename") {
                    part.filename = v;
                }
            }
        }
    }
    if (!named) return std::unexpected(std::string("part has no name in its Content-Disposition"));
    return part;
}

// ---- path parameters -------------------------------------------------------------

std::optional<std::string> decode_path_segment(std::string_view raw) {
    // Unlike percent_decode(), a broken escape fails the segment and a plus stays a plus. "a%2Fb"
    // decodes to "a/b", so a path has to be split at its slashes before this runs.
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        if (i + 2 >= raw.size()) return std::nullopt;
        const int hi = hex_digit_value(raw[i + 1]);
        const int lo = hex_digit_value(raw[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>((hi << 4) | lo);
        i += 2;
    }
    // Tested once all escapes are decoded, since one character may be spelled with several of
    // them.
    if (!brovand_common::text::is_valid_utf8(out)) return std::nullopt;
    return out;
}

Response path_param_refusal(std::string_view name) {
    return Response::text(400, "Invalid URL: cannot decode path parameter `" + std::string(name) + "`");
}

}  // namespace brovand_api::http
