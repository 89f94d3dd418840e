#pragma once
// A scriptable Stratum V2 pool on loopback for the SV2 session's tests and
// end-to-end runs.
//
// The pool answers the Noise NX handshake with its own responder (a static
// key and a certificate signed by an authority key the test makes), then the
// test plays the pool frame by frame: it reads what the client sends and
// pushes whatever the case needs, from the ordinary (setup and channel
// answers, jobs, previous hashes, targets, share results) to the hostile
// (a header announcing a huge payload, a tampered tag, silence). Every share
// the client submits is judged by rebuilding the block header from the jobs,
// previous hash and target sent on the connection and hashing it.
//
// The sim runs on the executor it is given, normally the test's io_context,
// with the test's clock for its delays, so client and pool advance together.

#include <brovand_stratum/sim/noise_responder.hpp>

#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brovand_stratum::sim {

using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;
using Bytes = std::vector<std::uint8_t>;
using Bytes32 = std::array<std::uint8_t, 32>;

// Payloads of the messages a pool sends, in the wire layout.
namespace sv2msg {

[[nodiscard]] Bytes setup_connection_success(std::uint16_t used_version = 2, std::uint32_t flags = 0);
[[nodiscard]] Bytes setup_connection_error(std::uint32_t flags, const std::string& code);
// Without `target` the payload stops after channel_id (the short form).
[[nodiscard]] Bytes open_standard_success(std::uint32_t request_id, std::uint32_t channel_id,
                                          const std::optional<Bytes32>& target_le, const Bytes& extranonce_prefix,
                                          std::optional<std::uint32_t> group_channel_id);
[[nodiscard]] Bytes open_extended_success(std::uint32_t request_id, std::uint32_t channel_id,
                                          const std::optional<Bytes32>& target_le, std::uint16_t extranonce_size,
                                          const Bytes& extranonce_prefix, std::optional<std::uint32_t> group_channel_id);
[[nodiscard]] Bytes open_channel_error(std::uint32_t request_id, const std::string& code);
// `min_ntime` absent: a future job.
[[nodiscard]] Bytes new_mining_job(std::uint32_t channel_id, std::uint32_t job_id, std::optional<std::uint32_t> min_ntime,
                                   std::uint32_t version, const Bytes32& merkle_root);
[[nodiscard]] Bytes new_extended_mining_job(std::uint32_t channel_id, std::uint32_t job_id,
                                            std::optional<std::uint32_t> min_ntime, std::uint32_t version,
                                            bool version_rolling_allowed, const std::vector<Bytes32>& merkle_path,
                                            const Bytes& coinbase_prefix, const Bytes& coinbase_suffix);
[[nodiscard]] Bytes set_new_prev_hash(std::uint32_t channel_id, std::uint32_t job_id, const Bytes32& prev_hash,
                                      std::uint32_t min_ntime, std::uint32_t nbits);
[[nodiscard]] Bytes set_target(std::uint32_t channel_id, const Bytes32& target_le);
[[nodiscard]] Bytes set_extranonce_prefix(std::uint32_t channel_id, const Bytes& prefix);
[[nodiscard]] Bytes set_group_channel(std::uint32_t group_channel_id, const std::vector<std::uint32_t>& channel_ids);
[[nodiscard]] Bytes close_channel(std::uint32_t channel_id, const std::string& reason);
[[nodiscard]] Bytes reconnect(const std::string& host, std::uint16_t port);
[[nodiscard]] Bytes submit_shares_success(std::uint32_t channel_id, std::uint32_t last_sequence_number,
                                          std::uint32_t accepted_count, std::uint64_t shares_sum);
[[nodiscard]] Bytes submit_shares_error(std::uint32_t channel_id, std::uint32_t sequence_number,
                                        const std::string& code);
[[nodiscard]] Bytes set_custom_mining_job_success(std::uint32_t channel_id, std::uint32_t request_id,
                                                  std::uint32_t job_id);
[[nodiscard]] Bytes set_custom_mining_job_error(std::uint32_t channel_id, std::uint32_t request_id,
                                                const std::string& code);

// The little-endian U256 form of a big-endian share target.
[[nodiscard]] Bytes32 target_le(const Bytes32& target_be);

}  // namespace sv2msg

struct SimFrame {
    std::uint16_t extension_type = 0;
    std::uint8_t msg_type = 0;
    Bytes payload;
};

// One share as the pool received and judged it.
struct Sv2ShareRecord {
    bool extended = false;
    std::uint32_t channel_id = 0;
    std::uint32_t sequence_number = 0;
    std::uint32_t job_id = 0;
    std::uint32_t nonce = 0;
    std::uint32_t ntime = 0;
    std::uint32_t version = 0;
    Bytes extranonce;
    // The rebuilt header's hash met the target in force.
    bool valid = false;
    std::string reason;
    // The header hash, big-endian lower-case hex.
    std::string hash_be;
};

struct Sv2PoolOptions {
    NoiseResponderKeys keys;
    // Message 2 in two writes, the second `split_pause` after the first.
    bool split_message2 = false;
    brovand_common::clock::Duration split_pause{};
    // Wait before answering message 1.
    brovand_common::clock::Duration message2_delay{};
};

