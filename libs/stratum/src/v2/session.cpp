// One Stratum V2 mining session: connect, Noise handshake, SetupConnection,
// then the receive loop over pool bytes, shares and Job Declaration changes,
// and what the session does with each action of the channel logic.

#include <brovand_stratum/v2/client.hpp>

#include <brovand_stratum/v1/difficulty.hpp>
#include <brovand_stratum/hex.hpp>
#include <brovand_stratum/v2/adapter.hpp>
#include <brovand_stratum/v2/auth.hpp>
#include <brovand_stratum/v2/channel.hpp>
#include <brovand_stratum/v2/jd_candidate.hpp>
#include <brovand_stratum/v2/noise_send.hpp>
#include <brovand_stratum/v2/transport.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>
#include <map>
#include <variant>

namespace brovand_stratum::v2::client {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;
using brovand_common::clock::Clock;
using brovand_common::clock::Instant;
using framing::Bytes;
using framing::U256;

namespace {

constexpr std::string_view TARGET = "brovand_stratum::v2::client";
constexpr std::string_view CHANNEL_TARGET = "brovand_stratum::v2::channel";
constexpr std::string_view CLOSED = "channel closed";

// Anything that is not a whole number in range gives 0: empty text, a stray character or an
// overflow. In base 16 "1f" gives 31, but "0x1f" gives 0 because parsing stops at the x. The plus
// sign is removed by hand, since from_chars does not accept one.
std::uint32_t parse_u32(std::string_view text, int base) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// The share queue, or a wait that never ends once it was found closed. A
// share is put straight into `slot`, so a share taken by a wait that then
// loses its select is not lost. True: the queue is closed.
Task<bool> next_share(mpsc::Receiver<ShareSubmission>* shares, std::optional<ShareSubmission>* slot) {
    std::optional<ShareSubmission> share = co_await shares->recv();
    if (share) {
        *slot = std::move(*share);
        co_return false;
    }
    // An empty result from recv is not yet taken as a closed queue. The probe either finds a share
    // after all or tells a disconnected queue from one that is merely empty.
    auto probe = shares->try_recv();
    if (probe) {
        *slot = std::move(*probe);
        co_return false;
    }
    co_return probe.error().kind == mpsc::TryRecvError::Kind::disconnected;
}

// A Job Declaration change; false when the watch's sender is gone. Never
// ends while the source is off.
Task<bool> next_jd_change(JdWatchReceiver* watch, mpsc::Receiver<int>* never) {
    // With no watch it waits on a channel that nothing is sent on, so this branch of the select
    // stays quiet.
    if (watch == nullptr) {
        (void)co_await never->recv();
        co_return true;
    }
    auto changed = co_await watch->changed();
    co_return changed.has_value();
}

// Pool bytes within the silence limit; the read's result stays in the
// stream (a lost select keeps it for the next turn).
Task<void> next_pool_bytes(transport::Sv2Stream* stream, Clock* clock, Instant deadline) {
    (void)co_await brovand_common::clock::timeout_at(*clock, deadline, stream->wait_read());
}

// What on_share needs in order to submit a share on a custom job: the extranonce it was declared
// with and the channel that accepted it.
struct AcceptedCustomJob {
    Bytes extranonce;
    std::uint32_t channel_id = 0;
};

// What ends the session: nothing yet, a clean end, or an error.
struct Continue {};
// Ends the session without an error; serve turns it into an empty SessionOutcome, while a string
// becomes the error.
struct CleanEnd {};
using Step = std::variant<Continue, CleanEnd, std::string>;

// The part of a connection that follows the handshake. serve waits for events, on_frame turns pool
// messages into actions, on_action carries them out and on_share sends results back. It runs as
// one coroutine that finishes each event before waiting for the next, so its fields need no lock.
// Most of what it works on is held by reference and must outlive it.
class Session {
public:
    Session(Sv2ClientConfig& config, bool& reached, Clock& clock, Sv2Client& client, transport::Sv2Stream& stream)
        : m_config(config), m_reached(reached), m_clock(clock), m_client(client), m_stream(stream) {
        // The highest possible target, which any hash meets, stands until the first TargetChanged
        // arrives.
        m_target.fill(0xff);
    }

    Task<SessionOutcome> serve();

    Task<void> send_stats();

private:
    Task<Step> on_frame(Bytes frame);
    Task<Step> on_action(channel::ChannelAction action);
    Task<Step> on_share(ShareSubmission share);
    Task<void> declare(std::shared_ptr<const jd::CustomJobCandidate> candidate);
    Task<std::expected<void, std::string>> send_frame(Bytes frame);
    // `failure` is a format string with one placeholder, filled with the reason when the
    // dispatcher's queue is closed.
    Task<void> send_job(std::uint32_t job_id, work::StratumJob job, std::string_view failure);
    [[nodiscard]] bool sent_here(std::uint32_t job_id) const;

    // A mask of 0 leaves no version bits to roll.
    [[nodiscard]] std::uint32_t version_mask() const {
        return m_config.config.version_rolling ? m_config.config.version_rolling_mask : 0;
    }
    [[nodiscard]] std::optional<std::uint32_t> channel_id() const {
        return m_client.messages.channel_status().open_channel_id();
    }
    // Whether the channel is opened as extended. run_session decides this before the setup message
    // is built.
    [[nodiscard]] bool extended() const { return m_client.messages.work_selection(); }

