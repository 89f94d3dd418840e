#include <brovand_api/cgminer/envelope.hpp>
#include <brovand_api/cgminer_luxos/rest_reuse.hpp>

#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/unix_time.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace brovand_api::cgminer {

namespace {

constexpr std::array<std::uint16_t, 28> SUCCESS_CODES = {7,  9,  11, 22, 27, 33, 44, 46, 47, 48, 55, 59, 60, 68,
                                                         69, 70, 72, 73, 78, 79, 80, 82, 87, 92, 96, 100, 101, 104};
constexpr std::array<std::uint16_t, 46> ERROR_CODES = {8,  10, 14, 15, 23, 24, 25, 26, 28, 29, 31, 42, 43, 45, 51, 52,
                                                       53, 54, 56, 57, 58, 65, 66, 67, 71, 74, 75, 76, 77, 81, 83, 84,
                                                       85, 86, 88, 89, 90, 91, 93, 94, 95, 97, 98, 99, 102, 103};
constexpr std::array<std::uint16_t, 6> INFO_CODES = {49, 50, 61, 62, 63, 64};

template <std::size_t N>
bool listed(const std::array<std::uint16_t, N>& codes, std::uint16_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

const char* status_letter(std::uint16_t code) {
    if (listed(SUCCESS_CODES, code)) return "S";
    if (listed(ERROR_CODES, code)) return "E";
    if (listed(INFO_CODES, code)) return "I";
    return "";
}

CgminerStatus CgminerStatus::make(std::uint16_t code, std::string msg, std::uint64_t when) {
    CgminerStatus status;
    status.status = status_letter(code);
    status.when = when;
    status.code = code;
    status.msg = std::move(msg);
    return status;
}

nlohmann::json CgminerStatus::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    out["STATUS"] = status;
    out["When"] = when;
    out["Code"] = code;
    out["Msg"] = msg;
    out["Description"] = description;
    return out;
}

void write_status(brovand_common::json::Writer& w, const CgminerStatus& status) {
    w.begin_object();
    w.member("Code", status.code);
    w.member("Description", status.description);
    w.member("Msg", status.msg);
    w.member("STATUS", status.status);
    w.member("When", status.when);
    w.end_object();
}

std::uint64_t status_time(const AppState& state) {
    if (state.clock) return brovand_common::clock::unix_seconds(state.clock->wall_now());
    return brovand_common::clock::unix_seconds(std::chrono::system_clock::now());
}

nlohmann::json with_status(nlohmann::json reply, const CgminerStatus& status) {
    if (!reply.is_object()) reply = nlohmann::json::object();
    reply["STATUS"] = nlohmann::json::array({status.to_json()});
    reply["id"] = 1;
    return reply;
}

nlohmann::json status_reply(const AppState& state, std::uint16_t code, std::string msg) {
    return with_status(nlohmann::json::object(), CgminerStatus::make(code, std::move(msg), status_time(state)));
}

}  // namespace brovand_api::cgminer

namespace brovand_api::cgminer_luxos {

namespace {

nlohmann::json luxos_status(const AppState& state, const char* letter, std::uint16_t code, std::string msg) {
    cgminer::CgminerStatus status = cgminer::CgminerStatus::make(code, std::move(msg), cgminer::status_time(state));
    status.status = letter;
    return status.to_json();
}

}  // namespace

nlohmann::json status_success(const AppState& state, std::uint16_t code, std::string_view msg) {
    return luxos_status(state, "S", code, std::string(msg));
}

nlohmann::json status_success_with_description(const AppState& state, std::uint16_t code, std::string_view msg) {
    return status_success(state, code, msg);
}

nlohmann::json status_error(const AppState& state, std::uint16_t code, std::string_view msg) {
    return status_error_owned(state, code, std::string(msg));
}

nlohmann::json status_error_owned(const AppState& state, std::uint16_t code, std::string msg) {
    return luxos_reply(nlohmann::json::object(), luxos_status(state, "E", code, std::move(msg)));
}

nlohmann::json luxos_reply(const nlohmann::json& value, nlohmann::json status) {
    nlohmann::json reply = value.is_object() ? value : nlohmann::json::object();
    reply["STATUS"] = nlohmann::json::array({std::move(status)});
    reply["id"] = 1;
    return reply;
}

}  // namespace brovand_api::cgminer_luxos
