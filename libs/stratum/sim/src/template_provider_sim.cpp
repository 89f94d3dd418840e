/*
 * Runs a loopback TCP endpoint that plays a scripted Stratum V2 peer, and builds the payloads such
 * a peer sends. open() makes the shared state, starts listening and spawns an accept loop; each
 * accepted socket gets its own coroutine, which does the optional Noise handshake, answers the
 * setup frame, sends the scripted replies after the next frame and logs the frames it reads. Tests
 * steer it through the options and read back the log and the connection count. The coroutines
 * share ownership of the state, so it can outlive the endpoint object, whose destructor closes the
 * acceptor and cancels the scope.
 */
#include <brovand_stratum/sim/job_declarator_sim.hpp>

#include "loopback_listen.hpp"
#include <brovand_stratum/sim/sv2_pool_sim.hpp>
#include <brovand_stratum/sim/template_provider_sim.hpp>

#include <brovand_stratum/v2/framing.hpp>
#include <brovand_stratum/v2/jd.hpp>
#include <brovand_stratum/v2/noise.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <mutex>
#include <random>

namespace brovand_stratum::sim {

namespace asio = boost::asio;
namespace fr = brovand_stratum::v2::framing;
namespace jd = brovand_stratum::v2::jd;
namespace v2noise = brovand_stratum::v2::noise;
using tcp = asio::ip::tcp;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;

namespace {

// Completes an operation with a tuple that starts with the error code, so a closed or reset socket
// is an ordinary return value here and not an exception thrown through a coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

}  // namespace

struct JdEndpointSim::State {
    State(const Executor& executor, brovand_common::clock::Clock& c, JdEndpointSimOptions o)
        : acceptor(executor), scope(executor), clock(&c), options(std::move(o)) {}

    tcp::acceptor acceptor;
    brovand_common::runtime::TaskScope scope;
    // Not owned: the clock must outlive the coroutines that sleep on it.
    brovand_common::clock::Clock* clock;
    JdEndpointSimOptions options;
    // Guards the two fields below, and the options while a new connection copies them. Mutable so
    // that the const getters can lock it.
    mutable std::mutex mutex;
    std::size_t connections = 0;
    std::vector<JdSimFrame> received;
};

namespace {

// Buffered reader and writer for one socket. While responder is empty, frames travel in plain
// form; once it is set, read_frame and send both go through it.
struct Conn {
    tcp::socket socket;
    std::optional<NoiseResponder> responder;
    std::vector<std::uint8_t> buffer;

    // Reads until at least n bytes are buffered. One read may bring more than was asked for, and
    // the surplus stays in the buffer for the next take. If enough bytes are left over already, it
    // returns true without touching the socket.
    Task<bool> fill(std::size_t n) {
        std::array<std::uint8_t, 4096> chunk{};
        while (buffer.size() < n) {
            auto [ec, got] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
            if (ec || got == 0) co_return false;
            buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
        }
        co_return true;
    }

    // Call only after fill(n) has returned true: the iterators would run past the end of a shorter
    // buffer.
    std::vector<std::uint8_t> take(std::size_t n) {
        std::vector<std::uint8_t> out(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        return out;
    }

    // Takes the bytes by value so that they live in the coroutine frame until the whole write has
    // finished.
    Task<bool> write(std::vector<std::uint8_t> data) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), use_tuple);
        (void)n;
        co_return !ec;
    }

