/*
 * Connects real client code to simulated Template Provider and Job Declarator endpoints over
 * loopback and checks what both sides saw. A test starts an endpoint with chosen options, passes
 * the URL it hands out to connect(), and compares the connection or its exact error text, the
 * captured log entries and the frames the endpoint recorded. One io_context and one test clock
 * drive both sides, so endpoint and connection must live in the same fixture. Whether a connection
 * uses Noise depends on its label, the loopback host and two environment switches, which have to
 * be in force before connect() is called.
 */
#include <brovand_stratum/sim/job_declarator_sim.hpp>
#include <brovand_stratum/sim/template_provider_sim.hpp>
#include <brovand_stratum/v2/jd.hpp>
#include <brovand_stratum/v2/jd_connection.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace brovand_stratum::v2::jd {
namespace {

using brovand_common::runtime::Task;
using brovand_common::sim::EnvOverride;
using namespace std::chrono_literals;

// Makes a valid secp256k1 private key on every draw. Clearing the top bit of byte 0 keeps the
// big-endian value below 2^255, which is under the group order, and setting the lowest bit of byte
// 31 rules out zero.
noise::Bytes32 random_secret() {
    std::random_device rd;
    noise::Bytes32 out{};
    for (auto& b : out) b = static_cast<std::uint8_t>(rd());
    out[0] &= 0x7f;
    out[31] |= 0x01;
    return out;
}

// Draws new secrets on each call, so endpoints started from two calls have different authority
// keys. AuthorityKeyRefusals needs that difference to present a key that did not sign the
// certificate.
sim::JdEndpointSimOptions noise_options() {
    sim::JdEndpointSimOptions o;
    o.noise = true;
    o.keys.static_secret = random_secret();
    o.keys.authority_secret = random_secret();
    return o;
}

using ConnectResult = std::expected<JdEndpointConnection, std::string>;

class SimJdConnection : public ::testing::Test {
protected:
    boost::asio::io_context io;
    // Built from io, so io has to stay declared before it.
    brovand_common::sim::TestClock clock{io};
    brovand_common::sim::CaptureSubscriber capture;

    std::unique_ptr<sim::JdEndpointSim> start(sim::JdEndpointSimOptions options) {
        auto s = sim::JdEndpointSim::start(io.get_executor(), clock, std::move(options));
        EXPECT_TRUE(s) << s.error();
        return std::move(*s);
    }

    // Drives the loop until the task finishes and removes two wrappers: the outer one is empty if
    // the run did not finish, the inner one if the task left no result. When T is a std::expected,
    // its own error is not checked here but returned for the test to examine.
    template <class T>
    T run(Task<T> task) {
        auto done = brovand_common::sim::run_until(io, clock, std::move(task));
        EXPECT_TRUE(done && *done);
        return std::move(**done);
    }

    // The flags and protocol given here come back in the endpoint's recorded SetupConnection
    // payload, where the protocol stands first: protocol 2 with flags 0 is compared with
    // encode_setup_connection(2, 0, ...).
    ConnectResult connect(std::string label, std::string url, std::uint32_t flags, std::uint8_t protocol) {
        return run(connect_endpoint(clock, std::move(label), std::move(url), flags, protocol));
    }

    bool logged(std::string_view message) const { return capture.contains(message); }
};

TEST_F(SimJdConnection, CleartextToLoopbackTemplateProviderCarriesFrames) {
    sim::JdEndpointSimOptions o;
    // This queued reply is the frame that read_frame returns further down.
    o.replies.push_back({NEW_TEMPLATE, sim::tpmsg::new_template({}), {}});
    auto tp = start(o);
    ConnectResult conn = connect("template_provider", tp->url("tp+tcp"), 0, PROTOCOL_TEMPLATE_DISTRIBUTION);
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_FALSE(conn->encrypted());

    const auto local = capture.with_message(
        "JD: local loopback Template Provider — trusted cleartext (documented SV2 exception; set "
        "BROVA_SV2_TP_REQUIRE_NOISE=1 to force Noise)");
    // The ASSERT on the size ends the test before the [0] below could index an empty result.
    ASSERT_EQ(local.size(), 1U);
    EXPECT_EQ(local[0].field("endpoint"), "template_provider");
    EXPECT_EQ(local[0].field("host"), "127.0.0.1");
    const auto success = capture.with_message("JD: SetupConnection.Success (cleartext (trusted-local / insecure opt-out))");
    ASSERT_EQ(success.size(), 1U);
    EXPECT_EQ(success[0].field("encrypted"), "false");

    // The connection is a parameter and not a capture because a coroutine's frame copies its
    // parameters, while captures stay in the lambda object. A failed write becomes the coroutine's
    // own error, so the assertion after run() can print it.
    auto exchange = [](JdEndpointConnection* c) -> Task<std::expected<JdFrame, std::string>> {
        auto wrote = co_await write_frame(*c, encode_frame(COINBASE_OUTPUT_CONSTRAINTS,
                                                           encode_coinbase_output_constraints(512, 0)));
        if (!wrote) co_return std::unexpected(wrote.error());
        co_return co_await read_frame(*c);
    };
    auto frame = run(exchange(&*conn));
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->msg_type, NEW_TEMPLATE);
    EXPECT_TRUE(parse_new_template(frame->payload));

