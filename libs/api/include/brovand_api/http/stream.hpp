#pragma once
// The byte stream under one HTTP connection and the source of new ones. The
// server reads and writes through these two seams only, so a connection runs
// the same over a TCP socket and over an in-memory stream in tests.

#include <brovand_api/http/types.hpp>
#include <brovand_common/runtime.hpp>

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace brovand_api::http {

class ByteStream {
public:
    ByteStream() = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;
    virtual ~ByteStream() = default;

    // At least one byte, or the error that ended the read (eof at a clean end).
    [[nodiscard]] virtual brovand_common::runtime::Task<std::pair<boost::system::error_code, std::size_t>> read_some(
        std::span<char> into) = 0;
    // Writes both parts whole, in order.
    [[nodiscard]] virtual brovand_common::runtime::Task<boost::system::error_code> write(std::string_view head,
                                                                                        std::string_view body) = 0;
    // Ends the connection; a pending read or write completes with an error.
    virtual void close() = 0;
    // The TCP peer; none when the transport has no address.
    [[nodiscard]] virtual std::optional<PeerAddress> peer() const = 0;
    // Keeps about `bytes` at most unsent in the transport (a socket's send
    // buffer), so that a peer that stops reading stalls the writes soon; a
    // transport without such a buffer ignores it.
    virtual void limit_send_buffer(std::size_t bytes) { (void)bytes; }
};

class Acceptor {
public:
    Acceptor() = default;
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;
    virtual ~Acceptor() = default;

    // The next connection, or the error of this attempt (the listener stays
    // usable unless the error says otherwise).
    [[nodiscard]] virtual brovand_common::runtime::Task<
        std::pair<boost::system::error_code, std::unique_ptr<ByteStream>>>
    accept() = 0;

    // Whether accept_onto places the connection's transport on the given
    // executor's context (a socket), so that another runtime can serve it.
    [[nodiscard]] virtual bool places_connections() const { return false; }
    // The next connection, its transport bound to `executor`; an acceptor
    // that cannot place connections gives what accept gives.
    [[nodiscard]] virtual brovand_common::runtime::Task<
        std::pair<boost::system::error_code, std::unique_ptr<ByteStream>>>
    accept_onto(const brovand_common::runtime::Executor& executor) {
        (void)executor;
        return accept();
    }
};

}  // namespace brovand_api::http
