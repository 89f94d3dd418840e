#pragma once
// Where one mining connection's channel stands: set up, opened, confirmed by
// the pool (with its channel id) or failed (with the reason). The message
// builders and the session move it before the channel opens; the channel
// message handling sets Open and Failed.

#include <cstdint>
#include <string>

namespace brovand_stratum::v2::channel {

struct ChannelStatus {
    enum class Kind : std::uint8_t { Disconnected, SetupSent, OpenSent, Open, Failed };
    Kind kind = Kind::Disconnected;
    std::uint32_t channel_id = 0;  // Open only
    std::string reason;            // Failed only

    [[nodiscard]] static ChannelStatus setup_sent() { return {Kind::SetupSent, 0, {}}; }
    [[nodiscard]] static ChannelStatus open_sent() { return {Kind::OpenSent, 0, {}}; }
    [[nodiscard]] static ChannelStatus open(std::uint32_t id) { return {Kind::Open, id, {}}; }
    [[nodiscard]] static ChannelStatus failed(std::string why) { return {Kind::Failed, 0, std::move(why)}; }
    [[nodiscard]] bool is_open() const { return kind == Kind::Open; }
    friend bool operator==(const ChannelStatus&, const ChannelStatus&) = default;
};

}  // namespace brovand_stratum::v2::channel
