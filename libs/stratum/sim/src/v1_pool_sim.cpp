/*
 * Plays a scripted Stratum V1 mining pool over loopback TCP or TLS, and mints the certificates a
 * TLS run needs. The pool object accepts one connection per call, and the caller drives that
 * connection step by step: serve the handshake, announce jobs, then serve submits. Jobs,
 * difficulty, extranonce and version mask are kept in the connection as they are sent, and a
 * submit is judged by rebuilding the block header from them and hashing it. A judged submit can
 * set off an armed outage, which shuts down the open connections and makes the next accept wait
 * until the pool is due back.
 */
#include <brovand_stratum/sim/v1_pool_sim.hpp>

#include "loopback_listen.hpp"

#include <brovand_stratum/hex.hpp>
#include <brovand_stratum/v1/difficulty.hpp>
#include <brovand_stratum/v1/messages.hpp>

#include <brovand_common/byte_order.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/sim/bounded_log.hpp>
#include <brovand_common/sha256.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <mutex>

#include <sys/socket.h>

namespace brovand_stratum::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using messages_json = brovand_stratum::v1::messages::Json;

namespace {

// Errors come back as the first tuple element instead of being thrown, so a dropped client is
// handled by a plain check after each await.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});
// 1048576 bytes. A client that sends more than this without a newline is treated by read_line as
// gone.
constexpr std::size_t SIM_MAX_LINE = 1 << 20;

// ---- Test CA ------------------------------------------------------------------

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Builds one extension from its OpenSSL config text and adds it to cert. It must run before the
// certificate is signed, since the signature covers the extensions.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context gives the builder both certificates: the "hash" key identifier, for one, is
    // computed from the public key already set in cert.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return false;
    // X509_add_ext stores its own copy, so ext is still ours to free whether or not adding worked.
    // Position -1 appends.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Fills in the fields common to the CA and the server certificate and returns it unsigned: the
// caller adds extensions and then signs. A null issuer makes the certificate name itself as
// issuer, which is how the CA becomes self-signed.
X509Ptr make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const std::string& cn, long serial) {
    X509Ptr cert(X509_new());
    if (!cert) return nullptr;
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, so a small clock difference doesn't make the certificate look not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // 7 * 24 * 3600 = 604800 seconds, so the certificate expires a week after it was minted.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    (void)signer;
    return cert;
}

std::string to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the text has to be copied out before BIO_free.
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

std::string key_to_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written as plain PEM, which the TLS context can load
    // without a password callback.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

// ---- Submit checks ------------------------------------------------------------

std::optional<std::uint32_t> parse_u32_hex(std::string_view s) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    // The whole text must be one hex number that fits 32 bits. "1b04864c" is accepted and so is
    // the short "1"; "0x1" fails because parsing stops at the x, "1ffffffff" because it overflows,
    // and empty text because there is no digit.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

using brovand_common::store_le32;

std::string json_text(const messages_json& v) { return brovand_common::json::to_string(v); }

}  // namespace

// Makes a throwaway CA and a server certificate signed by it. Only the CA certificate, the server
// certificate and the server key are returned; the CA key is freed on return, so nothing more can
// be signed under this CA. Clients that should accept the pool need the CA certificate as a trust
// root.
std::expected<TestCa, std::string> mint_test_ca(const std::vector<std::string>& dns_names,
                                                const std::vector<std::string>& ip_addresses) {
    KeyPtr ca_key(EVP_EC_gen("P-256"));
    KeyPtr server_key(EVP_EC_gen("P-256"));
    if (!ca_key || !server_key) return std::unexpected(std::string("key generation failed"));

    X509Ptr ca = make_cert(ca_key.get(), ca_key.get(), nullptr, "brovand test CA", 1);
    // Order matters: basic constraints and key usage mark this as a certificate that may sign
    // others, and signing comes last. X509_sign returns the signature's size, so 0 is the failure
    // value.
    if (!ca || !add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
        return std::unexpected(std::string("CA certificate failed"));
    }

    X509Ptr server = make_cert(server_key.get(), ca_key.get(), ca.get(), "brovand test pool", 2);
    std::string san;
    for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!server || (!san.empty() && !add_ext(server.get(), ca.get(), NID_subject_alt_name, san)) ||
        !add_ext(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE") ||
        !add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
        X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) {
        return std::unexpected(std::string("server certificate failed"));
    }
    // OpenSSL keeps errors in a queue per thread. Leftovers from minting could otherwise be taken
    // for the failure of a later TLS call on this thread.
    ERR_clear_error();
    return TestCa{to_pem(ca.get()), to_pem(server.get()), key_to_pem(server_key.get())};
}