    const auto received = tp->received();
    // The setup frame written by connect() comes first, then the one written by the exchange.
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0].msg_type, 0x00);
    EXPECT_EQ(received[0].payload, encode_setup_connection(2, 0, "127.0.0.1", tp->port()));
    EXPECT_EQ(received[1].msg_type, COINBASE_OUTPUT_CONSTRAINTS);
    // A 32-bit size and a 16-bit sigops count make up the six bytes.
    EXPECT_EQ(received[1].payload.size(), 6U);
}

TEST_F(SimJdConnection, NoiseTransportChoice) {
    // Loopback template provider forced onto Noise; job declarators always on it.
    auto tp = start(noise_options());
    {
        // The spaces and capitals are deliberate: " On " must still count as set. The enclosing
        // block ends the override before the job declarator connections, which have to choose
        // Noise without it.
        EnvOverride require("BROVA_SV2_TP_REQUIRE_NOISE", " On ");
        ConnectResult conn = connect("template_provider", tp->url("tp+tcp"), 0, PROTOCOL_TEMPLATE_DISTRIBUTION);
        ASSERT_TRUE(conn) << conn.error();
        EXPECT_TRUE(conn->encrypted());
    }
    EXPECT_TRUE(logged("JD: Noise_NX handshake COMPLETE — encrypted transport active"));
    EXPECT_TRUE(logged("JD: SetupConnection.Success (Noise-encrypted)"));
    EXPECT_TRUE(logged("JD: no authority key in URL — Noise handshake in TOFU mode (MITM possible)"));

    auto jds = start(noise_options());
    // Drops the Template Provider's entries, so the pinned-key message below can come only from
    // the next connection.
    capture.clear();
    // "localhost" and flags 1 are used so that the payload check shows the host exactly as written
    // in the URL, not as the address it resolves to.
    ConnectResult pinned = connect("job_declarator", jds->url("jd+tcp", "localhost", *jds->authority_key_text()), 1,
                                   PROTOCOL_JOB_DECLARATION);
    ASSERT_TRUE(pinned) << pinned.error();
    EXPECT_TRUE(pinned->encrypted());
    EXPECT_TRUE(logged("JD: pinned authority key from URL — server certificate will be verified"));
    EXPECT_EQ(jds->received().at(0).payload, encode_setup_connection(1, 1, "localhost", jds->port()));

    // A cleartext server at a loopback address does not make a job declarator skip Noise.
    auto plain = start({});
    // The client opens a Noise handshake that a cleartext endpoint does not complete. It gives up
    // with a timeout and does not fall back to cleartext.
    ConnectResult refused = connect("job_declarator", plain->url("jd+tcp"), 0, PROTOCOL_JOB_DECLARATION);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "job_declarator: Noise handshake timeout");
}

TEST_F(SimJdConnection, AuthorityKeyRefusals) {
    auto jds = start(noise_options());
    auto other = start(noise_options());

    // The other endpoint's key is well formed, so the URL is accepted and the mismatch appears
    // only when the handshake is being finished.
    ConnectResult foreign = connect("job_declarator", jds->url("jd+tcp", "127.0.0.1", *other->authority_key_text()), 0,
                                    PROTOCOL_JOB_DECLARATION);
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().starts_with("job_declarator: Noise handshake finish failed: ")) << foreign.error();

    std::string key = *jds->authority_key_text();
    // Guarantees a changed character that is still in the base58 alphabet: an 'A' becomes 'B',
    // everything else becomes 'A'. Decoding therefore gets as far as the checksum and fails there.
    key[3] = key[3] == 'A' ? 'B' : 'A';
    ConnectResult garbled = connect("job_declarator", jds->url("jd+tcp", "127.0.0.1", key), 0, PROTOCOL_JOB_DECLARATION);
    ASSERT_FALSE(garbled);
    EXPECT_EQ(garbled.error(),
              "job_declarator: URL carries an invalid authority key (base58check checksum mismatch). Refusing to "
              "connect.");
}

