#include "envelope.hpp"

#include <brovand_common/json.hpp>

namespace brovand_api::rest::late::descriptor {

std::string schema(std::string_view name) { return "brovand-api-types::" + std::string(name) + " v1"; }

nlohmann::json envelope(std::string_view name, std::string_view note, std::string_view purpose_key,
                        std::string_view purpose, std::string_view source) {
    nlohmann::json doc = nlohmann::json::object();
    doc["schema"] = schema(name);
    doc["read_only"] = true;
    doc["note"] = note;
    doc[std::string(purpose_key)] = purpose;
    doc["_source"] = "brovand-api-types::" + std::string(source);
    return doc;
}

std::string body(const nlohmann::json& doc) { return brovand_common::json::to_string(doc); }

}  // namespace brovand_api::rest::late::descriptor
