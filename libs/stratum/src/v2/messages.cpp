#include <brovand_stratum/v2/messages.hpp>

#include <brovand_stratum/v2/jd_candidate.hpp>

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace brovand_stratum::v2::messages {

using namespace framing;

std::string_view message_name(std::uint8_t msg_type) {
    switch (msg_type) {
        case SETUP_CONNECTION: return "SetupConnection";
        case SETUP_CONNECTION_SUCCESS: return "SetupConnectionSuccess";
        case SETUP_CONNECTION_ERROR: return "SetupConnectionError";
        case CHANNEL_ENDPOINT_CHANGED: return "ChannelEndpointChanged";
        case RECONNECT: return "Reconnect";
        case OPEN_STANDARD_MINING_CHANNEL: return "OpenStandardMiningChannel";
        case OPEN_STANDARD_MINING_CHANNEL_SUCCESS: return "OpenStandardMiningChannelSuccess";
        case OPEN_MINING_CHANNEL_ERROR: return "OpenMiningChannelError";
        case OPEN_EXTENDED_MINING_CHANNEL: return "OpenExtendedMiningChannel";
        case OPEN_EXTENDED_MINING_CHANNEL_SUCCESS: return "OpenExtendedMiningChannelSuccess";
        case NEW_MINING_JOB: return "NewMiningJob";
        case UPDATE_CHANNEL_ERROR: return "UpdateChannelError";
        case CLOSE_CHANNEL: return "CloseChannel";
        case SET_EXTRANONCE_PREFIX: return "SetExtranoncePrefix";
        case SUBMIT_SHARES_STANDARD: return "SubmitSharesStandard";
        case SUBMIT_SHARES_EXTENDED: return "SubmitSharesExtended";
        case SUBMIT_SHARES_SUCCESS: return "SubmitSharesSuccess";
        case SUBMIT_SHARES_ERROR: return "SubmitSharesError";
        case NEW_EXTENDED_MINING_JOB: return "NewExtendedMiningJob";
        case SET_NEW_PREV_HASH: return "SetNewPrevHash";
        case SET_TARGET: return "SetTarget";
        case SET_CUSTOM_MINING_JOB: return "SetCustomMiningJob";
        case SET_CUSTOM_MINING_JOB_SUCCESS: return "SetCustomMiningJobSuccess";
        case SET_CUSTOM_MINING_JOB_ERROR: return "SetCustomMiningJobError";
        case SET_GROUP_CHANNEL: return "SetGroupChannel";
        default: return {};
    }
}

Bytes encode_setup_connection(std::string_view endpoint_host, std::uint16_t endpoint_port, bool work_selection) {
    Bytes out;
    out.reserve(128);
    write_u8(out, 0);   // mining protocol
    write_u16(out, 2);  // min_version
    write_u16(out, 2);  // max_version
    write_u32(out, work_selection ? FLAGS_WORK_SELECTION : FLAGS_STANDARD);
    write_str0_255_cut(out, endpoint_host);
    write_u16(out, endpoint_port);
    write_str0_255_cut(out, "Zelvane");
    write_str0_255_cut(out, "BROVA_OS");
    write_str0_255_cut(out, "brovand");
    write_str0_255_cut(out, "");
    return out;
}

Bytes encode_open_standard_mining_channel(std::uint32_t request_id, std::string_view user_identity,
                                          float nominal_hash_rate, const U256& max_target) {
    Bytes out;
    out.reserve(64);
    write_u32(out, request_id);
    write_str0_255_cut(out, user_identity);
    write_f32(out, nominal_hash_rate);
    write_u256(out, max_target);
    return out;
}

Bytes encode_open_extended_mining_channel(std::uint32_t request_id, std::string_view user_identity,
                                          float nominal_hash_rate, const U256& max_target) {
    Bytes out = encode_open_standard_mining_channel(request_id, user_identity, nominal_hash_rate, max_target);
    write_u16(out, 0);  // min_extranonce_size
    return out;
}

namespace {
void write_share(Bytes& out, const ShareFields& s) {
    write_u32(out, s.channel_id);
    write_u32(out, s.sequence_number);
    write_u32(out, s.job_id);
    write_u32(out, s.nonce);
    write_u32(out, s.ntime);
    write_u32(out, s.version);
}
}  // namespace

Bytes encode_submit_shares_standard(const ShareFields& share) {
    Bytes out;
    out.reserve(24);
    write_share(out, share);
    return out;
}

Bytes encode_submit_shares_extended(const ShareFields& share, std::span<const std::uint8_t> extranonce) {
    Bytes out;
    out.reserve(24 + 33);
    write_share(out, share);
    write_b0_32_cut(out, extranonce);
    return out;
}

std::expected<Bytes, std::string> encode_set_custom_mining_job(const SetCustomMiningJob& job) {
    Bytes out;
    out.reserve(256 + job.coinbase_tx_outputs.size() + 32 * job.merkle_path.size());
    write_u32(out, job.channel_id);
    write_u32(out, job.request_id);
    if (auto r = write_b0_255(out, job.mining_job_token); !r) return std::unexpected(r.error());
    write_u32(out, job.version);
    write_u256(out, job.prev_hash);
    write_u32(out, job.min_ntime);
    write_u32(out, job.nbits);
    write_u32(out, job.coinbase_tx_version);
    if (auto r = write_b0_255(out, job.coinbase_prefix); !r) return std::unexpected(r.error());
    write_u32(out, job.coinbase_tx_input_n_sequence);
    if (auto r = write_b0_64k(out, job.coinbase_tx_outputs); !r) return std::unexpected(r.error());
    write_u32(out, job.coinbase_tx_locktime);
    if (auto r = write_seq0_255_u256(out, job.merkle_path); !r) return std::unexpected(r.error());
    return out;
}

float nominal_hash_rate(float configured_ghs) { return configured_ghs * 1e9F; }

// ---- message trace --------------------------------------------------------

namespace {
std::uint64_t now_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
}  // namespace

void MessageTrace::push(TraceRecord record) {
    if (m_records.size() >= TRACE_CAPACITY) m_records.pop_front();
    m_records.push_back(record);
}

void MessageTrace::record_sent(std::uint8_t msg_type, std::uint32_t payload_len) {
    push({"sent", now_unix_ms(), message_name(msg_type), msg_type, payload_len});
}

void MessageTrace::record_recv(std::uint8_t msg_type, std::uint32_t payload_len) {
    push({"recv", now_unix_ms(), message_name(msg_type), msg_type, payload_len});
}

std::size_t MessageTrace::count_sent_messages() const {
    std::size_t n = 0;
    for (const auto& r : m_records) n += r.direction == "sent" ? 1 : 0;
    return n;
}

std::size_t MessageTrace::count_received_messages() const {
    return m_records.size() - count_sent_messages();
}

// ---- the connection's message state --------------------------------------

MiningMessages::MiningMessages(std::string user_identity, float configured_ghs)
    : m_user_identity(std::move(user_identity)), m_nominal_hash_rate(messages::nominal_hash_rate(configured_ghs)) {}

void MiningMessages::set_endpoint(std::string host, std::uint16_t port) {
    m_endpoint_host = std::move(host);
    m_endpoint_port = port;
}

Bytes MiningMessages::build_setup_connection() {
    Bytes payload = encode_setup_connection(m_endpoint_host, m_endpoint_port, m_work_selection);
    m_trace.record_sent(SETUP_CONNECTION, static_cast<std::uint32_t>(payload.size()));
    m_channel.status = channel::ChannelStatus::setup_sent();
    return frame_bytes(SETUP_CONNECTION, std::move(payload));
}

Bytes MiningMessages::build_submit_shares_standard(std::uint32_t channel_id, std::uint32_t job_id, std::uint32_t nonce,
                                                   std::uint32_t ntime, std::uint32_t version) {
    ++m_share_sequence;
    Bytes payload = encode_submit_shares_standard({channel_id, m_share_sequence, job_id, nonce, ntime, version});
    m_trace.record_sent(SUBMIT_SHARES_STANDARD, static_cast<std::uint32_t>(payload.size()));
    return frame_bytes(SUBMIT_SHARES_STANDARD, std::move(payload));
}

Bytes MiningMessages::build_submit_shares_extended(std::uint32_t channel_id, std::uint32_t job_id, std::uint32_t nonce,
                                                   std::uint32_t ntime, std::uint32_t version,
                                                   std::span<const std::uint8_t> extranonce) {
    ++m_share_sequence;
    Bytes payload =
        encode_submit_shares_extended({channel_id, m_share_sequence, job_id, nonce, ntime, version}, extranonce);
    m_trace.record_sent(SUBMIT_SHARES_EXTENDED, static_cast<std::uint32_t>(payload.size()));
    return frame_bytes(SUBMIT_SHARES_EXTENDED, std::move(payload));
}

std::expected<std::pair<std::uint32_t, Bytes>, std::string> MiningMessages::build_set_custom_mining_job(
    SetCustomMiningJob job) {
    if (!m_channel.status.is_open()) {
        return std::unexpected(std::string("SV2: cannot set custom job before channel open"));
    }
    if (!m_work_selection) return std::unexpected(std::string("SV2: custom jobs require work-selection mode"));
    if (m_custom_request_id < std::numeric_limits<std::uint32_t>::max()) ++m_custom_request_id;
    job.channel_id = m_channel.status.channel_id;
    job.request_id = m_custom_request_id;
    auto payload = encode_set_custom_mining_job(job);
    if (!payload) return std::unexpected(payload.error());
    m_trace.record_sent(SET_CUSTOM_MINING_JOB, static_cast<std::uint32_t>(payload->size()));
    return std::pair<std::uint32_t, Bytes>{job.request_id, frame_bytes(SET_CUSTOM_MINING_JOB, std::move(*payload))};
}

std::expected<std::uint32_t, std::string> MiningMessages::custom_job_channel_id() const {
    if (!m_channel.status.is_open()) return std::unexpected(std::string("SV2: no channel open for custom job"));
    return m_channel.status.channel_id;
}

}  // namespace brovand_stratum::v2::messages

