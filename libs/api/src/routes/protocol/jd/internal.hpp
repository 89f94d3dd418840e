#pragma once
// Shared by the Job Declaration route units.

#include <brovand_api/http/types.hpp>
#include <brovand_api/routes/protocol/jd.hpp>

#include <expected>
#include <string_view>

namespace brovand_api::routes::jd {

// The body as a settings record, or the server's 415/400/422 refusal.
[[nodiscard]] std::expected<JdConfigRequest, http::Response> read_jd_request(const http::Request& request);

// The {"message","status":"error"} refusal these routes answer with.
[[nodiscard]] http::Response jd_error(std::uint16_t status, std::string_view message);

}  // namespace brovand_api::routes::jd