    Task<std::optional<JdSimFrame>> read_frame() {
        if (!responder) {
            if (!co_await fill(fr::HEADER_SIZE)) co_return std::nullopt;
            const auto header = *fr::parse_header(take(fr::HEADER_SIZE));
            if (!co_await fill(header.payload_len)) co_return std::nullopt;
            co_return JdSimFrame{header.msg_type, take(header.payload_len), {}};
        }
        if (!co_await fill(v2noise::ENCRYPTED_HEADER_SIZE)) co_return std::nullopt;
        auto header = responder->decrypt(take(v2noise::ENCRYPTED_HEADER_SIZE));
        if (!header || header->size() != fr::HEADER_SIZE) co_return std::nullopt;
        const auto parsed = *fr::parse_header(*header);
        // payload_len counts plain bytes, while the wire also carries the cipher's overhead, so
        // the amount to wait for is worked out anew.
        const std::size_t wire = v2noise::encrypted_payload_size(parsed.payload_len);
        if (!co_await fill(wire)) co_return std::nullopt;
        const std::vector<std::uint8_t> ct = take(wire);
        JdSimFrame frame{parsed.msg_type, {}, {}};
        std::size_t off = 0;
        do {
            // Each block decrypts on its own, in the order it was sent. If ct is MAX_BLOCK_SIZE +
            // 100 bytes long, the first pass takes a full block, the second takes the last 100
            // bytes, and off then equals ct.size().
            const std::size_t n = std::min(v2noise::MAX_BLOCK_SIZE, ct.size() - off);
            auto block = responder->decrypt(std::span<const std::uint8_t>(ct).subspan(off, n));
            if (!block) co_return std::nullopt;
            frame.payload.insert(frame.payload.end(), block->begin(), block->end());
            off += n;
        } while (off < ct.size());
        co_return frame;
    }

    // The plain frame, header included, is built first, so with Noise the header is encrypted too.
    // False means that encryption or the write failed.
    Task<bool> send(std::uint8_t msg_type, std::vector<std::uint8_t> payload) {
        std::vector<std::uint8_t> frame = jd::encode_frame(msg_type, payload);
        if (!responder) co_return co_await write(std::move(frame));
        auto wire = responder->encrypt_frame(frame);
        if (!wire) co_return false;
        co_return co_await write(std::move(*wire));
    }
};