    Sv2ClientConfig& m_config;
    // Belongs to the caller and is only ever set to true here, once the session has handed over a
    // job.
    bool& m_reached;
    Clock& m_clock;
    Sv2Client& m_client;
    transport::Sv2Stream& m_stream;
    // Put into each job when it is built, so a change affects later jobs only. It keeps the byte
    // order that difficulty_to_target returns; the open request reverses its own copy.
    U256 m_target{};
    // The last difficulty announced, used for accepted shares when the pool gives no usable sum.
    double m_difficulty = 0.0;
    Instant m_session_start{};
    // When figures were last reported. send_stats renews it, which restarts the interval.
    Instant m_stats_at{};
    // Empty when no Job Declaration source is configured, and emptied again when its sender goes
    // away.
    std::optional<JdWatchReceiver> m_jd;
    // By the job id the pool assigned. Entries go away in send_job, once their id has left
    // m_sent_job_ids.
    std::map<std::uint32_t, AcceptedCustomJob> m_custom_jobs;
    // Extranonce of each recent extended job by job id. The map is ordered, so its first entry is
    // the lowest id, which is the one dropped when the map is full.
    std::map<std::uint32_t, Bytes> m_extended_extranonces;
    // The ids of the jobs this connection handed to the dispatcher, newest
    // last. The share queue outlives a connection: a share found on the work
    // of an earlier one names a job this channel was never given. (One whose
    // id the new connection happens to reuse passes.)
    std::deque<std::uint32_t> m_sent_job_ids;
};

Task<std::expected<void, std::string>> Session::send_frame(Bytes frame) {
    co_return co_await noise::send_encrypted_frame(m_client.noise, m_stream, std::move(frame));
}

// Collects the session's figures and sends them as one event. Values that are not known yet go out
// as 0, as empty text or as an unset field, so it can be called before a channel is open.
Task<void> Session::send_stats() {
    Sv2SessionStats stats;
    stats.cipher_suite = std::string(noise::PROTOCOL_NAME);
    stats.handshake_latency_ms = m_client.noise.handshake_duration_ms().value_or(0);
    stats.pool_pubkey_fingerprint = m_client.noise.server_key_fingerprint().value_or(std::string());
    if (const auto window = m_client.noise.certificate_validity()) {
        stats.certificate_valid_from = window->first;
        stats.certificate_not_after = window->second;
    }
    stats.channel_id = channel_id();
    stats.noise_nonce_tx = m_client.noise.send_nonce();
    stats.noise_nonce_rx = m_client.noise.receive_nonce();
    stats.bytes_encrypted = m_client.noise.plaintext_bytes_sent();
    stats.bytes_decrypted = m_client.noise.plaintext_bytes_received();
    stats.messages_sent = channel::count_sent_messages(m_client.messages.trace());
    stats.messages_received = channel::count_received_messages(m_client.messages.trace());
    // Set here rather than by the callers, so the report made before serve counts too; serve then
    // starts the interval anew.
    m_stats_at = m_clock.now();
    StratumEvent event = StratumEvent::Sv2Session{std::move(stats)};
    co_await send_status(m_config.status_tx, std::move(event));
}

// Shared last step for standard, extended and custom jobs: records the id, queues the job for the
// dispatcher and reports the connection as alive. An id that is not recorded here has its shares
// dropped by on_share.
Task<void> Session::send_job(std::uint32_t job_id, work::StratumJob job, std::string_view failure) {
    m_sent_job_ids.push_back(job_id);
    if (m_sent_job_ids.size() > SENT_JOB_RECORDS) {
        // An id can be in the list more than once. With 7, 8, 7 in it, dropping the first 7 must
        // not erase the record that the later 7 still needs, hence the check below.
        const std::uint32_t dropped = m_sent_job_ids.front();
        m_sent_job_ids.pop_front();
        // A share for a job no longer among the sent ones is dropped, so its
        // custom-job record has no more use.
        if (!sent_here(dropped)) m_custom_jobs.erase(dropped);
    }
    auto sent = co_await m_config.job_tx.send(std::move(job));
    // A closed dispatcher queue is logged and the session goes on; serve ends it when the share
    // queue closes.
    if (!sent) BROVAND_ERROR(TARGET, "{}", fmt::format(fmt::runtime(failure), CLOSED));
    m_reached = true;
    StratumEvent alive = StratumEvent::StateChanged{PoolConnectionState::Alive};
    co_await send_status(m_config.status_tx, std::move(alive));
}

bool Session::sent_here(std::uint32_t job_id) const {
    return std::find(m_sent_job_ids.begin(), m_sent_job_ids.end(), job_id) != m_sent_job_ids.end();
}

// Waits for pool bytes, a Job Declaration change or a share, and handles one event per turn. It
// returns an empty outcome when the share queue closes, the pool closes the connection or asks for
// a reconnect, and an error when reading, decrypting or sending fails, the channel fails or the
// pool stays silent too long.
Task<SessionOutcome> Session::serve() {
    transport::FrameIntake intake(m_config.config.sv2_max_frame_bytes);
    m_session_start = m_clock.now();
    m_stats_at = m_session_start;
    if (m_config.event_sender) m_jd.emplace(*m_config.event_sender);
    // Moved on only by bytes from the pool. Shares and declarations we send do not extend it, so a
    // connection that still accepts writes but returns nothing runs into the limit.
    Instant silence_deadline = m_clock.now() + POOL_SILENCE_LIMIT;
    // Lives outside the loop so that a share taken by a losing branch survives the select.
    std::optional<ShareSubmission> share_slot;
    // Nothing is sent on this channel. The sender is held for the whole loop to keep the channel
    // open, so that waiting on the receiver does not end.
    auto [never_tx, never_rx] = mpsc::channel<int>(1);

    for (;;) {
        // Worked out anew each turn, because m_jd may have been reset in the one before.
        JdWatchReceiver* jd = m_jd ? &*m_jd : nullptr;
        // The index of the result follows the argument order: 0 for pool bytes, 1 for a Job
        // Declaration change, 2 for a share.
        auto event = co_await brovand_common::runtime::select(
            next_pool_bytes(&m_stream, &m_clock, silence_deadline), next_jd_change(jd, &never_rx),
            next_share(&m_config.share_rx, &share_slot));

        // A share taken by a branch that lost is carried out first.
        if (event.index() != 2 && share_slot) {
            ShareSubmission share = std::move(*share_slot);
            share_slot.reset();
            Step step = co_await on_share(std::move(share));
            if (auto* error = std::get_if<std::string>(&step)) co_return std::unexpected(std::move(*error));
        }

        if (event.index() == 2) {
            // True means the queue is closed. Nothing is left to submit for, so this is a normal
            // end and not an error.
            if (std::get<2>(event)) {
                BROVAND_INFO(TARGET, "SV2: share channel closed, shutting down");
                co_return SessionOutcome{};
            }
            // The wait ended with neither a share nor a closed queue, so there is nothing to do
            // this turn.
            if (!share_slot) continue;
            ShareSubmission share = std::move(*share_slot);
            share_slot.reset();
            Step step = co_await on_share(std::move(share));
            if (auto* error = std::get_if<std::string>(&step)) co_return std::unexpected(std::move(*error));
            continue;
        }

        if (event.index() == 1) {
            if (!std::get<1>(event)) {
                // With the watch gone, the next turn passes a null pointer and that branch waits
                // quietly. If it were kept, the branch could fire again at once on every turn.
                m_jd.reset();
                continue;
            }
            std::shared_ptr<const jd::CustomJobCandidate> candidate = m_jd->borrow_and_update()->ready_candidate();
            co_await declare(std::move(candidate));
            continue;
        }

        // next_pool_bytes discards the result of its timeout, so whether data came or time ran out
        // is found out here from the stream and the clock.
        if (!m_stream.read_ready()) {
            if (m_clock.now() >= silence_deadline) {
                co_return std::unexpected(fmt::format(
                    "SV2: no data from pool for {}s — flow appears half-open, failing into reconnect",
                    POOL_SILENCE_LIMIT.count()));
            }
            continue;
        }
        transport::ReadResult read = m_stream.take_read();
        if (!read) co_return std::unexpected(fmt::format("SV2: TCP read error: {}", read.error()));
        // An empty read means that the pool closed its side. This counts as a clean end, unlike a
        // read error.
        if (read->empty()) {
            const auto elapsed = std::chrono::duration<float>(m_clock.now() - m_session_start).count();
            BROVAND_INFO(TARGET, "SV2: pool closed connection after {}s", elapsed, blog::field("session_secs", elapsed));
            co_return SessionOutcome{};
        }
        // Any bytes renew the limit, even if they do not complete a frame.
        silence_deadline = m_clock.now() + POOL_SILENCE_LIMIT;
        intake.append(*read);
        // One read can hold several frames or only part of one. This loop handles the whole ones,
        // and the intake keeps the remainder for the next read.
        for (;;) {
            // The intake decrypts with the client's Noise state, so the receive nonce moves on
            // inside this call.
            auto next = intake.next(&m_client.noise);
            if (!next) {
                const transport::IntakeError& e = next.error();
                // Each case ends the session. The frames form one encrypted stream, and there is
                // no way to find the next boundary once a header or payload could not be read.
                switch (e.kind) {
                    case transport::IntakeError::Kind::HeaderDecrypt:
                        BROVAND_ERROR(TARGET, "SV2: Noise header decrypt failed: {}", e.message);
                        co_return std::unexpected(fmt::format("Noise header decrypt: {}", e.message));
                    case transport::IntakeError::Kind::HeaderSize:
                        co_return std::unexpected(fmt::format("SV2: decrypted header wrong size: {}", e.header_size));
                    case transport::IntakeError::Kind::Oversized: {
                        std::string text =
                            fmt::format("SV2: pool announced oversized inbound frame: {} bytes > cap {} bytes (msg_type 0x{:x})",
                                        e.payload_len, e.cap, e.msg_type);
                        BROVAND_ERROR(TARGET, "{}", text);
                        co_return std::unexpected(std::move(text));
                    }
                    case transport::IntakeError::Kind::PayloadDecrypt:
                        BROVAND_ERROR(TARGET, "SV2: Noise payload decrypt failed: {}", e.message);
                        co_return std::unexpected(fmt::format("Noise payload decrypt: {}", e.message));
                }
            }
            if (!*next) break;
            Step step = co_await on_frame(std::move(**next));
            // A frame can ask for a clean end, as a reconnect request does. Frames still in the
            // intake are then left unhandled.
            if (std::holds_alternative<CleanEnd>(step)) co_return SessionOutcome{};
            if (auto* error = std::get_if<std::string>(&step)) co_return std::unexpected(std::move(*error));
        }
    }
}

// Passes one decrypted frame to the channel logic and carries out the actions it yields, in order.
// The channel logic only decides; sending and reporting happen in on_action.
Task<Step> Session::on_frame(Bytes frame) {
    auto parsed = framing::Sv2Frame::from_bytes(frame);
    if (!parsed) co_return Continue{};  // the intake only yields whole frames
    BROVAND_DEBUG(TARGET, "SV2: decrypted frame", blog::field("msg_type", parsed->header().msg_type),
                  blog::field("payload_len", parsed->header().payload_len));
    (void)m_client.messages.channel().take_pending_actions();
    // Leftover actions were discarded just above, so those collected next come from this frame
    // alone.
    channel::handle_message(m_client.messages, std::move(*parsed));
    std::vector<channel::ChannelAction> actions = m_client.messages.channel().take_pending_actions();
    for (auto& action : actions) {
        Step step = co_await on_action(std::move(action));
        // The first action that ends the session wins, and the ones after it are not carried out.
        if (!std::holds_alternative<Continue>(step)) co_return step;
    }
    co_return Continue{};
}

// Carries out one action; each branch returns, so exactly one applies. Three things end the
// session here: a failed write of the open request, ChannelFailed, both with an error, and
// Reconnect, which ends it cleanly. Other branches return Continue, even when they refuse or skip
// a job.
Task<Step> Session::on_action(channel::ChannelAction action) {
    messages::MiningMessages& m = m_client.messages;
    if (std::holds_alternative<channel::SetupAccepted>(action)) {
        BROVAND_INFO(TARGET, "SV2: SetupConnection accepted, opening mining channel");
        // Raised before use, so each open request on this client carries a new id.
        m_client.request_id += 1;
        const std::uint32_t request_id = m_client.request_id;
        const double d = requested_difficulty(m.nominal_hash_rate());
        // Turns the wanted difficulty into the easiest target we ask the pool for. The bytes are
        // reversed for the message; m_target, used for local jobs, is not.
        const U256 max_target = adapter::reverse_u256(v1::difficulty::difficulty_to_target(d));
        Bytes payload;
        std::uint8_t type = 0;
        if (extended()) {
            payload = messages::encode_open_extended_mining_channel(request_id, m.user_identity(),
                                                                    m.nominal_hash_rate(), max_target);
            type = messages::OPEN_EXTENDED_MINING_CHANNEL;
        } else {
            // The rate is in hashes per second here, so 1e12 is 1 TH/s, and dividing by 1e9 gives
            // GH/s for the log. It is only a warning; the standard channel is opened all the same.
            if (m.nominal_hash_rate() >= 1e12F) {
                BROVAND_WARN(CHANNEL_TARGET,
                             "SV2 Standard mining channel selected at >= 1 TH/s — the 2^32 nonce space exhausts in "
                             "seconds and the channel will stall. Enable work-selection (Extended channel) for any "
                             "BROVA-class miner. (advisory; channel type unchanged)",
                             blog::field("nominal_hashrate_ghs", m.nominal_hash_rate() / 1e9F));
            }
            payload = messages::encode_open_standard_mining_channel(request_id, m.user_identity(),
                                                                    m.nominal_hash_rate(), max_target);
            type = messages::OPEN_STANDARD_MINING_CHANNEL;
        }
        // Recorded before the payload is moved into the frame, while its size can still be read.
        m.trace().record_sent(type, static_cast<std::uint32_t>(payload.size()));
        m.channel_status() = channel::ChannelStatus::open_sent();
        Bytes frame = framing::frame_bytes(type, std::move(payload));
        auto sent = co_await send_frame(std::move(frame));
        // Without an open request no channel can follow, so a failed write ends the session.
        if (!sent) co_return sent.error();
        if (type == messages::OPEN_EXTENDED_MINING_CHANNEL) {
            BROVAND_INFO(TARGET, "SV2: OpenExtendedMiningChannel sent");
        } else {
            BROVAND_INFO(TARGET, "SV2: OpenStandardMiningChannel sent");
        }
        co_return Continue{};
    }
    if (auto* job = std::get_if<channel::StandardJob>(&action)) {
        BROVAND_INFO(TARGET, "SV2: new mining job", blog::field("job_id", job->job_id),
                     blog::field("version", job->version), blog::field("nbits", job->nbits),
                     blog::field("clean_jobs", job->clean_jobs));
        work::StratumJob out =
            adapter::standard_job_to_stratum_job(*job, m_target, adapter::approx_difficulty(m_target), version_mask());
        co_await send_job(job->job_id, std::move(out), "SV2: failed to send job to dispatcher: {}");
        // No timer drives the figures. They are sent along with a new job once the interval has
        // passed, so a pool that sends no jobs also gets no updates shown.
        if (m_clock.now() - m_stats_at >= STATS_INTERVAL) co_await send_stats();
        co_return Continue{};
    }
    if (auto* job = std::get_if<channel::ExtendedJob>(&action)) {
        const std::uint16_t size = m.channel().extranonce_size;
        // A job whose extranonce is longer than 32 bytes is skipped, but the session goes on and
        // later jobs are still taken.
        if (size > 32) {
            BROVAND_WARN(TARGET, "SV2: refusing NewExtendedMiningJob with oversized extranonce_size",
                         blog::field("job_id", job->job_id), blog::field("extranonce_size", size));
            co_return Continue{};
        }
        adapter::ExtendedJobInput in;
        in.coinbase_tx_prefix = job->coinbase_tx_prefix;
        // The pool's prefix and our own extranonce together fill the gap between the two coinbase
        // parts. Both the prefix and the size are read from the channel now, so a change applies
        // from the next job on.
        in.extranonce_prefix = m.channel().extranonce_prefix;
        // Our part starts as zeros of the channel's size. The same bytes are recorded below, where
        // on_share uses their length to check what a share brings along.
        in.extranonce = Bytes(size, 0);
        in.coinbase_tx_suffix = job->coinbase_tx_suffix;
        in.merkle_path = job->merkle_path;
        in.job_id = job->job_id;
        in.version = job->version;
        in.nbits = job->nbits;
        in.ntime = job->ntime;
        in.version_mask = version_mask();
        in.version_rolling_allowed = job->version_rolling_allowed;
        in.prev_hash = job->prev_hash;
        in.share_target = m_target;
        BROVAND_INFO(TARGET, "SV2: new extended mining job", blog::field("job_id", job->job_id),
                     blog::field("version", job->version),
                     blog::field("version_rolling_allowed", job->version_rolling_allowed),
                     blog::field("nbits", job->nbits), blog::field("merkle_path_len", job->merkle_path.size()),
                     blog::field("prefix_bytes", job->coinbase_tx_prefix.size()),
                     blog::field("suffix_bytes", job->coinbase_tx_suffix.size()),
                     blog::field("extranonce_prefix_len", in.extranonce_prefix.size()),
                     blog::field("extranonce_size", size), blog::field("clean_jobs", job->clean_jobs));
        work::StratumJob out = adapter::extended_job_to_stratum_job(in);
        // A clean job makes the earlier ones stale, so the records with lower ids go. With 5 and 6
        // recorded, a clean job 9 leaves only 9. This counts on the pool handing out rising ids.
        if (job->clean_jobs) {
            std::erase_if(m_extended_extranonces, [id = job->job_id](const auto& e) { return e.first < id; });
        }
        m_extended_extranonces.insert_or_assign(job->job_id, in.extranonce);
        // Bounds the map when many jobs arrive without a clean one.
        if (m_extended_extranonces.size() > EXTENDED_EXTRANONCE_RECORDS) {
            m_extended_extranonces.erase(m_extended_extranonces.begin());
        }
        co_await send_job(job->job_id, std::move(out), "SV2: failed to send extended job to dispatcher: {}");
        // An extended channel's session figures move on as a standard one's,
        // or the views would keep the handshake's for as long as it mines.
        if (m_clock.now() - m_stats_at >= STATS_INTERVAL) co_await send_stats();
        co_return Continue{};
    }
    // Stores the new difficulty and its target for the jobs built from now on; jobs already handed
    // out keep the target they were built with.
    if (auto* target = std::get_if<channel::TargetChanged>(&action)) {
        const double d = target->difficulty;
        BROVAND_INFO(TARGET, "SV2: difficulty changed", blog::field("difficulty", d));
        m_difficulty = d;
        m_target = v1::difficulty::difficulty_to_target(d);
        StratumEvent event = StratumEvent::DifficultyChanged{d};
        co_await send_status(m_config.status_tx, std::move(event));
        // A custom job gets its target when the pool accepts it. Declaring the ready candidate
        // again therefore brings a job with the new target, without waiting for the next template.
        if (extended() && channel_id() && m_jd) {
            std::shared_ptr<const jd::CustomJobCandidate> candidate = m_jd->borrow()->ready_candidate();
            if (candidate) co_await declare(std::move(candidate));
        }
        co_return Continue{};
    }
    if (auto* accepted = std::get_if<channel::SharesAccepted>(&action)) {
        // The pool reports a batch as a sum and a count, so a sum of 3000 over 3 shares gives 1000
        // for each. If either figure is 0, the current difficulty is used, which also avoids
        // dividing by zero.
        const double per_share = accepted->new_shares_sum != 0 && accepted->new_submits_accepted_count != 0
                                     ? static_cast<double>(accepted->new_shares_sum) /
                                           static_cast<double>(accepted->new_submits_accepted_count)
                                     : m_difficulty;
        BROVAND_INFO(TARGET, "SV2: shares accepted batch", blog::field("job_id", accepted->job_id),
                     blog::field("last_sequence_number", accepted->last_sequence_number),
                     blog::field("new_submits_accepted_count", accepted->new_submits_accepted_count),
                     blog::field("new_shares_sum", accepted->new_shares_sum),
                     blog::field("per_share_difficulty", per_share));
        // A batch is turned into one event per share. A reported count of 0 is treated as 1, so
        // that the acknowledgement still registers.
        const std::uint32_t count = std::max<std::uint32_t>(accepted->new_submits_accepted_count, 1);
        for (std::uint32_t i = 0; i < count; ++i) {
            m_config.acceptance.record(true);
            StratumEvent event = StratumEvent::ShareAccepted{std::to_string(accepted->job_id), per_share, std::nullopt};
            co_await send_status(m_config.status_tx, std::move(event));
        }
        // Read after the loop, so a single accounting event covers the whole batch.
        const auto [ok, total] = m_config.acceptance.counts();
        StratumEvent accounting = StratumEvent::LocalAccounting{ok, total, m_config.acceptance.acceptance_pct()};
        co_await send_status(m_config.status_tx, std::move(accounting));
        co_return Continue{};
    }
    if (auto* rejected = std::get_if<channel::ShareRejected>(&action)) {
        BROVAND_WARN(TARGET, "SV2: share rejected", blog::field("job_id", rejected->job_id),
                     blog::text("reason", rejected->reason));
        StratumEvent event =
            StratumEvent::ShareRejected{std::to_string(rejected->job_id), -1, rejected->reason, std::nullopt};
        co_await send_status(m_config.status_tx, std::move(event));
        // Recorded before the counts are read, so that the accounting event below includes this
        // rejection.
        m_config.acceptance.record(false);
        const auto [ok, total] = m_config.acceptance.counts();
        StratumEvent accounting = StratumEvent::LocalAccounting{ok, total, m_config.acceptance.acceptance_pct()};
        co_await send_status(m_config.status_tx, std::move(accounting));
        co_return Continue{};
    }
    if (auto* failed = std::get_if<channel::ChannelFailed>(&action)) {
        BROVAND_WARN(TARGET, "SV2: channel disconnected", blog::text("reason", failed->reason));
        // Returned as an error, which makes serve end with the pool's reason in the text.
        co_return fmt::format("SV2 channel: {}", failed->reason);
    }
    if (auto* reconnect = std::get_if<channel::Reconnect>(&action)) {
        BROVAND_INFO(TARGET, "SV2: pool requested reconnect", blog::text("host", reconnect->host),
                     blog::field("port", reconnect->port));
        StratumEvent event = StratumEvent::ReconnectRequested{reconnect->host, reconnect->port, 0};
        co_await send_status(m_config.status_tx, std::move(event));
        // The new host and port are only reported in the event; this session does not connect
        // anywhere itself.
        co_return CleanEnd{};
    }
    if (auto* accepted = std::get_if<channel::CustomJobAccepted>(&action)) {
        // The acceptance carries only ids. The job's contents come from the declaration stored
        // under the same request id, so without that entry nothing can be built.
        std::optional<messages::PendingCustomJob> pending = m.take_pending_custom_job(accepted->request_id);
        if (!pending || !pending->candidate) {
            // Answered after newer declarations had pushed it out.
            BROVAND_WARN(TARGET, "SV2: custom job accepted for a declaration no longer pending; not mined",
                         blog::field("request_id", accepted->request_id), blog::field("job_id", accepted->job_id));
            co_return Continue{};
        }
        // The extranonce is the one that was declared, while prefix and target are those in force
        // now.
        work::StratumJob out =
            adapter::custom_job_to_stratum_job(*pending->candidate, accepted->job_id, m.channel().extranonce_prefix,
                                               pending->extranonce, version_mask(), m_target);
        // If the pool reuses a job id, the newer record replaces the older one. The channel id is
        // stored too, because on_share submits on the channel that accepted the job.
        m_custom_jobs.insert_or_assign(accepted->job_id, AcceptedCustomJob{pending->extranonce, accepted->channel_id});
        co_await send_job(accepted->job_id, std::move(out),
                          "SV2: failed to send accepted custom job to dispatcher: {}");
        StratumEvent event = StratumEvent::JdCustomJobAccepted{accepted->channel_id, accepted->request_id,
                                                               pending->candidate->template_id, accepted->job_id};
        co_await send_status(m_config.status_tx, std::move(event));
        co_return Continue{};
    }
    if (auto* rejected = std::get_if<channel::CustomJobRejected>(&action)) {
        std::optional<messages::PendingCustomJob> pending = m.take_pending_custom_job(rejected->request_id);
        // Template id 0 is reported when the declaration is no longer pending.
        const std::uint64_t template_id = pending && pending->candidate ? pending->candidate->template_id : 0;
        StratumEvent event =
            StratumEvent::JdCustomJobRejected{rejected->channel_id, rejected->request_id, template_id, rejected->reason};
        co_await send_status(m_config.status_tx, std::move(event));
        co_return Continue{};
    }
    if (auto* group = std::get_if<channel::GroupChannel>(&action)) {
        BROVAND_INFO(TARGET, "SV2: group channel assigned", blog::field("group_channel_id", group->group_channel_id),
                     blog::field("channel_count", group->channel_ids.size()),
                     blog::debug("current_channel_id", channel_id()));
        co_return Continue{};
    }
    if (auto* prefix = std::get_if<channel::ExtranoncePrefix>(&action)) {
        BROVAND_INFO(TARGET, "SV2: extranonce prefix changed", blog::field("channel_id", prefix->channel_id),
                     blog::field("prefix_len", prefix->prefix.size()),
                     blog::debug("current_channel_id", channel_id()));
        // Nothing is stored here, because jobs read the prefix from m.channel() when they are
        // built.
        co_return Continue{};
    }
    // An action without a branch above has no effect on the session.
    co_return Continue{};
}

// Declares a custom job to the pool and reports how it went. A failure becomes a rejection event
// and does not end the session. Acceptance comes later as a separate message, handled by the
// CustomJobAccepted branch of on_action.
Task<void> Session::declare(std::shared_ptr<const jd::CustomJobCandidate> candidate) {
    // Read before the candidate is moved away below, because the failure event needs it. A null
    // candidate counts as 0.
    const std::uint64_t template_id = candidate ? candidate->template_id : 0;
    auto* noise_state = &m_client.noise;
    auto* stream = &m_stream;
    // The lambda holds copies of two pointers rather than `this`. Both objects belong to
    // run_session and outlive the call awaited below.
    messages::FrameSender sender = [noise_state, stream](Bytes frame) {
        return noise::send_encrypted_frame(*noise_state, *stream, std::move(frame));
    };
    messages::DeclareOutcome outcome =
        co_await messages::declare_custom_job(m_client.messages, std::move(candidate), std::move(sender));
    if (auto* declared = std::get_if<messages::Declared>(&outcome)) {
        BROVAND_INFO(TARGET, "SV2: declared custom mining job to upstream pool",
                     blog::field("channel_id", declared->channel_id), blog::field("request_id", declared->request_id),
                     blog::field("template_id", declared->template_id));
        StratumEvent event =
            StratumEvent::JdCustomJobDeclared{declared->channel_id, declared->request_id, declared->template_id};
        co_await send_status(m_config.status_tx, std::move(event));
    } else if (auto* failed = std::get_if<messages::DeclareFailed>(&outcome)) {
        BROVAND_WARN(TARGET, "SV2: failed to declare custom mining job", blog::text("error", failed->text));
        // There may be no request id when the declaration itself failed, so 0 is sent for it, and
        // also for the channel if none is open. Outcomes other than these two produce no event.
        StratumEvent event = StratumEvent::JdCustomJobRejected{channel_id().value_or(0), 0, template_id, failed->text};
        co_await send_status(m_config.status_tx, std::move(event));
    }
}

// Submits one share in the form its job calls for. A share without an open channel or for an
// unknown job is dropped with a warning and the session goes on; only a failed write ends it.
Task<Step> Session::on_share(ShareSubmission share) {
    messages::MiningMessages& m = m_client.messages;
    const auto open = channel_id();
    if (!open) {
        BROVAND_WARN(TARGET, "SV2: share received but no channel open, dropping");
        co_return Continue{};
    }
    // Text that is not a number becomes 0, and the check below then drops it unless a job 0 was
    // really sent.
    const std::uint32_t job_id = parse_share_decimal(share.job_id);
    if (!sent_here(job_id)) {
        BROVAND_WARN(TARGET, "SV2: share for a job this connection never sent, dropping",
                     blog::text("job_id", share.job_id));
        co_return Continue{};
    }
    // Nonce and time arrive as hex text while the job id above is decimal, hence the two parsers.
    const std::uint32_t nonce = parse_share_hex(share.nonce);
    const std::uint32_t ntime = parse_share_hex(share.ntime);
    const std::uint32_t version = share.version.value_or(0);
    BROVAND_DEBUG(TARGET, "SV2: submitting share", blog::field("job_id", job_id), blog::field("nonce", nonce),
                  blog::field("ntime", ntime), blog::field("version", version));
    // An extended share carries the extranonce of the work that found it;
    // one of another size than the job's cannot be that work's.
    auto extranonce_of = [&share](const Bytes& recorded) {
        // With 8 bytes recorded, 16 hex digits are used as sent, whereas 14 digits (7 bytes) or
        // invalid hex fall back to the recorded bytes.
        std::expected<Bytes, hex::HexError> sent = hex::decode(share.extranonce2);
        return sent && sent->size() == recorded.size() ? std::move(*sent) : recorded;
    };
    Bytes frame;
    // The extended records are searched first, so an id found in both maps is submitted as an
    // extended job with that extranonce. Custom jobs come next, and an id in neither map takes the
    // standard form, which has no extranonce.
    if (const auto it = m_extended_extranonces.find(job_id); it != m_extended_extranonces.end()) {
        frame = m.build_submit_shares_extended(*open, job_id, nonce, ntime, version, extranonce_of(it->second));
    } else if (const auto custom = m_custom_jobs.find(job_id); custom != m_custom_jobs.end()) {
        // Uses the channel that accepted the custom job instead of the one reported as open now.
        frame = m.build_submit_shares_extended(custom->second.channel_id, job_id, nonce, ntime, version,
                                               extranonce_of(custom->second.extranonce));
    } else {
        frame = m.build_submit_shares_standard(*open, job_id, nonce, ntime, version);
    }
    auto sent = co_await send_frame(std::move(frame));
    if (!sent) {
        BROVAND_ERROR(TARGET, "SV2: failed to send share", blog::text("e", sent.error()));
        // The frame's nonces may be spent without the pool having seen it, so the session ends
        // instead of trying again.
        co_return fmt::format("SV2 share send: {}", sent.error());
    }
    co_return Continue{};
}

}  // namespace

// Aims at about one share every 5 seconds, as a share of difficulty 1 takes about 2^32 hashes. At
// 1e12 hashes per second this gives 5e12 / 4294967295, about 1164. The limits take effect below
// about 2.2e11 hashes per second, where it stays at 256, and above about 8.6e14, where it stays at
// 1,000,000.
double requested_difficulty(float nominal_hash_rate) {
    const double d = static_cast<double>(nominal_hash_rate) * 5.0 / 4294967295.0;
    return std::clamp(d, 256.0, 1'000'000.0);
}

// Both return 0 for text that cannot be parsed, so a caller cannot tell it from a real zero.
std::uint32_t parse_share_decimal(std::string_view text) { return parse_u32(text, 10); }
std::uint32_t parse_share_hex(std::string_view text) { return parse_u32(text, 16); }

// Takes one connection through its whole life: TCP connect, Noise handshake, SetupConnection, then
// serve until the session ends. Any failure before serve returns an error at once. `config`,
// `reached_mining` and `clock` are references held across suspensions, so they must outlive the
// returned task.
Task<SessionOutcome> Sv2Client::run_session(std::string host, std::uint16_t port, Sv2ClientConfig& config,
                                            bool& reached_mining, Clock& clock) {
    const std::string address = fmt::format("{}:{}", host, port);
    auto connected = co_await transport::Sv2Stream::connect(clock, host, port, CONNECT_TIMEOUT);
    if (!connected) {
        const transport::ConnectError& e = connected.error();
        switch (e.kind) {
            case transport::ConnectError::Kind::Timeout:
                co_return std::unexpected(fmt::format("TCP connect timeout to {}", address));
            case transport::ConnectError::Kind::Io:
                co_return std::unexpected(fmt::format("TCP connect to {} failed: {}", address, e.message));
            case transport::ConnectError::Kind::NoDelay:
                co_return std::unexpected(fmt::format("set_nodelay failed: {}", e.message));
        }
    }
    transport::Sv2Stream stream = std::move(*connected);
    BROVAND_INFO(TARGET, "SV2: TCP connected to {}", address);

    const router::RouterEndpoint endpoint = primary_sv2_endpoint(config);
    Sv2Client client(endpoint.worker, config.nominal_hashrate_ghs);
    // The certificate window is checked against the session's wall clock.
    client.noise = noise::NoiseInitiator([wall = &clock] {
        const auto since = wall->wall_now().time_since_epoch();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
        // Clamped like system_unix_now, so a clock before 1970 does not turn into a huge number.
        return secs < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(secs);
    });

    // Either this switch or an enabled Job Declaration source is enough for an extended channel.
    // Both are settled before the setup message is built, and on_action reads the same setting
    // when it opens the channel.
    if (config.config.sv2_extended_channel) {
        client.messages.set_work_selection(true);
        BROVAND_INFO(TARGET, "SV2: extended-channel mode enabled by config");
    }
    if (config.event_sender && config.event_sender->borrow()->enabled) {
        client.messages.set_work_selection(true);
        BROVAND_INFO(TARGET, "SV2: work-selection mode enabled; will open an extended channel for JD custom jobs");
    }

    auto key = auth::parse_authority_key(endpoint.url);
    if (key) {
        BROVAND_INFO(TARGET, "SV2: pinned pool authority key from URL — server certificate will be verified (BIP340)");
        // Must come after client.noise was replaced above, which would discard the key, and before
        // handshake_finish, which decides by it whether the certificate is checked.
        client.noise.set_authority_key(*key);
    } else if (key.error().kind == auth::AuthorityKeyError::Kind::Missing) {
        BROVAND_WARN(TARGET,
                     "SV2: no authority key in pool URL — operating in TOFU mode (active MITM possible). Append the "
                     "pool's base58check authority key to the SV2 URL to enable verification.");
    } else {
        // A key that is present but malformed stops the connection. Treating it like a missing one
        // would let a typing error silently turn off the verification the user asked for.
        co_return std::unexpected(fmt::format("SV2: pool URL carries an invalid authority key ({}). Refusing to "
                                              "connect — fix the SV2 URL or remove the key for explicit TOFU.",
                                              key.error().reason));
    }

    auto seed = noise::random_handshake_seed();
    if (!seed) co_return std::unexpected(fmt::format("Noise handshake start failed: {}", seed.error()));
    auto message1 = client.noise.handshake_start(*seed);
    if (!message1) co_return std::unexpected(fmt::format("Noise handshake start failed: {}", message1.error()));
    BROVAND_INFO(TARGET, "SV2: Noise -> e sent ({} bytes)", message1->size());
    // The first message goes out as plain bytes without a frame header, since no keys exist yet.
    auto wrote = co_await stream.write_all(*message1);
    if (!wrote) co_return std::unexpected(fmt::format("Failed to send Noise act1: {}", wrote.error()));

    auto answer = co_await transport::read_handshake_response(stream, clock);
    if (!answer) {
        const transport::HandshakeReadError& e = answer.error();
        switch (e.kind) {
            case transport::HandshakeReadError::Kind::Timeout:
                co_return std::unexpected(std::string("Noise handshake timeout (15s)"));
            case transport::HandshakeReadError::Kind::Io:
                co_return std::unexpected(fmt::format("Failed to read Noise response: {}", e.message));
            case transport::HandshakeReadError::Kind::Closed:
                co_return std::unexpected(std::string("Server closed connection during Noise handshake"));
        }
    }
    BROVAND_INFO(TARGET, "SV2: Noise <- response ({} bytes)", answer->size());
    // From here on both directions are encrypted; before this succeeds, send_encrypted_frame would
    // return an error.
    auto finished = client.noise.handshake_finish(*answer);
    if (!finished) co_return std::unexpected(fmt::format("Noise handshake finish failed: {}", finished.error()));
    BROVAND_INFO(TARGET, "SV2: Noise_NX handshake COMPLETE -- encrypted transport active");

    Session session(config, reached_mining, clock, client, stream);
    // Sent right after the handshake, so latency, fingerprint and certificate window are known
    // before the first job.
    co_await session.send_stats();

    client.messages.set_endpoint(host, port);
    Bytes setup = client.messages.build_setup_connection();
    // Taken before the buffer is moved into the call below.
    const std::size_t setup_len = setup.size();
    auto sent = co_await noise::send_encrypted_frame(client.noise, stream, std::move(setup));
    if (!sent) co_return std::unexpected(sent.error());
    BROVAND_INFO(TARGET, "SV2: SetupConnection sent ({} bytes plaintext)", setup_len);
    StratumEvent connecting = StratumEvent::StateChanged{PoolConnectionState::Connecting};
    co_await send_status(config.status_tx, std::move(connecting));

    // Awaited here rather than handed back, because session, stream and client are locals of this
    // coroutine and must stay alive while serve runs.
    co_return co_await session.serve();
}

}  // namespace brovand_stratum::v2::client
