#pragma once
// The reply envelope of the cgminer-compatible API: one status object under
// "STATUS", "id" 1, and the command's upper-case sections beside them.

#include <nlohmann/json_fwd.hpp>

namespace brovand_common::json {
class Writer;
}

#include <cstdint>
#include <string>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::cgminer {

inline constexpr const char* DESCRIPTION = "brovand/0.9.0";

// "S", "E" or "I" by the cgminer code numbering; empty for codes no reply
// uses.
[[nodiscard]] const char* status_letter(std::uint16_t code);

struct CgminerStatus {
    std::string status;
    std::uint64_t when = 0;
    std::int32_t code = 0;
    std::string msg;
    std::string description = DESCRIPTION;

    // The letter from the code table; `when` in whole Unix seconds.
    [[nodiscard]] static CgminerStatus make(std::uint16_t code, std::string msg, std::uint64_t when);
    [[nodiscard]] nlohmann::json to_json() const;
};

// The status object, members in byte order as to_json() writes them.
void write_status(brovand_common::json::Writer& w, const CgminerStatus& status);

// Whole Unix seconds of the state's wall clock (the system clock when the
// state has none); 0 before 1970.
[[nodiscard]] std::uint64_t status_time(const AppState& state);

// `reply` with "STATUS" [status] and "id" 1 set.
[[nodiscard]] nlohmann::json with_status(nlohmann::json reply, const CgminerStatus& status);
// An error or bare reply: only "STATUS" and "id".
[[nodiscard]] nlohmann::json status_reply(const AppState& state, std::uint16_t code, std::string msg);

}  // namespace brovand_api::cgminer