// ---- custom jobs ----------------------------------------------------------

namespace brovand_stratum::v2::messages {

MiningMessages::DeclaredKey MiningMessages::declared_key(const jd::CustomJobCandidate& c) {
    return DeclaredKey{c.prev_hash, c.header_timestamp, c.n_bits, c.template_id};
}

std::variant<NothingToDeclare, PreparedDeclaration, DeclareFailed> MiningMessages::prepare_custom_job_declaration(
    const std::shared_ptr<const jd::CustomJobCandidate>& candidate) {
    if (!m_work_selection || !m_channel.status.is_open() || !candidate) return NothingToDeclare{};
    if (m_last_declared && *m_last_declared == declared_key(*candidate)) return NothingToDeclare{};
    const std::uint16_t extranonce_size = m_channel.extranonce_size;
    if (extranonce_size > 32) {
        return DeclareFailed{
            fmt::format("SV2: extended channel assigned unsupported extranonce_size={}", extranonce_size)};
    }
    auto channel_id = custom_job_channel_id();
    if (!channel_id) return DeclareFailed{channel_id.error()};

    const jd::CustomJobCandidate& c = *candidate;
    SetCustomMiningJob job;
    job.mining_job_token = c.mining_job_token;
    job.version = c.version;
    job.prev_hash = c.prev_hash;
    job.min_ntime = c.header_timestamp;
    job.nbits = c.n_bits;
    job.coinbase_tx_version = c.coinbase_tx_version;
    job.coinbase_prefix = c.coinbase_prefix;
    job.coinbase_tx_input_n_sequence = c.coinbase_tx_input_sequence;
    job.coinbase_tx_outputs = c.coinbase_tx_outputs;
    job.coinbase_tx_locktime = c.coinbase_tx_locktime;
    job.merkle_path = c.merkle_path;
    auto built = build_set_custom_mining_job(std::move(job));
    if (!built) return DeclareFailed{std::move(built.error())};

    auto [request_id, frame] = std::move(*built);
    m_pending_custom_jobs.insert_or_assign(request_id, PendingCustomJob{candidate, Bytes(extranonce_size, 0)});
    if (m_pending_custom_jobs.size() > PENDING_CUSTOM_JOB_RECORDS) {
        m_pending_custom_jobs.erase(m_pending_custom_jobs.begin());
    }
    return PreparedDeclaration{Declared{*channel_id, request_id, c.template_id}, std::move(frame)};
}

void MiningMessages::mark_custom_job_declared(const jd::CustomJobCandidate& candidate) {
    m_last_declared = declared_key(candidate);
}

std::optional<PendingCustomJob> MiningMessages::take_pending_custom_job(std::uint32_t request_id) {
    auto it = m_pending_custom_jobs.find(request_id);
    if (it == m_pending_custom_jobs.end()) return std::nullopt;
    PendingCustomJob job = std::move(it->second);
    m_pending_custom_jobs.erase(it);
    return job;
}

brovand_common::runtime::Task<DeclareOutcome> declare_custom_job(
    MiningMessages& client, std::shared_ptr<const jd::CustomJobCandidate> candidate, FrameSender send) {
    auto prepared = client.prepare_custom_job_declaration(candidate);
    if (std::holds_alternative<NothingToDeclare>(prepared)) co_return DeclareOutcome{NothingToDeclare{}};
    if (auto* failed = std::get_if<DeclareFailed>(&prepared)) co_return DeclareOutcome{std::move(*failed)};
    auto& ready = std::get<PreparedDeclaration>(prepared);
    const Declared declared = ready.declared;
    Bytes frame = std::move(ready.frame);
    const std::expected<void, std::string> sent = co_await send(std::move(frame));
    if (!sent) co_return DeclareOutcome{DeclareFailed{sent.error()}};
    client.mark_custom_job_declared(*candidate);
    co_return DeclareOutcome{declared};
}

}  // namespace brovand_stratum::v2::messages
