#pragma once
// A multipart/form-data body read part by part and piece by piece from a
// streamed binding (uploads): a part's data is handed on as it arrives and
// never held whole, so a 128 MiB package costs a few buffers of memory.

#include <brovand_api/http/body_stream.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::http {

// The pieces the streamed form reader shares with the buffered one (both in
// readers.cpp): the boundary of a multipart/form-data Content-Type (none for
// another type or without one), and one part's header block.
struct FormPartHead {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    // The declared charset, lower case.
    std::optional<std::string> charset;
};
[[nodiscard]] std::optional<std::string> multipart_boundary(const Request& request);
[[nodiscard]] std::expected<FormPartHead, std::string> parse_form_part_head(std::string_view head);

class MultipartStream {
public:
    // 415 "Expected request with `Content-Type: multipart/form-data`" without
    // that type and a boundary, or without a streamed body.
    [[nodiscard]] static std::expected<MultipartStream, Response> open(const Request& request);

    // The next part's head; none after the closing delimiter. A part whose
    // data was not read to its end is skipped first.
    [[nodiscard]] brovand_common::runtime::Task<brovand_common::Result<std::optional<FormPartHead>>> next_part();
    // The next piece of the current part's data (at most about 64 KiB);
    // empty at the end of the part.
    [[nodiscard]] brovand_common::runtime::Task<brovand_common::Result<std::string>> next_chunk();
    // The whole data of the current part as text, at most `limit` bytes, in
    // its declared charset (UTF-8 by default).
    [[nodiscard]] brovand_common::runtime::Task<brovand_common::Result<std::string>> read_text(std::size_t limit);

private:
    MultipartStream(std::shared_ptr<BodyStream> body, std::string boundary);
    [[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> fill();

    std::shared_ptr<BodyStream> m_body;
    std::string m_delimiter;  // CRLF "--" boundary
    std::string m_buffer;
    std::optional<std::string> m_charset;
    bool m_eof = false;
    bool m_in_part = false;
    bool m_done = false;
};

}  // namespace brovand_api::http
