/*
 * Feeds pool messages to a mining client and pins what they do to the channel status, its stored
 * fields, the queued actions and the log. The table tests make a new ChannelFixture for each case,
 * so no state or event carries over, and then feed one message and compare. Payload lengths are
 * chosen around the points where parsing changes: one byte short, exactly enough, or with bytes
 * left over. Log texts are compared literally, so they must change together with the handler. The
 * last tests cover the message trace and the text decoder by themselves.
 */
#include <brovand_common/byte_order.hpp>
#include <brovand_stratum/v1/difficulty.hpp>
#include <brovand_stratum/v2/adapter.hpp>

#include "sv2_channel_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace sv2_test;
using brovand_common::log::Level;
using brovand_stratum::v1::difficulty::difficulty_to_target;
using channel::ChannelAction;
using channel::ChannelStatus;
namespace adapter = brovand_stratum::v2::adapter;
namespace m = brovand_stratum::v2::messages;

// Our channel and our group. The ids differ from each other and from 3, used below for a channel
// that is not ours, so a mix-up shows in the result.
constexpr std::uint32_t CH = 7;
constexpr std::uint32_t GROUP = 99;

// The pool's wire form of a difficulty's target.
U256 wire_target(double difficulty) { return adapter::reverse_u256(difficulty_to_target(difficulty)); }