// ---- Jobs ---------------------------------------------------------------------

SimJob SimJob::block_100000() {
    // A fixed job with two merkle branches, so judging a share for it hashes the coinbase and then
    // folds it twice to reach the merkle root.
    SimJob j;
    j.job_id = "b100000";
    j.prev_hash = "1901125004612a1701c3a621d930d31d36b607df1fccc2160002d01c00000000";
    j.coinbase1 = "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff08044c86041b02";
    j.coinbase2 =
        "ffffffff0100f2052a010000004341041b0e8c2567c12536aa13357b79a073dc4444acb83c4ec7a0e2f99dd7457516c5817242da7969"
        "24ca4e99947d087fedf9ce467cb9f7c6287078f801df276fdf84ac00000000";
    j.merkle_branches = {"c40297f730dd7b5a99567eb8d27b78758f607507c52292d02d4031895b52f2ff",
                         "49aef42d78e3e9999c9e6ec9e1dddd6cb880bf3b076a03be1318ca789089308e"};
    j.version = "00000001";
    j.nbits = "1b04864c";
    j.ntime = "4d1b2237";
    j.clean_jobs = true;
    return j;
}

// The params are positional: the client tells the fields apart by their order alone, so the pushes
// must stay in this sequence. Going through the JSON type also escapes the strings. The line has
// no newline; send_line adds it.
std::string SimJob::notify_line() const {
    messages_json params = messages_json::array();
    params.push_back(job_id);
    params.push_back(prev_hash);
    params.push_back(coinbase1);
    params.push_back(coinbase2);
    params.push_back(merkle_branches);
    params.push_back(version);
    params.push_back(nbits);
    params.push_back(ntime);
    params.push_back(clean_jobs);
    return R"({"id":null,"method":"mining.notify","params":)" + json_text(params) + "}";
}

// Depth 3 gives "[[[]]]": valid JSON whose only feature is its nesting, for trying a parser's
// depth limit.
std::string deep_json_line(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---- Connection ---------------------------------------------------------------

// The pool's open connections, for an outage to shut them down. Shared: a
// connection may outlive the pool that accepted it. Connections end, and an
// outage starts, on whichever worker runs their coroutine.
struct LiveConnections {
    std::mutex mutex;
    // Not owned. A pointer must be taken out before its socket is closed or destroyed, because an
    // outage uses whatever is listed here.
    std::vector<tcp::socket*> sockets;

    void remove(tcp::socket* socket) {
        const std::lock_guard lock(mutex);
        // Does nothing if the socket is not listed.
        std::erase(sockets, socket);
    }
};

struct V1PoolConn::Impl {
    tcp::socket socket;
    // When set, it has taken over the connection by a move from socket above, which must then no
    // longer be used. lowest() picks the right one.
    std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;
    std::string buffer;
    bool closed = false;
    // Null until accept has listed this connection, and null again after forget(), which makes a
    // second forget() harmless.
    std::shared_ptr<LiveConnections> live;

    explicit Impl(tcp::socket s) : socket(std::move(s)) {}
    // Runs before the members are destroyed, so the list never keeps a pointer to a dead socket.
    ~Impl() { forget(); }

    // The address is the key under which the connection is listed, so it has to be the same for
    // adding and removing. It changes once when tls is set, which is why accept lists the socket
    // only after that.
    tcp::socket& lowest() { return tls ? tls->next_layer() : socket; }
    void forget() {
        if (live) live->remove(&lowest());
        live.reset();
    }

    Task<std::tuple<boost::system::error_code, std::size_t>> read_some(std::array<char, 4096>& chunk) {
        if (tls) co_return co_await tls->async_read_some(asio::buffer(chunk), use_tuple);
        co_return co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    }
    // data is a by-value parameter, so the buffer stays alive in the coroutine frame while the
    // write is pending.
    Task<bool> write(std::string data) {
        if (closed) co_return false;
        boost::system::error_code ec;
        if (tls) {
            std::tie(ec, std::ignore) = co_await asio::async_write(*tls, asio::buffer(data), use_tuple);
        } else {
            std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(data), use_tuple);
        }
        co_return !ec;
    }
    void close() {
        // Must come before the close: remove() waits for a running outage to let go of the list,
        // so shutdown is never called on a descriptor that was closed and perhaps given to another
        // socket.
        forget();
        closed = true;
        boost::system::error_code ignored;
        if (tls) {
            // Ends TCP directly, without the TLS closing alert, so a TLS client sees the stream
            // cut off.
            tls->lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
            tls->lowest_layer().close(ignored);
        } else {
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
    }
};

// The pool is held by plain pointer: it must be alive while read_line or serve_submit runs, as
// both write to its logs. Closing and destroying a connection use only m_impl and its shared list.
V1PoolConn::V1PoolConn(std::unique_ptr<Impl> impl, V1PoolSim* sim) : m_impl(std::move(impl)), m_sim(sim) {}
V1PoolConn::~V1PoolConn() {
    if (m_impl && !m_impl->closed) m_impl->close();
}

// Returns the next line without its newline; a carriage return before it is kept. An error or end
// of stream gives nullopt, and an unfinished last line is dropped.
Task<std::optional<std::string>> V1PoolConn::read_line() {
    std::array<char, 4096> chunk{};
    for (;;) {
        // The buffer is searched before anything is read, since one read can bring several lines.
        // Lines already buffered are therefore still delivered after close().
        const std::size_t nl = m_impl->buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_impl->buffer.substr(0, nl);
            m_impl->buffer.erase(0, nl + 1);
            m_sim->m_received.push_back(line);
            brovand_common::sim::keep_newest_in_long_run(m_sim->m_received);
            co_return line;
        }
        if (m_impl->closed || m_impl->buffer.size() > SIM_MAX_LINE) co_return std::nullopt;
        auto [ec, n] = co_await m_impl->read_some(chunk);
        if (ec) co_return std::nullopt;
        m_impl->buffer.append(chunk.data(), n);
    }
}

