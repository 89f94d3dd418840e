/*
 * Builds SV2 payloads field by field and runs them through the message handler without a socket. A
 * test chains Payload calls or uses a message builder, hands the bytes to ChannelFixture::feed,
 * then looks at the client's state, the queued actions and the captured logs. The handler is
 * called directly, so the results are there when feed returns. Nothing here checks that fields
 * agree with each other, which lets tests make short or malformed messages.
 */
#pragma once
// A mining connection's client record fed with pool messages built here,
// with the log events they produce captured.

#include <brovand_stratum/v2/channel.hpp>
#include <brovand_stratum/v2/framing.hpp>
#include <brovand_stratum/v2/messages.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>

#include "test_hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sv2_test {

using brovand_stratum::v2::framing::Bytes;
using brovand_stratum::v2::framing::U256;
namespace channel = brovand_stratum::v2::channel;
namespace messages = brovand_stratum::v2::messages;
namespace framing = brovand_stratum::v2::framing;

// Appends little-endian fields to a payload.
class Payload {
public:
    Payload& u8(std::uint8_t v) { framing::write_u8(m_bytes, v); return *this; }
    Payload& u16(std::uint16_t v) { framing::write_u16(m_bytes, v); return *this; }
    Payload& u32(std::uint32_t v) { framing::write_u32(m_bytes, v); return *this; }
    Payload& u64(std::uint64_t v) { framing::write_u64(m_bytes, v); return *this; }
    Payload& u256(const U256& v) { framing::write_u256(m_bytes, v); return *this; }
    Payload& raw(const Bytes& v) { m_bytes.insert(m_bytes.end(), v.begin(), v.end()); return *this; }
    // One length byte, then the text without a terminator. The text must fit in 255 bytes, since
    // the cast keeps the low eight bits of its size. To announce a length that doesn't match, use
    // u8 and raw instead.
    Payload& str(std::string_view v) {
        framing::write_u8(m_bytes, static_cast<std::uint8_t>(v.size()));
        m_bytes.insert(m_bytes.end(), v.begin(), v.end());
        return *this;
    }
    // A two-byte length, low byte first, then at most 65535 bytes.
    Payload& b0_64k(const Bytes& v) { return u16(static_cast<std::uint16_t>(v.size())).raw(v); }
    Payload& zeros(std::size_t n) { m_bytes.insert(m_bytes.end(), n, 0); return *this; }
    [[nodiscard]] Bytes bytes() const { return m_bytes; }
    // Returns a copy, so a chain on a temporary Payload stays usable after the temporary is gone.
    operator Bytes() const { return m_bytes; }  // NOLINT: built to be passed on

private:
    Bytes m_bytes;
};

// NewMiningJob: a future job (no min_ntime) or an active one.
inline Bytes new_mining_job(std::uint32_t channel_id, std::uint32_t job_id, std::optional<std::uint32_t> min_ntime,
                            std::uint32_t version, const U256& merkle_root) {
    Payload p;
    p.u32(channel_id).u32(job_id);
    // The flag byte says whether four time bytes follow: the message is 45 bytes without min_ntime
    // and 49 with it.
    if (min_ntime) {
        p.u8(1).u32(*min_ntime);
    } else {
        p.u8(0);
    }
    return p.u32(version).u256(merkle_root);
}

struct ExtendedJobMsg {
    std::uint32_t channel_id = 1;
    std::uint32_t job_id = 1;
    std::optional<std::uint32_t> min_ntime;
    std::uint32_t version = 0x20000000;
    bool version_rolling_allowed = true;
    std::vector<U256> merkle_path;
    Bytes prefix;
    Bytes suffix;
};

inline Bytes new_extended_mining_job(const ExtendedJobMsg& j) {
    Payload p;
    p.u32(j.channel_id).u32(j.job_id);
    if (j.min_ntime) {
        p.u8(1).u32(*j.min_ntime);
    } else {
        p.u8(0);
    }
    // The path count is one byte, so at most 255 hashes fit. With no min_ntime, path, prefix or
    // suffix the message is 19 bytes; min_ntime adds 4 and each hash 32.
    p.u32(j.version).u8(j.version_rolling_allowed ? 1 : 0).u8(static_cast<std::uint8_t>(j.merkle_path.size()));
    for (const auto& h : j.merkle_path) p.u256(h);
    return p.b0_64k(j.prefix).b0_64k(j.suffix);
}

inline Bytes set_new_prev_hash(std::uint32_t channel_id, std::uint32_t job_id, const U256& prev_hash,
                               std::uint32_t min_ntime, std::uint32_t nbits) {
    return Payload().u32(channel_id).u32(job_id).u256(prev_hash).u32(min_ntime).u32(nbits);
}

// A recognisable 32-byte value.
inline U256 filled(std::uint8_t b) {
    U256 v{};
    v.fill(b);
    return v;
}

struct ChannelFixture {
    // Declared before client, so it is constructed first and destroyed last.
    brovand_common::sim::CaptureSubscriber logs;
    messages::MiningMessages client{"worker", 1.0F};

    channel::ChannelState& state() { return client.channel(); }

    // Sets the status without a success message, so no action is queued and the other channel
    // fields keep their values.
    void open(std::uint32_t channel_id) { client.channel_status() = channel::ChannelStatus::open(channel_id); }

    // A failed ASSERT returns from feed alone; the calling test goes on with the message
    // unhandled.
    void feed(std::uint8_t msg_type, const Bytes& payload) {
        auto frame = framing::Sv2Frame::create(msg_type, payload);
        ASSERT_TRUE(frame.has_value());
        channel::handle_message(client, std::move(*frame));
    }

    // Empties the queue, so a later call returns just what was queued in between.
    std::vector<channel::ChannelAction> take() { return state().take_pending_actions(); }

    // The messages of the captured events at `level`.
    std::vector<std::string> messages_at(brovand_common::log::Level level) const {
        std::vector<std::string> out;
        for (const auto& e : logs.events()) {
            if (e.level == level) out.push_back(e.message);
        }
        return out;
    }
};

}  // namespace sv2_test
