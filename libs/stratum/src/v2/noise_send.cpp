/*
 * Encrypts one plaintext frame and writes its header and then its payload to the connection.
 * Nonces are taken at encryption, so frames must reach the wire in the order of these calls.
 */
#include <brovand_stratum/v2/noise_send.hpp>

#include <brovand_common/log.hpp>

#include <fmt/format.h>

namespace brovand_stratum::v2::noise {

namespace blog = brovand_common::log;

brovand_common::runtime::Task<std::expected<void, std::string>> send_encrypted_frame(NoiseInitiator& noise,
                                                                                     FrameWriter& writer, Bytes frame) {
    auto encrypted = noise.encrypt_frame(frame);
    if (!encrypted) co_return std::unexpected(encrypted.error());
    // The two parts are moved into locals that live until both writes have finished.
    const Bytes header = std::move(encrypted->header);
    const Bytes payload = std::move(encrypted->payload);
    auto wrote_header = co_await writer.write_all(header);
    // An error here or below may leave part of a frame on the wire, and its nonces are spent
    // either way, so the connection cannot carry further frames.
    if (!wrote_header) co_return std::unexpected(fmt::format("Failed to write encrypted header: {}", wrote_header.error()));
    auto wrote_payload = co_await writer.write_all(payload);
    if (!wrote_payload) {
        co_return std::unexpected(fmt::format("Failed to write encrypted payload: {}", wrote_payload.error()));
    }
    BROVAND_DEBUG("brovand_stratum::v2::noise", "SV2: sent encrypted frame", blog::field("header_bytes", header.size()),
                  blog::field("payload_bytes", payload.size()), blog::field("plaintext_bytes", frame.size()));
    co_return std::expected<void, std::string>{};
}

}  // namespace brovand_stratum::v2::noise