std::array<std::uint8_t, 64> random_seed() {
    // One generator per thread, so connections served on different workers don't share its state.
    // Each byte is the low 8 bits of a fresh draw.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::array<std::uint8_t, 64> out{};
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Serves one connection to its end. A failed read or write just returns, which destroys conn and
// with it the socket.
Task<void> serve(std::shared_ptr<JdEndpointSim::State> state, tcp::socket socket) {
    JdEndpointSimOptions options;
    {
        std::lock_guard lock(state->mutex);
        // A copy per connection: changes made through options() reach only connections served
        // later, and the reply loop can move payloads out of its own list without emptying the
        // script for the next client.
        options = state->options;
        ++state->connections;
    }
    Conn conn{std::move(socket), std::nullopt, {}};
    auto record = [&state](const JdSimFrame& frame) {
        std::lock_guard lock(state->mutex);
        state->received.push_back(frame);
    };

    if (options.noise) {
        conn.responder.emplace(options.keys);
        // Message 1 must be here in full before it can be answered. Message 2 goes out through
        // write and not send, as it is part of the handshake and not an encrypted frame.
        if (!co_await conn.fill(v2noise::MESSAGE1_SIZE)) co_return;
        auto message2 = conn.responder->respond(conn.take(v2noise::MESSAGE1_SIZE), random_seed());
        if (!message2) co_return;
        if (!co_await conn.write(std::move(*message2))) co_return;
    }

    auto setup = co_await conn.read_frame();
    if (!setup) co_return;
    // Recorded before the delay, so a test can see the setup frame while its answer is still held
    // back.
    record(*setup);
    if (options.setup_delay > brovand_common::clock::Duration::zero()) co_await state->clock->sleep(options.setup_delay);
    std::vector<std::uint8_t> answer;
    // Any other reply code leaves answer empty, and a frame of that type goes out with no payload.
    if (options.setup_reply == 0x01) answer = tpmsg::setup_connection_success();
    if (options.setup_reply == 0x02) answer = tpmsg::setup_connection_error("unsupported-protocol");
    if (!co_await conn.send(options.setup_reply, std::move(answer))) co_return;

    if (options.setup_reply == 0x01) {
        auto request = co_await conn.read_frame();
        if (!request) co_return;
        record(*request);
        // Delays add up, because each one starts after the previous send. With delays of 100 ms
        // and 50 ms, the second reply leaves no sooner than 150 ms after the request, by the
        // state's clock.
        for (JdSimFrame& reply : options.replies) {
            if (reply.delay > brovand_common::clock::Duration::zero()) co_await state->clock->sleep(reply.delay);
            if (!co_await conn.send(reply.msg_type, std::move(reply.payload))) co_return;
        }
        if (options.close_after_replies) {
            boost::system::error_code ignored;
            conn.socket.shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
    }
    while (auto frame = co_await conn.read_frame()) record(*frame);
}

Task<void> accept_loop(std::shared_ptr<JdEndpointSim::State> state) {
    for (;;) {
        auto [ec, socket] = co_await state->acceptor.async_accept(use_tuple);
        // Closing the acceptor in the destructor ends the loop here, as does any other accept
        // error.
        if (ec) co_return;
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        (void)state->scope.spawn(serve(state, std::move(socket)));
    }
}

}  // namespace

JdEndpointSim::JdEndpointSim(std::shared_ptr<State> state) : m_state(std::move(state)) {}

JdEndpointSim::~JdEndpointSim() {
    boost::system::error_code ignored;
    // The spawned coroutines own the state and the state owns their scope, so they have to be
    // brought to an end for the state to be freed.
    m_state->acceptor.close(ignored);
    m_state->scope.cancel();
}

// The common first half of the three start functions. If listening fails, nothing has been spawned
// yet and the state is simply dropped.
std::expected<std::shared_ptr<JdEndpointSim::State>, std::string> JdEndpointSim::open(
    Executor executor, brovand_common::clock::Clock& clock, JdEndpointSimOptions options) {
    auto state = std::make_shared<State>(executor, clock, std::move(options));
    if (auto listening = listen_on_loopback(state->acceptor); !listening) return std::unexpected(listening.error());
    (void)state->scope.spawn(accept_loop(state));
    return state;
}

std::expected<std::unique_ptr<JdEndpointSim>, std::string> JdEndpointSim::start(Executor executor,
                                                                                 brovand_common::clock::Clock& clock,
                                                                                 JdEndpointSimOptions options) {
    auto state = open(std::move(executor), clock, std::move(options));
    if (!state) return std::unexpected(state.error());
    return std::unique_ptr<JdEndpointSim>(new JdEndpointSim(std::move(*state)));
}

std::uint16_t JdEndpointSim::port() const {
    boost::system::error_code ec;
    // A closed acceptor gives an error and a default endpoint, so the result is then port 0.
    return m_state->acceptor.local_endpoint(ec).port();
}

std::string JdEndpointSim::url(std::string_view scheme, std::string_view host, const std::optional<std::string>& key) const {
    std::string out = fmt::format("{}://{}:{}", scheme, host, port());
    if (key) out += "/" + *key;
    return out;
}

std::expected<std::string, std::string> JdEndpointSim::authority_key_text() const {
    auto key = NoiseResponder::authority_public_key(m_state->options.keys.authority_secret);
    if (!key) return std::unexpected(key.error());
    // Two fixed bytes go before the public key, and the base58 checksum covers them as well as the
    // key.
    std::vector<std::uint8_t> payload{0x01, 0x00};
    payload.insert(payload.end(), key->begin(), key->end());
    return encode_base58check(payload);
}

JdEndpointSimOptions& JdEndpointSim::options() { return m_state->options; }

std::size_t JdEndpointSim::connections() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->connections;
}

std::vector<JdSimFrame> JdEndpointSim::received() const {
    std::lock_guard lock(m_state->mutex);
    // Copied under the lock, so the caller can walk the list while connections keep adding frames.
    return m_state->received;
}