TEST(Sv2ChannelOpen, StandardSuccessForms) {
    struct Case {
        const char* name;
        Bytes payload;
        bool opens;
        std::optional<double> difficulty;  // TargetChanged
        Bytes prefix;
        std::optional<std::uint32_t> group;
        std::string log;
    };
    // The layout is request id (4 bytes), channel id (4), target (32), prefix length (1), prefix,
    // group id (4). The tail may be missing: 39 bytes end one short of the target, so the channel
    // opens without a difficulty, and a prefix may come without a group. A prefix that is
    // announced must be complete, though: 40 + 1 + 3 = 44 bytes arrive where a 4-byte prefix needs
    // 45, and the channel does not open. The 33-byte prefix is refused although all its bytes are
    // there.
    const Case cases[] = {
        {"7 bytes", Payload().u32(1).u16(7).u8(0), false, std::nullopt, {}, std::nullopt,
         "SV2: OpenStandardMiningChannelSuccess payload too short (7)"},
        {"39 bytes", Payload().u32(1).u32(CH).zeros(31), true, std::nullopt, {}, std::nullopt,
         "SV2: mining channel 7 opened (no target in payload)"},
        {"40 bytes", Payload().u32(1).u32(CH).u256(wire_target(16384)), true, 16384.0, {}, std::nullopt,
         "SV2: mining channel 7 opened, initial target approx_diff≈16384"},
        {"prefix, no group", Payload().u32(1).u32(CH).u256(wire_target(2)).u8(2).raw({0xab, 0xcd}), true, 2.0,
         {0xab, 0xcd}, std::nullopt, "SV2: mining channel 7 opened, initial target approx_diff≈2"},
        {"prefix and group", Payload().u32(1).u32(CH).u256(wire_target(2)).u8(1).raw({0xab}).u32(GROUP), true, 2.0,
         {0xab}, GROUP, "SV2: mining channel 7 opened, initial target approx_diff≈2"},
        {"prefix of 33", Payload().u32(1).u32(CH).u256(wire_target(2)).u8(33).zeros(33), false, std::nullopt, {},
         std::nullopt, "SV2: OpenStandardMiningChannelSuccess extranonce prefix too long (33)"},
        {"prefix cut short", Payload().u32(1).u32(CH).u256(wire_target(2)).u8(4).zeros(3), false, std::nullopt, {},
         std::nullopt, "SV2: OpenStandardMiningChannelSuccess extranonce prefix truncated (44/45)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelFixture f;
        f.client.channel_status() = ChannelStatus::open_sent();
        // Leftovers that differ from the expected results. A success has to replace all three,
        // also when the message carries no prefix or group; otherwise a new channel would go on
        // with values of the previous one.
        f.state().extranonce_prefix = {0xee};
        f.state().group_channel_id = 5;
        f.state().extranonce_size = 3;
        f.feed(m::OPEN_STANDARD_MINING_CHANNEL_SUCCESS, c.payload);
        EXPECT_TRUE(f.logs.contains(c.log));
        const auto actions = f.take();
        // A refused message leaves the channel waiting for its answer, with the old group still in
        // place and nothing queued.
        if (!c.opens) {
            EXPECT_EQ(f.client.channel_status(), ChannelStatus::open_sent());
            EXPECT_EQ(f.state().group_channel_id, 5U);
            EXPECT_TRUE(actions.empty());
            continue;
        }
        EXPECT_EQ(f.client.channel_status(), ChannelStatus::open(CH));
        EXPECT_EQ(f.state().extranonce_prefix, c.prefix);
        EXPECT_EQ(f.state().group_channel_id, c.group);
        // A standard success carries no extranonce size, so the seeded 3 must go back to 0.
        EXPECT_EQ(f.state().extranonce_size, 0U);
        if (c.difficulty) {
            ASSERT_EQ(actions.size(), 1U);
            // Compared exactly: the difficulties in the table are powers of two, which survive the
            // way through the target and back without rounding.
            EXPECT_EQ(std::get<channel::TargetChanged>(actions[0]).difficulty, *c.difficulty);
        } else {
            EXPECT_TRUE(actions.empty());
        }
    }
}

TEST(Sv2ChannelOpen, ExtendedSuccessForms) {
    // These fields take 4 + 4 + 32 + 2 + 1 = 43 bytes; the prefix and then the group id follow.
    // The prefix length is passed separately so that a case can announce more bytes than it
    // appends.
    auto head = [](std::uint16_t size, std::uint8_t prefix_len) {
        return Payload().u32(1).u32(CH).u256(wire_target(8)).u16(size).u8(prefix_len);
    };
    struct Case {
        const char* name;
        Bytes payload;
        bool opens;
        bool target;
        std::uint16_t size;
        Bytes prefix;
        std::optional<std::uint32_t> group;
        std::string log;
    };
    // With a prefix of L bytes the message needs 43 + L, and the group id is read from 47 + L on;
    // the three spare bytes at 46 + L are too few for an id and are ignored. At 42 bytes the
    // channel opens but no target is reported, although the 32 target bytes are present. The cut
    // prefix gives 43 + 2 = 45 bytes where 43 + 5 = 48 are needed.
    const Case cases[] = {
        {"7 bytes", Payload().zeros(7), false, false, 0, {}, std::nullopt,
         "SV2: OpenExtendedMiningChannelSuccess payload too short (7)"},
        {"42 bytes", Payload().u32(1).u32(CH).zeros(34), true, false, 0, {}, std::nullopt,
         "SV2: extended mining channel 7 opened (short success payload)"},
        {"43 + L bytes", head(16, 2).raw({1, 2}), true, true, 16, {1, 2}, std::nullopt,
         "SV2: extended mining channel 7 opened, extranonce_size=16, prefix_len=2, initial target approx_diff≈8"},
        {"46 + L bytes", head(16, 2).raw({1, 2}).zeros(3), true, true, 16, {1, 2}, std::nullopt,
         "SV2: extended mining channel 7 opened, extranonce_size=16, prefix_len=2, initial target approx_diff≈8"},
        {"47 + L bytes", head(4, 2).raw({1, 2}).u32(GROUP), true, true, 4, {1, 2}, GROUP,
         "SV2: extended mining channel 7 opened, extranonce_size=4, prefix_len=2, initial target approx_diff≈8"},
        {"prefix of 33", head(4, 33).zeros(33), false, false, 0, {}, std::nullopt,
         "SV2: OpenExtendedMiningChannelSuccess extranonce prefix too long (33)"},
        {"prefix cut short", head(4, 5).zeros(2), false, false, 0, {}, std::nullopt,
         "SV2: OpenExtendedMiningChannelSuccess extranonce prefix truncated (45/48)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelFixture f;
        f.open(3);  // a second success replaces the channel
        f.feed(m::OPEN_EXTENDED_MINING_CHANNEL_SUCCESS, c.payload);
        EXPECT_TRUE(f.logs.contains(c.log));
        const auto actions = f.take();
        if (!c.opens) {
            // The channel that was already open survives a success message that cannot be parsed.
            EXPECT_EQ(f.client.channel_status(), ChannelStatus::open(3));
            EXPECT_TRUE(actions.empty());
            continue;
        }
        EXPECT_EQ(f.client.channel_status(), ChannelStatus::open(CH));
        EXPECT_EQ(f.state().extranonce_size, c.size);
        EXPECT_EQ(f.state().extranonce_prefix, c.prefix);
        EXPECT_EQ(f.state().group_channel_id, c.group);
        // Just the number of actions is checked here; the difficulty of 8 is pinned through the
        // log text.
        EXPECT_EQ(actions.size(), c.target ? 1U : 0U);
    }
}

TEST(Sv2ChannelTarget, TargetsAreReadLittleEndian) {
    U256 top_ff{};  // most significant byte 0xff: below difficulty 1
    top_ff[31] = 0xff;
    // Together with top_ff this fixes the byte order: read the other way round, the two would swap
    // their results.
    U256 low_ff{};  // least significant byte 0xff: a tiny target
    low_ff[0] = 0xff;
    struct Case {
        const char* name;
        U256 wire;
        double expected;
    };
    // The difficulty falls as the target grows. With only byte 0 set the target is 255, giving
    // 2^224 / 255, about 1.06e65. With only byte 31 set it is 255 * 2^248, which would give about
    // 2^-32 and is raised to 1. A zero target gives infinity rather than an error.
    const Case cases[] = {
        {"difficulty 16384", wire_target(16384), 16384.0},
        {"difficulty 1", wire_target(1), 1.0},
        {"most significant byte 0xff floors at 1", top_ff, 1.0},
        {"least significant byte 0xff", low_ff, std::ldexp(1.0, 224) / 255.0},
        {"all zero", U256{}, std::numeric_limits<double>::infinity()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelFixture f;
        f.open(CH);
        f.feed(m::SET_TARGET, Payload().u32(CH).u256(c.wire));
        const auto actions = f.take();
        ASSERT_EQ(actions.size(), 1U);
        // The quotient for the tiny target is not a round number, so this allows a few units of
        // rounding in the last place.
        EXPECT_DOUBLE_EQ(std::get<channel::TargetChanged>(actions[0]).difficulty, c.expected);
    }
    ChannelFixture f;
    f.open(CH);
    f.feed(m::SET_TARGET, Payload().u32(CH).u256(wire_target(512)));
    EXPECT_TRUE(f.logs.contains("SV2: SetTarget approx_diff≈512"));
}

TEST(Sv2ChannelTarget, WhoseSetTargetCounts) {
    ChannelFixture f;
    f.open(CH);
    f.state().group_channel_id = GROUP;
    // A SetTarget is 4 + 32 = 36 bytes, and this one has 35. It is dropped without an action or a
    // log event, unlike the short open messages, which do log.
    Bytes short_one = Payload().u32(CH).u256(wire_target(2));
    short_one.pop_back();
    f.feed(m::SET_TARGET, short_one);
    EXPECT_TRUE(f.take().empty());
    // Has to come before the next messages, because the captured events pile up in the same
    // fixture.
    EXPECT_TRUE(f.logs.events().empty());

    // A target addressed to our group counts as ours, even though the channel id is a different
    // one.
    f.feed(m::SET_TARGET, Payload().u32(GROUP).u256(wire_target(2)));
    EXPECT_EQ(f.take().size(), 1U);

    // Neither our channel nor our group. The log names both current ids, so a reader can see why
    // it was ignored.
    f.feed(m::SET_TARGET, Payload().u32(3).u256(wire_target(2)));
    EXPECT_TRUE(f.take().empty());
    EXPECT_TRUE(f.logs.contains("SV2: ignoring SetTarget for channel/group 3 (current=Some(7), group=Some(99))"));

    // With no open channel and no group there is nothing to match, so the target is ignored here
    // too.
    ChannelFixture closed;
    closed.feed(m::SET_TARGET, Payload().u32(3).u256(wire_target(2)));
    EXPECT_TRUE(closed.logs.contains("SV2: ignoring SetTarget for channel/group 3 (current=None, group=None)"));
}

TEST(Sv2ChannelSetup, SuccessAndErrorReasons) {
    {
        ChannelFixture f;
        f.client.channel_status() = ChannelStatus::setup_sent();
        f.feed(m::SETUP_CONNECTION_SUCCESS, {});
        EXPECT_EQ(f.take(), std::vector<ChannelAction>{channel::SetupAccepted{}});
        // The acceptance is reported through the action alone; the handler does not move the
        // status on from setup_sent.
        EXPECT_EQ(f.client.channel_status(), ChannelStatus::setup_sent());
        EXPECT_TRUE(f.logs.contains("SV2: SetupConnection accepted (pool ready)"));
    }
    struct Case {
        const char* name;
        Bytes payload;
        std::string reason;
    };
    // Up to two texts are read and joined with ": ". If the second is cut short, the first is used
    // alone. If even the first does not fit its length, the whole payload becomes the text, length
    // byte included: 40 is the character "(", hence "(bad". The literal with \xff is split in two
    // because the b would otherwise be taken as a further hex digit.
    const Case cases[] = {
        {"empty", {}, "SetupConnection rejected (no reason given)"},
        {"one text", Payload().str("unsupported-protocol"), "unsupported-protocol"},
        {"two texts", Payload().str("flags").str("work selection off"), "flags: work selection off"},
        {"second text cut short", Payload().str("flags").u8(9).raw({'a'}), "flags"},
        {"not a STR0_255", Payload().u8(40).raw({'b', 'a', 'd'}), "(bad"},
        {"invalid UTF-8 replaced", Payload().str("a\xff" "b"), "a\xEF\xBF\xBD" "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelFixture f;
        f.feed(m::SETUP_CONNECTION_ERROR, c.payload);
        // The same reason has to appear in the status, the action and the log, so the three cannot
        // drift apart.
        EXPECT_EQ(f.client.channel_status(), ChannelStatus::failed(c.reason));
        EXPECT_EQ(f.take(), std::vector<ChannelAction>{channel::ChannelFailed{c.reason}});
        EXPECT_EQ(f.messages_at(Level::Error), std::vector<std::string>{"SV2: SetupConnection rejected: " + c.reason});
    }
}

TEST(Sv2ChannelFailures, OpenErrorAndCloseChannel) {
    struct Case {
        const char* name;
        std::uint8_t type;
        Bytes payload;
        std::optional<std::string> reason;  // the channel fails with it
        std::string log;
    };
    // An open error fails the channel even when its payload is too short to read, and a missing
    // code is replaced by <malformed>. A close must name our channel or our group to have an
    // effect, so the 3-byte one, which holds no complete id, changes nothing. Once the id matches,
    // an unreadable reason does not stop the close.
    const Case cases[] = {
        {"open error", m::OPEN_MINING_CHANNEL_ERROR, Payload().u32(1).str("max-target-out-of-range"),
         "OpenMiningChannelError request_id=1 code=max-target-out-of-range",
         "SV2: pool refused mining channel open: OpenMiningChannelError request_id=1 code=max-target-out-of-range"},
        {"open error, malformed code", m::OPEN_MINING_CHANNEL_ERROR, Payload().u32(2).u8(5),
         "OpenMiningChannelError request_id=2 code=<malformed>",
         "SV2: pool refused mining channel open: OpenMiningChannelError request_id=2 code=<malformed>"},
        {"open error of 3 bytes", m::OPEN_MINING_CHANNEL_ERROR, Payload().zeros(3),
         "OpenMiningChannelError payload too short (3 bytes)",
         "SV2: pool refused mining channel open: OpenMiningChannelError payload too short (3 bytes)"},
        {"close of our channel", m::CLOSE_CHANNEL, Payload().u32(CH).str("shutdown"),
         "CloseChannel channel_id=7 reason=shutdown",
         "SV2: pool closed our mining channel: CloseChannel channel_id=7 reason=shutdown"},
        {"close of our group", m::CLOSE_CHANNEL, Payload().u32(GROUP), "CloseChannel channel_id=99 reason=<malformed>",
         "SV2: pool closed our mining channel: CloseChannel channel_id=99 reason=<malformed>"},
        {"close of another channel", m::CLOSE_CHANNEL, Payload().u32(3).str("x"), std::nullopt,
         "SV2: CloseChannel for unrelated channel — ignoring"},
        {"close of 3 bytes", m::CLOSE_CHANNEL, Payload().zeros(3), std::nullopt,
         "SV2: CloseChannel payload too short (3 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelFixture f;
        // The channel is open already in every case, so this also shows that an open error fails a
        // channel in use.
        f.open(CH);
        f.state().group_channel_id = GROUP;
        f.feed(c.type, c.payload);
        EXPECT_TRUE(f.logs.contains(c.log));
        if (c.reason) {
            EXPECT_EQ(f.client.channel_status(), ChannelStatus::failed(*c.reason));
            EXPECT_EQ(f.take(), std::vector<ChannelAction>{channel::ChannelFailed{*c.reason}});
        } else {
            EXPECT_EQ(f.client.channel_status(), ChannelStatus::open(CH));
            EXPECT_TRUE(f.take().empty());
        }
    }
    // The ids and the reason are separate fields of the event, not part of its message, so they
    // need a check of their own. An optional id is written as Some(7).
    ChannelFixture f;
    f.open(CH);
    f.feed(m::CLOSE_CHANNEL, Payload().u32(3).str("x"));
    const auto e = f.logs.with_message("SV2: CloseChannel for unrelated channel — ignoring");
    ASSERT_EQ(e.size(), 1U);
    EXPECT_EQ(e[0].field("channel_id"), "3");
    EXPECT_EQ(e[0].field("reason"), "x");
    EXPECT_EQ(e[0].field("current_channel_id"), "Some(7)");
}

TEST(Sv2ChannelPrefix, SetExtranoncePrefix) {
    struct Case {
        const char* name;
        Bytes payload;
        bool action;
        Bytes stored;  // the channel's prefix afterwards
        std::vector<std::string> warnings;
    };
    const Bytes old{0xee};
    // The action is queued for any channel id, but the stored prefix changes for our own id alone,
    // not even for our group. Extra bytes cause a warning and the message still applies: a length
    // of 1 followed by {1, 9, 9} stores {1} and reports 2 trailing bytes. The cut one has 4 + 1 +
    // 2 = 7 bytes of the 8 it needs.
    const Case cases[] = {
        {"ours", Payload().u32(CH).u8(2).raw({1, 2}), true, {1, 2}, {}},
        {"another channel", Payload().u32(3).u8(2).raw({1, 2}), true, old, {}},
        {"our group", Payload().u32(GROUP).u8(2).raw({1, 2}), true, old, {}},
        {"trailing bytes", Payload().u32(CH).u8(1).raw({1, 9, 9}), true, {1},
         {"SV2: SetExtranoncePrefix has 2 trailing bytes"}},
        {"4 bytes", Payload().u32(CH), false, old, {"SV2: SetExtranoncePrefix payload too short (4)"}},
        {"too long", Payload().u32(CH).u8(33).zeros(33), false, old, {"SV2: SetExtranoncePrefix prefix too long (33)"}},
        {"cut short", Payload().u32(CH).u8(3).zeros(2), false, old,
         {"SV2: SetExtranoncePrefix prefix truncated (7/8)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelFixture f;
        f.open(CH);
        f.state().group_channel_id = GROUP;
        f.state().extranonce_prefix = old;
        // The message carries no extranonce size, so this value must still be 4 afterwards, in
        // contrast to a new open.
        f.state().extranonce_size = 4;
        f.feed(m::SET_EXTRANONCE_PREFIX, c.payload);
        EXPECT_EQ(f.state().extranonce_prefix, c.stored);
        EXPECT_EQ(f.state().extranonce_size, 4U);
        // Compares the complete list, so a well-formed message must not warn at all.
        EXPECT_EQ(f.messages_at(Level::Warn), c.warnings);
        const auto actions = f.take();
        ASSERT_EQ(actions.size(), c.action ? 1U : 0U);
        if (c.action) {
            const auto& a = std::get<channel::ExtranoncePrefix>(actions[0]);
            // The expected id is read back from the first four payload bytes, since the action
            // names the channel the pool addressed, which may be 3 or 99.
            EXPECT_EQ(a.channel_id, brovand_common::load_le32(c.payload.data()));
            // One side is a std::string so that the texts are compared; two char pointers would be
            // compared by address.
            EXPECT_EQ(a.prefix, (c.name == std::string("trailing bytes") ? Bytes{1} : Bytes{1, 2}));
        }
    }
}

TEST(Sv2ChannelShares, SuccessAndErrorForms) {
    struct Case {
        const char* name;
        std::uint8_t type;
        Bytes payload;
        std::vector<ChannelAction> actions;
        std::string log;
    };
    // A full success holds channel id, last sequence number, accepted count and a 64-bit share
    // sum, 20 bytes in all. With 8 bytes the sequence number 12 is still reported and the count
    // and sum are 0. An error with no code becomes "unknown error". If the code's length does not
    // fit, the rest is taken as raw text with the length byte in it: 50 is the character "2",
    // hence "2ok".
    const Case cases[] = {
        {"success of 7 bytes", m::SUBMIT_SHARES_SUCCESS, Payload().zeros(7), {},
         "SV2: SubmitSharesSuccess payload too short (7)"},
        {"success of 8 bytes", m::SUBMIT_SHARES_SUCCESS, Payload().u32(CH).u32(12),
         {channel::SharesAccepted{0, 0, 12, 0}},
         "SV2: SubmitSharesSuccess truncated below spec — reporting last_sequence_number only"},
        {"success batch", m::SUBMIT_SHARES_SUCCESS, Payload().u32(CH).u32(15).u32(3).u64(49152),
         {channel::SharesAccepted{49152, 0, 15, 3}}, "SV2: SubmitSharesSuccess batch"},
        {"error of 8 bytes", m::SUBMIT_SHARES_ERROR, Payload().u32(CH).u32(4),
         {channel::ShareRejected{"unknown error", 0}},
         "SV2: share rejected: unknown error"},
        {"error with code", m::SUBMIT_SHARES_ERROR, Payload().u32(CH).u32(4).str("stale-share"),
         {channel::ShareRejected{"stale-share", 0}}, "SV2: share rejected: stale-share"},
        {"error with raw bytes", m::SUBMIT_SHARES_ERROR, Payload().u32(CH).u32(4).u8(50).raw({'o', 'k'}),
         {channel::ShareRejected{"2ok", 0}}, "SV2: share rejected: 2ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelFixture f;  // no channel check: a closed channel still counts
        f.feed(c.type, c.payload);
        EXPECT_EQ(f.take(), c.actions);
        EXPECT_TRUE(f.logs.contains(c.log));
    }
    // The batch message text has no numbers in it, so the sum and the count are checked as event
    // fields.
    ChannelFixture f;
    f.feed(m::SUBMIT_SHARES_SUCCESS, Payload().u32(CH).u32(15).u32(3).u64(49152));
    const auto e = f.logs.with_message("SV2: SubmitSharesSuccess batch");
    ASSERT_EQ(e.size(), 1U);
    EXPECT_EQ(e[0].field("new_shares_sum"), "49152");
    EXPECT_EQ(e[0].field("new_submits_accepted_count"), "3");
}

TEST(Sv2ChannelMisc, ReconnectCustomJobsAndGroups) {
    struct Case {
        const char* name;
        std::uint8_t type;
        Bytes payload;
        std::vector<ChannelAction> actions;
        std::optional<std::uint32_t> group_after;
        std::string log;
    };
    // A reconnect without a host or a complete port gives an empty host or port 0, which is still
    // passed on as an action. A group assignment also queues its action for channels that are not
    // ours, but our stored group changes just when the list contains channel 7. One trailing byte
    // is warned about and the assignment applies; a list shorter than its count is dropped as a
    // whole, even when the id that did arrive is ours.
    const Case cases[] = {
        {"reconnect, empty", m::RECONNECT, {}, {channel::Reconnect{"", 0}}, 5, "SV2: pool requested reconnect to :0"},
        {"reconnect", m::RECONNECT, Payload().str("pool.example").u16(3333), {channel::Reconnect{"pool.example", 3333}},
         5, "SV2: pool requested reconnect to pool.example:3333"},
        {"reconnect without port", m::RECONNECT, Payload().str("h").u8(1), {channel::Reconnect{"h", 0}}, 5,
         "SV2: pool requested reconnect to h:0"},
        {"custom job accepted", m::SET_CUSTOM_MINING_JOB_SUCCESS, Payload().u32(CH).u32(2).u32(31),
         {channel::CustomJobAccepted{CH, 2, 31}}, 5, "SV2: custom mining job accepted"},
        {"custom job accepted, 11 bytes", m::SET_CUSTOM_MINING_JOB_SUCCESS, Payload().zeros(11), {}, 5,
         "SV2: SetCustomMiningJobSuccess payload too short (11)"},
        {"custom job rejected", m::SET_CUSTOM_MINING_JOB_ERROR, Payload().u32(CH).u32(2).str("invalid-job-param"),
         {channel::CustomJobRejected{"invalid-job-param", CH, 2}}, 5, "SV2: custom mining job rejected"},
        {"custom job rejected, 8 bytes", m::SET_CUSTOM_MINING_JOB_ERROR, Payload().zeros(8), {}, 5,
         "SV2: SetCustomMiningJobError payload too short (8)"},
        {"group with our channel", m::SET_GROUP_CHANNEL, Payload().u32(GROUP).u16(2).u32(3).u32(CH),
         {channel::GroupChannel{{3, CH}, GROUP}}, GROUP, "SV2: group channel assignment received"},
        {"group without our channel", m::SET_GROUP_CHANNEL, Payload().u32(GROUP).u16(1).u32(3),
         {channel::GroupChannel{{3}, GROUP}}, 5, "SV2: group channel assignment received"},
        {"group with trailing bytes", m::SET_GROUP_CHANNEL, Payload().u32(GROUP).u16(1).u32(CH).u8(0),
         {channel::GroupChannel{{CH}, GROUP}}, GROUP, "SV2: SetGroupChannel has 1 trailing bytes"},
        {"group of 5 bytes", m::SET_GROUP_CHANNEL, Payload().zeros(5), {}, 5, "SV2: failed to parse SetGroupChannel"},
        {"group ids cut short", m::SET_GROUP_CHANNEL, Payload().u32(GROUP).u16(2).u32(CH), {}, 5,
         "SV2: failed to parse SetGroupChannel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelFixture f;
        f.open(CH);
        // A group that no message here assigns, so an unchanged 5 shows that the stored group was
        // left alone.
        f.state().group_channel_id = 5;
        f.feed(c.type, c.payload);
        EXPECT_EQ(f.take(), c.actions);
        EXPECT_EQ(f.state().group_channel_id, c.group_after);
        EXPECT_TRUE(f.logs.contains(c.log));
    }
    ChannelFixture f;
    f.feed(m::SET_GROUP_CHANNEL, Payload().u32(GROUP).u16(2).u32(CH));
    const auto e = f.logs.with_message("SV2: failed to parse SetGroupChannel");
    ASSERT_EQ(e.size(), 1U);
    // The count announces two ids: 4 + 2 + 2 * 4 = 14 bytes are needed, while one id makes 10.
    EXPECT_EQ(e[0].field("error"), "SetGroupChannel channel_ids truncated: need 14 bytes, have 10");
}

TEST(Sv2ChannelMisc, InformationalMessagesChangeNothing) {
    struct Case {
        const char* name;
        std::uint8_t type;
        Bytes payload;
        Level level;
        std::string log;
    };
    // The level depends on whom the message concerns: an endpoint change for our channel or group
    // is Info and an update error for our channel is Warn, while those for others are Debug.
    // Payloads too short to hold an id are Warn. Types the handler does not deal with end in one
    // Debug line with type, extension and length, so an unknown type never fails the channel.
    const Case cases[] = {
        {"endpoint change, ours", m::CHANNEL_ENDPOINT_CHANGED, Payload().u32(CH), Level::Info,
         "SV2: pool reported endpoint change for our channel"},
        {"endpoint change, group", m::CHANNEL_ENDPOINT_CHANGED, Payload().u32(GROUP), Level::Info,
         "SV2: pool reported endpoint change for our channel"},
        {"endpoint change, other", m::CHANNEL_ENDPOINT_CHANGED, Payload().u32(3), Level::Debug,
         "SV2: ChannelEndpointChanged for unrelated channel"},
        {"endpoint change, short", m::CHANNEL_ENDPOINT_CHANGED, Payload().zeros(3), Level::Warn,
         "SV2: ChannelEndpointChanged payload too short (3 bytes)"},
        {"update error, ours", m::UPDATE_CHANNEL_ERROR, Payload().u32(CH).str("x"), Level::Warn,
         "SV2: pool returned UpdateChannelError for our channel — BROVA_OS does not send UpdateChannel, this is "
         "unexpected"},
        {"update error, other", m::UPDATE_CHANNEL_ERROR, Payload().u32(3), Level::Debug,
         "SV2: UpdateChannelError for unrelated channel"},
        {"update error, short", m::UPDATE_CHANNEL_ERROR, Payload().zeros(2), Level::Warn,
         "SV2: UpdateChannelError payload too short (2 bytes)"},
        {"UpdateChannel from the pool", 0x16, Payload().zeros(4), Level::Debug,
         "SV2: unhandled msg_type=0x16 extension=0x0000 len=4"},
        {"unknown type", 0x26, {}, Level::Debug, "SV2: unhandled msg_type=0x26 extension=0x0000 len=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelFixture f;
        f.open(CH);
        f.state().group_channel_id = GROUP;
        f.feed(c.type, c.payload);
        EXPECT_TRUE(f.take().empty());
        EXPECT_EQ(f.client.channel_status(), ChannelStatus::open(CH));
        // Requires this to be the single event at its level, so a second message logged there
        // would fail the case.
        EXPECT_EQ(f.messages_at(c.level), std::vector<std::string>{c.log});
    }
    ChannelFixture f;
    f.open(CH);
    // The text announces one byte and none follows, so the code is unreadable. The event is still
    // logged, with a placeholder in its field.
    f.feed(m::UPDATE_CHANNEL_ERROR, Payload().u32(3).u8(1));
    const auto e = f.logs.with_message("SV2: UpdateChannelError for unrelated channel");
    ASSERT_EQ(e.size(), 1U);
    EXPECT_EQ(e[0].field("error_code"), "<malformed>");
    EXPECT_EQ(e[0].field("current_channel_id"), "Some(7)");
}

TEST(Sv2ChannelTrace, HandledMessagesAreTracedEvenWhenMalformed) {
    ChannelFixture f;
    f.feed(m::SETUP_CONNECTION_SUCCESS, {});
    f.feed(m::NEW_MINING_JOB, Payload().zeros(3));  // malformed, still traced
    f.feed(0x16, Payload().zeros(4));                // unhandled, not traced
    f.feed(0x26, {});
    const auto& records = f.client.trace().records();
    // Four messages went in and two were recorded: the type decides, not whether the payload could
    // be parsed. The ASSERT guards the index access below.
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].direction, "recv");
    EXPECT_EQ(records[0].name, "SetupConnectionSuccess");
    EXPECT_EQ(records[1].name, "NewMiningJob");
    EXPECT_EQ(records[1].msg_type, m::NEW_MINING_JOB);
    EXPECT_EQ(records[1].payload_len, 3U);

    (void)f.client.build_setup_connection();
    // Building the setup message is enough to record it as sent, although nothing is transmitted
    // here. The received count stays at 2, so the two directions are counted apart.
    EXPECT_EQ(channel::count_sent_messages(f.client.trace()), 1U);
    EXPECT_EQ(channel::count_received_messages(f.client.trace()), 2U);
}

TEST(Sv2ChannelDecode, DecodeStr) {
    // Two texts in a row: a complete one at offset 0, and at offset 4 one that announces 5 bytes
    // but has a single one.
    const Bytes p{3, 'a', 'b', 'c', 5, 'x'};
    auto first = channel::decode_str(p, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->text, "abc");
    // Counts the length byte too, 1 + 3 = 4, so adding it to the offset gives the start of the
    // next text.
    EXPECT_EQ(first->consumed, 4U);
    // The needed size is counted from the start of the buffer, not from the offset: 4 + 1 + 5 =
    // 10.
    EXPECT_EQ(channel::decode_str(p, 4).error(), "decode_str: need 10 bytes for string, have 6");
    // An offset equal to the size is already past the end, since there is no length byte left to
    // read.
    EXPECT_EQ(channel::decode_str(p, 6).error(), "decode_str: offset 6 past end (len=6)");
    // A single zero byte is a valid empty text, not an error.
    EXPECT_EQ(channel::decode_str(Bytes{0}, 0)->text, "");
    // Truncated and surrogate sequences each become one replacement character.
    EXPECT_EQ(channel::decode_str(Bytes{4, 0xe2, 0x82, 'z', 0xed}, 0)->text, "\xEF\xBF\xBDz\xEF\xBF\xBD");
}

}  // namespace
