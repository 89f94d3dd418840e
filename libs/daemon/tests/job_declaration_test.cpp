/*
 * Checks how job declaration settings are derived from the configuration, and what the supervisor
 * publishes after probing a template provider and a job declarator. The fixture runs both
 * endpoints as simulators with scripted replies, and `first_probe` runs a supervisor on virtual
 * time until its first status arrives. Tests therefore change the section or the replies before
 * they probe. A full success must yield a custom job candidate, while the failure cases pin the
 * state reached and the error text. The last test measures the time between probes and the end on
 * shutdown.
 */
#include <brovand/runtime/job_declaration.hpp>

#include <brovand_stratum/sim/job_declarator_sim.hpp>
#include <brovand_stratum/sim/template_provider_sim.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace brovand::runtime::job_declaration {
namespace {

namespace sim = brovand_stratum::sim;
namespace jd = brovand_stratum::v2::jd;
using brovand_common::runtime::Task;
using namespace std::chrono_literals;

TEST(JobDeclarationSettings, ModeAndCopies) {
    struct Case {
        std::string mode;
        bool declare_tx_data;
        JdMode expected;
    };
    // Mode names are matched without regard to case or surrounding blanks. Unknown text such as
    // `full_templates` and an empty mode both fall back to coinbase only, and the last row shows
    // that `declare_tx_data` does not change the mode.
    const std::vector<Case> cases{
        {"FULL-TEMPLATE", false, JdMode::FullTemplate}, {"  Full \t", false, JdMode::FullTemplate},
        {"declare-tx-data", false, JdMode::FullTemplate}, {"full_templates", false, JdMode::CoinbaseOnly},
        {"coinbase-only", false, JdMode::CoinbaseOnly},   {"", true, JdMode::CoinbaseOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        config::JobDeclarationConfig section;
        section.mode = c.mode;
        section.declare_tx_data = c.declare_tx_data;
        const JdSettings s = from_config(section);
        EXPECT_EQ(s.mode, c.expected);
        // Full template mode forces the flag on even when it is configured off. Coinbase only
        // keeps what was configured.
        EXPECT_EQ(s.declare_tx_data, c.expected == JdMode::FullTemplate || c.declare_tx_data);
    }

    // Fields left unset here show their defaults further down: the two local URLs, 30 s refresh,
    // 512 bytes of additional size and the fallback to pool templates.
    config::JobDeclarationConfig section;
    section.enabled = true;
    section.bitcoind_rpc_password = brovand_common::SecretString("pw");
    // Password and cookie are set together to show that both are carried over, with no choice
    // between them at this stage.
    section.bitcoind_rpc_cookie = "/data/.cookie";
    section.job_declarator_url = "jd+tcp://10.0.0.3";
    section.coinbase_output_max_additional_sigops = 7;
    const JdSettings s = from_config(section);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.bitcoind_rpc_url, "http://127.0.0.1:8332");
    EXPECT_EQ(s.bitcoind_rpc_password, "pw");
    EXPECT_EQ(s.bitcoind_rpc_cookie, "/data/.cookie");
    EXPECT_EQ(s.template_provider_url, "sv2+tcp://127.0.0.1:8442");
    EXPECT_EQ(s.job_declarator_url, "jd+tcp://10.0.0.3");
    EXPECT_EQ(s.template_refresh_interval_s, 30U);
    EXPECT_EQ(s.coinbase_output_max_additional_size, 512U);
    EXPECT_EQ(s.coinbase_output_max_additional_sigops, 7U);
    EXPECT_TRUE(s.fallback_to_pool_templates);
}

// Both limits are inclusive, and values outside are moved to the nearer one: 4 becomes 5 and 1000
// becomes 300. A configured zero thus cannot remove the pause between probes.
TEST(JobDeclarationSettings, RefreshIntervalHeldTo5To300) {
    for (auto [in, out] : std::vector<std::pair<std::uint32_t, std::int64_t>>{
             {0, 5}, {4, 5}, {5, 5}, {30, 30}, {300, 300}, {1000, 300}}) {
        EXPECT_EQ(refresh_interval(in).count(), out) << in;
    }
}

// Read as a big-endian number, the result is never zero, because the last bit is set, and stays
// below 2^255, because the top bit is cleared. The bytes differ on each run, so no expectation may
// depend on them.
std::array<std::uint8_t, 32> random_secret() {
    std::random_device rd;
    std::array<std::uint8_t, 32> out{};
    for (auto& b : out) b = static_cast<std::uint8_t>(rd());
    out[0] &= 0x7f;
    out[31] |= 0x01;
    return out;
}

// A repeated byte makes a hash easy to recognise when it turns up again in a candidate.
std::array<std::uint8_t, 32> filled(std::uint8_t v) {
    std::array<std::uint8_t, 32> out{};
    out.fill(v);
    return out;
}

// The declarator's one output (value overwritten by the candidate).
std::vector<std::uint8_t> jds_outputs() {
    // The leading 0x01 is the number of outputs. The single output that follows has value 0 and
    // the one-byte script 0x6a.
    std::vector<std::uint8_t> out{0x01};
    auto o = sim::jdmsg::output(0, {0x6a});
    out.insert(out.end(), o.begin(), o.end());
    return out;
}

// The id is a parameter because the previous hash message has to name the same template. The
// merkle path has a single entry, so a payload short by one byte breaks exactly that entry.
sim::tpmsg::TemplateFields template_fields(std::uint64_t id) {
    sim::tpmsg::TemplateFields t;
    t.template_id = id;
    t.coinbase_tx_value_remaining = 312'500'000;
    t.coinbase_tx_outputs_count = 1;
    t.coinbase_tx_outputs = sim::jdmsg::output(0, {0x51});
    t.merkle_path = {filled(0x33)};
    return t;
}

class SimJobDeclaration : public ::testing::Test {
public:
    // The declarator runs with Noise encryption, so its URL carries the authority key the
    // supervisor needs to check it. The replies form one consistent set: template and previous
    // hash both name id 9, and the token answers request 1. The failure cases change replies by
    // position, with index 0 the template and index 1 the previous hash, so this order has to
    // stay.
    SimJobDeclaration() {
        tp = std::move(*sim::TemplateProviderSim::start(io.get_executor(), clock, {}));
        sim::JdEndpointSimOptions jd_options;
        jd_options.noise = true;
        jd_options.keys.static_secret = random_secret();
        jd_options.keys.authority_secret = random_secret();
        jds = std::move(*sim::JobDeclaratorSim::start(io.get_executor(), clock, jd_options));
        section.enabled = true;
        section.template_provider_url = tp->tp_url();
        section.job_declarator_url = jds->url("jd+tcp", "127.0.0.1", *jds->authority_key_text());
        section.coinbase_output_address = "bc1qminer";
        tp->options().replies = {{jd::NEW_TEMPLATE, sim::tpmsg::new_template(template_fields(9)), {}},
                                 {jd::SET_NEW_PREV_HASH, sim::tpmsg::set_new_prev_hash(9, filled(0x44), 1234, 0x1d00ffff), {}}};
        jds->options().replies = {{jd::ALLOCATE_MINING_JOB_TOKEN_SUCCESS,
                                   sim::jdmsg::token_success(1, {0xaa, 0xbb}, jds_outputs()), {}}};
    }

