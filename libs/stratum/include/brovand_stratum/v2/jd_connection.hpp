#pragma once
// One connection to a Job Declaration endpoint (template provider or job
// declarator): URL check, TCP connect, Noise or (for the documented
// exceptions) cleartext, SetupConnection; then whole frames written and read
// over it.
//
// Cleartext is used only when BROVA_SV2_INSECURE_NO_NOISE is on, or for a
// template provider on a loopback address (the node on this host) unless
// BROVA_SV2_TP_REQUIRE_NOISE is on. Everything else runs the Noise NX
// handshake, verifying the server's certificate when the URL carries the
// authority key and trusting on first use when it does not.

#include <brovand_stratum/v2/framing.hpp>
#include <brovand_stratum/v2/noise.hpp>
#include <brovand_stratum/v2/transport.hpp>

#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_stratum::v2::jd {

using brovand_common::runtime::Task;

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{2};
inline constexpr std::chrono::seconds SETUP_RESPONSE_TIMEOUT{2};

// An endpoint URL taken apart: "[scheme://]host[:port][/authority-key...]".
struct EndpointAddress {
    std::string scheme;
    // Without brackets.
    std::string host;
    std::uint16_t port = 0;
    // "host:port", or "[host]:port" for an IPv6 host.
    std::string endpoint;
    friend bool operator==(const EndpointAddress&, const EndpointAddress&) = default;
};

// Errors: "endpoint URL is empty", "endpoint URL '{url}' has an invalid IPv6
// host", "... is missing a port for scheme '{scheme}'", "... has an IPv6 host
// without brackets", "... has an invalid port", "... is missing a host".
[[nodiscard]] std::expected<EndpointAddress, std::string> parse_endpoint_url(std::string_view url);

// SetupConnection for Job Declaration (protocol 1) or Template Distribution
// (protocol 2): versions 2..2, our vendor texts, device id "brovaos-jdc".
[[nodiscard]] framing::Bytes encode_setup_connection(std::uint8_t protocol, std::uint32_t flags,
                                                     std::string_view endpoint_host, std::uint16_t endpoint_port);

struct JdFrame {
    std::uint16_t extension_type = 0;
    std::uint8_t msg_type = 0;
    framing::Bytes payload;
};

// A connected endpoint after its SetupConnection.Success. One task uses it at
// a time; dropping it closes the stream.
struct JdEndpointConnection {
    transport::Sv2Stream stream;
    // Absent on a cleartext connection.
    std::optional<noise::NoiseInitiator> noise;
    // Bytes read and not yet consumed.
    framing::Bytes read_buffer;
    // The caller's name for the endpoint: error prefix and log field.
    std::string label;

    [[nodiscard]] bool encrypted() const { return noise.has_value(); }
};

// One full attempt: parse, connect (2 s), transport, handshake (15 s for the
// answer), SetupConnection and its answer (2 s). Later errors carry `label`.
[[nodiscard]] Task<std::expected<JdEndpointConnection, std::string>> connect_endpoint(
    brovand_common::clock::Clock& clock, std::string label, std::string url, std::uint32_t flags,
    std::uint8_t protocol);

// A whole frame (header and payload): encrypted as a header block and payload
// blocks with Noise, unchanged without. "JD: frame too short for header",
// "JD: encrypt header: {}", "JD: encrypt payload: {}", or the write error.
[[nodiscard]] Task<std::expected<void, std::string>> write_frame(JdEndpointConnection& conn, framing::Bytes frame);

// The plaintext of one Noise block of `n` wire bytes (buffered bytes first,
// surplus kept). "JD: connection closed mid-frame", "JD: read_decrypt_block
// without noise" (the bytes are consumed), "JD: decrypt block: {}".
[[nodiscard]] Task<std::expected<framing::Bytes, std::string>> read_decrypt_block(JdEndpointConnection& conn,
                                                                                std::size_t n);

// One unencrypted frame: 6 header bytes, then the payload; "early eof" when
// the stream ends inside it.
[[nodiscard]] Task<std::expected<JdFrame, std::string>> read_cleartext_frame(JdEndpointConnection& conn);

// One frame, through Noise or in cleartext as the connection runs. The
// caller puts its own limit around it.
[[nodiscard]] Task<std::expected<JdFrame, std::string>> read_frame(JdEndpointConnection& conn);

}  // namespace brovand_stratum::v2::jd