class Sv2PoolSim;

// The pool's side of one accepted connection.
class Sv2PoolConn {
public:
    ~Sv2PoolConn();
    Sv2PoolConn(const Sv2PoolConn&) = delete;
    Sv2PoolConn& operator=(const Sv2PoolConn&) = delete;

    // Reads message 1 and answers it as the options say. False when the
    // client closed first or the handshake failed.
    [[nodiscard]] Task<bool> serve_handshake();

    // The next decrypted frame; nullopt when the client closed.
    [[nodiscard]] Task<std::optional<SimFrame>> read_frame();
    // Frames until one of `msg_type` (others are recorded only).
    [[nodiscard]] Task<std::optional<SimFrame>> expect(std::uint8_t msg_type);
    // Frames until one of any of `msg_types`.
    [[nodiscard]] Task<std::optional<SimFrame>> expect_any(std::vector<std::uint8_t> msg_types);

    // Encrypts and writes one frame; jobs, previous hashes, targets and
    // prefixes are remembered for the share checks.
    [[nodiscard]] Task<bool> send(std::uint8_t msg_type, Bytes payload);
    // Bytes exactly as given.
    [[nodiscard]] Task<bool> send_raw(Bytes bytes);
    // Only an encrypted header announcing `payload_len` bytes.
    [[nodiscard]] Task<bool> send_header_only(std::uint8_t msg_type, std::uint32_t payload_len);
    // A frame whose payload tag is altered.
    [[nodiscard]] Task<bool> send_tampered(std::uint8_t msg_type, Bytes payload);
    void close();

    // SetupConnection read and answered with Success (or Error with `code`).
    [[nodiscard]] Task<std::optional<SimFrame>> serve_setup();
    [[nodiscard]] Task<std::optional<SimFrame>> serve_setup_error(std::string code);

    // Frames until a SubmitShares; judged and recorded. nullopt when the
    // client closed.
    [[nodiscard]] Task<std::optional<Sv2ShareRecord>> serve_share();
    [[nodiscard]] Sv2ShareRecord judge_share(const SimFrame& frame) const;

    [[nodiscard]] const std::vector<SimFrame>& received() const { return m_received; }

    struct Impl;

private:
    friend class Sv2PoolSim;
    Sv2PoolConn(std::unique_ptr<Impl> impl, Sv2PoolSim* sim);
    void remember(std::uint8_t msg_type, const Bytes& payload);

    struct StdJob {
        std::uint32_t version = 0;
        Bytes32 merkle_root{};
    };
    struct ExtJob {
        std::uint32_t version = 0;
        std::vector<Bytes32> merkle_path;
        Bytes prefix;
        Bytes suffix;
    };

    std::unique_ptr<Impl> m_impl;
    Sv2PoolSim* m_sim;
    std::vector<SimFrame> m_received;
    std::map<std::uint32_t, StdJob> m_standard_jobs;
    std::map<std::uint32_t, ExtJob> m_extended_jobs;
    Bytes m_extranonce_prefix;
    Bytes32 m_prev_hash{};
    std::uint32_t m_nbits = 0;
    // Little-endian; all ones until a target is sent.
    Bytes32 m_target_le{};
};

class Sv2PoolSim {
public:
    // Listens on 127.0.0.1 at a free port; `clock` outlives the sim.
    [[nodiscard]] static std::expected<std::unique_ptr<Sv2PoolSim>, std::string> start(
        Executor executor, brovand_common::clock::Clock& clock, Sv2PoolOptions options);
    ~Sv2PoolSim();
    Sv2PoolSim(const Sv2PoolSim&) = delete;
    Sv2PoolSim& operator=(const Sv2PoolSim&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "stratum2+tcp://127.0.0.1:PORT", with "/KEY" when `key` is set.
    [[nodiscard]] std::string url(const std::optional<std::string>& key = std::nullopt) const;
    // The base58check text of the authority key (version 1), for the URL.
    [[nodiscard]] std::expected<std::string, std::string> authority_key_text() const;

    // The next connection, before its handshake; nullptr when it failed.
    [[nodiscard]] Task<std::unique_ptr<Sv2PoolConn>> accept();
    // An outage: stops listening (a connect is refused from here on), and
    // after `length` on the sim's clock listens on the same port again. Not
    // while an accept waits.
    void stop_listening();
    [[nodiscard]] Task<void> listen_again_after(brovand_common::clock::Duration length);

    Sv2PoolOptions& options() { return m_options; }
    [[nodiscard]] const std::vector<Sv2ShareRecord>& shares() const { return m_shares; }

    struct Impl;

private:
    friend class Sv2PoolConn;
    Sv2PoolSim(std::unique_ptr<Impl> impl, brovand_common::clock::Clock& clock, Sv2PoolOptions options);
    std::unique_ptr<Impl> m_impl;
    brovand_common::clock::Clock* m_clock;
    Sv2PoolOptions m_options;
    std::vector<Sv2ShareRecord> m_shares;
};

// Base58check of `payload` (Bitcoin alphabet, 4-byte double SHA-256 checksum).
[[nodiscard]] std::string encode_base58check(const Bytes& payload);

}  // namespace brovand_stratum::sim
