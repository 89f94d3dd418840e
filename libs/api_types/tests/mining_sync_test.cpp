#include "brovand_api_types/mining_sync.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using brovand_api_types::MiningSyncEventKind;
using brovand_api_types::WsMiningSyncMessage;

WsMiningSyncMessage message(MiningSyncEventKind kind, std::uint64_t ts = 123) {
    WsMiningSyncMessage m;
    m.timestamp_ms = ts;
    m.event = kind;
    return m;
}

TEST(MiningSyncPlainForm, KeysInDeclaredOrderAndAbsentMembersLeftOut) {
    struct Case {
        const char* name;
        WsMiningSyncMessage msg;
        const char* expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    WsMiningSyncMessage share = message(MiningSyncEventKind::ShareAccepted);
    share.chain_id = 2;
    share.count = 1;
    share.difficulty = 512.0;
    share.target_difficulty = 256.0;
    share.intensity = 0.75f;

    WsMiningSyncMessage every = message(MiningSyncEventKind::ShareRejected);
    every.chain_id = 0;
    every.count = 4294967295U;
    every.job_id = "j\"1\\x";
    every.difficulty = 1e21;
    every.target_difficulty = 0.5;
    every.intensity = 0.1f;
    every.error_code = -1;
    every.error_msg = "low difficulty";

    WsMiningSyncMessage non_finite = message(MiningSyncEventKind::LuckyShare);
    non_finite.difficulty = inf;
    non_finite.target_difficulty = nan;

    const std::vector<Case> cases = {
        {"bare", message(MiningSyncEventKind::JobReceived),
         R"({"type":"mining_sync","timestamp_ms":123,"event":"job_received"})"},
        {"share", share,
         R"({"type":"mining_sync","timestamp_ms":123,"event":"share_accepted","chain_id":2,"count":1,)"
         R"("difficulty":512.0,"target_difficulty":256.0,"intensity":0.75})"},
        {"every member, chain 0, escapes, 32-bit intensity", every,
         R"({"type":"mining_sync","timestamp_ms":123,"event":"share_rejected","chain_id":0,)"
         R"("count":4294967295,"job_id":"j\"1\\x","difficulty":1e21,"target_difficulty":0.5,)"
         R"("intensity":0.1,"error_code":-1,"error_msg":"low difficulty"})"},
        {"non-finite floats keep their keys", non_finite,
         R"({"type":"mining_sync","timestamp_ms":123,"event":"lucky_share","difficulty":null,)"
         R"("target_difficulty":null})"},
        {"largest timestamp", message(MiningSyncEventKind::CleanJob, std::numeric_limits<std::uint64_t>::max()),
         R"({"type":"mining_sync","timestamp_ms":18446744073709551615,"event":"clean_job"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.msg.to_json(), c.expected);
    }
}

TEST(MiningSyncPlainForm, EveryEventKindHasItsName) {
    const std::vector<std::string> names = {"authorize_state", "job_received",   "clean_job",      "dispatch_burst",
                                            "nonce_burst",     "share_accepted", "share_rejected", "lucky_share"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(brovand_api_types::mining_sync_event_name(static_cast<MiningSyncEventKind>(i)), names[i]);
    }
}

TEST(MiningSyncExtraForm, SortedKeysWidenedIntensityAndExtrasReplace) {
    struct Case {
        const char* name;
        WsMiningSyncMessage msg;
        std::vector<brovand_api_types::MiningSyncExtraField> extra;
        const char* expected;
    };
    WsMiningSyncMessage burst = message(MiningSyncEventKind::NonceBurst);
    burst.chain_id = 0;
    burst.count = 3;
    burst.intensity = 0.1f;
    burst.difficulty = std::numeric_limits<double>::infinity();
    burst.error_code = -7;

    WsMiningSyncMessage quarter = message(MiningSyncEventKind::DispatchBurst);
    quarter.intensity = 0.75f;

    const std::vector<Case> cases = {
        {"no optional member", message(MiningSyncEventKind::JobReceived), {},
         R"({"event":"job_received","timestamp_ms":123,"type":"mining_sync"})"},
        {"authorization extras", message(MiningSyncEventKind::AuthorizeState),
         {{"pool_authorized", true}, {"authorize_state", "authorized"}},
         R"({"authorize_state":"authorized","event":"authorize_state","pool_authorized":true,)"
         R"("timestamp_ms":123,"type":"mining_sync"})"},
        {"widened intensity, null difficulty, chain 0", burst, {},
         R"({"chain_id":0,"count":3,"difficulty":null,"error_code":-7,"event":"nonce_burst",)"
         R"("intensity":0.10000000149011612,"timestamp_ms":123,"type":"mining_sync"})"},
        {"0.75 widens exactly", quarter, {},
         R"({"event":"dispatch_burst","intensity":0.75,"timestamp_ms":123,"type":"mining_sync"})"},
        {"extra replaces a record key, later extra replaces earlier", message(MiningSyncEventKind::CleanJob),
         {{"event", "custom"}, {"x", 1}, {"x", nlohmann::json::array({1.0, "a"})}},
         R"({"event":"custom","timestamp_ms":123,"type":"mining_sync","x":[1.0,"a"]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.msg.to_json_with_extra(c.extra), c.expected);
    }
}

}  // namespace
