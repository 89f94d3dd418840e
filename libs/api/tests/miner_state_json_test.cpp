#include <brovand_api/miner_state_json.hpp>
#include <brovand_api/share_history.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using brovand_common::json::Writer;

template <class T>
std::string json_of(const T& value) {
    std::string out;
    Writer w(out);
    brovand_api::write_json(w, value);
    return out;
}

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(MinerStateJson, FreshStateHasNoChainsAndFansWithoutPerFan) {
    const brovand_api::MinerState state;
    EXPECT_EQ(json_of(state.chains), "[]");
    EXPECT_EQ(json_of(state.fans), R"({"pwm":0,"rpm":0})");
    EXPECT_EQ(state.pool.rolling_acceptance_pct_30min, 100.0);
    EXPECT_EQ(state.pool.latency_ms_source, "honest_default");
    EXPECT_EQ(state.pool.rolling_acceptance_source, "honest_default");
    EXPECT_FALSE(state.watt_cap);

    brovand_api::FanState fans;
    fans.pwm_percent = 55;
    fans.rpm = 4200;
    fans.per_fan = {{0, 4200, 55}, {1, 4100, 55}};
    EXPECT_EQ(json_of(fans),
              R"({"pwm":55,"rpm":4200,"per_fan":[{"id":0,"rpm":4200,"pwm_percent":55},{"id":1,"rpm":4100,"pwm_percent":55}]})");
}

TEST(MinerStateJson, ChainsWriteNullForAbsentOrNonFiniteValues) {
    brovand_api::ChainState chain;
    chain.id = 2;
    chain.chips = 126;
    chain.frequency_mhz = 525;
    chain.voltage_mv = 13600;
    chain.hashrate_ghs = NaN;
    chain.errors = 3;
    chain.status = "Active";
    EXPECT_EQ(json_of(std::vector{chain}),
              R"([{"id":2,"chips":126,"frequency_mhz":525,"voltage_mv":13600,"temp_c":null,"temp_source":null,)"
              R"("hashrate_ghs":null,"errors":3,"status":"Active"}])");
    chain.temp_c = 61.5F;
    chain.temp_source = "board_sensor";
    chain.hashrate_ghs = 14000.0;
    EXPECT_EQ(json_of(chain),
              R"({"id":2,"chips":126,"frequency_mhz":525,"voltage_mv":13600,"temp_c":61.5,"temp_source":"board_sensor",)"
              R"("hashrate_ghs":14000.0,"errors":3,"status":"Active"})");
}

TEST(MinerStateJson, PoolViewWritesOnlyWhatIsPresentInItsOrder) {
    brovand_api::PoolView bare;
    bare.url = "stratum+tcp://pool:3333";
    bare.status = "Alive";
    bare.difficulty = 512.0;
    EXPECT_EQ(json_of(bare), R"({"url":"stratum+tcp://pool:3333","status":"Alive","difficulty":512.0,"last_share_s":0})");

    brovand_api::PoolState pool;
    pool.url = "stratum+tcp://pool:3333";
    pool.difficulty = NaN;
    pool.auto_retry_sv2_after_s = 300;
    pool.auto_fallback_reason = "handshake failed";
    pool.sv2_session = brovand_api::Sv2SessionInfo{};
    pool.share_efficiency = brovand_api::ShareEfficiency{};
    pool.share_efficiency->power_source = "apw";
    const std::string text = json_of(brovand_api::pool_view(pool));
    EXPECT_EQ(text.substr(0, text.find(R"(,"failover")")),
              R"({"url":"stratum+tcp://pool:3333","status":"connecting","difficulty":null,"last_share_s":0,)"
              R"("protocol":"sv1","encrypted":false,"donating":false,"donation_active_url":"",)"
              R"("donation_active_worker":"","donation_pool_index":0,)"
              R"("share_efficiency":{"window_s":0,"accepted_share_count":0,"accepted_difficulty_sum":0.0,)"
              R"("accepted_pool_target_difficulty_sum":0.0,"estimated_wall_energy_kwh":0.0,)"
              R"("difficulty_source":"pool_target_minimum","power_source":"apw","calibrated":false},)"
              R"("auto_fallback_active":false,"auto_retry_sv2_after_s":300,"auto_fallback_reason":"handshake failed")");
    // The failover block carries its absent options as null; the session follows it.
    EXPECT_NE(text.find(R"("last_switch_reason":null,"last_failure_reason":null)"), std::string::npos);
    EXPECT_NE(text.find(R"(},"sv2_session":{"cipher_suite":"","handshake_latency_ms":0)"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
}

TEST(MinerStateJson, WattCap) {
    EXPECT_EQ(json_of(brovand_api::PowerCapState{.cap_watts = 3000, .headroom_watts = 250.5, .overage_watts = 0.0,
                                                 .utilization_pct = 91.65, .throttling = false}),
              R"({"cap_watts":3000,"headroom_watts":250.5,"overage_watts":0.0,"utilization_pct":91.65,"throttling":false})");
}

TEST(ShareHistory, EntryJsonKeepsEveryKeyWithNullForAbsentValues) {
    brovand_api::share_history::ShareHistoryEntry e;
    e.timestamp_ms = 1'700'000'000'000;
    e.result = "accepted";
    e.job_id = "6a";
    e.difficulty = std::numeric_limits<double>::infinity();
    e.target_difficulty = 1024.0;
    std::string out;
    Writer w(out);
    brovand_api::share_history::write_json(w, e);
    EXPECT_EQ(out,
              R"({"timestamp_ms":1700000000000,"result":"accepted","job_id":"6a","difficulty":null,)"
              R"("target_difficulty":1024.0,"error_code":null,"error_msg":null,"worker_name":null,"nonce":null,)"
              R"("ntime":null,"extranonce2":null,"version_bits":null,"version":null,"protocol_meta_present":false})");
}

TEST(ShareHistory, TheSixtyFifthShareEvictsTheFirst) {
    brovand_api::share_history::RecentShareHistory history;
    for (std::uint64_t i = 0; i < 65; ++i) {
        brovand_api::share_history::ShareHistoryEntry e;
        e.timestamp_ms = i;
        brovand_api::share_history::push_recent_share(history, std::move(e));
    }
    const auto entries = history.snapshot();
    ASSERT_EQ(entries.size(), brovand_api::share_history::RECENT_SHARE_CAPACITY);
    EXPECT_EQ(entries.front().timestamp_ms, 1u);
    EXPECT_EQ(entries.back().timestamp_ms, 64u);
}

}  // namespace
