#include <brovand_stratum/v2/jd.hpp>
#include <brovand_stratum/v2/jd_connection.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brovand_stratum::v2::jd {
namespace {

JdSettings settings_with(std::string tp, std::string jd, bool enabled) {
    JdSettings s;
    s.enabled = enabled;
    s.bitcoind_rpc_url = "http://rpcuser:rpcpass@127.0.0.1:8332";
    s.template_provider_url = std::move(tp);
    s.job_declarator_url = std::move(jd);
    return s;
}

TEST(JdRecords, DefaultPortsBySchemeCaseSensitive) {
    struct Case {
        std::string scheme;
        std::optional<std::uint16_t> port;
    };
    const std::vector<Case> cases{{"tp+tcp", 8442}, {"jd+tcp", 8443},        {"tcp", 34255},
                                  {"sv2", 34255},   {"sv2+tcp", 34255},      {"stratum2+tcp", 34255},
                                  {"TP+TCP", {}},   {"stratum+tcp", {}},     {"", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        EXPECT_EQ(default_port_for_scheme(c.scheme), c.port);
    }
}

TEST(JdRecords, InitialStatusFromSettings) {
    // Enabled without a job declarator: not configured, state still "configured".
    JdRuntimeStatus s = JdRuntimeStatus::from_settings(settings_with("tp+tcp://127.0.0.1", "", true), 1'700'000'000);
    EXPECT_TRUE(s.enabled);
    EXPECT_FALSE(s.configured);
    EXPECT_EQ(s.runtime_state, "configured");
    EXPECT_EQ(s.last_connection_attempt_s, 1'700'000'000U);
    EXPECT_EQ(s.last_update_s, 1'700'000'000U);
    EXPECT_TRUE(s.protocol_ready);
    EXPECT_FALSE(s.connected);
    EXPECT_FALSE(s.candidate);
    EXPECT_FALSE(s.current_template_id);
    EXPECT_EQ(s.templates_constructed, 0U);

    // Disabled: "disabled", URLs still copied, credentials taken out.
    JdSettings off = settings_with("tp+tcp://u:p@10.0.0.2:8442", "jd+tcp://10.0.0.3", false);
    off.mode = JdMode::FullTemplate;
    s = JdRuntimeStatus::from_settings(off, 5);
    EXPECT_EQ(s.runtime_state, "disabled");
    EXPECT_TRUE(s.configured);
    EXPECT_TRUE(s.full_template);
    EXPECT_EQ(s.template_provider_url, "tp+tcp://10.0.0.2:8442");
    EXPECT_EQ(s.job_declarator_url, "jd+tcp://10.0.0.3");
    EXPECT_EQ(s.bitcoind_rpc_url, "http://127.0.0.1:8332");
}

TEST(JdRecords, ClientLogsRedactedConfigurationWithoutSecrets) {
    brovand_common::sim::CaptureSubscriber capture;
    JdSettings s = settings_with("tp+tcp://127.0.0.1", "jd+tcp://a:b@10.0.0.3", true);
    s.bitcoind_rpc_password = brovand_common::SecretString("hunter2");
    s.bitcoind_rpc_cookie = brovand_common::SecretString("cookie-value");
    JobDeclarationClient client(s);
    EXPECT_EQ(client.settings(), s);
    const auto events = capture.with_message("Job Declaration client configured");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].target, "brovand_stratum::v2::jd");
    EXPECT_EQ(events[0].field("bitcoind"), "http://127.0.0.1:8332");
    EXPECT_EQ(events[0].field("job_declarator"), "jd+tcp://10.0.0.3");
    EXPECT_EQ(events[0].field("mode"), "CoinbaseOnly");
    for (const auto& e : capture.events()) {
        EXPECT_EQ(e.body.find("hunter2"), std::string::npos);
        EXPECT_EQ(e.body.find("cookie-value"), std::string::npos);
        EXPECT_EQ(e.body.find("rpcpass"), std::string::npos);
    }
}

TEST(JdMessages, FrameAndOutgoingPayloads) {
    EXPECT_EQ(encode_frame(0x70, encode_coinbase_output_constraints(512, 3)),
              (Bytes{0x00, 0x00, 0x70, 0x06, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00}));

    struct Case {
        std::string address;
        std::string user;
    };
    for (const Case& c : std::vector<Case>{{"  ", "brovaos-jdc"}, {"", "brovaos-jdc"}, {" bc1qxyz ", "bc1qxyz"}}) {
        SCOPED_TRACE(c.address);
        auto payload = encode_allocate_mining_job_token(c.address);
        ASSERT_TRUE(payload);
        auto parsed = parse_allocate_mining_job_token(*payload);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->user_identifier, c.user);
        EXPECT_EQ(parsed->request_id, 1U);
    }
    EXPECT_EQ(encode_allocate_mining_job_token(std::string(256, 'a')).error(), "STR0_255 value too long");

    // Job Declaration SetupConnection: protocol, versions, flags, host, port, texts, device id.
    const Bytes setup = encode_setup_connection(1, 1, "10.0.0.7", 3336);
    Bytes expected{0x01, 0x02, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 8};
    for (char c : std::string("10.0.0.7")) expected.push_back(static_cast<std::uint8_t>(c));
    expected.insert(expected.end(), {0x08, 0x0d});
    for (std::string t : {"Zelvane", "BROVA_OS", "brovand", "brovaos-jdc"}) {
        expected.push_back(static_cast<std::uint8_t>(t.size()));
        expected.insert(expected.end(), t.begin(), t.end());
    }
    EXPECT_EQ(setup, expected);
}

TEST(JdMessages, IncomingRoundTripsAndFaults) {
    NewTemplate t;
    t.template_id = 77;
    t.version = 0x20000000;
    t.coinbase_tx_version = 2;
    t.coinbase_prefix = {1, 2, 3};
    t.coinbase_tx_input_sequence = 0xfffffffe;
    t.coinbase_tx_value_remaining = 312'500'000;
    t.coinbase_tx_outputs_count = 1;
    t.coinbase_tx_outputs = {9, 9, 9};
    t.coinbase_tx_locktime = 800'000;
    t.merkle_path = {U256{}, U256{}};
    t.merkle_path[1].fill(0xab);
    auto encoded = encode_new_template(t);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(parse_new_template(*encoded), t);

    SetNewPrevHash p;
    p.template_id = 77;
    p.prev_hash.fill(0x11);
    p.header_timestamp = 0x4d1b2237;
    p.n_bits = 0x1b04864c;
    p.target.fill(0xff);
    EXPECT_EQ(parse_set_new_prev_hash(encode_set_new_prev_hash(p)), p);

    AllocateMiningJobTokenSuccess s{1, {0xaa, 0xbb}, {0x00}};
    EXPECT_EQ(parse_allocate_mining_job_token_success(*encode_allocate_mining_job_token_success(s)), s);
    auto err = parse_allocate_mining_job_token_error(*encode_allocate_mining_job_token_error({1, "no-tokens"}));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->error_code, "no-tokens");

    // A merkle path announcing 3 entries with 64 bytes behind the count.
    Bytes truncated = *encoded;
    truncated.resize(truncated.size() - 64 - 1);
    truncated.push_back(3);
    truncated.insert(truncated.end(), 64, 0);
    const std::size_t third = truncated.size();
    EXPECT_EQ(parse_new_template(truncated).error(),
              "SV2 buffer too short: need 32 bytes at " + std::to_string(third) + ", have 0");

    // A token reply of only its request id fails on the token.
    EXPECT_EQ(parse_allocate_mining_job_token_success(Bytes{1, 0, 0, 0}).error(),
              "SV2 buffer too short: need 1 bytes at 4, have 0");

    Bytes bad_bool = *encoded;
    bad_bool[8] = 2;
    EXPECT_EQ(parse_new_template(bad_bool).error(), "invalid SV2 bool value 2");
    EXPECT_EQ(parse_allocate_mining_job_token_error(Bytes{1, 0, 0, 0, 1, 0xff}).error(), "STR0_255 is not valid UTF-8");
}

struct CandidateFixture {
    NewTemplate tmpl;
    SetNewPrevHash prev;
    AllocateMiningJobTokenSuccess token;

