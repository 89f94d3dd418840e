#pragma once
// The body of a streamed binding (uploads), read by its handler piece by
// piece while the request runs. The server never lets more than the binding's
// cap through.

#include <brovand_api/http/types.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace brovand_api::http {

class BodyStream {
public:
    BodyStream() = default;
    BodyStream(const BodyStream&) = delete;
    BodyStream& operator=(const BodyStream&) = delete;
    virtual ~BodyStream() = default;

    // The next piece of at most `max` bytes (max > 0); empty at the end of
    // the body. Fails when the body grows past the cap ("request body exceeds
    // N bytes"), when the connection breaks or stalls, or once the handler
    // has answered.
    [[nodiscard]] virtual brovand_common::runtime::Task<brovand_common::Result<std::string>> next(
        std::size_t max) = 0;

    // The most this body may hold.
    [[nodiscard]] virtual std::uint64_t cap() const = 0;
    // The Content-Length the client announced; none for a chunked body.
    [[nodiscard]] virtual std::optional<std::uint64_t> announced_length() const = 0;
};

// The whole of a streamed body, for handlers that read it as one document
// (then `read_json` on a request carrying it). A body that cannot be read to
// its end answers 400 "Failed to buffer the request body".
[[nodiscard]] brovand_common::runtime::Task<std::expected<std::string, Response>> buffer_body(
    std::shared_ptr<BodyStream> stream);

}  // namespace brovand_api::http
