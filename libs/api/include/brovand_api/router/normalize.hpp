#pragma once
// Gives REST error answers the one JSON shape of the API: a non-2xx answer
// with a plain-text or JSON body of another shape is rewritten into an
// ApiErrorBody; everything else passes untouched.

#include <brovand_api/http/types.hpp>

#include <cstddef>

namespace brovand_api::rest {

// The most of an error body read for rewriting; a longer one is answered 500.
inline constexpr std::size_t NORMALIZE_BODY_LIMIT = 65536;

[[nodiscard]] http::Response normalize_error_body(http::Response inner);

}  // namespace brovand_api::rest
