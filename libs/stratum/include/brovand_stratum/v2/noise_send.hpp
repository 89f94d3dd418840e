#pragma once
// Sending one frame over an encrypted SV2 connection: both blocks are
// encrypted first (so a failed write has already spent their nonces, and the
// owner drops the connection), then the header block and the payload blocks
// are written whole, in that order. A connection sends one frame at a time.

#include <brovand_stratum/v2/noise.hpp>

#include <brovand_common/runtime.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace brovand_stratum::v2::noise {

// The socket side: writes all of `bytes` or fails with the I/O error's text.
class FrameWriter {
public:
    virtual ~FrameWriter() = default;
    [[nodiscard]] virtual brovand_common::runtime::Task<std::expected<void, std::string>> write_all(
        std::span<const std::uint8_t> bytes) = 0;
};

// `frame` is Sv2Frame::to_bytes output. Errors: the encrypt_frame texts,
// "Failed to write encrypted header: {}", "Failed to write encrypted payload: {}".
// `noise` and `writer` belong to the awaiting connection task.
[[nodiscard]] brovand_common::runtime::Task<std::expected<void, std::string>> send_encrypted_frame(
    NoiseInitiator& noise, FrameWriter& writer, Bytes frame);

}  // namespace brovand_stratum::v2::noise
