/*
 * Simulates a Stratum V2 pool on loopback that a test drives step by step. The listener accepts a
 * socket and wraps it in a connection, whose handshake must be served before any encrypted frame
 * is exchanged. Outgoing messages are built as plain payloads by the sv2msg functions, noted by
 * remember(), then encrypted and written. Incoming frames are decrypted and recorded, and shares
 * among them are judged by rebuilding the block header from the jobs, target and prefix noted
 * earlier. Connections keep a plain pointer to their listener for its options, clock and share
 * list, so the listener must outlive them.
 */
#include <brovand_stratum/sim/sv2_pool_sim.hpp>

#include "loopback_listen.hpp"

#include <brovand_stratum/hex.hpp>
#include <brovand_stratum/v2/framing.hpp>
#include <brovand_stratum/v2/messages.hpp>
#include <brovand_stratum/work.hpp>

#include <brovand_common/byte_order.hpp>
#include <brovand_common/sha256.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace brovand_stratum::sim {

namespace asio = boost::asio;
namespace fr = brovand_stratum::v2::framing;
namespace msg = brovand_stratum::v2::messages;
using tcp = asio::ip::tcp;

namespace {

// Makes each awaited operation return its error code in a tuple instead of throwing, so a closed
// socket is an ordinary result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

Bytes random_bytes(std::size_t n) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Reads as 0 past the end, so a caller that must tell a missing field from a zero one checks the
// size first.
std::uint32_t u32_at(const Bytes& p, std::size_t at) {
    if (at + 4 > p.size()) return 0;
    return brovand_common::load_le32(p.data() + at);
}

void put_str(Bytes& out, const std::string& s) { fr::write_str0_255_cut(out, s); }

void put_b0_255(Bytes& out, const Bytes& b) { (void)fr::write_b0_255(out, b); }

// Takes 1 byte when absent and 5 when present, which shifts the fields after it.
void put_option_u32(Bytes& out, std::optional<std::uint32_t> v) {
    fr::write_u8(out, v ? 1 : 0);
    if (v) fr::write_u32(out, *v);
}

// Converts between the little-endian order of the wire and the big-endian order used for comparing
// and printing hashes.
Bytes32 reversed(const Bytes32& b) {
    Bytes32 out = b;
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

// ---- payloads ------------------------------------------------------------------

namespace sv2msg {

Bytes setup_connection_success(std::uint16_t used_version, std::uint32_t flags) {
    Bytes out;
    fr::write_u16(out, used_version);
    fr::write_u32(out, flags);
    return out;
}

Bytes setup_connection_error(std::uint32_t flags, const std::string& code) {
    Bytes out;
    fr::write_u32(out, flags);
    put_str(out, code);
    return out;
}

// Without a target the payload stops after the two ids, 8 bytes in all, which lets a test send a
// truncated message. With a target and a 4-byte prefix it is 8 + 32 + 1 + 4 = 45 bytes, or 49 with
// a group channel id. remember() reads these offsets back, so both must change together.
Bytes open_standard_success(std::uint32_t request_id, std::uint32_t channel_id, const std::optional<Bytes32>& target,
                            const Bytes& extranonce_prefix, std::optional<std::uint32_t> group_channel_id) {
    Bytes out;
    fr::write_u32(out, request_id);
    fr::write_u32(out, channel_id);
    if (!target) return out;
    fr::write_u256(out, *target);
    put_b0_255(out, extranonce_prefix);
    if (group_channel_id) fr::write_u32(out, *group_channel_id);
    return out;
}

// Differs from the standard answer by the 2-byte extranonce size between target and prefix, which
// moves the prefix length from offset 40 to 42.
Bytes open_extended_success(std::uint32_t request_id, std::uint32_t channel_id, const std::optional<Bytes32>& target,
                            std::uint16_t extranonce_size, const Bytes& extranonce_prefix,
                            std::optional<std::uint32_t> group_channel_id) {
    Bytes out;
    fr::write_u32(out, request_id);
    fr::write_u32(out, channel_id);
    if (!target) return out;
    fr::write_u256(out, *target);
    fr::write_u16(out, extranonce_size);
    put_b0_255(out, extranonce_prefix);
    if (group_channel_id) fr::write_u32(out, *group_channel_id);
    return out;
}

Bytes open_channel_error(std::uint32_t request_id, const std::string& code) {
    Bytes out;
    fr::write_u32(out, request_id);
    put_str(out, code);
    return out;
}

// The version starts at offset 9 without min_ntime and at 13 with it; remember() picks the offset
// from the option byte at 8.
Bytes new_mining_job(std::uint32_t channel_id, std::uint32_t job_id, std::optional<std::uint32_t> min_ntime,
                     std::uint32_t version, const Bytes32& merkle_root) {
    Bytes out;
    fr::write_u32(out, channel_id);
    fr::write_u32(out, job_id);
    put_option_u32(out, min_ntime);
    fr::write_u32(out, version);
    fr::write_u256(out, merkle_root);
    return out;
}

// Has the same start as new_mining_job(), but carries the parts from which a merkle root is
// computed instead of the root itself. judge_share() does that computation for each share.
Bytes new_extended_mining_job(std::uint32_t channel_id, std::uint32_t job_id, std::optional<std::uint32_t> min_ntime,
                              std::uint32_t version, bool version_rolling_allowed,
                              const std::vector<Bytes32>& merkle_path, const Bytes& coinbase_prefix,
                              const Bytes& coinbase_suffix) {
    Bytes out;
    fr::write_u32(out, channel_id);
    fr::write_u32(out, job_id);
    put_option_u32(out, min_ntime);
    fr::write_u32(out, version);
    fr::write_bool(out, version_rolling_allowed);
    (void)fr::write_seq0_255_u256(out, merkle_path);
    (void)fr::write_b0_64k(out, coinbase_prefix);
    (void)fr::write_b0_64k(out, coinbase_suffix);
    return out;
}

// The fixed layout is 4 + 4 + 32 + 4 + 4 = 48 bytes, the size remember() asks for before it takes
// the previous hash and nbits.
Bytes set_new_prev_hash(std::uint32_t channel_id, std::uint32_t job_id, const Bytes32& prev_hash,
                        std::uint32_t min_ntime, std::uint32_t nbits) {
    Bytes out;
    fr::write_u32(out, channel_id);
    fr::write_u32(out, job_id);
    fr::write_u256(out, prev_hash);
    fr::write_u32(out, min_ntime);
    fr::write_u32(out, nbits);
    return out;
}

Bytes set_target(std::uint32_t channel_id, const Bytes32& target) {
    Bytes out;
    fr::write_u32(out, channel_id);
    fr::write_u256(out, target);
    return out;
}

Bytes set_extranonce_prefix(std::uint32_t channel_id, const Bytes& prefix) {
    Bytes out;
    fr::write_u32(out, channel_id);
    put_b0_255(out, prefix);
    return out;
}

// The count travels as 16 bits, so the list may hold at most 65535 ids.
Bytes set_group_channel(std::uint32_t group_channel_id, const std::vector<std::uint32_t>& channel_ids) {
    Bytes out;
    fr::write_u32(out, group_channel_id);
    fr::write_u16(out, static_cast<std::uint16_t>(channel_ids.size()));
    for (const auto id : channel_ids) fr::write_u32(out, id);
    return out;
}

Bytes close_channel(std::uint32_t channel_id, const std::string& reason) {
    Bytes out;
    fr::write_u32(out, channel_id);
    put_str(out, reason);
    return out;
}

Bytes reconnect(const std::string& host, std::uint16_t port) {
    Bytes out;
    put_str(out, host);
    fr::write_u16(out, port);
    return out;
}

Bytes submit_shares_success(std::uint32_t channel_id, std::uint32_t last_sequence_number, std::uint32_t accepted_count,
                            std::uint64_t shares_sum) {
    Bytes out;
    fr::write_u32(out, channel_id);
    fr::write_u32(out, last_sequence_number);
    fr::write_u32(out, accepted_count);
    fr::write_u64(out, shares_sum);
    return out;
}

Bytes submit_shares_error(std::uint32_t channel_id, std::uint32_t sequence_number, const std::string& code) {
    Bytes out;
    fr::write_u32(out, channel_id);
    fr::write_u32(out, sequence_number);
    put_str(out, code);
    return out;
}

Bytes set_custom_mining_job_success(std::uint32_t channel_id, std::uint32_t request_id, std::uint32_t job_id) {
    Bytes out;
    fr::write_u32(out, channel_id);
    fr::write_u32(out, request_id);
    fr::write_u32(out, job_id);
    return out;
}

Bytes set_custom_mining_job_error(std::uint32_t channel_id, std::uint32_t request_id, const std::string& code) {
    Bytes out;
    fr::write_u32(out, channel_id);
    fr::write_u32(out, request_id);
    put_str(out, code);
    return out;
}

// Lets a test state its target in big-endian order and pass the result to the payload functions,
// which write target bytes as given.
Bytes32 target_le(const Bytes32& target_be) { return reversed(target_be); }

}  // namespace sv2msg

// ---- connection -----------------------------------------------------------------

struct Sv2PoolConn::Impl {
    tcp::socket socket;
    NoiseResponder responder;
    // Bytes received but not yet taken. It may hold the start of later frames, since one read can
    // return more than was asked for.
    Bytes buffer;
    // Set by close() and checked before each read and write, so a closed connection reports
    // failure without touching the socket.
    bool closed = false;

    Impl(tcp::socket s, NoiseResponderKeys keys) : socket(std::move(s)), responder(keys) {}

    // Until `n` bytes are buffered; false when the client closed.
    Task<bool> fill(std::size_t n) {
        std::array<std::uint8_t, 4096> chunk{};
        // Returns at once if earlier reads already brought enough. Anything beyond n stays
        // buffered for the next call.
        while (buffer.size() < n) {
            if (closed) co_return false;
            auto [ec, got] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
            if (ec) co_return false;
            buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
        }
        co_return true;
    }

    // Requires n bytes in the buffer, so call it only after fill(n) returned true.
    Bytes take(std::size_t n) {
        Bytes out(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        return out;
    }

    // The data is taken by value so that the coroutine owns it until the write has finished.
    Task<bool> write(Bytes data) {
        if (closed) co_return false;
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), use_tuple);
        (void)n;
        co_return !ec;
    }

    // May run twice, once from the test and again from the destructor; the errors of a socket
    // already closed are ignored.
    void close() {
        closed = true;
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // Covers the payload alone; the caller encrypts the header first, because the nonces must
    // follow wire order. Even an empty payload gives one block with its tag, so the result is not
    // empty on success.
    std::expected<Bytes, std::string> encrypt_payload(std::span<const std::uint8_t> payload) {
        Bytes out;
        std::size_t off = 0;
        do {
            const std::size_t n = std::min(v2::noise::MAX_BLOCK_PLAINTEXT, payload.size() - off);
            auto block = responder.encrypt(payload.subspan(off, n));
            if (!block) return block;
            out.insert(out.end(), block->begin(), block->end());
            off += n;
        } while (off < payload.size());
        return out;
    }
};

Sv2PoolConn::Sv2PoolConn(std::unique_ptr<Impl> impl, Sv2PoolSim* sim) : m_impl(std::move(impl)), m_sim(sim) {
    // The highest possible target: until the pool sends one, any hash meets it.
    m_target_le.fill(0xff);
}
Sv2PoolConn::~Sv2PoolConn() {
    if (m_impl) m_impl->close();
}

void Sv2PoolConn::close() { m_impl->close(); }

// Reads message 1, answers with message 2 and applies the delays and the split from the options.
// False means the client closed, the handshake failed or a write did not go through. Frames can be
// read or sent only after it returned true.
Task<bool> Sv2PoolConn::serve_handshake() {
    if (!co_await m_impl->fill(v2::noise::MESSAGE1_SIZE)) co_return false;
    const Bytes message1 = m_impl->take(v2::noise::MESSAGE1_SIZE);
    // Fresh randomness for each connection gives each handshake its own ephemeral key.
    const Bytes seed = random_bytes(64);
    std::array<std::uint8_t, 64> random{};
    std::copy(seed.begin(), seed.end(), random.begin());
    auto message2 = m_impl->responder.respond(message1, random);
    if (!message2) co_return false;
    const Sv2PoolOptions& o = m_sim->m_options;
    // The wait runs on the sim's clock, so a test that controls the clock also controls the delay.
    if (o.message2_delay > brovand_common::clock::Duration::zero()) co_await m_sim->m_clock->sleep(o.message2_delay);
    if (!o.split_message2) co_return co_await m_impl->write(std::move(*message2));
    // With an odd size the second part is one byte longer: 7 bytes would split into 3 and 4.
    const std::size_t half = message2->size() / 2;
    Bytes first(message2->begin(), message2->begin() + static_cast<std::ptrdiff_t>(half));
    Bytes second(message2->begin() + static_cast<std::ptrdiff_t>(half), message2->end());
    if (!co_await m_impl->write(std::move(first))) co_return false;
    if (o.split_pause > brovand_common::clock::Duration::zero()) co_await m_sim->m_clock->sleep(o.split_pause);
    co_return co_await m_impl->write(std::move(second));
}

// Returns nullopt both when the client closed and when a block fails to decrypt. The header is
// decrypted first because it holds the payload length, and because its nonce comes before those of
// the payload blocks.
Task<std::optional<SimFrame>> Sv2PoolConn::read_frame() {
    if (!co_await m_impl->fill(v2::noise::ENCRYPTED_HEADER_SIZE)) co_return std::nullopt;
    auto header = m_impl->responder.decrypt(m_impl->take(v2::noise::ENCRYPTED_HEADER_SIZE));
    if (!header || header->size() != fr::HEADER_SIZE) co_return std::nullopt;
    const auto parsed = fr::parse_header(*header);
    // The wire size is larger than the payload length, since each block carries its own tag.
    const std::size_t wire = v2::noise::encrypted_payload_size(parsed->payload_len);
    if (!co_await m_impl->fill(wire)) co_return std::nullopt;
    const Bytes ct = m_impl->take(wire);
    SimFrame frame{parsed->extension_type, parsed->msg_type, {}};
    std::size_t off = 0;
    do {
        const std::size_t n = std::min(v2::noise::MAX_BLOCK_SIZE, ct.size() - off);
        auto block = m_impl->responder.decrypt(std::span<const std::uint8_t>(ct).subspan(off, n));
        if (!block) co_return std::nullopt;
        frame.payload.insert(frame.payload.end(), block->begin(), block->end());
        off += n;
    } while (off < ct.size());
    // Recorded here, so frames that expect() or serve_share() pass over can still be inspected.
    m_received.push_back(frame);
    co_return frame;
}

// Skips frames of other types without answering them. It has no time limit: it ends with a match,
// or with nullopt once reading fails.
Task<std::optional<SimFrame>> Sv2PoolConn::expect(std::uint8_t msg_type) {
    for (;;) {
        auto frame = co_await read_frame();
        if (!frame || frame->msg_type == msg_type) co_return frame;
    }
}

Task<std::optional<SimFrame>> Sv2PoolConn::expect_any(std::vector<std::uint8_t> msg_types) {
    for (;;) {
        auto frame = co_await read_frame();
        if (!frame || std::find(msg_types.begin(), msg_types.end(), frame->msg_type) != msg_types.end()) {
            co_return frame;
        }
    }
}

// Picks the pool's state out of the payload bytes about to be sent, so shares are judged against
// what the client was told, even for payloads a test built by hand. Each field is copied only if
// the payload is long enough; otherwise the earlier value stays. Target, prefix and previous hash
// are held once per connection, not per channel, so the latest message applies to shares of any
// channel.
void Sv2PoolConn::remember(std::uint8_t msg_type, const Bytes& p) {
    switch (msg_type) {
        case msg::OPEN_STANDARD_MINING_CHANNEL_SUCCESS:
            // Two 4-byte ids come first, so the target fills bytes 8 to 39, byte 40 is the prefix
            // length and the prefix starts at 41.
            if (p.size() >= 40) std::copy(p.begin() + 8, p.begin() + 40, m_target_le.begin());
            if (p.size() >= 41 && p.size() >= 41u + p[40]) m_extranonce_prefix.assign(p.begin() + 41, p.begin() + 41 + p[40]);
            break;
        case msg::OPEN_EXTENDED_MINING_CHANNEL_SUCCESS:
            if (p.size() >= 40) std::copy(p.begin() + 8, p.begin() + 40, m_target_le.begin());
            // The extranonce size takes bytes 40 and 41, so the prefix length is at 42 here.
            if (p.size() >= 43 && p.size() >= 43u + p[42]) m_extranonce_prefix.assign(p.begin() + 43, p.begin() + 43 + p[42]);
            break;
        case msg::SET_TARGET:
            if (p.size() >= 36) std::copy(p.begin() + 4, p.begin() + 36, m_target_le.begin());
            break;
        case msg::SET_EXTRANONCE_PREFIX:
            if (p.size() >= 5 && p.size() >= 5u + p[4]) m_extranonce_prefix.assign(p.begin() + 5, p.begin() + 5 + p[4]);
            break;
        case msg::SET_NEW_PREV_HASH:
            if (p.size() >= 48) {
                // Bytes 40 to 43 hold min_ntime, which judging does not use; nbits follows at 44.
                std::copy(p.begin() + 8, p.begin() + 40, m_prev_hash.begin());
                m_nbits = u32_at(p, 44);
            }
            break;
        case msg::NEW_MINING_JOB: {
            if (p.size() < 9) break;
            // Byte 8 tells whether a 4-byte min_ntime follows. The 36 bytes checked next are the
            // version (4) and the merkle root (32).
            const std::size_t at = p[8] == 1 ? 13 : 9;
            if (p.size() < at + 36) break;
            StdJob job;
            job.version = u32_at(p, at);
            std::copy(p.begin() + static_cast<std::ptrdiff_t>(at + 4), p.begin() + static_cast<std::ptrdiff_t>(at + 36),
                      job.merkle_root.begin());
            // A job sent again under the same id replaces the earlier one.
            m_standard_jobs[u32_at(p, 4)] = job;
            break;
        }
        case msg::NEW_EXTENDED_MINING_JOB: {
            if (p.size() < 9) break;
            const std::size_t at = p[8] == 1 ? 13 : 9;
            // The clamp keeps the subspan within the payload: with 10 bytes and the option byte
            // set, 13 becomes 10, the reader gets nothing and the job is dropped below.
            fr::Reader r(std::span<const std::uint8_t>(p).subspan(std::min(at, p.size())));
            ExtJob job;
            auto version = r.read_u32();
            auto rolling = r.read_bool();
            auto path = r.read_seq0_255_u256();
            auto prefix = r.read_b0_64k();
            auto suffix = r.read_b0_64k();
            // A job is stored only when all its fields could be read, so judge_share() does not
            // meet a half-filled one.
            if (!version || !rolling || !path || !prefix || !suffix) break;
            job.version = *version;
            job.merkle_path = *path;
            job.prefix = *prefix;
            job.suffix = *suffix;
            m_extended_jobs[u32_at(p, 4)] = std::move(job);
            break;
        }
        default:
            break;
    }
}

Task<bool> Sv2PoolConn::send(std::uint8_t msg_type, Bytes payload) {
    // Noted before the write, so a share that comes back at once is already judged against this
    // message. It stays noted even if the write fails.
    remember(msg_type, payload);
    Bytes header;
    // The header is 6 bytes: extension type (2), message type (1) and payload length (3).
    fr::write_u16(header, 0);
    fr::write_u8(header, msg_type);
    fr::write_u24(header, static_cast<std::uint32_t>(payload.size()));
    // The header takes the next send nonce and the payload blocks the ones after it, the order in
    // which the client decrypts them.
    auto wire = m_impl->responder.encrypt(header);
    if (!wire) co_return false;
    auto body = m_impl->encrypt_payload(payload);
    if (!body) co_return false;
    wire->insert(wire->end(), body->begin(), body->end());
    co_return co_await m_impl->write(std::move(*wire));
}

// Bypasses encryption, the nonce counter and remember(): the bytes reach the client as given.
Task<bool> Sv2PoolConn::send_raw(Bytes bytes) { co_return co_await m_impl->write(std::move(bytes)); }

// Announces payload_len bytes without sending any, so the client is left waiting for a body. The
// header itself is valid and uses one send nonce.
Task<bool> Sv2PoolConn::send_header_only(std::uint8_t msg_type, std::uint32_t payload_len) {
    Bytes header;
    fr::write_u16(header, 0);
    fr::write_u8(header, msg_type);
    fr::write_u24(header, payload_len);
    auto wire = m_impl->responder.encrypt(header);
    if (!wire) co_return false;
    co_return co_await m_impl->write(std::move(*wire));
}

// Sends a frame with a valid header and a damaged body, to make the client's decryption fail. The
// payload is not noted by remember(), as the client should not accept it.
Task<bool> Sv2PoolConn::send_tampered(std::uint8_t msg_type, Bytes payload) {
    Bytes header;
    fr::write_u16(header, 0);
    fr::write_u8(header, msg_type);
    fr::write_u24(header, static_cast<std::uint32_t>(payload.size()));
    auto wire = m_impl->responder.encrypt(header);
    if (!wire) co_return false;
    auto body = m_impl->encrypt_payload(payload);
    if (!body) co_return false;
    // The last byte lies in the tag of the last block, so flipping one bit breaks that block's
    // authentication. An empty payload has a tag too, so there is a byte to flip.
    body->back() ^= 0x01;
    wire->insert(wire->end(), body->begin(), body->end());
    co_return co_await m_impl->write(std::move(*wire));
}

// Returns the client's setup frame for the test to inspect. Other frames that arrive first are
// skipped, and nullopt also covers an answer that could not be written.
Task<std::optional<SimFrame>> Sv2PoolConn::serve_setup() {
    auto frame = co_await expect(msg::SETUP_CONNECTION);
    if (!frame) co_return frame;
    if (!co_await send(msg::SETUP_CONNECTION_SUCCESS, sv2msg::setup_connection_success())) co_return std::nullopt;
    co_return frame;
}

// Refuses the setup but leaves the connection open; closing it is up to the test.
Task<std::optional<SimFrame>> Sv2PoolConn::serve_setup_error(std::string code) {
    auto frame = co_await expect(msg::SETUP_CONNECTION);
    if (!frame) co_return frame;
    if (!co_await send(msg::SETUP_CONNECTION_ERROR, sv2msg::setup_connection_error(0, code))) co_return std::nullopt;
    co_return frame;
}

// Judges the next share and adds it to the listener's list, but sends no answer. The test decides
// on that and can answer against the verdict.
Task<std::optional<Sv2ShareRecord>> Sv2PoolConn::serve_share() {
    for (;;) {
        auto frame = co_await read_frame();
        if (!frame) co_return std::nullopt;
        if (frame->msg_type != msg::SUBMIT_SHARES_STANDARD && frame->msg_type != msg::SUBMIT_SHARES_EXTENDED) continue;
        Sv2ShareRecord record = judge_share(*frame);
        m_sim->m_shares.push_back(record);
        co_return record;
    }
}

// Fills the record as far as the share can be read, and gives a reason whenever valid stays false.
// A standard share takes its merkle root from the job; an extended one has it computed from the
// coinbase.
Sv2ShareRecord Sv2PoolConn::judge_share(const SimFrame& frame) const {
    Sv2ShareRecord r;
    const Bytes& p = frame.payload;
    r.extended = frame.msg_type == msg::SUBMIT_SHARES_EXTENDED;
    // Six 4-byte fields precede any extranonce, hence 24 bytes.
    if (p.size() < 24) {
        r.reason = "short share";
        return r;
    }
    r.channel_id = u32_at(p, 0);
    r.sequence_number = u32_at(p, 4);
    r.job_id = u32_at(p, 8);
    r.nonce = u32_at(p, 12);
    r.ntime = u32_at(p, 16);
    r.version = u32_at(p, 20);
    Bytes32 merkle_root{};
    if (r.extended) {
        // Byte 24 is the extranonce length: a 4-byte extranonce needs 25 + 4 = 29 bytes.
        if (p.size() < 25 || p.size() < 25u + p[24]) {
            r.reason = "short extranonce";
            return r;
        }
        r.extranonce.assign(p.begin() + 25, p.begin() + 25 + p[24]);
        const auto it = m_extended_jobs.find(r.job_id);
        if (it == m_extended_jobs.end()) {
            r.reason = "unknown job";
            return r;
        }
        // The coinbase is joined in the order prefix, pool's extranonce prefix, client's
        // extranonce, suffix. Any other order changes its hash and so the merkle root.
        Bytes coinbase = it->second.prefix;
        coinbase.insert(coinbase.end(), m_extranonce_prefix.begin(), m_extranonce_prefix.end());
        coinbase.insert(coinbase.end(), r.extranonce.begin(), r.extranonce.end());
        coinbase.insert(coinbase.end(), it->second.suffix.begin(), it->second.suffix.end());
        merkle_root = work::double_sha256(coinbase);
        // The coinbase is the first transaction, so the running hash is the left half of each pair
        // and the branch the right half.
        for (const auto& branch : it->second.merkle_path) {
            Bytes pair(merkle_root.begin(), merkle_root.end());
            pair.insert(pair.end(), branch.begin(), branch.end());
            merkle_root = work::double_sha256(pair);
        }
    } else {
        const auto it = m_standard_jobs.find(r.job_id);
        if (it == m_standard_jobs.end()) {
            r.reason = "unknown job";
            return r;
        }
        merkle_root = it->second.merkle_root;
    }
    // The 80-byte block header: 4 + 32 + 32 + 4 + 4 + 4. Version, ntime and nonce come from the
    // share, so values the client rolled are hashed as submitted; the previous hash and nbits come
    // from the last set_new_prev_hash sent.
    Bytes header;
    fr::write_u32(header, r.version);
    fr::write_u256(header, m_prev_hash);
    fr::write_u256(header, merkle_root);
    fr::write_u32(header, r.ntime);
    fr::write_u32(header, m_nbits);
    fr::write_u32(header, r.nonce);
    const Bytes32 hash_be = reversed(work::double_sha256(header));
    r.hash_be = hex::encode(hash_be);
    // Both sides are turned to big-endian for the comparison, as the target is stored in wire
    // order.
    r.valid = work::hash_meets_target(hash_be, reversed(m_target_le));
    if (!r.valid) r.reason = "above target";
    return r;
}

// ---- listener -------------------------------------------------------------------

struct Sv2PoolSim::Impl {
    tcp::acceptor acceptor;
    // Kept: the acceptor has no endpoint while an outage has it closed.
    std::uint16_t port = 0;
    explicit Impl(const Executor& executor) : acceptor(executor) {}
};

// The clock is kept by pointer, so it must outlive the sim.
Sv2PoolSim::Sv2PoolSim(std::unique_ptr<Impl> impl, brovand_common::clock::Clock& clock, Sv2PoolOptions options)
    : m_impl(std::move(impl)), m_clock(&clock), m_options(options) {}
Sv2PoolSim::~Sv2PoolSim() = default;

std::expected<std::unique_ptr<Sv2PoolSim>, std::string> Sv2PoolSim::start(Executor executor,
                                                                           brovand_common::clock::Clock& clock,
                                                                           Sv2PoolOptions options) {
    auto impl = std::make_unique<Impl>(executor);
    if (auto listening = listen_on_loopback(impl->acceptor); !listening) return std::unexpected(listening.error());
    // The system picked the port, so it is read back while the acceptor is open.
    impl->port = impl->acceptor.local_endpoint().port();
    return std::unique_ptr<Sv2PoolSim>(new Sv2PoolSim(std::move(impl), clock, options));
}

std::uint16_t Sv2PoolSim::port() const { return m_impl->port; }

// Closes only the acceptor: connections already accepted stay open, and a waiting accept() ends
// with nullptr.
void Sv2PoolSim::stop_listening() {
    boost::system::error_code ignored;
    m_impl->acceptor.close(ignored);
}

// Call it after stop_listening(), since an acceptor that is still open cannot be opened again. The
// sim must stay alive until the coroutine has finished.
Task<void> Sv2PoolSim::listen_again_after(brovand_common::clock::Duration length) {
    co_await m_clock->sleep(length);
    // The same port again; one some other program took in the meantime is
    // tried again until it is free.
    while (!listen_on_loopback(m_impl->acceptor, m_impl->port)) co_await m_clock->sleep(std::chrono::milliseconds(100));
}

std::string Sv2PoolSim::url(const std::optional<std::string>& key) const {
    std::string out = fmt::format("stratum2+tcp://127.0.0.1:{}", port());
    if (key) out += "/" + *key;
    return out;
}

// The text encodes two leading bytes and the 32-byte public key; encode_base58check() adds 4
// checksum bytes, which makes 38 in all.
std::expected<std::string, std::string> Sv2PoolSim::authority_key_text() const {
    auto key = NoiseResponder::authority_public_key(m_options.keys.authority_secret);
    if (!key) return std::unexpected(key.error());
    Bytes payload{0x01, 0x00};
    payload.insert(payload.end(), key->begin(), key->end());
    return encode_base58check(payload);
}

// Only the TCP connection is ready on return; the test runs serve_handshake() on it next. nullptr
// means the accept failed, for instance because listening stopped.
Task<std::unique_ptr<Sv2PoolConn>> Sv2PoolSim::accept() {
    auto [ec, socket] = co_await m_impl->acceptor.async_accept(use_tuple);
    if (ec) co_return nullptr;
    boost::system::error_code ignored;
    // Sends small writes at once, so the two parts of a split message 2 are not held back to be
    // merged.
    socket.set_option(tcp::no_delay(true), ignored);
    auto impl = std::make_unique<Sv2PoolConn::Impl>(std::move(socket), m_options.keys);
    co_return std::unique_ptr<Sv2PoolConn>(new Sv2PoolConn(std::move(impl), this));
}

// Appends the first 4 bytes of a double SHA-256 as checksum, then writes the whole as one big base
// 58 number.
std::string encode_base58check(const Bytes& payload) {
    static constexpr std::string_view ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    Bytes data = payload;
    const auto first = brovand_common::sha256(std::span<const std::uint8_t>(payload));
    const auto second = brovand_common::sha256(std::span<const std::uint8_t>(first));
    data.insert(data.end(), second.begin(), second.begin() + 4);
    // Leading zero bytes add nothing to the number, so they are counted here and written as one
    // '1' each.
    std::size_t zeros = 0;
    while (zeros < data.size() && data[zeros] == 0) ++zeros;
    std::vector<std::uint8_t> digits;  // base 58, least significant first
    // Each byte multiplies the number so far by 256 and adds itself. For bytes 01 00 the digits go
    // from [1] to [24, 4], as 4 * 58 + 24 = 256, which is written "5R".
    for (const std::uint8_t byte : data) {
        std::uint32_t carry = byte;
        for (auto& d : digits) {
            carry += static_cast<std::uint32_t>(d) << 8;
            d = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        // What is left of the carry becomes new high digits. A leading zero byte leaves none, so
        // the list stays empty until the first non-zero byte.
        while (carry > 0) {
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    std::string out(zeros, '1');
    // The digits were gathered lowest first, so they are written from the back.
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += ALPHABET[*it];
    return out;
}

}  // namespace brovand_stratum::sim
