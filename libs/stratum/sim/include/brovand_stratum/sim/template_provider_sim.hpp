#pragma once
// Scripted Job Declaration endpoints on loopback: a template provider and a
// job declarator, in cleartext or behind the Noise NX responder with a
// certificate signed by a test authority key.
//
// Every accepted connection is served the same way: (handshake,) read
// SetupConnection and answer it with the configured message type after the
// configured delay; after a Success, read the client's one request
// (CoinbaseOutputConstraints or AllocateMiningJobToken) and send the scripted
// replies in order, each after its own delay; then read until the client
// closes. Delays run on the test's clock, so late answers cost no real time.

#include <brovand_stratum/sim/noise_responder.hpp>

#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_stratum::sim {

struct JdSimFrame {
    std::uint8_t msg_type = 0;
    std::vector<std::uint8_t> payload;
    // Waited before sending (replies only).
    brovand_common::clock::Duration delay{};
};

struct JdEndpointSimOptions {
    // Answer the Noise handshake first; otherwise cleartext frames.
    bool noise = false;
    NoiseResponderKeys keys;
    // 0x01 Success, 0x02 Error, or any other type, sent after setup_delay.
    std::uint8_t setup_reply = 0x01;
    brovand_common::clock::Duration setup_delay{};
    // Sent after the request that follows a successful setup.
    std::vector<JdSimFrame> replies;
    // Close the connection once the replies are out instead of reading on.
    bool close_after_replies = false;
};

class JdEndpointSim {
public:
    // Listens on 127.0.0.1 at a free port and serves every connection on
    // `executor`; `clock` outlives the sim.
    [[nodiscard]] static std::expected<std::unique_ptr<JdEndpointSim>, std::string> start(
        brovand_common::runtime::Executor executor, brovand_common::clock::Clock& clock, JdEndpointSimOptions options);
    virtual ~JdEndpointSim();
    JdEndpointSim(const JdEndpointSim&) = delete;
    JdEndpointSim& operator=(const JdEndpointSim&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "{scheme}://{host}:{port}", with "/{key}" when given.
    [[nodiscard]] std::string url(std::string_view scheme, std::string_view host = "127.0.0.1",
                                  const std::optional<std::string>& key = std::nullopt) const;
    // The base58check text of the test authority key, for URLs that pin it.
    [[nodiscard]] std::expected<std::string, std::string> authority_key_text() const;

    // Changes apply to connections accepted afterwards.
    [[nodiscard]] JdEndpointSimOptions& options();
    [[nodiscard]] std::size_t connections() const;
    // Every frame read from the clients, in order.
    [[nodiscard]] std::vector<JdSimFrame> received() const;

    struct State;

protected:
    explicit JdEndpointSim(std::shared_ptr<State> state);
    [[nodiscard]] static std::expected<std::shared_ptr<State>, std::string> open(
        brovand_common::runtime::Executor executor, brovand_common::clock::Clock& clock, JdEndpointSimOptions options);

private:
    std::shared_ptr<State> m_state;
};

// Payloads a template provider sends, in the wire layout.
namespace tpmsg {

struct TemplateFields {
    std::uint64_t template_id = 1;
    bool future_template = false;
    std::uint32_t version = 0x20000000;
    std::uint32_t coinbase_tx_version = 2;
    std::vector<std::uint8_t> coinbase_prefix{0x03, 0x01, 0x02, 0x03};
    std::uint32_t coinbase_tx_input_sequence = 0xffffffff;
    std::uint64_t coinbase_tx_value_remaining = 625'000'000;
    std::uint32_t coinbase_tx_outputs_count = 0;
    std::vector<std::uint8_t> coinbase_tx_outputs;
    std::uint32_t coinbase_tx_locktime = 0;
    std::vector<std::array<std::uint8_t, 32>> merkle_path;
};

[[nodiscard]] std::vector<std::uint8_t> new_template(const TemplateFields& fields);
[[nodiscard]] std::vector<std::uint8_t> set_new_prev_hash(std::uint64_t template_id,
                                                          const std::array<std::uint8_t, 32>& prev_hash,
                                                          std::uint32_t header_timestamp, std::uint32_t n_bits);
[[nodiscard]] std::vector<std::uint8_t> setup_connection_success();
[[nodiscard]] std::vector<std::uint8_t> setup_connection_error(std::string_view code);

}  // namespace tpmsg

class TemplateProviderSim final : public JdEndpointSim {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<TemplateProviderSim>, std::string> start(
        brovand_common::runtime::Executor executor, brovand_common::clock::Clock& clock, JdEndpointSimOptions options);

    // "tp+tcp://127.0.0.1:PORT".
    [[nodiscard]] std::string tp_url() const { return url("tp+tcp"); }

private:
    using JdEndpointSim::JdEndpointSim;
};

}  // namespace brovand_stratum::sim