// Differs from JdEndpointSim::start only in the type returned; what the peer says comes from the
// options.
std::expected<std::unique_ptr<TemplateProviderSim>, std::string> TemplateProviderSim::start(
    Executor executor, brovand_common::clock::Clock& clock, JdEndpointSimOptions options) {
    auto state = open(std::move(executor), clock, std::move(options));
    if (!state) return std::unexpected(state.error());
    return std::unique_ptr<TemplateProviderSim>(new TemplateProviderSim(std::move(*state)));
}

std::expected<std::unique_ptr<JobDeclaratorSim>, std::string> JobDeclaratorSim::start(
    Executor executor, brovand_common::clock::Clock& clock, JdEndpointSimOptions options) {
    auto state = open(std::move(executor), clock, std::move(options));
    if (!state) return std::unexpected(state.error());
    return std::unique_ptr<JobDeclaratorSim>(new JobDeclaratorSim(std::move(*state)));
}

// ---- payloads ------------------------------------------------------------------

namespace tpmsg {

std::vector<std::uint8_t> new_template(const TemplateFields& f) {
    jd::NewTemplate m;
    m.template_id = f.template_id;
    m.future_template = f.future_template;
    m.version = f.version;
    m.coinbase_tx_version = f.coinbase_tx_version;
    m.coinbase_prefix = f.coinbase_prefix;
    m.coinbase_tx_input_sequence = f.coinbase_tx_input_sequence;
    m.coinbase_tx_value_remaining = f.coinbase_tx_value_remaining;
    m.coinbase_tx_outputs_count = f.coinbase_tx_outputs_count;
    m.coinbase_tx_outputs = f.coinbase_tx_outputs;
    m.coinbase_tx_locktime = f.coinbase_tx_locktime;
    m.merkle_path = f.merkle_path;
    auto out = jd::encode_new_template(m);
    // If encoding fails the result is empty, and a frame sent with it has a header and no payload.
    return out ? std::move(*out) : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> set_new_prev_hash(std::uint64_t template_id, const std::array<std::uint8_t, 32>& prev_hash,
                                            std::uint32_t header_timestamp, std::uint32_t n_bits) {
    jd::SetNewPrevHash m;
    m.template_id = template_id;
    m.prev_hash = prev_hash;
    m.header_timestamp = header_timestamp;
    m.n_bits = n_bits;
    // All bits set is the largest value the field can hold, so no hash lies above this target.
    m.target.fill(0xff);
    return jd::encode_set_new_prev_hash(m);
}

std::vector<std::uint8_t> setup_connection_success() {
    std::vector<std::uint8_t> out;
    fr::write_u16(out, 2);  // used_version
    fr::write_u32(out, 0);  // flags
    return out;
}

std::vector<std::uint8_t> setup_connection_error(std::string_view code) {
    std::vector<std::uint8_t> out;
    fr::write_u32(out, 0);
    fr::write_str0_255_cut(out, code);
    return out;
}

}  // namespace tpmsg

namespace jdmsg {

// Comes back empty when the encoder refuses the fields, as new_template does.
std::vector<std::uint8_t> token_success(std::uint32_t request_id, const std::vector<std::uint8_t>& token,
                                        const std::vector<std::uint8_t>& coinbase_outputs) {
    auto out = jd::encode_allocate_mining_job_token_success({request_id, token, coinbase_outputs});
    return out ? std::move(*out) : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> token_error(std::uint32_t request_id, std::string_view error_code) {
    auto out = jd::encode_allocate_mining_job_token_error({request_id, std::string(error_code)});
    return out ? std::move(*out) : std::vector<std::uint8_t>{};
}

// One serialized transaction output: value, script length, script. A 22-byte script gives 8 + 1 +
// 22 = 31 bytes; the length takes more than one byte from 253 on.
std::vector<std::uint8_t> output(std::uint64_t value, const std::vector<std::uint8_t>& script) {
    std::vector<std::uint8_t> out;
    fr::write_u64(out, value);
    jd::write_compact_size(out, script.size());
    out.insert(out.end(), script.begin(), script.end());
    return out;
}

}  // namespace jdmsg

}  // namespace brovand_stratum::sim
