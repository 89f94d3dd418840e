/*
 * Opens a connection to a Stratum V2 template or job declaration endpoint and carries frames over
 * it. connect_endpoint parses the URL, connects, runs a Noise handshake unless cleartext applies,
 * and returns the connection once the peer has accepted SetupConnection. After that, write_frame
 * and read_frame choose encrypted or plain transport by whether conn.noise is set. Received bytes
 * not yet used wait in conn.read_buffer, and Noise messages must be decrypted in the order they
 * were encrypted. Reads on one connection must therefore run one after another, and so must
 * writes.
 */
#include <brovand_stratum/v2/jd_connection.hpp>

#include <brovand_stratum/v2/adapter.hpp>
#include <brovand_stratum/v2/auth.hpp>
#include <brovand_stratum/v2/jd.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace brovand_stratum::v2::jd {

namespace blog = brovand_common::log;
using brovand_common::clock::Clock;
using framing::Bytes;

namespace {

constexpr std::uint8_t SETUP_CONNECTION = 0x00;
constexpr std::uint8_t SETUP_CONNECTION_SUCCESS = 0x01;
constexpr std::uint8_t SETUP_CONNECTION_ERROR = 0x02;

// The first text is cut from the URL and the second is looked up in default_port_for_scheme, so a
// scheme added here needs a port there. No prefix is the beginning of another, so their order does
// not matter.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> PREFIXES{{
    {"sv2+tcp://", "sv2+tcp"},
    {"stratum2+tcp://", "stratum2+tcp"},
    {"tp+tcp://", "tp+tcp"},
    {"jd+tcp://", "jd+tcp"},
    {"tcp://", "tcp"},
    {"sv2://", "sv2"},
}};

// A decimal u16, optionally with one leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // A lone "+" becomes empty here and is rejected by the next line.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value stays at or below 65,535 before the next
        // multiplication and a long digit string cannot overflow it.
        if (value > 0xffff) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool blank(std::string_view s) { return brovand_common::text::trim(s).empty(); }

}  // namespace

// Splits a URL into scheme, host, port and a printable endpoint. Without a known prefix the scheme
// is "tcp". For scheme jd+tcp and a bare host name, the port is 8443 and the endpoint is the name
// followed by ":8443".
std::expected<EndpointAddress, std::string> parse_endpoint_url(std::string_view raw) {
    const std::string url(brovand_common::text::trim(raw));
    if (url.empty()) return std::unexpected(std::string("endpoint URL is empty"));

    EndpointAddress out;
    // A view into `url`, which must stay alive and unchanged while the parts are cut out; `out`
    // receives copies.
    std::string_view rest = url;
    out.scheme = "tcp";
    for (const auto& [prefix, scheme] : PREFIXES) {
        if (rest.starts_with(prefix)) {
            rest.remove_prefix(prefix.size());
            out.scheme = scheme;
            break;
        }
    }
    // Without a slash, find returns npos and substr keeps the whole rest. The path is dropped
    // here, and connect_endpoint looks for the authority key in the full URL instead.
    const std::string_view authority = rest.substr(0, rest.find('/'));
    const std::optional<std::uint16_t> default_port = default_port_for_scheme(out.scheme);

    std::optional<std::uint16_t> port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::unexpected(fmt::format("endpoint URL '{}' has an invalid IPv6 host", url));
        }
        // The brackets are left out of the host: with "]" at index 4, substr(1, 3) takes the three
        // characters between them.
        out.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (after.starts_with(':')) port = parse_port(after.substr(1));
        // With nothing after the bracket, the scheme's default port applies.
        if (!port) port = default_port;
    } else {
        const std::size_t colon = authority.rfind(':');
        if (colon == std::string_view::npos) {
            out.host = std::string(authority);
            port = default_port;
        } else {
            const std::string_view host = authority.substr(0, colon);
            // A second colon means a bare IPv6 address, whose last group could not be told from a
            // port.
            if (host.find(':') != std::string_view::npos) {
                return std::unexpected(fmt::format("endpoint URL '{}' has an IPv6 host without brackets", url));
            }
            // Once a colon is present the port must parse; "host:" is an error and does not fall
            // back to the default.
            port = parse_port(authority.substr(colon + 1));
            if (!port) return std::unexpected(fmt::format("endpoint URL '{}' has an invalid port", url));
            out.host = std::string(host);
        }
    }
    if (!port) {
        return std::unexpected(fmt::format("endpoint URL '{}' is missing a port for scheme '{}'", url, out.scheme));
    }
    // Catches input such as ":8442" or empty brackets, where a port was found but no host.
    if (blank(out.host)) return std::unexpected(fmt::format("endpoint URL '{}' is missing a host", url));
    out.port = *port;
    // A host containing a colon came from the bracketed form, so the brackets go back on to keep
    // the port apart from the address.
    if (out.host.find(':') != std::string::npos && !out.host.starts_with('[')) {
        out.endpoint = fmt::format("[{}]:{}", out.host, out.port);
    } else {
        out.endpoint = fmt::format("{}:{}", out.host, out.port);
    }
    return out;
}

