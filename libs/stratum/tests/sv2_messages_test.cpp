#include <brovand_stratum/v2/messages.hpp>

#include "test_hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace brovand_stratum::v2::messages;
using brovand_stratum::v2::framing::Reader;

TEST(Sv2Messages, SetupConnectionLayout) {
    const Bytes off = encode_setup_connection("pool.example", 3336, false);
    const Bytes head_off(off.begin(), off.begin() + 9);
    EXPECT_EQ(head_off, stratum_test::bytes("000200020005000000"));
    const Bytes on = encode_setup_connection("pool.example", 3336, true);
    EXPECT_EQ(Bytes(on.begin() + 5, on.begin() + 9), stratum_test::bytes("06000000"));

    Reader r(off);
    ASSERT_TRUE(r.read_u8() && r.read_u16() && r.read_u16() && r.read_u32());
    const auto text = [&r] {
        auto b = r.read_b0_255();
        return b ? std::string(b->begin(), b->end()) : std::string("<error>");
    };
    EXPECT_EQ(text(), "pool.example");
    EXPECT_EQ(*r.read_u16(), 3336);
    EXPECT_EQ(text(), "Zelvane");
    EXPECT_EQ(text(), "BROVA_OS");
    EXPECT_EQ(text(), "brovand");
    EXPECT_EQ(text(), "");  // device_id: one 00 byte, and the payload ends with it
    EXPECT_EQ(r.remaining(), 0U);
    EXPECT_EQ(off.back(), 0);
}

TEST(Sv2Messages, ChannelOpensCutTheWorkerName) {
    U256 target{};
    target[31] = 0x7f;
    const Bytes std_open = encode_open_standard_mining_channel(1, std::string(300, 'w'), 1.5e12F, target);
    ASSERT_EQ(std_open.size(), 4U + 256 + 4 + 32);
    EXPECT_EQ(std_open[4], 255);
    Reader r(std_open);
    EXPECT_EQ(*r.read_u32(), 1U);
    EXPECT_EQ(r.read_b0_255()->size(), 255U);
    EXPECT_EQ(*r.read_u32(), std::bit_cast<std::uint32_t>(1.5e12F));
    EXPECT_EQ(*r.read_u256(), target);

    const Bytes ext = encode_open_extended_mining_channel(1, std::string(300, 'w'), 1.5e12F, target);
    EXPECT_EQ(ext.size(), std_open.size() + 2);
    EXPECT_EQ(Bytes(ext.begin(), ext.end() - 2), std_open);
    EXPECT_EQ(ext[ext.size() - 2], 0);
    EXPECT_EQ(ext.back(), 0);

    EXPECT_EQ(nominal_hash_rate(100.0F), 100.0F * 1e9F);
}

TEST(Sv2Messages, ShareSubmissions) {
    const ShareFields s{7, 1, 42, 0x10572b0f, 0x4d1b2237, 0x20000000};
    EXPECT_EQ(encode_submit_shares_standard(s),
              stratum_test::bytes("07000000" "01000000" "2a000000" "0f2b5710" "37221b4d" "00000020"));
    const Bytes ext = encode_submit_shares_extended(s, Bytes(40, 0xee));
    ASSERT_EQ(ext.size(), 24U + 1 + 32);
    EXPECT_EQ(ext[24], 32);
    EXPECT_EQ(Bytes(ext.begin(), ext.begin() + 24), encode_submit_shares_standard(s));
}

TEST(Sv2Messages, SetCustomMiningJobLayoutAndBounds) {
    SetCustomMiningJob job;
    job.channel_id = 3;
    job.request_id = 9;
    job.mining_job_token = {0xaa, 0xbb};
    job.version = 0x20000000;
    job.prev_hash[0] = 0x11;
    job.min_ntime = 0x4d1b2237;
    job.nbits = 0x1b04864c;
    job.coinbase_tx_version = 2;
    job.coinbase_prefix = {0x03, 0x01, 0x02, 0x03};
    job.coinbase_tx_input_n_sequence = 0xffffffff;
    job.coinbase_tx_outputs = Bytes(10, 0x55);
    job.coinbase_tx_locktime = 0;
    job.merkle_path = {U256{}};
    auto ok = encode_set_custom_mining_job(job);
    ASSERT_TRUE(ok.has_value());
    Reader r(*ok);
    EXPECT_EQ(*r.read_u32(), 3U);
    EXPECT_EQ(*r.read_u32(), 9U);
    EXPECT_EQ(*r.read_b0_255(), job.mining_job_token);
    EXPECT_EQ(*r.read_u32(), job.version);
    EXPECT_EQ(*r.read_u256(), job.prev_hash);
    EXPECT_EQ(*r.read_u32(), job.min_ntime);
    EXPECT_EQ(*r.read_u32(), job.nbits);
    EXPECT_EQ(*r.read_u32(), 2U);
    EXPECT_EQ(*r.read_b0_255(), job.coinbase_prefix);
    EXPECT_EQ(*r.read_u32(), 0xffffffffU);
    EXPECT_EQ(*r.read_b0_64k(), job.coinbase_tx_outputs);
    EXPECT_EQ(*r.read_u32(), 0U);
    EXPECT_EQ(*r.read_seq0_255_u256(), job.merkle_path);
    EXPECT_EQ(r.remaining(), 0U);

    auto too_long = job;
    too_long.coinbase_tx_outputs = Bytes(65'536, 0);
    EXPECT_EQ(encode_set_custom_mining_job(too_long).error(), "B0_64K value too long");
    too_long = job;
    too_long.merkle_path.resize(256);
    EXPECT_EQ(encode_set_custom_mining_job(too_long).error(), "SEQ0_255[U256] too long");
    too_long = job;
    too_long.coinbase_prefix.resize(256);
    EXPECT_EQ(encode_set_custom_mining_job(too_long).error(), "B0_255 value too long");
}

TEST(Sv2Messages, TraceKeepsTheLast200) {
    MessageTrace trace;
    trace.record_sent(SETUP_CONNECTION, 70);
    for (int i = 0; i < 199; ++i) trace.record_recv(NEW_MINING_JOB, 49);
    ASSERT_EQ(trace.records().size(), 200U);
    EXPECT_EQ(trace.records().front().name, "SetupConnection");
    EXPECT_EQ(trace.count_sent_messages(), 1U);
    EXPECT_GT(trace.records().front().time_ms, 0U);

    trace.record_sent(SUBMIT_SHARES_STANDARD, 24);
    ASSERT_EQ(trace.records().size(), 200U);
    EXPECT_EQ(trace.records().front().name, "NewMiningJob");
    EXPECT_EQ(trace.records().back(), (TraceRecord{"sent", trace.records().back().time_ms, "SubmitSharesStandard",
                                                   SUBMIT_SHARES_STANDARD, 24}));
    EXPECT_EQ(trace.count_sent_messages(), 1U);
    EXPECT_EQ(trace.count_received_messages(), 199U);
    EXPECT_EQ(message_name(0x25), "SetGroupChannel");
    EXPECT_EQ(message_name(0x16), "");
}

}  // namespace