Task<bool> V1PoolConn::send_raw(std::string bytes) { co_return co_await m_impl->write(std::move(bytes)); }

Task<bool> V1PoolConn::send_line(std::string line) {
    line += '\n';
    co_return co_await m_impl->write(std::move(line));
}

// Makes one write per byte, each awaited before the next, so a client may get a message in tiny
// pieces and has to join them. No newline is added: bytes must contain it if a whole line is
// meant.
Task<bool> V1PoolConn::send_bytewise(std::string bytes) {
    for (const char c : bytes) {
        if (!co_await m_impl->write(std::string(1, c))) co_return false;
    }
    co_return true;
}

void V1PoolConn::close() { m_impl->close(); }

// Reads client lines and answers them as the script says, whatever order the methods come in. It
// ends at authorize if no suggest is expected, at a suggest_difficulty that follows an authorize,
// or when the client is gone; in each case the caller gets what was seen so far. Lines that aren't
// JSON objects are skipped without an answer.
Task<HandshakeSeen> V1PoolConn::serve_handshake(HandshakeScript script, bool expect_suggest) {
    HandshakeSeen seen;
    bool subscribe_answered = false;
    bool authorize_pending = false;
    for (;;) {
        std::optional<std::string> line = co_await read_line();
        if (!line) co_return seen;
        auto parsed = v1::messages::parse_json_limited(*line);
        if (!parsed || !parsed->is_object()) continue;
        const messages_json& v = *parsed;
        const std::string method = v.value("method", std::string());
        // Only an unsigned integer id is echoed. A missing, negative or string id is answered with
        // id 0.
        const std::uint64_t id = v.contains("id") && v["id"].is_number_unsigned() ? v["id"].get<std::uint64_t>() : 0;
        // Logged for each named method, including those with no branch below, so a test can check
        // the client's order of calls.
        if (!method.empty()) seen.order.push_back(method);
        if (method == "mining.configure") {
            seen.configure = true;
            switch (script.configure) {
                case HandshakeScript::Configure::Omit: break;
                case HandshakeScript::Configure::Mask: {
                    // The mask is kept before the answer goes out, so it is in force for the first
                    // submit. Text that doesn't parse is still sent as it stands, but counts as
                    // mask 0, which allows no version bits.
                    m_version_mask = parse_u32_hex(script.configure_mask).value_or(0);
                    std::string out_line_1 = fmt::format(
                        R"({{"id":{},"result":{{"version-rolling":true,"version-rolling.mask":"{}"}},"error":null}})",
                        id, script.configure_mask);
                    (void)co_await send_line(std::move(out_line_1));
                    break;
                }
                case HandshakeScript::Configure::NoMask: {
                    std::string out_line_2 = fmt::format(R"({{"id":{},"result":{{}},"error":null}})", id);
                    (void)co_await send_line(std::move(out_line_2));
                    break;
                }
                case HandshakeScript::Configure::Error: {
                    std::string out_line_3 = fmt::format(R"({{"id":{},"result":null,"error":[20,"unsupported",null]}})", id);
                    (void)co_await send_line(std::move(out_line_3));
                    break;
                }
            }
        } else if (method == "mining.subscribe") {
            seen.subscribe = true;
            // The job reaches the client before it has been told its extranonce.
            if (script.notify_before_subscribe) (void)co_await notify(*script.notify_before_subscribe);
            std::string en1 = script.extranonce1;
            std::uint32_t size = script.extranonce2_size;
            bool answer = true;
            switch (script.subscribe) {
                case HandshakeScript::Subscribe::Valid: break;
                case HandshakeScript::Subscribe::Omit: answer = false; break;
                // Not hex on purpose. It is also kept for judging, so a submit made after it ends
                // in "bad hex".
                case HandshakeScript::Subscribe::BadHex: en1 = "zz"; break;
                case HandshakeScript::Subscribe::Size0: size = 0; break;
                case HandshakeScript::Subscribe::Size9: size = 9; break;
            }
            if (answer) {
                // Kept even for the broken variants, so submits are judged by what the client was
                // told. With Omit nothing was told and the earlier values stay.
                m_extranonce1 = en1;
                m_extranonce2_size = size;
                const std::string reply = fmt::format(
                    R"({{"id":{},"result":[[["mining.set_difficulty","d1"],["mining.notify","n1"]],"{}",{}],"error":null}})",
                    id, en1, size);
                // Turns the two answers round when subscribe arrives first. If authorize has
                // already come, there is nothing to wait for and the reply goes out at once.
                if (script.authorize_first && !seen.authorize) {
                    // Held until the authorize answer has gone out.
                    authorize_pending = true;
                    m_pending_subscribe_reply = reply;
                } else {
                    (void)co_await send_line(reply);
                    subscribe_answered = true;
                }
            }
        } else if (method == "mining.authorize") {
            seen.authorize = true;
            if (v.contains("params") && v["params"].is_array()) {
                const auto& p = v["params"];
                if (!p.empty() && p[0].is_string()) seen.worker = p[0].get<std::string>();
                if (p.size() > 1 && p[1].is_string()) seen.password = p[1].get<std::string>();
            }
            switch (script.authorize) {
                case HandshakeScript::Authorize::True: {
                    std::string out_line_4 = fmt::format(R"({{"id":{},"result":true,"error":null}})", id);
                    (void)co_await send_line(std::move(out_line_4));
                    break;
                }
                case HandshakeScript::Authorize::False: {
                    std::string out_line_5 = fmt::format(R"({{"id":{},"result":false,"error":null}})", id);
                    (void)co_await send_line(std::move(out_line_5));
                    break;
                }
                case HandshakeScript::Authorize::Error: {
                    std::string out_line_6 = fmt::format(R"({{"id":{},"result":null,"error":[24,"Unauthorized worker",null]}})", id);
                    (void)co_await send_line(std::move(out_line_6));
                    break;
                }
                case HandshakeScript::Authorize::Omit: break;
            }
            // Sits after the switch, so the held subscribe reply goes out even if the script omits
            // the authorize answer.
            if (authorize_pending) {
                (void)co_await send_line(m_pending_subscribe_reply);
                subscribe_answered = true;
                authorize_pending = false;
            }
            if (!expect_suggest) co_return seen;
        } else if (method == "mining.suggest_difficulty") {
            seen.suggest_difficulty = true;
            if (seen.authorize) co_return seen;
        }
        (void)subscribe_answered;
    }
}