TEST_F(SimJdConnection, InsecureSwitchTurnsBothEndpointsToCleartext) {
    struct Case {
        std::string value;
        bool cleartext;
    };
    // The endpoint speaks cleartext in each case, so connecting succeeds exactly when the switch
    // value is recognised. Letter case does not matter, but "2" and "enabled" do not count as set.
    for (const Case& c : std::vector<Case>{{"TRUE", true}, {"On", true}, {"2", false}, {"enabled", false}}) {
        SCOPED_TRACE(c.value);
        EnvOverride insecure("BROVA_SV2_INSECURE_NO_NOISE", c.value);
        auto jds = start({});
        // The warning is counted per case below, so entries of the previous pass must go first.
        capture.clear();
        ConnectResult conn = connect("job_declarator", jds->url("jd+tcp"), 0, PROTOCOL_JOB_DECLARATION);
        EXPECT_EQ(conn.has_value(), c.cleartext);
        EXPECT_EQ(logged("JD: BROVA_SV2_INSECURE_NO_NOISE set — connecting in CLEARTEXT (lab/mock only)"), c.cleartext);
        const auto loud = capture.with_message(
            "*** SV2 NOISE DISABLED — CLEARTEXT TRANSPORT *** This is INSECURE: an active network attacker can read "
            "and rewrite mining traffic and steal hashrate. Only valid against a mock pool you fully control. Unset "
            "BROVA_SV2_INSECURE_NO_NOISE for production.");
        EXPECT_EQ(loud.size(), c.cleartext ? 1U : 0U);
        if (!loud.empty()) {
            EXPECT_EQ(loud[0].target, "brovand_stratum::v2::auth");
        }
    }
}

TEST_F(SimJdConnection, SetupAnswers) {
    struct Case {
        std::uint8_t reply;
        brovand_common::clock::Duration delay;
        std::string error;
    };
    // An empty error text marks the case that must connect. The two 0x01 rows bracket the wait for
    // the answer: 750 ms is still in time, 2.001 s is too late.
    const std::vector<Case> cases{
        {0x01, 750ms, ""},
        {0x02, 0ms, "job_declarator returned SetupConnectionError"},
        {0x1a, 0ms, "job_declarator returned unexpected setup message type 0x1a"},
        {0x01, 2s + 1ms, "job_declarator setup response timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto o = noise_options();
        o.setup_reply = c.reply;
        o.setup_delay = c.delay;
        auto jds = start(o);
        ConnectResult conn = connect("job_declarator", jds->url("jd+tcp"), 0, PROTOCOL_JOB_DECLARATION);
        if (c.error.empty()) {
            EXPECT_TRUE(conn) << conn.error();
        } else {
            ASSERT_FALSE(conn);
            EXPECT_EQ(conn.error(), c.error);
        }
    }

    // No endpoint is started for port 1, so the TCP connect itself fails and the error carries the
    // label given by the caller.
    ConnectResult refused = connect("template_provider", "tp+tcp://127.0.0.1:1", 0, PROTOCOL_TEMPLATE_DISTRIBUTION);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("template_provider connect failed: ")) << refused.error();
    // A URL made only of spaces counts as empty.
    EXPECT_EQ(connect("template_provider", "  ", 0, 2).error(), "endpoint URL is empty");
}

TEST_F(SimJdConnection, BlockReadsAndFrameWrites) {
    auto o = noise_options();
    o.close_after_replies = true;
    auto jds = start(o);
    ConnectResult conn = connect("job_declarator", jds->url("jd+tcp"), 0, PROTOCOL_JOB_DECLARATION);
    ASSERT_TRUE(conn) << conn.error();

    // A frame without payload: a header block and an empty payload block.
    EXPECT_TRUE(run(write_frame(*conn, encode_frame(ALLOCATE_MINING_JOB_TOKEN, {}))));
    // Five bytes cannot hold the six-byte frame header (two for the extension, one for the type,
    // three for the length). The frame is refused before it is sent, which is why the endpoint
    // still records only two frames.
    EXPECT_EQ(run(write_frame(*conn, Bytes{0, 0, 0x50, 0, 0})).error(), "JD: frame too short for header");
    // 22 bytes are one encrypted header: six bytes of header and the 16-byte authentication tag.
    // The endpoint has closed by then, so the block cannot be filled.
    auto closed = run(read_decrypt_block(*conn, 22));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "JD: connection closed mid-frame");
    const auto received = jds->received();
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[1].msg_type, ALLOCATE_MINING_JOB_TOKEN);
    EXPECT_TRUE(received[1].payload.empty());

    // Buffered bytes serve a block without a read; the rest stays.
    sim::JdEndpointSimOptions plain;
    plain.close_after_replies = true;
    auto tp = start(plain);
    ConnectResult clear = connect("template_provider", tp->url("tp+tcp"), 0, PROTOCOL_TEMPLATE_DISTRIBUTION);
    ASSERT_TRUE(clear) << clear.error();
    // 30 buffered bytes less a block of 22 leave 8. The block is taken out of the buffer before
    // the absence of Noise is reported, so the failed call still uses up its bytes.
    clear->read_buffer.assign(30, 0x5a);
    auto block = run(read_decrypt_block(*clear, 22));
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error(), "JD: read_decrypt_block without noise");
    EXPECT_EQ(clear->read_buffer.size(), 8U);

    // Cleartext: a stream that ends inside a frame.
    clear->read_buffer.clear();
    EXPECT_TRUE(run(write_frame(*clear, encode_frame(COINBASE_OUTPUT_CONSTRAINTS, Bytes(6, 0)))));
    auto eof = run(read_frame(*clear));
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error(), "early eof");
}

}  // namespace
}  // namespace brovand_stratum::v2::jd