    CandidateFixture() {
        tmpl.template_id = 5;
        tmpl.coinbase_tx_value_remaining = 0x0102030405060708;
        tmpl.coinbase_tx_outputs_count = 2;
        tmpl.coinbase_tx_outputs = {0xc1, 0xc2, 0xc3};
        tmpl.merkle_path = {U256{}};
        prev.template_id = 5;
        prev.prev_hash.fill(0x22);
        prev.header_timestamp = 1000;
        prev.n_bits = 0x1d00ffff;
        token.request_id = 1;
        token.mining_job_token = {0xde, 0xad};
    }
};

TEST(JdCandidate, OutputsMergedUnderOneCount) {
    CandidateFixture f;
    // One declarator output: its value becomes the template's remaining value.
    f.token.coinbase_outputs = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x51};
    auto c = assemble_candidate(f.tmpl, f.prev, f.token);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->coinbase_tx_outputs,
              (Bytes{0x03, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x01, 0x51, 0xc1, 0xc2, 0xc3}));
    EXPECT_EQ(c->coinbase_tx_outputs_count, 3U);
    EXPECT_EQ(c->template_id, 5U);
    EXPECT_EQ(c->prev_hash, f.prev.prev_hash);
    EXPECT_EQ(c->header_timestamp, 1000U);
    EXPECT_EQ(c->n_bits, 0x1d00ffffU);
    EXPECT_EQ(c->mining_job_token, f.token.mining_job_token);
    EXPECT_EQ(c->merkle_path.size(), 1U);

    // No declarator outputs: the template's outputs under the template's count.
    f.token.coinbase_outputs = {0x00};
    c = assemble_candidate(f.tmpl, f.prev, f.token);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->coinbase_tx_outputs, (Bytes{0x02, 0xc1, 0xc2, 0xc3}));

    // A total of 253 or more takes the wide count form.
    f.tmpl.coinbase_tx_outputs_count = 300;
    c = assemble_candidate(f.tmpl, f.prev, f.token);
    ASSERT_TRUE(c);
    EXPECT_EQ(Bytes(c->coinbase_tx_outputs.begin(), c->coinbase_tx_outputs.begin() + 3), (Bytes{0xfd, 0x2c, 0x01}));
}

