#pragma once
// A scriptable Stratum V1 pool on loopback (plain TCP, or TLS with a test CA)
// for the V1 client's tests and end-to-end runs.
//
// The test plays the pool: it accepts a connection, reads what the client
// sends, and answers or pushes whatever the case needs, from the ordinary
// (handshake answers, set_difficulty, notify, submit results) to the hostile
// (lines split byte by byte, an endless line, invalid UTF-8, a close in the
// middle of a line, deep JSON). Every line the client sends is recorded, and
// every mining.submit is checked by rebuilding the block header from the job
// it names and hashing it against the current difficulty.
//
// The sim runs on the executor it is given, normally the test's io_context,
// so the client and the pool advance together under a test clock.

#include <brovand_common/runtime.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_stratum::sim {

using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;

// A CA minted for one test run and a server certificate it signed.
struct TestCa {
    std::string ca_cert_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
};

// Mints a fresh CA (EC P-256) and a server certificate for the given DNS
// names and IP addresses.
[[nodiscard]] std::expected<TestCa, std::string> mint_test_ca(const std::vector<std::string>& dns_names,
                                                              const std::vector<std::string>& ip_addresses);

// One job as the pool sends it in mining.notify (hex texts as on the wire).
struct SimJob {
    std::string job_id;
    std::string prev_hash;
    std::string coinbase1;
    std::string coinbase2;
    std::vector<std::string> merkle_branches;
    std::string version;
    std::string nbits;
    std::string ntime;
    bool clean_jobs = true;

    // Block 100000 as a notify: with extranonce1 "06" (size 1), extranonce2
    // "02" and nonce 10572b0f its hash meets difficulty 16384, not 32768.
    [[nodiscard]] static SimJob block_100000();

    // {"id":null,"method":"mining.notify","params":[...]}.
    [[nodiscard]] std::string notify_line() const;
};

// How the pool answers the handshake requests on one connection.
struct HandshakeScript {
    enum class Configure : std::uint8_t { Omit, Mask, NoMask, Error };
    enum class Subscribe : std::uint8_t { Valid, Omit, BadHex, Size0, Size9 };
    enum class Authorize : std::uint8_t { True, False, Error, Omit };

    Configure configure = Configure::Mask;
    std::string configure_mask = "1fffe000";
    Subscribe subscribe = Subscribe::Valid;
    std::string extranonce1 = "06";
    std::uint32_t extranonce2_size = 1;
    Authorize authorize = Authorize::True;
    // Answer authorize before subscribe.
    bool authorize_first = false;
    // Pushed between the answers: before the subscribe answer when set.
    std::optional<SimJob> notify_before_subscribe;
};

// What the handshake requests looked like.
struct HandshakeSeen {
    bool configure = false;
    bool subscribe = false;
    bool authorize = false;
    bool suggest_difficulty = false;
    std::string worker;
    std::string password;
    // Methods in the order they arrived.
    std::vector<std::string> order;
};

// How the pool answers one mining.submit.
struct SubmitReply {
    enum class Kind : std::uint8_t { True, False, Null, Error, Never };
    Kind kind = Kind::True;
    // Error: code and message.
    std::int64_t code = 23;
    std::string message = "Low difficulty share";
    // Answer with an id no submit carried.
    bool uncorrelated = false;

    [[nodiscard]] static SubmitReply error(std::int64_t code, std::string message) {
        return {Kind::Error, code, std::move(message), false};
    }
};

// One mining.submit as the pool received and judged it.
struct SubmitRecord {
    std::uint64_t id = 0;
    std::string worker;
    std::string job_id;
    std::string extranonce2;
    std::string ntime;
    std::string nonce;
    std::optional<std::string> version_bits;
    // The rebuilt header's hash met the connection's difficulty.
    bool valid = false;
    // Why not, when not valid.
    std::string reason;
    // hash_be of the rebuilt header, lower-case hex.
    std::string hash_be;
};

class V1PoolSim;

// The pool's side of one accepted connection.
class V1PoolConn {
public:
    ~V1PoolConn();
    V1PoolConn(const V1PoolConn&) = delete;
    V1PoolConn& operator=(const V1PoolConn&) = delete;

    // The next line from the client without its "\n"; nullopt when the
    // client closed (or the read failed). Recorded in the sim.
    [[nodiscard]] Task<std::optional<std::string>> read_line();

    // Raw bytes, exactly as given.
    [[nodiscard]] Task<bool> send_raw(std::string bytes);
    // `line` plus "\n".
    [[nodiscard]] Task<bool> send_line(std::string line);
    // Each byte in a write of its own.
    [[nodiscard]] Task<bool> send_bytewise(std::string bytes);
    void close();