Task<HandshakeSeen> V1PoolConn::serve_handshake() { return serve_handshake(HandshakeScript{}, false); }

Task<std::optional<SubmitRecord>> V1PoolConn::serve_submit() { return serve_submit(SubmitReply{}); }

Task<bool> V1PoolConn::notify(SimJob job) {
    // The text is built first, because job is moved into the map below. The job is stored before
    // the line is sent, so a quick submit already finds it.
    const std::string line = job.notify_line();
    // An id is listed once. Sending a known id again replaces the stored job but keeps its place
    // in the order, so m_job_order and m_jobs hold the same ids.
    if (m_jobs.find(job.job_id) == m_jobs.end()) m_job_order.push_back(job.job_id);
    m_jobs[job.job_id] = std::move(job);
    // A unit mining for hours gets a job every few seconds: it is judged
    // against its recent jobs only, as a pool forgets the stale ones.
    if (brovand_common::sim::long_running_unit().load()) {
        while (m_job_order.size() > LONG_RUN_JOBS) {
            m_jobs.erase(m_job_order.front());
            m_job_order.pop_front();
        }
    }
    co_return co_await send_line(line);
}

Task<bool> V1PoolConn::set_difficulty(double difficulty) {
    // Takes effect for the next submit judged, whichever job it is for: the difficulty belongs to
    // the connection and not to a job.
    m_difficulty = difficulty;
    messages_json params = messages_json::array({difficulty});
    std::string out_line_7 = R"({"id":null,"method":"mining.set_difficulty","params":)" + json_text(params) + "}";
    co_return co_await send_line(std::move(out_line_7));
}