namespace {

using brovand_stratum::v2::channel::ChannelStatus;
using brovand_stratum::v2::framing::Sv2Frame;

TEST(Sv2Messages, ConnectionStateBuilders) {
    MiningMessages m("worker.1", 100.0F);
    EXPECT_EQ(m.nominal_hash_rate(), 100.0F * 1e9F);
    EXPECT_EQ(m.channel_status(), ChannelStatus{});
    m.set_endpoint("old", 1);
    m.set_endpoint("pool.example", 3336);

    // SetupConnection: framed as type 0, traced, status setup-sent (a held reason dropped).
    m.channel_status() = ChannelStatus::failed("earlier");
    const Bytes setup = m.build_setup_connection();
    auto frame = Sv2Frame::from_bytes(setup);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->header().msg_type, SETUP_CONNECTION);
    EXPECT_EQ(frame->payload(), encode_setup_connection("pool.example", 3336, false));
    EXPECT_EQ(m.channel_status(), ChannelStatus::setup_sent());
    ASSERT_EQ(m.trace().records().size(), 1U);
    EXPECT_EQ(m.trace().records()[0].name, "SetupConnection");
    EXPECT_EQ(m.trace().records()[0].payload_len, frame->payload().size());

    // One sequence for both share forms, starting at 1.
    const Bytes s1 = m.build_submit_shares_standard(7, 1, 2, 3, 4);
    const Bytes s2 = m.build_submit_shares_extended(7, 1, 2, 3, 4, Bytes(40, 1));
    auto f1 = Sv2Frame::from_bytes(s1);
    auto f2 = Sv2Frame::from_bytes(s2);
    ASSERT_TRUE(f1 && f2);
    EXPECT_EQ(f1->header().msg_type, SUBMIT_SHARES_STANDARD);
    EXPECT_EQ(f2->header().msg_type, SUBMIT_SHARES_EXTENDED);
    EXPECT_EQ(*Reader(std::span(f1->payload()).subspan(4)).read_u32(), 1U);
    EXPECT_EQ(*Reader(std::span(f2->payload()).subspan(4)).read_u32(), 2U);
    EXPECT_EQ(f2->payload().size(), 24U + 33);
    EXPECT_EQ(m.trace().count_sent_messages(), 3U);
}

TEST(Sv2Messages, CustomJobNeedsAnOpenWorkSelectionChannel) {
    MiningMessages m("w", 1.0F);
    SetCustomMiningJob job;
    job.mining_job_token = {1};
    EXPECT_EQ(m.build_set_custom_mining_job(job).error(), "SV2: cannot set custom job before channel open");
    EXPECT_EQ(m.custom_job_channel_id().error(), "SV2: no channel open for custom job");
    m.channel_status() = ChannelStatus::open(5);
    EXPECT_EQ(m.build_set_custom_mining_job(job).error(), "SV2: custom jobs require work-selection mode");
    EXPECT_EQ(m.custom_request_id(), 0U);
    EXPECT_TRUE(m.trace().records().empty());

    m.set_work_selection(true);
    EXPECT_EQ(*m.custom_job_channel_id(), 5U);
    auto first = m.build_set_custom_mining_job(job);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->first, 1U);
    auto frame = Sv2Frame::from_bytes(first->second);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->header().msg_type, SET_CUSTOM_MINING_JOB);
    Reader r(frame->payload());
    EXPECT_EQ(*r.read_u32(), 5U);  // channel id from the open status
    EXPECT_EQ(*r.read_u32(), 1U);  // request id

    // An encoder bound fails after the counter moved.
    job.coinbase_tx_outputs = Bytes(65'536);
    EXPECT_EQ(m.build_set_custom_mining_job(job).error(), "B0_64K value too long");
    EXPECT_EQ(m.custom_request_id(), 2U);
    EXPECT_EQ(m.trace().count_sent_messages(), 1U);
}

}  // namespace