TEST(JdCandidate, Refusals) {
    struct Case {
        std::string name;
        void (*change)(CandidateFixture&);
        std::string error;
    };
    const std::vector<Case> cases{
        {"ids differ", [](CandidateFixture& f) { f.prev.template_id = 6; },
         "template_provider: NewTemplate and SetNewPrevHash template IDs differ"},
        {"output too short", [](CandidateFixture& f) { f.token.coinbase_outputs = {0x01, 1, 2, 3, 4, 5}; },
         "JDS coinbase output is too short for value allocation"},
        {"u16 count cut", [](CandidateFixture& f) { f.token.coinbase_outputs = {0xfd, 0x01}; }, "truncated CompactSize u16"},
        {"u32 count cut", [](CandidateFixture& f) { f.token.coinbase_outputs = {0xfe, 0x01}; }, "truncated CompactSize u32"},
        {"u64 count cut", [](CandidateFixture& f) { f.token.coinbase_outputs = {0xff}; }, "truncated CompactSize u64"},
        {"count overflow",
         [](CandidateFixture& f) {
             f.token.coinbase_outputs = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0};
         },
         "coinbase output count overflow"},
        {"too long",
         [](CandidateFixture& f) {
             f.token.coinbase_outputs = {0x00};
             f.tmpl.coinbase_tx_outputs.assign(65'535, 0);
         },
         "SetCustomMiningJob coinbase_tx_outputs exceeds B0_64K"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CandidateFixture f;
        f.token.coinbase_outputs = {0x00};
        c.change(f);
        auto got = assemble_candidate(f.tmpl, f.prev, f.token);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
    }
}

TEST(JdEndpointUrl, FormsAndRefusals) {
    struct Case {
        std::string url;
        std::string scheme;
        std::string host;
        std::uint16_t port = 0;
        std::string endpoint;
        std::string error;
    };
    const std::vector<Case> cases{
        {"  tp+tcp://127.0.0.1  ", "tp+tcp", "127.0.0.1", 8442, "127.0.0.1:8442", ""},
        {"jd+tcp://10.0.0.7:3336", "jd+tcp", "10.0.0.7", 3336, "10.0.0.7:3336", ""},
        {"10.0.0.5", "tcp", "10.0.0.5", 34255, "10.0.0.5:34255", ""},
        {"sv2://pool.example:+4000/9bXiEd8boQVhq", "sv2", "pool.example", 4000, "pool.example:4000", ""},
        {"stratum2+tcp://h", "stratum2+tcp", "h", 34255, "h:34255", ""},
        {"tp+tcp://[::1]:8442", "tp+tcp", "::1", 8442, "[::1]:8442", ""},
        {"tp+tcp://[::1]:abc", "tp+tcp", "::1", 8442, "[::1]:8442", ""},
        {"tp+tcp://[::1]x", "tp+tcp", "::1", 8442, "[::1]:8442", ""},
        {"tp+tcp://[::1]:+", "tp+tcp", "::1", 8442, "[::1]:8442", ""},
        {"tp+tcp://[::1]:99999", "tp+tcp", "::1", 8442, "[::1]:8442", ""},
        {"", "", "", 0, "", "endpoint URL is empty"},
        {"tp+tcp://[::1", "", "", 0, "", "endpoint URL 'tp+tcp://[::1' has an invalid IPv6 host"},
        {"jd+tcp://fe80::1:8443", "", "", 0, "", "endpoint URL 'jd+tcp://fe80::1:8443' has an IPv6 host without brackets"},
        {"jd+tcp://10.0.0.7:", "", "", 0, "", "endpoint URL 'jd+tcp://10.0.0.7:' has an invalid port"},
        {"jd+tcp://10.0.0.7:70000", "", "", 0, "", "endpoint URL 'jd+tcp://10.0.0.7:70000' has an invalid port"},
        {"jd+tcp://10.0.0.7:-1", "", "", 0, "", "endpoint URL 'jd+tcp://10.0.0.7:-1' has an invalid port"},
        {"jd+tcp://:8443", "", "", 0, "", "endpoint URL 'jd+tcp://:8443' is missing a host"},
        {"jd+tcp://[]:1", "", "", 0, "", "endpoint URL 'jd+tcp://[]:1' is missing a host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = parse_endpoint_url(c.url);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->scheme, c.scheme);
        EXPECT_EQ(got->host, c.host);
        EXPECT_EQ(got->port, c.port);
        EXPECT_EQ(got->endpoint, c.endpoint);
    }
}

}  // namespace
}  // namespace brovand_stratum::v2::jd