    // Spawns the supervisor and returns the first status it publishes.
    JdRuntimeStatus first_probe() {
        // The channel starts with a status made from the settings alone. Waiting for a change
        // skips it, so the value returned comes from a probe.
        auto [tx, rx] = brovand_common::sync::watch::channel(
            JdRuntimeStatus::from_settings(from_config(section), 0));
        brovand_common::runtime::TaskScope scope(io.get_executor());
        brovand_common::sync::CancellationToken shutdown;
        spawn_supervisor(scope, clock, section, std::move(tx), shutdown);
        // The receiver is passed as a pointer and nothing is captured, so the coroutine does not
        // depend on the lambda object. `rx` has to outlive the run.
        auto wait = [](brovand_common::sync::watch::Receiver<JdRuntimeStatus>* r) -> Task<JdRuntimeStatus> {
            (void)co_await r->changed();
            co_return *r->borrow_and_update();
        };
        auto got = brovand_common::sim::run_until(io, clock, wait(&rx));
        shutdown.cancel();
        EXPECT_TRUE(got && *got);
        // ASSERT cannot be used in a function that returns a value. A failed run is reported by
        // the EXPECT above and gives a default status, so callers go on to their own checks.
        return got && *got ? **got : JdRuntimeStatus{};
    }

    // `io` and the clock come first so that they outlive the two simulators, which are started on
    // them and destroyed before them.
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    std::unique_ptr<sim::TemplateProviderSim> tp;
    std::unique_ptr<sim::JobDeclaratorSim> jds;
    config::JobDeclarationConfig section;
};

TEST_F(SimJobDeclaration, CandidateFromOneProbe) {
    JdRuntimeStatus s = first_probe();
    EXPECT_EQ(s.runtime_state, "custom_job_candidate_ready");
    // The streamed `*s.last_error` is evaluated only when the check fails, which is when an error
    // is present.
    EXPECT_FALSE(s.last_error) << *s.last_error;
    EXPECT_TRUE(s.connected && s.template_provider_connected && s.job_declarator_connected);
    EXPECT_TRUE(s.mining_job_token_available && s.template_prev_hash_ready && s.custom_job_candidate_ready);
    EXPECT_EQ(s.templates_constructed, 1U);
    EXPECT_EQ(s.current_template_id, 9U);
    EXPECT_EQ(s.coinbase_value_remaining_sats, 312'500'000U);
    // Two outputs: one from the declarator and one from the template.
    EXPECT_EQ(s.coinbase_output_count, 2U);
    EXPECT_EQ(s.custom_job_last_template_id, 9U);
    EXPECT_EQ(s.last_connection_attempt_s, 1'767'225'600U);  // the test clock's wall time
    ASSERT_TRUE(s.ready_candidate());
    const jd::CustomJobCandidate& c = *s.candidate;
    EXPECT_EQ(c.template_id, 9U);
    EXPECT_EQ(c.prev_hash, filled(0x44));
    EXPECT_EQ(c.header_timestamp, 1234U);
    EXPECT_EQ(c.n_bits, 0x1d00ffffU);
    EXPECT_EQ(c.mining_job_token, (std::vector<std::uint8_t>{0xaa, 0xbb}));
    EXPECT_EQ(c.merkle_path, (std::vector<std::array<std::uint8_t, 32>>{filled(0x33)}));
    // The merged list begins with the count 2. The declarator's output comes first and receives
    // the whole template value: 312,500,000 is 0x12a05f20, stored low byte first as 20 5f a0 12
    // and four zeros. Its script, length 1 and byte 0x6a, is unchanged.
    std::vector<std::uint8_t> outputs{0x02, 0x20, 0x5f, 0xa0, 0x12, 0, 0, 0, 0, 0x01, 0x6a};
    const auto tmpl_out = sim::jdmsg::output(0, {0x51});
    // The template's own output follows as it was sent, with value 0, so the total paid does not
    // exceed the remaining value.
    outputs.insert(outputs.end(), tmpl_out.begin(), tmpl_out.end());
    EXPECT_EQ(c.coinbase_tx_outputs, outputs);

    // What the endpoints were sent: constraints to the provider, the token
    // request with our address to the declarator (flags 0: coinbase only).
    const auto tp_frames = tp->received();
    ASSERT_GE(tp_frames.size(), 2U);
    // 512 and 0 are the defaults for additional size and sigops, since the fixture sets neither.
    EXPECT_EQ(tp_frames[1].payload, jd::encode_coinbase_output_constraints(512, 0));
    const auto jd_frames = jds->received();
    ASSERT_GE(jd_frames.size(), 2U);
    // In an SV2 SetupConnection, one protocol byte and two 2-byte versions come before the flags,
    // so offset 5 is their lowest byte.
    EXPECT_EQ(jd_frames[0].payload[5], 0U);
    EXPECT_EQ(jd::parse_allocate_mining_job_token(jd_frames[1].payload)->user_identifier, "bc1qminer");
}

TEST_F(SimJobDeclaration, RuntimeStates) {
    // `setup` changes the fixture before the probe. An empty `error` means that `last_error` must
    // be unset, not merely go unchecked.
    struct Case {
        std::string name;
        std::function<void(SimJobDeclaration&)> setup;
        std::string state;
        std::optional<std::string> error;
    };
    const std::string refused = "tp+tcp://127.0.0.1:1";
    // The state tells how far the probe got: no connection, one of two, both set up, then token
    // received. A token that comes after 2001 ms is an error, whereas a previous hash that comes
    // after 751 ms just counts as not there yet and sets none.
    const std::vector<Case> cases{
        {"disabled", [](SimJobDeclaration& f) { f.section.enabled = false; }, "disabled", std::nullopt},
        {"missing endpoint", [](SimJobDeclaration& f) { f.section.job_declarator_url.clear(); }, "missing_endpoints",
         "Template Provider and Job Declarator endpoints are required"},
        {"nothing answers",
         [refused](SimJobDeclaration& f) {
             // Both endpoints fail here, yet the expected text names the declarator, so its error
             // is the one that ends up in `last_error`.
             f.section.template_provider_url = refused;
             f.section.job_declarator_url = "jd+tcp://127.0.0.1:1";
         },
         "connection_failed", "job_declarator: job_declarator connect failed: Connection refused"},
        {"declarator refused", [](SimJobDeclaration& f) { f.section.job_declarator_url = "jd+tcp://127.0.0.1:1"; },
         "partial_connection", "job_declarator: job_declarator connect failed: Connection refused"},
        {"provider setup error", [](SimJobDeclaration& f) { f.tp->options().setup_reply = 0x02; }, "partial_connection",
         "template_provider: template_provider returned SetupConnectionError"},
        {"token refused",
         [](SimJobDeclaration& f) { f.jds->options().replies = {{0x59, sim::jdmsg::token_error(1, "no-tokens"), {}}}; },
         "connected_setup_complete", "job_declarator: token allocation returned error no-tokens"},
        {"token error unreadable", [](SimJobDeclaration& f) { f.jds->options().replies = {{0x59, {1, 0}, {}}}; },
         "connected_setup_complete", "job_declarator: token allocation returned error unparseable_error"},
        {"token for request 2",
         [](SimJobDeclaration& f) {
             // The reply is well formed but answers request 2, while the supervisor asked with 1,
             // so the token must not be used.
             f.jds->options().replies = {{0x51, sim::jdmsg::token_success(2, {1}, {0}), {}}};
         },
         "connected_setup_complete", "job_declarator: token response request_id 2 did not match 1"},
        {"short token reply", [](SimJobDeclaration& f) { f.jds->options().replies = {{0x51, {1, 0, 0, 0}, {}}}; },
         "connected_setup_complete",
         "job_declarator: failed to parse token response: SV2 buffer too short: need 1 bytes at 4, have 0"},
        {"other reply", [](SimJobDeclaration& f) { f.jds->options().replies = {{0x1a, {}, {}}}; },
         "connected_setup_complete", "job_declarator: expected AllocateMiningJobTokenSuccess, got 0x1a"},
        {"token late", [](SimJobDeclaration& f) { f.jds->options().replies.at(0).delay = 2s + 1ms; },
         "connected_setup_complete", "job_declarator: token response timed out"},
        {"previous hash only",
         [](SimJobDeclaration& f) { f.tp->options().replies.erase(f.tp->options().replies.begin()); },
         "connected_token_ready", std::nullopt},
        {"previous hash after the window", [](SimJobDeclaration& f) { f.tp->options().replies.at(1).delay = 751ms; },
         "connected_token_ready", std::nullopt},
        {"template ids differ",
         [](SimJobDeclaration& f) {
             // The template carries id 9 and this message 10. Pairing them would build a job on a
             // previous hash meant for another template.
             f.tp->options().replies.at(1).payload = sim::tpmsg::set_new_prev_hash(10, filled(0x44), 1, 2);
         },
         "connected_token_ready", "template_provider: NewTemplate and SetNewPrevHash template IDs differ"},
        {"truncated merkle path",
         [](SimJobDeclaration& f) {
             // Removing the last byte leaves 31 of the 32 bytes of the only merkle entry, which
             // starts at offset 55.
             f.tp->options().replies.at(0).payload.pop_back();
         },
         "connected_token_ready",
         "template_provider: failed to parse NewTemplate: SV2 buffer too short: need 32 bytes at 55, have 31"},
        {"declarator output too short",
         [](SimJobDeclaration& f) {
             // The list claims one output but holds only five bytes after the count, fewer than
             // the 8-byte value needs. The token itself is accepted, so the failure appears only
             // when the candidate is built.
             f.jds->options().replies = {{0x51, sim::jdmsg::token_success(1, {1}, {0x01, 1, 2, 3, 4, 5}), {}}};
         },
         "connected_token_ready", "JDS coinbase output is too short for value allocation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimJobDeclaration& f = *this;
        // Copies of the section and both reply sets are put back after each case. Otherwise the
        // change made by one case would carry over into the next.
        auto saved_section = section;
        auto saved_tp = tp->options();
        auto saved_jd = jds->options();
        c.setup(f);
        JdRuntimeStatus s = first_probe();
        EXPECT_EQ(s.runtime_state, c.state);
        EXPECT_EQ(s.last_error, c.error);
        EXPECT_EQ(s.custom_job_candidate_ready, false);
        EXPECT_FALSE(s.candidate);
        EXPECT_EQ(s.connected, s.template_provider_connected && s.job_declarator_connected);
        // This case and the next share the same state and no error. Only the number of templates
        // tells them apart: 0 when no template came, 1 when just the previous hash was late.
        if (c.name == "previous hash only") {
            EXPECT_EQ(s.templates_constructed, 0U);
            EXPECT_FALSE(s.template_prev_hash_ready);
        }
        if (c.name == "previous hash after the window") {
            EXPECT_EQ(s.templates_constructed, 1U);
            EXPECT_FALSE(s.template_prev_hash_ready);
        }
        section = saved_section;
        tp->options() = saved_tp;
        jds->options() = saved_jd;
    }
}

TEST_F(SimJobDeclaration, ProbesAtTheHeldIntervalUntilShutdown) {
    brovand_common::sim::CaptureSubscriber capture;
    for (auto [configured, expected] : std::vector<std::pair<std::uint32_t, std::chrono::seconds>>{{0, 5s}, {1000, 300s}}) {
        SCOPED_TRACE(configured);
        // A disabled supervisor still publishes at each interval, so the timing can be measured
        // without any connection. The counts at the end confirm that neither endpoint was
        // contacted.
        section.enabled = false;
        section.template_refresh_interval_s = configured;
        auto [tx, rx] = brovand_common::sync::watch::channel(JdRuntimeStatus::from_settings(from_config(section), 0));
        brovand_common::runtime::TaskScope scope(io.get_executor());
        brovand_common::sync::CancellationToken shutdown;
        spawn_supervisor(scope, clock, section, std::move(tx), shutdown);

        // Three publications give two gaps, so the pause is seen to repeat. The instants come from
        // the virtual clock, which allows exact comparison and makes the 300 s case cost no real
        // waiting.
        auto three = [](brovand_common::sync::watch::Receiver<JdRuntimeStatus>* r,
                        brovand_common::sim::TestClock* c) -> Task<std::vector<brovand_common::clock::Instant>> {
            std::vector<brovand_common::clock::Instant> at;
            for (int i = 0; i < 3; ++i) {
                (void)co_await r->changed();
                EXPECT_EQ(r->borrow_and_update()->runtime_state, "disabled");
                at.push_back(c->now());
            }
            co_return at;
        };
        auto at = brovand_common::sim::run_until(io, clock, three(&rx, &clock));
        ASSERT_TRUE(at && *at);
        EXPECT_EQ((**at)[1] - (**at)[0], expected);
        EXPECT_EQ((**at)[2] - (**at)[1], expected);

        shutdown.cancel();
        auto stopped = [](brovand_common::sync::watch::Receiver<JdRuntimeStatus>* r) -> Task<bool> {
            // The sender goes with the task: no further value, only the close.
            auto changed = co_await r->changed();
            co_return !changed.has_value();
        };
        auto closed = brovand_common::sim::run_until(io, clock, stopped(&rx));
        ASSERT_TRUE(closed && *closed);
        EXPECT_TRUE(**closed);
        EXPECT_TRUE(capture.contains("SV2 Job Declaration supervisor stopping"));
        EXPECT_EQ(tp->connections(), 0U);
        EXPECT_EQ(jds->connections(), 0U);
    }
}

}  // namespace
}  // namespace brovand::runtime::job_declaration