// Builds the SetupConnection payload, offering version 2 as both minimum and maximum. The strings
// use the cutting writer, so encoding cannot fail; a host over 255 bytes is sent shortened.
Bytes encode_setup_connection(std::uint8_t protocol, std::uint32_t flags, std::string_view endpoint_host,
                              std::uint16_t endpoint_port) {
    Bytes out;
    out.reserve(96);
    framing::write_u8(out, protocol);
    framing::write_u16(out, 2);  // min_version
    framing::write_u16(out, 2);  // max_version
    framing::write_u32(out, flags);
    framing::write_str0_255_cut(out, endpoint_host);
    framing::write_u16(out, endpoint_port);
    framing::write_str0_255_cut(out, "Zelvane");
    framing::write_str0_255_cut(out, "BROVA_OS");
    framing::write_str0_255_cut(out, "brovand");
    framing::write_str0_255_cut(out, DEFAULT_USER_IDENTIFIER);
    return out;
}

namespace {

// Reads until the buffer holds `n` bytes. Error: the read error's text, or
// `closed_text` when the peer closed first.
Task<std::expected<void, std::string>> fill(JdEndpointConnection& conn, std::size_t n, std::string_view closed_text) {
    // Returns without reading if enough bytes are already buffered, including when n is 0. A read
    // may bring more than needed, and the surplus stays for the next frame.
    while (conn.read_buffer.size() < n) {
        transport::ReadResult read = co_await conn.stream.read_some();
        if (!read) co_return std::unexpected(std::move(read.error()));
        // A successful read of zero bytes means the peer has closed the stream.
        if (read->empty()) co_return std::unexpected(std::string(closed_text));
        conn.read_buffer.insert(conn.read_buffer.end(), read->begin(), read->end());
    }
    co_return std::expected<void, std::string>{};
}

// Removes the first n bytes and leaves the rest at the front. The buffer must already hold n
// bytes, so callers run fill with the same n first.
Bytes take(JdEndpointConnection& conn, std::size_t n) {
    Bytes out(conn.read_buffer.begin(), conn.read_buffer.begin() + static_cast<std::ptrdiff_t>(n));
    conn.read_buffer.erase(conn.read_buffer.begin(), conn.read_buffer.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

JdFrame to_frame(const framing::Sv2FrameHeader& header, Bytes payload) {
    return JdFrame{header.extension_type, header.msg_type, std::move(payload)};
}

}  // namespace

// The coroutine owns `frame`, so the spans taken from it stay valid while writes are suspended.
// `conn` is only referenced and must outlive the task.
Task<std::expected<void, std::string>> write_frame(JdEndpointConnection& conn, Bytes frame) {
    // Without this check, the split at HEADER_SIZE below would go out of bounds.
    if (frame.size() < framing::HEADER_SIZE) co_return std::unexpected(std::string("JD: frame too short for header"));
    if (!conn.noise) co_return co_await conn.stream.write_all(frame);

    const std::span<const std::uint8_t> all(frame);
    // The header is a Noise message of its own, because the reader must decrypt the length before
    // it knows how much payload to wait for.
    auto header = conn.noise->encrypt(all.first(framing::HEADER_SIZE));
    if (!header) co_return std::unexpected("JD: encrypt header: " + header.error());
    // Payloads beyond one Noise message go in as many full blocks as needed.
    const std::span<const std::uint8_t> payload = all.subspan(framing::HEADER_SIZE);
    Bytes wire_payload;
    std::size_t off = 0;
    // Runs at least once, so an empty payload still yields one encrypted block. A payload of
    // MAX_BLOCK_PLAINTEXT + 10 bytes yields a full block and one holding 10 bytes.
    do {
        const std::size_t n = std::min(noise::MAX_BLOCK_PLAINTEXT, payload.size() - off);
        auto block = conn.noise->encrypt(payload.subspan(off, n));
        if (!block) co_return std::unexpected("JD: encrypt payload: " + block.error());
        wire_payload.insert(wire_payload.end(), block->begin(), block->end());
        off += n;
    } while (off < payload.size());

    // Writing starts only after all blocks are encrypted, so an encryption error puts nothing on
    // the wire. The header goes first because Noise counts messages, and the peer must decrypt
    // them in encryption order.
    auto wrote = co_await conn.stream.write_all(*header);
    if (!wrote) co_return wrote;
    co_return co_await conn.stream.write_all(wire_payload);
}

// Here n is the encrypted size on the wire, authentication tag included, so the returned plaintext
// is shorter.
Task<std::expected<Bytes, std::string>> read_decrypt_block(JdEndpointConnection& conn, std::size_t n) {
    auto filled = co_await fill(conn, n, "JD: connection closed mid-frame");
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    Bytes block = take(conn, n);
    if (!conn.noise) co_return std::unexpected(std::string("JD: read_decrypt_block without noise"));
    auto plain = conn.noise->decrypt(block);
    if (!plain) co_return std::unexpected("JD: decrypt block: " + plain.error());
    co_return std::move(*plain);
}

Task<std::expected<JdFrame, std::string>> read_cleartext_frame(JdEndpointConnection& conn) {
    auto got = co_await fill(conn, framing::HEADER_SIZE, "early eof");
    if (!got) co_return std::unexpected(std::move(got.error()));
    // Dereferenced without a check because parse_header fails only on fewer than HEADER_SIZE
    // bytes, and take returns exactly that many.
    const framing::Sv2FrameHeader header = *framing::parse_header(take(conn, framing::HEADER_SIZE));
    got = co_await fill(conn, header.payload_len, "early eof");
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return to_frame(header, take(conn, header.payload_len));
}

// Tests conn.noise just as write_frame does, so both directions change to encryption together.
Task<std::expected<JdFrame, std::string>> read_frame(JdEndpointConnection& conn) {
    if (!conn.noise) co_return co_await read_cleartext_frame(conn);
    auto plain_header = co_await read_decrypt_block(conn, noise::ENCRYPTED_HEADER_SIZE);
    if (!plain_header) co_return std::unexpected(std::move(plain_header.error()));
    auto header = framing::parse_header(*plain_header);
    if (!header) co_return std::unexpected(std::string("JD: decrypted header too short"));
    // The header gives the plaintext length, while the stream carries encrypted blocks, so the
    // length is converted before waiting for bytes.
    const std::size_t wire = noise::encrypted_payload_size(header->payload_len);
    if (wire <= noise::MAX_BLOCK_SIZE) {
        auto payload = co_await read_decrypt_block(conn, wire);
        if (!payload) co_return std::unexpected(std::move(payload.error()));
        co_return to_frame(*header, std::move(*payload));
    }
    // A payload of several Noise messages, each decrypted in turn.
    auto filled = co_await fill(conn, wire, "JD: connection closed mid-frame");
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    auto payload = conn.noise->decrypt_payload(take(conn, wire));
    if (!payload) co_return std::unexpected("JD: decrypt block: " + payload.error());
    co_return to_frame(*header, std::move(*payload));
}

namespace {

// The pointer is copied into the coroutine, but the connection it points to must outlive the task.
Task<std::expected<JdFrame, std::string>> read_frame_owned(JdEndpointConnection* conn) {
    co_return co_await read_frame(*conn);
}

}  // namespace

// Label and URL are taken by value so they survive the suspensions. Each step needs the one before
// it, and the first failure ends the attempt with a text that names the label, except for URL
// errors, which quote the URL or say it is empty.
Task<std::expected<JdEndpointConnection, std::string>> connect_endpoint(Clock& clock, std::string label,
                                                                        std::string url, std::uint32_t flags,
                                                                        std::uint8_t protocol) {
    auto address = parse_endpoint_url(url);
    if (!address) co_return std::unexpected(std::move(address.error()));

    auto stream = co_await transport::Sv2Stream::connect(clock, address->host, address->port, CONNECT_TIMEOUT,
                                                       /*nodelay_required=*/false);
    if (!stream) {
        if (stream.error().kind == transport::ConnectError::Kind::Timeout) {
            co_return std::unexpected(label + " connect timed out");
        }
        co_return std::unexpected(fmt::format("{} connect failed: {}", label, stream.error().message));
    }
    // The Noise state starts empty, so frames would travel in cleartext until it is filled in
    // below.
    JdEndpointConnection conn{std::move(*stream), std::nullopt, {}, label};

    // Noise is the default. It is dropped by the insecure override, or for a template provider on
    // loopback when tp_require_noise is off. A job declarator on loopback still uses Noise.
    const bool loopback = auth::is_loopback_host(address->host);
    bool use_noise = true;
    if (auth::insecure_no_noise()) {
        BROVAND_WARN(LOG_TARGET, "JD: BROVA_SV2_INSECURE_NO_NOISE set — connecting in CLEARTEXT (lab/mock only)",
                     blog::text("endpoint", label));
        use_noise = false;
    } else if (protocol == PROTOCOL_TEMPLATE_DISTRIBUTION && loopback && !adapter::tp_require_noise()) {
        BROVAND_INFO(LOG_TARGET,
                     "JD: local loopback Template Provider — trusted cleartext (documented SV2 exception; set "
                     "BROVA_SV2_TP_REQUIRE_NOISE=1 to force Noise)",
                     blog::text("endpoint", label), blog::text("host", address->host));
        use_noise = false;
    }

    if (use_noise) {
        noise::NoiseInitiator initiator;
        // Three outcomes: a valid key is pinned before the handshake starts, a missing key lets
        // the handshake go on without pinning, and a malformed key stops the connection.
        auto key = auth::parse_authority_key(url);
        if (key) {
            initiator.set_authority_key(*key);
            BROVAND_INFO(LOG_TARGET, "JD: pinned authority key from URL — server certificate will be verified",
                         blog::text("endpoint", label));
        } else if (key.error().kind == auth::AuthorityKeyError::Kind::Missing) {
            BROVAND_WARN(LOG_TARGET, "JD: no authority key in URL — Noise handshake in TOFU mode (MITM possible)",
                         blog::text("endpoint", label));
        } else {
            // Continuing here would turn a mistyped key into an unpinned connection, so this case
            // is kept apart from a missing key.
            co_return std::unexpected(fmt::format("{}: URL carries an invalid authority key ({}). Refusing to connect.",
                                                  label, key.error().reason));
        }

        auto seed = noise::random_handshake_seed();
        if (!seed) co_return std::unexpected(fmt::format("{}: Noise handshake start failed: {}", label, seed.error()));
        auto message1 = initiator.handshake_start(*seed);
        if (!message1) {
            co_return std::unexpected(fmt::format("{}: Noise handshake start failed: {}", label, message1.error()));
        }
        // Handshake messages go straight to the stream without a Stratum V2 frame header.
        auto sent = co_await conn.stream.write_all(*message1);
        if (!sent) co_return std::unexpected(fmt::format("{}: send Noise act1 failed: {}", label, sent.error()));

        auto answer = co_await transport::read_handshake_response(conn.stream, clock);
        if (!answer) {
            switch (answer.error().kind) {
                case transport::HandshakeReadError::Kind::Timeout:
                    co_return std::unexpected(label + ": Noise handshake timeout");
                case transport::HandshakeReadError::Kind::Io:
                    co_return std::unexpected(
                        fmt::format("{}: read Noise response failed: {}", label, answer.error().message));
                case transport::HandshakeReadError::Kind::Closed:
                    // Leaves the switch for the shared message below it.
                    break;
            }
            co_return std::unexpected(label + ": server closed connection during Noise handshake");
        }
        auto finished = initiator.handshake_finish(*answer);
        if (!finished) {
            co_return std::unexpected(fmt::format("{}: Noise handshake finish failed: {}", label, finished.error()));
        }
        // Done only after the handshake has finished, since a set conn.noise makes write_frame and
        // read_frame encrypt. SetupConnection below is thus the first frame to use it.
        conn.noise.emplace(std::move(initiator));
        BROVAND_INFO(LOG_TARGET, "JD: Noise_NX handshake COMPLETE — encrypted transport active",
                     blog::text("endpoint", label));
    }

    Bytes setup = encode_setup_connection(protocol, flags, address->host, address->port);
    auto wrote = co_await write_frame(conn, encode_frame(SETUP_CONNECTION, setup));
    if (!wrote) co_return std::unexpected(fmt::format("{} setup write failed: {}", label, wrote.error()));

    // Two results are nested: the outer one is empty on timeout, the inner one holds the frame or
    // the read error. They must be checked in that order.
    auto answer = co_await brovand_common::clock::timeout(clock, SETUP_RESPONSE_TIMEOUT, read_frame_owned(&conn));
    if (!answer) co_return std::unexpected(label + " setup response timed out");
    if (!*answer) co_return std::unexpected(fmt::format("{} setup response failed: {}", label, answer->error()));
    // The decision rests on the message type alone; the reply's payload is not parsed, so an error
    // code inside it does not reach the caller.
    const std::uint8_t type = (*answer)->msg_type;
    if (type == SETUP_CONNECTION_ERROR) co_return std::unexpected(label + " returned SetupConnectionError");
    if (type != SETUP_CONNECTION_SUCCESS) {
        co_return std::unexpected(fmt::format("{} returned unexpected setup message type 0x{:02x}", label, type));
    }
    const bool encrypted = conn.encrypted();
    BROVAND_INFO(LOG_TARGET, "JD: SetupConnection.Success ({})",
                 encrypted ? "Noise-encrypted" : "cleartext (trusted-local / insecure opt-out)",
                 blog::text("endpoint", label), blog::field("encrypted", encrypted));
    // Bytes received beyond the setup reply move along in read_buffer, so the caller's next
    // read_frame finds them.
    co_return std::move(conn);
}

}  // namespace brovand_stratum::v2::jd
