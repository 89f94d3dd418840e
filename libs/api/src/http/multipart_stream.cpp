/*
 * Reads a multipart form from a body stream piece by piece, so a large part need not be held in
 * memory. next_part() moves to a part and parses its head, then next_chunk() or read_text() takes
 * its data; all of them work on one buffer that fill() extends. Whatever a caller leaves unread of
 * a part is skipped by the following next_part(). The flags for "inside a part", "form closed" and
 * "body ended" carry the position between calls.
 */
#include <brovand_api/http/multipart_stream.hpp>

#include <brovand_common/text.hpp>

#include <utility>

namespace brovand_api::http {

namespace {

using brovand_common::fail;
using brovand_common::Result;
using brovand_common::Status;
using brovand_common::runtime::Task;

constexpr std::size_t PIECE = 65'536;
// The most that may be buffered while the end of a boundary line or of a part's head is still not
// found.
constexpr std::size_t HEAD_LIMIT = 16 * 1024;

}  // namespace

// The delimiter includes the line break before it, but the first one may stand at the very start
// of the body. Starting the buffer with a line break lets the same search find that one too.
MultipartStream::MultipartStream(std::shared_ptr<BodyStream> body, std::string boundary)
    : m_body(std::move(body)), m_delimiter("\r\n--" + std::move(boundary)), m_buffer("\r\n") {}

std::expected<MultipartStream, Response> MultipartStream::open(const Request& request) {
    std::optional<std::string> boundary = multipart_boundary(request);
    if (!boundary || !request.body_stream) {
        return std::unexpected(Response::text(415, "Expected request with `Content-Type: multipart/form-data`"));
    }
    return MultipartStream(request.body_stream, std::move(*boundary));
}

Task<Status> MultipartStream::fill() {
    Result<std::string> piece = co_await m_body->next(PIECE);
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    // An empty piece is how the body reports its end; callers test the flag after their next
    // search fails.
    if (piece->empty()) m_eof = true;
    m_buffer += *piece;
    co_return Status{};
}

Task<Result<std::optional<FormPartHead>>> MultipartStream::next_part() {
    if (m_done) co_return std::optional<FormPartHead>{};
    // Skips the rest of the current part. next_chunk() clears the flag once the delimiter is at
    // the front of the buffer, where the search below expects it.
    while (m_in_part) {
        Result<std::string> rest = co_await next_chunk();
        if (!rest) co_return std::unexpected(std::move(rest.error()));
    }
    // The delimiter (the first one may follow a preamble).
    std::size_t at = std::string::npos;
    while ((at = m_buffer.find(m_delimiter)) == std::string::npos) {
        if (m_eof) co_return fail("multipart body ended before its closing boundary");
        // A delimiter can be split between two pieces, so its length less one is kept. With a
        // delimiter of 10 bytes and 100 bytes buffered, 91 go and 9 stay.
        if (m_buffer.size() >= m_delimiter.size()) m_buffer.erase(0, m_buffer.size() - m_delimiter.size() + 1);
        Status filled = co_await fill();
        if (!filled) co_return std::unexpected(std::move(filled.error()));
    }
    m_buffer.erase(0, at + m_delimiter.size());
    // "--" closes the form; otherwise optional blanks and CRLF, then the head.
    for (;;) {
        const std::size_t line_end = m_buffer.find("\r\n");
        if (m_buffer.starts_with("--")) {
            m_done = true;
            co_return std::optional<FormPartHead>{};
        }
        if (line_end != std::string::npos) {
            if (!brovand_common::text::trim(std::string_view(m_buffer).substr(0, line_end)).empty()) {
                co_return fail("malformed multipart boundary line");
            }
            m_buffer.erase(0, line_end + 2);
            break;
        }
        if (m_eof) co_return fail("multipart body ended inside a boundary line");
        if (m_buffer.size() > HEAD_LIMIT) co_return fail("malformed multipart boundary line");
        Status filled = co_await fill();
        if (!filled) co_return std::unexpected(std::move(filled.error()));
    }
    // Offset of the line break that forms the blank line after the headers. For "A: b\r\n\r\nxyz"
    // the search finds 4, so this becomes 6, the head is the first 4 bytes, and erasing 8 leaves
    // "xyz". Zero means no header lines at all, which the parser then refuses for want of a name.
    std::size_t head_end = 0;
    for (;;) {
        if (m_buffer.starts_with("\r\n")) {
            head_end = 0;
            break;
        }
        if (const std::size_t end = m_buffer.find("\r\n\r\n"); end != std::string::npos) {
            head_end = end + 2;
            break;
        }
        if (m_buffer.size() > HEAD_LIMIT) co_return fail("multipart part headers are too large");
        if (m_eof) co_return fail("multipart body ended inside part headers");
        Status filled = co_await fill();
        if (!filled) co_return std::unexpected(std::move(filled.error()));
    }
    std::expected<FormPartHead, std::string> head =
        parse_form_part_head(std::string_view(m_buffer).substr(0, head_end == 0 ? 0 : head_end - 2));
    m_buffer.erase(0, head_end + 2);
    if (!head) co_return fail(std::move(head.error()));
    m_charset = head->charset;
    m_in_part = true;
    co_return std::optional<FormPartHead>(std::move(*head));
}

// An empty result marks the end of the part. Data is returned only when there is at least one byte
// of it, so callers can rely on that as the loop's end.
Task<Result<std::string>> MultipartStream::next_chunk() {
    if (!m_in_part) co_return std::string();
    for (;;) {
        const std::size_t at = m_buffer.find(m_delimiter);
        if (at != std::string::npos) {
            // The delimiter stays in the buffer, because next_part() has to find it again.
            if (at == 0) {
                m_in_part = false;
                co_return std::string();
            }
            std::string out = m_buffer.substr(0, at);
            m_buffer.erase(0, at);
            co_return out;
        }
        // Everything but a possible start of the delimiter can go.
        const std::size_t keep = m_delimiter.size() - 1;
        if (m_buffer.size() > keep) {
            std::string out = m_buffer.substr(0, m_buffer.size() - keep);
            m_buffer.erase(0, m_buffer.size() - keep);
            co_return out;
        }
        if (m_eof) co_return fail("multipart body ended inside a part");
        Status filled = co_await fill();
        if (!filled) co_return std::unexpected(std::move(filled.error()));
    }
}

// Collects a whole part as text. The charset is checked before any data is read, and the limit
// after each chunk, so a field that is too long is given up early and next_part() can still skip
// what is left of it.
Task<Result<std::string>> MultipartStream::read_text(std::size_t limit) {
    const std::optional<std::string> charset = m_charset;
    if (charset && *charset != "utf-8" && *charset != "utf8" && *charset != "us-ascii") {
        co_return fail("unsupported charset " + *charset);
    }
    std::string text;
    for (;;) {
        Result<std::string> piece = co_await next_chunk();
        if (!piece) co_return std::unexpected(std::move(piece.error()));
        if (piece->empty()) break;
        text += *piece;
        if (text.size() > limit) co_return fail("field is longer than " + std::to_string(limit) + " bytes");
    }
    // Checked on the joined text, since a character of several bytes may be cut between two
    // chunks.
    if (!brovand_common::text::is_valid_utf8(text)) co_return fail("field is not valid UTF-8");
    co_return text;
}

}  // namespace brovand_api::http
