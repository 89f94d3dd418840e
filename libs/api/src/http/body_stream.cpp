/*
 * Collects a streamed request body into one string, piece by piece, until an empty piece marks its
 * end; a failed read discards the collected part and gives a 400.
 */
#include <brovand_api/http/body_stream.hpp>

namespace brovand_api::http {

namespace {
constexpr std::size_t PIECE = 64 * 1024;
}

brovand_common::runtime::Task<std::expected<std::string, Response>> buffer_body(std::shared_ptr<BodyStream> stream) {
    std::string all;
    if (const std::optional<std::uint64_t> announced = stream->announced_length()) {
        // The cap bounds the reservation, since the announced length is merely claimed.
        all.reserve(static_cast<std::size_t>(std::min(*announced, stream->cap())));
    }
    for (;;) {
        brovand_common::Result<std::string> piece = co_await stream->next(PIECE);
        if (!piece) co_return std::unexpected(Response::text(400, "Failed to buffer the request body"));
        if (piece->empty()) co_return all;
        all += *piece;
    }
}

}  // namespace brovand_api::http