Task<bool> V1PoolConn::set_extranonce(std::string extranonce1, std::uint32_t size) {
    // Sizes outside 1 to 8 are sent but not adopted. After set_extranonce("ab", 9), submits are
    // still judged by the previous extranonce1 and size, as for a client that turns the bad
    // message down.
    if (size >= 1 && size <= 8) {
        m_extranonce1 = extranonce1;
        m_extranonce2_size = size;
    }
    std::string out_line_8 = fmt::format(R"({{"id":null,"method":"mining.set_extranonce","params":["{}",{}]}})", extranonce1, size);
    co_return co_await send_line(std::move(out_line_8));
}

Task<bool> V1PoolConn::set_version_mask(std::string mask) {
    // Unlike the configure answer, text that doesn't parse leaves the previous mask in force,
    // though it is still sent.
    if (auto m = parse_u32_hex(mask)) m_version_mask = *m;
    std::string out_line_9 = fmt::format(R"({{"id":null,"method":"mining.set_version_mask","params":["{}"]}})", mask);
    co_return co_await send_line(std::move(out_line_9));
}

Task<bool> V1PoolConn::ping(std::string id) {
    // id is pasted in as raw JSON, so a number is passed as 7 and a string id must bring its own
    // quotes.
    std::string out_line_10 = fmt::format(R"({{"id":{},"method":"mining.ping","params":[]}})", id);
    co_return co_await send_line(std::move(out_line_10));
}

Task<bool> V1PoolConn::get_version(std::uint64_t id) {
    std::string out_line_11 = fmt::format(R"({{"id":{},"method":"client.get_version","params":[]}})", id);
    co_return co_await send_line(std::move(out_line_11));
}

Task<bool> V1PoolConn::show_message(std::string text) {
    // Built as JSON and not pasted into a format string, so quotes or line breaks in the text are
    // escaped and the message stays on one line.
    messages_json params = messages_json::array({text});
    std::string out_line_12 = R"({"id":null,"method":"client.show_message","params":)" + json_text(params) + "}";
    co_return co_await send_line(std::move(out_line_12));
}

Task<bool> V1PoolConn::reconnect(std::string host, std::int64_t port, std::int64_t wait) {
    // Sent as given, without a range check, so a script can also try a port such as 70000 or a
    // negative wait.
    messages_json params = messages_json::array({host, port, wait});
    std::string out_line_13 = R"({"id":null,"method":"client.reconnect","params":)" + json_text(params) + "}";
    co_return co_await send_line(std::move(out_line_13));
}

