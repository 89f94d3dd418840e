#include <brovand_api/routes/protocol/sv2.hpp>

#include <brovand_api/routes/protocol/jd.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::routes::sv2 {

namespace {

using json = nlohmann::json;
using Build = json (*)(const MinerState&, const Sv2SessionInfo&);

json channel_of(const Sv2SessionInfo& s) { return s.channel_id ? json(*s.channel_id) : json(nullptr); }

json status_members(const MinerState& miner, const Sv2SessionInfo& s) {
    return {
        {"custom_job", jd::serialize_jd_status(miner.pool.last_custom_job)},
        {"encrypted", miner.pool.encrypted},
        {"session",
         {{"bytes_decrypted", s.bytes_decrypted},
          {"bytes_encrypted", s.bytes_encrypted},
          {"channel_id", channel_of(s)},
          {"cipher_suite", s.cipher_suite},
          {"messages_received", s.messages_received},
          {"messages_sent", s.messages_sent},
          {"noise_nonce_rx", s.noise_nonce_rx},
          {"noise_nonce_tx", s.noise_nonce_tx}}},
    };
}

json handshake_members(const MinerState&, const Sv2SessionInfo& s) {
    return {{"handshake",
             {{"certificate_not_after", s.certificate_not_after},
              {"certificate_valid_from", s.certificate_valid_from},
              {"cipher_suite", s.cipher_suite},
              {"latency_ms", s.handshake_latency_ms},
              {"pool_pubkey_fingerprint", s.pool_pubkey_fingerprint}}}};
}

json messages_members(const MinerState&, const Sv2SessionInfo& s) {
    return {
        {"history", json::array()},
        {"messages",
         {{"bytes_decrypted", s.bytes_decrypted},
          {"bytes_encrypted", s.bytes_encrypted},
          {"received", s.messages_received},
          {"sent", s.messages_sent}}},
    };
}

// One copy of the runtime state answers; without session statistics every
// route says only that no Stratum V2 session is there.
http::Response answer(const AppState& state, Build build) {
    const MinerState miner = *state.runtime_rx.borrow();
    json body = json::object();
    if (!miner.pool.sv2_session) {
        body["connected"] = false;
        body["protocol"] = miner.pool.protocol;
    } else {
        body = build(miner, *miner.pool.sv2_session);
        body["connected"] = true;
        body["protocol"] = "sv2";
    }
    return http::Response::json(200, brovand_common::json::to_string(body));
}

}  // namespace

http::Response get_sv2_status(http::Request, std::shared_ptr<AppState> state) {
    return answer(*state, status_members);
}

http::Response get_sv2_handshake(http::Request, std::shared_ptr<AppState> state) {
    return answer(*state, handshake_members);
}

http::Response get_sv2_messages(http::Request, std::shared_ptr<AppState> state) {
    return answer(*state, messages_members);
}

http::RouteList sv2_routes() {
    using http::Method;
    return {
        http::Binding{.method = Method::Get, .path = "/api/pool/sv2/handshake",
                      .handler = http::at_once(get_sv2_handshake)},
        http::Binding{.method = Method::Get, .path = "/api/pool/sv2/messages",
                      .handler = http::at_once(get_sv2_messages)},
        http::Binding{.method = Method::Get, .path = "/api/pool/sv2/status", .handler = http::at_once(get_sv2_status)},
    };
}

}  // namespace brovand_api::routes::sv2