    // Reads the client's handshake requests and answers them as scripted;
    // returns once the authorize request (and the suggest_difficulty that
    // follows it, when `expect_suggest`) was read.
    [[nodiscard]] Task<HandshakeSeen> serve_handshake(HandshakeScript script, bool expect_suggest);
    // The default script. (No default arguments on these coroutines: a
    // defaulted aggregate argument in a co_await expression trips GCC 12.)
    [[nodiscard]] Task<HandshakeSeen> serve_handshake();

    // Pushes. The sim keeps the jobs and difficulty it sent for the submit
    // checks.
    [[nodiscard]] Task<bool> notify(SimJob job);
    [[nodiscard]] Task<bool> set_difficulty(double difficulty);
    [[nodiscard]] Task<bool> set_extranonce(std::string extranonce1, std::uint32_t size);
    [[nodiscard]] Task<bool> set_version_mask(std::string mask);
    [[nodiscard]] Task<bool> ping(std::string id);
    [[nodiscard]] Task<bool> get_version(std::uint64_t id);
    [[nodiscard]] Task<bool> show_message(std::string text);
    [[nodiscard]] Task<bool> reconnect(std::string host, std::int64_t port, std::int64_t wait);

    // Reads lines until a mining.submit arrives (other lines are recorded
    // only), judges it and answers as told. nullopt when the client closed.
    [[nodiscard]] Task<std::optional<SubmitRecord>> serve_submit(SubmitReply reply);
    // Answers true.
    [[nodiscard]] Task<std::optional<SubmitRecord>> serve_submit();
    // The answer line for a submit that was left unanswered.
    [[nodiscard]] Task<bool> answer_submit(std::uint64_t id, SubmitReply reply);

    // Judges a submit against the jobs and difficulty sent on this connection.
    [[nodiscard]] SubmitRecord judge_submit(std::uint64_t id, const std::vector<std::string>& params) const;

    [[nodiscard]] const std::string& extranonce1() const { return m_extranonce1; }
    [[nodiscard]] double difficulty() const { return m_difficulty; }

    struct Impl;

private:
    friend class V1PoolSim;
    explicit V1PoolConn(std::unique_ptr<Impl> impl, V1PoolSim* sim);

    std::unique_ptr<Impl> m_impl;
    V1PoolSim* m_sim;
    std::string m_extranonce1 = "06";
    std::uint32_t m_extranonce2_size = 1;
    std::uint32_t m_version_mask = 0;
    double m_difficulty = 1.0;
    std::map<std::string, SimJob> m_jobs;
    // Job ids in the order first sent.
    std::deque<std::string> m_job_order;
    static constexpr std::size_t LONG_RUN_JOBS = 64;
    std::string m_pending_subscribe_reply;
};

class V1PoolSim {
public:
    struct Options {
        // Serve TLS with this certificate; plain TCP when absent.
        std::optional<TestCa> tls;
    };

    // Listens on 127.0.0.1 at a free port.
    [[nodiscard]] static std::expected<std::unique_ptr<V1PoolSim>, std::string> start(Executor executor,
                                                                                     Options options = {});
    ~V1PoolSim();
    V1PoolSim(const V1PoolSim&) = delete;
    V1PoolSim& operator=(const V1PoolSim&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "stratum+tcp://127.0.0.1:PORT", or "stratum+tls://localhost:PORT" with TLS.
    [[nodiscard]] std::string url() const;

    // The next connection (TLS handshake done); nullptr when it failed.
    // During an outage it returns only once the pool listens again.
    [[nodiscard]] Task<std::unique_ptr<V1PoolConn>> accept();

    // The pool goes away for `length` once it took its first share (after
    // answering it, whether or not it met the difficulty): every open
    // connection is shut down at once, and from the next accept() the port
    // stops listening, so a client's connects are refused; then it listens
    // again on the same port. `on_change(true)` as it goes and
    // `on_change(false)` as it is back, on the pool's executor. The outage
    // runs on the steady clock: for runs in real time only.
    void arm_outage_after_share(std::chrono::milliseconds length, std::function<void(bool gone)> on_change);

    // Every line received on any connection, in order.
    [[nodiscard]] const std::vector<std::string>& received_lines() const { return m_received; }
    [[nodiscard]] const std::vector<SubmitRecord>& submits() const { return m_submits; }

    struct Impl;

private:
    friend class V1PoolConn;
    explicit V1PoolSim(std::unique_ptr<Impl> impl);
    // A share was answered: starts an armed outage.
    void share_taken();
    // While the pool is gone: stops listening, waits out the outage and
    // listens again on the same port.
    [[nodiscard]] Task<void> sit_out_outage();
    std::unique_ptr<Impl> m_impl;
    std::vector<std::string> m_received;
    std::vector<SubmitRecord> m_submits;
};

// A line of `depth` nested arrays: deeper than any parser here accepts.
[[nodiscard]] std::string deep_json_line(std::size_t depth);

}  // namespace brovand_stratum::sim