// Checks a submit without changing the connection. Each early return leaves valid unset and names
// the first check that failed; fields read up to then are filled in. The hash is present only if
// the header could be built.
SubmitRecord V1PoolConn::judge_submit(std::uint64_t id, const std::vector<std::string>& p) const {
    SubmitRecord r;
    r.id = id;
    // Worker, job id, extranonce2, ntime and nonce are required; a sixth value, the version bits,
    // is optional.
    if (p.size() < 5) {
        r.reason = "too few params";
        return r;
    }
    r.worker = p[0];
    r.job_id = p[1];
    r.extranonce2 = p[2];
    r.ntime = p[3];
    r.nonce = p[4];
    if (p.size() > 5) r.version_bits = p[5];
    const auto job_it = m_jobs.find(r.job_id);
    if (job_it == m_jobs.end()) {
        r.reason = "unknown job";
        return r;
    }
    const SimJob& job = job_it->second;
    auto cb1 = hex::decode(job.coinbase1);
    auto en1 = hex::decode(m_extranonce1);
    auto en2 = hex::decode(r.extranonce2);
    auto cb2 = hex::decode(job.coinbase2);
    auto prev = hex::decode(job.prev_hash);
    if (!cb1 || !en1 || !en2 || !cb2 || !prev || prev->size() != 32) {
        r.reason = "bad hex";
        return r;
    }
    // Counted in decoded bytes, so size 4 means eight hex digits.
    if (en2->size() != m_extranonce2_size) {
        r.reason = "extranonce2 size";
        return r;
    }
    std::vector<std::uint8_t> coinbase;
    // The client's extranonce2 sits between the pool's extranonce1 and the second coinbase half.
    // Joined in any other order, the bytes give another transaction hash and so another header.
    for (const auto* part : {&*cb1, &*en1, &*en2, &*cb2}) coinbase.insert(coinbase.end(), part->begin(), part->end());
    auto root = brovand_common::sha256d(std::span<const std::uint8_t>(coinbase));
    // Folds the coinbase hash up the merkle tree. The running hash is always the left half and the
    // branch the right, since the coinbase is a block's first transaction. With no branches the
    // coinbase hash is itself the root.
    for (const auto& branch_text : job.merkle_branches) {
        auto branch = hex::decode(branch_text);
        if (!branch || branch->size() != 32) {
            r.reason = "bad branch";
            return r;
        }
        std::array<std::uint8_t, 64> pair{};
        std::copy(root.begin(), root.end(), pair.begin());
        std::copy(branch->begin(), branch->end(), pair.begin() + 32);
        root = brovand_common::sha256d(std::span<const std::uint8_t>(pair));
    }
    const auto version = parse_u32_hex(job.version);
    const auto nbits = parse_u32_hex(job.nbits);
    const auto ntime = parse_u32_hex(r.ntime);
    const auto nonce = parse_u32_hex(r.nonce);
    if (!version || !nbits || !ntime || !nonce) {
        r.reason = "bad number";
        return r;
    }
    std::uint32_t used_version = *version;
    if (r.version_bits) {
        const auto bits = parse_u32_hex(*r.version_bits);
        // A submit may only set bits the mask grants; one bit outside it fails the share.
        if (!bits || (*bits & ~m_version_mask) != 0) {
            r.reason = "version bits outside mask";
            return r;
        }
        // Masked bits come from the client, the rest from the job. Version 00000001, mask 1fffe000
        // and bits 00002000 give 00002001.
        used_version = (*version & ~m_version_mask) | (*bits & m_version_mask);
    }
    // Layout: version at 0, previous hash at 4, merkle root at 36, then time, bits and nonce at
    // 68, 72 and 76, which makes 80 bytes. The numbers are stored little-endian.
    std::array<std::uint8_t, 80> header{};
    store_le32(header.data(), used_version);
    for (std::size_t g = 0; g < 8; ++g) {
        // notify carries the previous hash with the bytes of each 4-byte word reversed, and this
        // turns them back. For g = 0, header bytes 4 to 7 take prev bytes 3, 2, 1, 0; for g = 7,
        // bytes 32 to 35 take 31 down to 28. The words themselves stay in order.
        for (std::size_t b = 0; b < 4; ++b) header[4 + g * 4 + b] = (*prev)[g * 4 + 3 - b];
    }
    std::copy(root.begin(), root.end(), header.begin() + 36);
    store_le32(header.data() + 68, *ntime);
    store_le32(header.data() + 72, *nbits);
    store_le32(header.data() + 76, *nonce);
    const auto hash = brovand_common::sha256d(std::span<const std::uint8_t>(header));
    std::array<std::uint8_t, 32> hash_be{};
    // The hash is read as a little-endian number. Reversed, its highest byte comes first, so the
    // array comparison below, which goes byte by byte from the front, orders it as a number.
    std::reverse_copy(hash.begin(), hash.end(), hash_be.begin());
    r.hash_be = hex::encode(hash_be);
    // The share is held to the difficulty last set on this connection; the job's nbits goes into
    // the header but doesn't decide the verdict.
    const auto target = v1::difficulty::difficulty_to_target(m_difficulty);
    r.valid = hash_be <= target;
    if (!r.valid) r.reason = "above target";
    return r;
}

