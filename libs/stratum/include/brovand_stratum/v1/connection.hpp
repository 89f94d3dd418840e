#pragma once
// The byte-level channel between the V1 client and one pool: URL splitting,
// a plain TCP or TLS connection opened under a time limit, newline-terminated
// lines with a per-line cap and a per-line read limit, and the reconnect
// backoff of the client's run loop.
//
// The stream (Asio socket, OpenSSL) lives behind a pointer, so this header
// stays light.
//
// A read_line that is cancelled before it completes (the session's select
// lost it to another source) does not lose what it read: the socket read it
// started stays in flight, and the partial line and its deadline stay in the
// connection; the next read_line carries on with them. The 300-second limit
// therefore runs from the end of the previous line.

#include <brovand_stratum/v1/errors.hpp>

#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_stratum::v1::connection {

inline constexpr std::chrono::seconds READ_LINE_TIMEOUT{300};
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{10};
inline constexpr std::size_t READ_BUFFER_BYTES = 8192;

struct PoolUrlError {
    enum class Kind : std::uint8_t { MissingPort, InvalidPort, EmptyHostname };
    Kind kind = Kind::EmptyHostname;
    // MissingPort: the whole URL; InvalidPort: the port text.
    std::string detail;

    // "missing port in URL: {}", "invalid port: {}", "empty hostname".
    [[nodiscard]] std::string message() const;
    friend bool operator==(const PoolUrlError&, const PoolUrlError&) = default;
};

struct PoolAddress {
    std::string host;
    std::uint16_t port = 0;
    bool tls = false;
    friend bool operator==(const PoolAddress&, const PoolAddress&) = default;
};

// "stratum+tcp://", "tcp://" (plain), "stratum+tls://", "stratum+ssl://"
// (TLS); any other text is taken whole as host:port over plain TCP.
[[nodiscard]] std::expected<PoolAddress, PoolUrlError> split_pool_url(std::string_view url);

// The root authorities a TLS connection trusts. The built-in set is the only
// one the daemon uses; tests pass their own.
class TrustStore {
public:
    // The public web roots compiled into the binary.
    [[nodiscard]] static TrustStore built_in();
    // Roots from PEM text (one or more certificates); fails when none parses.
    [[nodiscard]] static std::expected<TrustStore, std::string> from_pem(std::string_view pem);

    // Certificates in the store.
    [[nodiscard]] std::size_t size() const;

    struct Impl;
    [[nodiscard]] const std::shared_ptr<const Impl>& impl() const { return m_impl; }

private:
    explicit TrustStore(std::shared_ptr<const Impl> impl) : m_impl(std::move(impl)) {}
    std::shared_ptr<const Impl> m_impl;
};

// Number of certificates in the built-in root list.
[[nodiscard]] std::size_t built_in_root_count();

// A line, nullopt for a clean close at a line boundary, or the failure.
using ReadLineResult = std::expected<std::optional<std::string>, ConnectionError>;

class StratumConnection {
public:
    using ConnectTask = brovand_common::runtime::Task<std::expected<StratumConnection, ConnectionError>>;

    // Resolves `host`, connects (TLS when asked, verifying the chain against
    // `trust` and the name against `host`) within `limit` for the TCP part and
    // again for the TLS handshake. Timers run on `clock`, which outlives the
    // connection.
    [[nodiscard]] static ConnectTask connect(brovand_common::clock::Clock& clock, std::string host, std::uint16_t port,
                                      bool tls, brovand_common::clock::Duration limit,
                                      TrustStore trust = TrustStore::built_in());

    StratumConnection(StratumConnection&&) noexcept;
    StratumConnection& operator=(StratumConnection&&) noexcept;
    StratumConnection(const StratumConnection&) = delete;
    StratumConnection& operator=(const StratumConnection&) = delete;
    // Closes the socket.
    ~StratumConnection();

    // The next line without its terminator and trailing white space; nullopt
    // when the pool closed the connection at a line boundary.
    [[nodiscard]] brovand_common::runtime::Task<ReadLineResult> read_line();

    // The same in two steps, for waits on several sources: wait_line ends
    // once a result is ready (a cancelled wait loses nothing, and a result
    // made ready by a wait that lost a select stays), take_line takes it.
    [[nodiscard]] brovand_common::runtime::Task<void> wait_line();
    [[nodiscard]] ReadLineResult take_line();

    // Writes one complete line (with its "\n") unchanged; the debug log gets
    // the redacted copy.
    [[nodiscard]] brovand_common::runtime::Task<std::expected<void, ConnectionError>> send_line(std::string line);

    [[nodiscard]] const std::string& host() const;
    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] bool tls() const;
    [[nodiscard]] std::size_t max_line_bytes() const { return MAX_LINE_BYTES; }

    struct Impl;

private:
    explicit StratumConnection(std::shared_ptr<Impl> impl);
    // Shared with a socket read in flight, which outlives a cancelled wait.
    std::shared_ptr<Impl> m_impl;
};

// The log form of an outgoing line: workers masked, passwords "<redacted>",
// wallet-like tokens masked elsewhere.
[[nodiscard]] std::string redact_for_log(std::string_view line);

struct ReconnectBackoff {
    std::uint64_t base_ms = 1000;
    std::uint64_t max_ms = 60000;
    std::uint32_t attempt = 0;

    // min(base * 2^attempt, max) moved by up to a quarter either way, at least
    // 100 ms; advances `attempt`.
    [[nodiscard]] std::chrono::milliseconds next_delay();
};

// The delay before jitter for attempt `n` (saturating).
[[nodiscard]] std::uint64_t backoff_base_delay_ms(std::uint64_t base_ms, std::uint64_t max_ms, std::uint32_t n);

}  // namespace brovand_stratum::v1::connection
