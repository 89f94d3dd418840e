/*
 * Stores a JSON request body as a file in the state's profile directory. The gated entry checks
 * the capability, then the operating mode, and hands over to the writer, which filters the
 * requested name, checks what is left and writes the whole body atomically. The path is built from
 * the filtered name, not from the client's text. Refusals and failures come back as answers with
 * an HTTP status.
 */
#include <brovand_api/config/profile_store.hpp>

#include <brovand_api/fs_util.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/log.hpp>

#include "write_gates.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace brovand_api::rest {

namespace {

namespace blog = brovand_common::log;
constexpr std::string_view TARGET = "brovand_api::rest::late";
// Counted in UTF-8 bytes, not characters: 64 two-byte letters already fill it.
constexpr std::size_t MAX_PROFILE_NAME_BYTES = 128;

// Pairs of first and last code point, both inclusive. The binary search in is_alphanumeric needs
// them sorted and free of overlaps.
constexpr std::pair<char32_t, char32_t> ALNUM_RANGES[] = {
#include "alnum_table.inc"
};

// The next code point of valid UTF-8 text, advancing `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    char32_t cp = b0;
    // The lead byte gives the length and the top bits. For C3 A9, C3 & 1F is 3, and (3 << 6) | 29
    // makes E9.
    if (b0 >= 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else if (b0 >= 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    }
    // The size check keeps a sequence cut short from being read past the end. `i` may then land
    // beyond the text, which the callers' loop tests and substr tolerate.
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

http::Response answer(std::uint16_t status, nlohmann::json body) {
    return http::Response::json(status, brovand_common::json::to_string(body));
}

http::Response error_answer(std::uint16_t status, std::string message) {
    nlohmann::json body;
    body["status"] = "error";
    body["message"] = std::move(message);
    return answer(status, std::move(body));
}

}  // namespace

bool is_alphanumeric(char32_t c) {
    const auto* end = std::end(ALNUM_RANGES);
    // Finds the first range that starts after `c`, so the one before it is the sole candidate.
    // With ranges 48-57 and 65-90, 60 steps back to 48-57 and fails the upper bound.
    const auto* it = std::upper_bound(std::begin(ALNUM_RANGES), end, c,
                                      [](char32_t v, const std::pair<char32_t, char32_t>& r) { return v < r.first; });
    if (it == std::begin(ALNUM_RANGES)) return false;
    --it;
    return c <= it->second;
}

// Drops unwanted characters instead of replacing them, so different requests can end in the same
// file name: "a b" and "ab" both give "ab".
std::string sanitize_profile_name(std::string_view name) {
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        const std::size_t start = i;
        const char32_t c = next_code_point(name, i);
        if (c == U'-' || c == U'_' || is_alphanumeric(c)) out.append(name.substr(start, i - start));
    }
    return out;
}

http::Response save_named_profile(const std::shared_ptr<AppState>& state, const nlohmann::json& body) {
    if (auto refused = config_gates::require_config_rw(*state, "/api/profiles")) return std::move(*refused);
    if (auto refused = config_gates::require_standard_mode(*state, "/api/profiles")) return std::move(*refused);
    return save_named_profile_after_gates(*state, body);
}

// Runs no gate itself; the caller must have passed them.
http::Response save_named_profile_after_gates(const AppState& state, const nlohmann::json& body) {
    const auto name_it = body.is_object() ? body.find("name") : body.end();
    if (!body.is_object() || name_it == body.end() || !name_it->is_string()) {
        return error_answer(400, "Missing required field: name");
    }
    const std::string name = sanitize_profile_name(name_it->get<std::string>());
    bool has_alnum = false;
    for (std::size_t i = 0; i < name.size() && !has_alnum;) has_alnum = is_alphanumeric(next_code_point(name, i));
    // Catches the empty name as well as one like "-_", which the filter lets through.
    if (!has_alnum) return error_answer(400, "Profile name must contain at least one alphanumeric character");
    // The file name, with ".json" and the atomic write's temporary suffix,
    // must stay within the file system's 255 bytes.
    if (name.size() > MAX_PROFILE_NAME_BYTES) {
        return error_answer(400, fmt::format("Profile name must be at most {} bytes", MAX_PROFILE_NAME_BYTES));
    }

    if (auto made = brovand_common::fs::create_dir_all(state.root, state.profile_dir); !made) {
        const std::string& reason = made.error().chain().back();
        BROVAND_ERROR(TARGET, "Failed to create profile directory", blog::text("error", reason));
        return error_answer(500, "Failed to create profile directory: " + reason);
    }
    const std::string path = state.profile_dir + "/" + name + ".json";
    // The body is stored as received, so its "name" may differ from the filtered one in the path.
    if (auto written = write_file_atomic(state.root, path, brovand_common::json::to_string(body, true)); !written) {
        BROVAND_ERROR(TARGET, "Failed to save profile", blog::text("error", written.error().message),
                      blog::text("path", path));
        return error_answer(500, "Failed to write profile: " + written.error().message);
    }
    BROVAND_INFO(TARGET, "Profile saved", blog::text("name", name), blog::text("path", path));
    nlohmann::json ok;
    ok["status"] = "ok";
    ok["message"] = "Profile '" + name + "' saved";
    ok["path"] = path;
    ok["profile"] = body;
    return answer(200, std::move(ok));
}

}  // namespace brovand_api::rest