// Handles one submit and returns its record, whether the share was valid or not. Other lines on
// the way are read and passed over without an answer. The answer follows reply and not the
// verdict, so a test can reject a good share or accept a bad one.
Task<std::optional<SubmitRecord>> V1PoolConn::serve_submit(SubmitReply reply) {
    for (;;) {
        std::optional<std::string> line = co_await read_line();
        if (!line) co_return std::nullopt;
        auto parsed = v1::messages::parse_json_limited(*line);
        if (!parsed || !parsed->is_object() || parsed->value("method", std::string()) != "mining.submit") continue;
        const messages_json& v = *parsed;
        const std::uint64_t id = v.contains("id") && v["id"].is_number_unsigned() ? v["id"].get<std::uint64_t>() : 0;
        std::vector<std::string> params;
        if (v.contains("params") && v["params"].is_array()) {
            // A parameter that isn't a string is kept as its JSON text, so a bare 5 becomes "5"
            // and the positions don't shift.
            for (const auto& p : v["params"]) params.push_back(p.is_string() ? p.get<std::string>() : json_text(p));
        }
        SubmitRecord record = judge_submit(id, params);
        // Logged before the answer is sent, so a client that has seen its answer can rely on the
        // submit being in the pool's log.
        m_sim->m_submits.push_back(record);
        brovand_common::sim::keep_newest_in_long_run(m_sim->m_submits);
        (void)co_await answer_submit(id, reply);
        // Comes after the answer, so the share that sets off an outage is still answered before
        // the connections go down. Invalid shares count too.
        m_sim->share_taken();
        co_return record;
    }
}

Task<bool> V1PoolConn::answer_submit(std::uint64_t id, SubmitReply reply) {
    // Answers under an id the client didn't use for this submit: 7 becomes 100007.
    const std::uint64_t answer_id = reply.uncorrelated ? id + 100000 : id;
    switch (reply.kind) {
        case SubmitReply::Kind::True: {
            std::string out_line_14 = fmt::format(R"({{"id":{},"result":true,"error":null}})", answer_id);
            co_return co_await send_line(std::move(out_line_14));
        }
        case SubmitReply::Kind::False: {
            std::string out_line_15 = fmt::format(R"({{"id":{},"result":false,"error":null}})", answer_id);
            co_return co_await send_line(std::move(out_line_15));
        }
        case SubmitReply::Kind::Null: {
            std::string out_line_16 = fmt::format(R"({{"id":{},"result":null,"error":null}})", answer_id);
            co_return co_await send_line(std::move(out_line_16));
        }
        case SubmitReply::Kind::Error: {
            messages_json err = messages_json::array({reply.code, reply.message, nullptr});
            std::string out_line_17 = fmt::format(R"({{"id":{},"result":null,"error":{}}})", answer_id, json_text(err));
            co_return co_await send_line(std::move(out_line_17));
        }
        // Sends nothing and still returns true, as no write has failed.
        case SubmitReply::Kind::Never: co_return true;
    }
    co_return true;
}

// ---- Listener -----------------------------------------------------------------

struct V1PoolSim::Impl {
    tcp::acceptor acceptor;
    // Set once in start() and shared by the TLS streams made in accept(); null means plain TCP.
    std::unique_ptr<asio::ssl::context> tls;
    // Kept: the acceptor has no endpoint while an outage has it closed.
    std::uint16_t port = 0;

    std::shared_ptr<LiveConnections> live = std::make_shared<LiveConnections>();
    // Guards the outage: it starts on whichever worker judged the share.
    std::mutex mutex;
    std::optional<std::chrono::milliseconds> armed_outage;
    std::function<void(bool)> on_outage;
    // Set from the moment an outage starts until the pool listens again. It is a fixed point in
    // time, so the outage runs from the share and not from the next accept call.
    std::optional<std::chrono::steady_clock::time_point> gone_until;

    explicit Impl(const Executor& executor) : acceptor(executor) {}
};

