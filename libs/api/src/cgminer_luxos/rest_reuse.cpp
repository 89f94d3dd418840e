#include <brovand_api/cgminer_luxos/rest_reuse.hpp>

#include <brovand_common/lossy_utf8.hpp>

namespace brovand_api::cgminer_luxos {

RestAnswer collect_body_bytes(const http::Response& response) {
    RestAnswer answer;
    answer.success = response.status >= 200 && response.status <= 299;
    const std::string_view bytes =
        response.body.size() > MAX_REST_BODY_BYTES ? std::string_view() : std::string_view(response.body);
    nlohmann::json parsed = nlohmann::json::parse(bytes, nullptr, false);
    if (parsed.is_discarded()) {
        parsed = nlohmann::json{{"raw", brovand_common::text::lossy_utf8(bytes)}};
    }
    answer.body = std::move(parsed);
    return answer;
}

nlohmann::json wrap_luxos_envelope(const AppState& state, std::string_view section, bool success,
                                   const nlohmann::json& body, std::uint16_t success_code) {
    bool ok = success;
    if (ok && body.is_object()) {
        auto status = body.find("status");
        if (status != body.end() && status->is_string() && status->get<std::string>() == "error") ok = false;
    }
    std::string msg = ok ? "OK" : "rejected";
    if (body.is_object()) {
        auto message = body.find("message");
        if (message != body.end() && message->is_string()) msg = message->get<std::string>();
    }
    nlohmann::json sections = nlohmann::json::object();
    sections[std::string(section)] = nlohmann::json::array({body});
    nlohmann::json status = ok ? status_success(state, success_code, msg) : status_success(state, 28, msg);
    if (!ok) status["STATUS"] = "E";
    return luxos_reply(sections, std::move(status));
}

}  // namespace brovand_api::cgminer_luxos