V1PoolSim::V1PoolSim(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
V1PoolSim::~V1PoolSim() = default;

// The pool listens when this returns, so clients can connect before the first accept() and wait in
// the backlog. If the certificate or key doesn't load, the half-built Impl is destroyed and its
// port freed.
std::expected<std::unique_ptr<V1PoolSim>, std::string> V1PoolSim::start(Executor executor, Options options) {
    auto impl = std::make_unique<Impl>(executor);
    if (auto listening = listen_on_loopback(impl->acceptor); !listening) return std::unexpected(listening.error());
    impl->port = impl->acceptor.local_endpoint().port();
    if (options.tls) {
        impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        boost::system::error_code ec;
        impl->tls->use_certificate_chain(asio::buffer(options.tls->server_cert_pem), ec);
        // Skipped after a certificate error, since a second call would overwrite ec and hide it.
        if (!ec) impl->tls->use_private_key(asio::buffer(options.tls->server_key_pem), asio::ssl::context::pem, ec);
        if (ec) return std::unexpected("tls: " + ec.message());
    }
    return std::unique_ptr<V1PoolSim>(new V1PoolSim(std::move(impl)));
}

std::uint16_t V1PoolSim::port() const { return m_impl->port; }

std::string V1PoolSim::url() const {
    // TLS clients compare the host in the URL with the certificate, so it is a name here, to be
    // matched by a DNS:localhost entry.
    if (m_impl->tls) return fmt::format("stratum+tls://localhost:{}", port());
    return fmt::format("stratum+tcp://127.0.0.1:{}", port());
}

// Good for one outage: the next submit uses it up, and another needs a new call. on_change gets
// true once the connections are shut down and false once the pool listens again.
void V1PoolSim::arm_outage_after_share(std::chrono::milliseconds length, std::function<void(bool gone)> on_change) {
    const std::lock_guard lock(m_impl->mutex);
    m_impl->armed_outage = length;
    m_impl->on_outage = std::move(on_change);
}

void V1PoolSim::share_taken() {
    std::function<void(bool)> on_change;
    {
        const std::lock_guard lock(m_impl->mutex);
        if (!m_impl->armed_outage) return;
        // Set before the sockets are shut down, so a caller who loses its connection and goes
        // straight to accept() already finds the outage in place.
        m_impl->gone_until = std::chrono::steady_clock::now() + *m_impl->armed_outage;
        m_impl->armed_outage.reset();
        // Copied out and called after the lock is released, so the callback may itself arm the
        // next outage without a deadlock.
        on_change = m_impl->on_outage;
    }
    {
        // A shutdown, not a close: the socket may be in a read on another
        // worker; the read ends at once and the connection's owner closes it.
        const std::lock_guard lock(m_impl->live->mutex);
        for (tcp::socket* socket : m_impl->live->sockets) (void)::shutdown(socket->native_handle(), SHUT_RDWR);
    }
    if (on_change) on_change(true);
}

// Returns at once when no outage is on. Otherwise it closes the listener, so new connections are
// refused, waits for the end time and listens again. If that time has already passed, the wait
// ends at once.
Task<void> V1PoolSim::sit_out_outage() {
    std::optional<std::chrono::steady_clock::time_point> until;
    {
        const std::lock_guard lock(m_impl->mutex);
        until = m_impl->gone_until;
    }
    if (!until) co_return;
    boost::system::error_code ec;
    m_impl->acceptor.close(ec);
    asio::steady_timer timer(m_impl->acceptor.get_executor());
    timer.expires_at(*until);
    // Stopped early (the run is ending), the pool listens again at once all
    // the same: a closed acceptor would fail every accept at once.
    (void)co_await timer.async_wait(use_tuple);
    // Listens on the same port again; a port some other program took in the
    // meantime is tried again until it is free.
    while (!listen_on_loopback(m_impl->acceptor, m_impl->port)) {
        timer.expires_after(std::chrono::milliseconds(100));
        auto [stopped] = co_await timer.async_wait(use_tuple);
        // A wait cut short here means the run is ending, so retrying stops and the callback is not
        // told that the pool is back.
        if (stopped) co_return;
    }
    std::function<void(bool)> on_change;
    {
        const std::lock_guard lock(m_impl->mutex);
        // Cleared only once listening has worked, so the next accept() goes straight to the
        // acceptor.
        m_impl->gone_until.reset();
        on_change = m_impl->on_outage;
    }
    if (on_change) on_change(false);
}

// Hands over the next client, with the TLS handshake done if the pool uses TLS. Null stands for a
// failed accept as well as a failed handshake. The handshake is awaited here, so a slow client
// holds up the ones behind it.
Task<std::unique_ptr<V1PoolConn>> V1PoolSim::accept() {
    co_await sit_out_outage();
    auto [ec, socket] = co_await m_impl->acceptor.async_accept(use_tuple);
    if (ec) co_return nullptr;
    // Without it Nagle holds back a small answer behind an unacknowledged
    // one, and a test clock jumps ahead while the bytes wait in the kernel.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto impl = std::make_unique<V1PoolConn::Impl>(std::move(socket));
    if (m_impl->tls) {
        impl->tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(impl->socket), *m_impl->tls);
        auto [hec] = co_await impl->tls->async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (hec) co_return nullptr;
    }
    {
        const std::lock_guard lock(m_impl->live->mutex);
        // Listed only now that the socket has its final place. Impl lives on the heap and is
        // passed on by pointer, so the address stays good when the connection object takes it
        // over.
        m_impl->live->sockets.push_back(&impl->lowest());
    }
    // Set after the entry exists; from here on, close() or the destructor takes it out again. A
    // connection that failed its handshake never gets this far and has nothing to remove.
    impl->live = m_impl->live;
    co_return std::unique_ptr<V1PoolConn>(new V1PoolConn(std::move(impl), this));
}

}  // namespace brovand_stratum::sim
