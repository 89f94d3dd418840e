/*
 * Encodes and decodes the payloads a Job Declaration client exchanges, and combines three of them
 * into a custom job candidate. Parsers read fields in wire order through a JdPayloadReader and
 * stop at the first field that fails, returning its error. Encoders use the framing writers in the
 * same order, so a parser and its encoder must change together. assemble_candidate then joins a
 * template, its previous-hash message and a token reply. Nothing here does network I/O; payloads
 * come in and go out as plain bytes.
 */
#include <brovand_stratum/v2/jd.hpp>

#include <brovand_stratum/events.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/panic.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace brovand_stratum::v2::jd {

namespace blog = brovand_common::log;

// Any value other than FullTemplate yields "CoinbaseOnly".
std::string_view to_string(JdMode mode) {
    return mode == JdMode::FullTemplate ? "FullTemplate" : "CoinbaseOnly";
}

// Stores the settings and logs them; no connection is opened. The log reads m_settings because
// `settings` has already been moved from, and the URLs pass through redact_url first.
JobDeclarationClient::JobDeclarationClient(JdSettings settings) : m_settings(std::move(settings)) {
    BROVAND_INFO(LOG_TARGET, "Job Declaration client configured",
                 blog::text("bitcoind", redact_url(m_settings.bitcoind_rpc_url)),
                 blog::text("template_provider", redact_url(m_settings.template_provider_url)),
                 blog::text("job_declarator", redact_url(m_settings.job_declarator_url)),
                 blog::text("mode", to_string(m_settings.mode)));
}

// Builds the starting status from settings alone, with both timestamps set to now_s.
JdRuntimeStatus JdRuntimeStatus::from_settings(const JdSettings& settings, std::uint64_t now_s) {
    JdRuntimeStatus s;
    s.last_connection_attempt_s = now_s;
    s.last_update_s = now_s;
    s.runtime_state = settings.enabled ? "configured" : "disabled";
    s.bitcoind_rpc_url = redact_url(settings.bitcoind_rpc_url);
    s.template_provider_url = redact_url(settings.template_provider_url);
    s.job_declarator_url = redact_url(settings.job_declarator_url);
    s.enabled = settings.enabled;
    // Does not depend on `enabled`: a disabled client with both URLs set reports state "disabled"
    // and still counts as configured.
    s.configured = !settings.template_provider_url.empty() && !settings.job_declarator_url.empty();
    s.protocol_ready = true;
    s.full_template = settings.mode == JdMode::FullTemplate;
    return s;
}

// Expects the bare scheme without "://", and the match is case-sensitive. Any other text gives
// nullopt, leaving the caller to decide what a missing port means.
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) {
    if (scheme == "tp+tcp") return 8442;
    if (scheme == "jd+tcp") return 8443;
    if (scheme == "tcp" || scheme == "sv2" || scheme == "sv2+tcp" || scheme == "stratum2+tcp") return 34255;
    return std::nullopt;
}

Bytes encode_frame(std::uint8_t msg_type, std::span<const std::uint8_t> payload) {
    // Copies the payload because frame_bytes takes ownership of its argument. An oversized payload
    // trips the assertion there.
    return framing::frame_bytes(msg_type, Bytes(payload.begin(), payload.end()));
}

// ---- reader ------------------------------------------------------------------

JdPayloadReader::Result<std::string> JdPayloadReader::read_str0_255() {
    auto b = read_b0_255();
    if (!b) return std::unexpected(std::move(b.error()));
    std::string s(b->begin(), b->end());
    // The field is already consumed when this check fails, so the reader stands after the rejected
    // string.
    if (!brovand_common::text::is_valid_utf8(s)) return std::unexpected(std::string("STR0_255 is not valid UTF-8"));
    return s;
}

// Reads the items one by one, so a short sequence fails at the first item that does not fit, and
// its error gives that item's offset. A count of 0 gives an empty vector.
JdPayloadReader::Result<std::vector<U256>> JdPayloadReader::read_seq0_255_u256() {
    auto n = read_u8();
    if (!n) return std::unexpected(std::move(n.error()));
    std::vector<U256> out;
    out.reserve(*n);
    // The 8-bit index cannot wrap, because the loop ends when it equals the count, which is at
    // most 255.
    for (std::uint8_t i = 0; i < *n; ++i) {
        auto v = read_u256();
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(*v);
    }
    return out;
}

// ---- messages ----------------------------------------------------------------

#define JD_TRY(var, expr)                                      \
    auto var = (expr);                                         \
    if (!var) return std::unexpected(std::move(var.error()))

// Always 6 bytes: the size as a u32, then the sigops as a u16.
Bytes encode_coinbase_output_constraints(std::uint32_t max_additional_size, std::uint16_t max_additional_sigops) {
    Bytes out;
    framing::write_u32(out, max_additional_size);
    framing::write_u16(out, max_additional_sigops);
    return out;
}

// The order of the reads is the wire format, matched by encode_new_template. Bytes after the
// merkle path are left unread.
std::expected<NewTemplate, std::string> parse_new_template(std::span<const std::uint8_t> payload) {
    JdPayloadReader r(payload);
    NewTemplate m;
    // JD_TRY declares `id` as the read's result and returns its error from this function, so `*id`
    // below is valid. It expands to more than one statement and cannot serve as the body of an if
    // without braces.
    JD_TRY(id, r.read_u64());
    m.template_id = *id;
    JD_TRY(future, r.read_bool());
    m.future_template = *future;
    JD_TRY(version, r.read_u32());
    m.version = *version;
    JD_TRY(tx_version, r.read_u32());
    m.coinbase_tx_version = *tx_version;
    JD_TRY(prefix, r.read_b0_255());
    m.coinbase_prefix = std::move(*prefix);
    JD_TRY(sequence, r.read_u32());
    m.coinbase_tx_input_sequence = *sequence;
    JD_TRY(remaining, r.read_u64());
    m.coinbase_tx_value_remaining = *remaining;
    // The number of outputs travels apart from their bytes, which hold no count of their own.
    // assemble_candidate relies on this when it writes one count for the joined list.
    JD_TRY(count, r.read_u32());
    m.coinbase_tx_outputs_count = *count;
    JD_TRY(outputs, r.read_b0_64k());
    m.coinbase_tx_outputs = std::move(*outputs);
    JD_TRY(locktime, r.read_u32());
    m.coinbase_tx_locktime = *locktime;
    JD_TRY(path, r.read_seq0_255_u256());
    m.merkle_path = std::move(*path);
    return m;
}

// Only the three variable-length fields can fail: a prefix over 255 bytes, outputs over 65,535
// bytes or more than 255 path entries. The partly filled buffer is then dropped.
std::expected<Bytes, std::string> encode_new_template(const NewTemplate& m) {
    Bytes out;
    framing::write_u64(out, m.template_id);
    framing::write_bool(out, m.future_template);
    framing::write_u32(out, m.version);
    framing::write_u32(out, m.coinbase_tx_version);
    JD_TRY(a, framing::write_b0_255(out, m.coinbase_prefix));
    framing::write_u32(out, m.coinbase_tx_input_sequence);
    framing::write_u64(out, m.coinbase_tx_value_remaining);
    framing::write_u32(out, m.coinbase_tx_outputs_count);
    JD_TRY(b, framing::write_b0_64k(out, m.coinbase_tx_outputs));
    framing::write_u32(out, m.coinbase_tx_locktime);
    JD_TRY(c, framing::write_seq0_255_u256(out, m.merkle_path));
    return out;
}

// All fields have a fixed width, so a full payload takes 8 + 32 + 4 + 4 + 32 = 80 bytes.
std::expected<SetNewPrevHash, std::string> parse_set_new_prev_hash(std::span<const std::uint8_t> payload) {
    JdPayloadReader r(payload);
    SetNewPrevHash m;
    JD_TRY(id, r.read_u64());
    m.template_id = *id;
    JD_TRY(prev, r.read_u256());
    m.prev_hash = *prev;
    JD_TRY(ts, r.read_u32());
    m.header_timestamp = *ts;
    JD_TRY(bits, r.read_u32());
    m.n_bits = *bits;
    JD_TRY(target, r.read_u256());
    m.target = *target;
    return m;
}

// Cannot fail, since no field carries a length prefix.
Bytes encode_set_new_prev_hash(const SetNewPrevHash& m) {
    Bytes out;
    framing::write_u64(out, m.template_id);
    framing::write_u256(out, m.prev_hash);
    framing::write_u32(out, m.header_timestamp);
    framing::write_u32(out, m.n_bits);
    framing::write_u256(out, m.target);
    return out;
}

std::expected<Bytes, std::string> encode_allocate_mining_job_token(std::string_view coinbase_output_address) {
    std::string_view user = brovand_common::text::trim(coinbase_output_address);
    // An empty or all-whitespace address is replaced by the default identifier, so the field is
    // not sent blank on the caller's account.
    if (user.empty()) user = DEFAULT_USER_IDENTIFIER;
    Bytes out;
    JD_TRY(w, framing::write_str0_255(out, user));
    // The request id is the same constant on each call, so it does not tell two requests apart.
    framing::write_u32(out, TOKEN_REQUEST_ID);
    return out;
}

std::expected<AllocateMiningJobToken, std::string> parse_allocate_mining_job_token(std::span<const std::uint8_t> payload) {
    JdPayloadReader r(payload);
    AllocateMiningJobToken m;
    // This is the JdPayloadReader string read, so an identifier that is not valid UTF-8 ends the
    // parse.
    JD_TRY(user, r.read_str0_255());
    m.user_identifier = std::move(*user);
    JD_TRY(id, r.read_u32());
    m.request_id = *id;
    return m;
}

std::expected<AllocateMiningJobTokenSuccess, std::string> parse_allocate_mining_job_token_success(
    std::span<const std::uint8_t> payload) {
    JdPayloadReader r(payload);
    AllocateMiningJobTokenSuccess m;
    JD_TRY(id, r.read_u32());
    m.request_id = *id;
    // The token is kept as raw bytes with no text check, and assemble_candidate passes it on
    // unchanged.
    JD_TRY(token, r.read_b0_255());
    m.mining_job_token = std::move(*token);
    // These bytes start with a CompactSize count, unlike the template's outputs;
    // assemble_candidate splits the count off.
    JD_TRY(outputs, r.read_b0_64k());
    m.coinbase_outputs = std::move(*outputs);
    return m;
}

// Fails if the token exceeds 255 bytes or the outputs exceed 65,535 bytes.
std::expected<Bytes, std::string> encode_allocate_mining_job_token_success(const AllocateMiningJobTokenSuccess& m) {
    Bytes out;
    framing::write_u32(out, m.request_id);
    JD_TRY(a, framing::write_b0_255(out, m.mining_job_token));
    JD_TRY(b, framing::write_b0_64k(out, m.coinbase_outputs));
    return out;
}

std::expected<AllocateMiningJobTokenError, std::string> parse_allocate_mining_job_token_error(
    std::span<const std::uint8_t> payload) {
    JdPayloadReader r(payload);
    AllocateMiningJobTokenError m;
    JD_TRY(id, r.read_u32());
    m.request_id = *id;
    // Unlike the token, the error code is text and must be valid UTF-8.
    JD_TRY(code, r.read_str0_255());
    m.error_code = std::move(*code);
    return m;
}

std::expected<Bytes, std::string> encode_allocate_mining_job_token_error(const AllocateMiningJobTokenError& m) {
    Bytes out;
    framing::write_u32(out, m.request_id);
    JD_TRY(a, framing::write_str0_255(out, m.error_code));
    return out;
}

// ---- candidate ---------------------------------------------------------------

void write_compact_size(Bytes& out, std::uint64_t n) {
    // Picks the shortest form: 252 becomes FC, 253 becomes FD FD 00, and 65,536 becomes FE 00 00
    // 01 00.
    if (n < 253) {
        framing::write_u8(out, static_cast<std::uint8_t>(n));
    } else if (n <= 0xffff) {
        framing::write_u8(out, 0xfd);
        framing::write_u16(out, static_cast<std::uint16_t>(n));
    } else if (n <= 0xffffffff) {
        framing::write_u8(out, 0xfe);
        framing::write_u32(out, static_cast<std::uint32_t>(n));
    } else {
        framing::write_u8(out, 0xff);
        framing::write_u64(out, n);
    }
}

namespace {

// The count and the offset of the bytes after it.
std::expected<std::pair<std::uint64_t, std::size_t>, std::string> read_compact_size(std::span<const std::uint8_t> b) {
    if (b.empty()) return std::unexpected(std::string("truncated CompactSize"));
    const std::uint8_t first = b[0];
    // Reads the little-endian number after the marker byte. The returned offset includes the
    // marker, so FD 2C 01 gives the count 300 and the offset 3.
    auto wide = [&](std::size_t width, std::string_view name) -> std::expected<std::pair<std::uint64_t, std::size_t>, std::string> {
        if (b.size() < 1 + width) return std::unexpected(fmt::format("truncated CompactSize {}", name));
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(b[1 + i]) << (8 * i);
        return std::pair<std::uint64_t, std::size_t>{v, 1 + width};
    };
    if (first == 0xfd) return wide(2, "u16");
    if (first == 0xfe) return wide(4, "u32");
    if (first == 0xff) return wide(8, "u64");
    // The first byte is the count itself here, so the data starts at offset 1.
    return std::pair<std::uint64_t, std::size_t>{first, 1};
}

}  // namespace

// Joins the outputs of the token reply with those of the template and fills in the remaining job
// fields. The inputs are only read; all changes are made on copies.
std::expected<CustomJobCandidate, std::string> assemble_candidate(const NewTemplate& tmpl, const SetNewPrevHash& prev,
                                                                  const AllocateMiningJobTokenSuccess& token) {
    // The previous hash, timestamp and n_bits are valid only for the template they name, so a
    // mixed pair is rejected before any work.
    if (tmpl.template_id != prev.template_id) {
        return std::unexpected(std::string("template_provider: NewTemplate and SetNewPrevHash template IDs differ"));
    }
    // Also rejects empty outputs: a token reply without any outputs must still carry a count byte
    // of 0.
    auto count = read_compact_size(token.coinbase_outputs);
    if (!count) return std::unexpected(std::move(count.error()));
    Bytes jds_outputs(token.coinbase_outputs.begin() + static_cast<std::ptrdiff_t>(count->second),
                      token.coinbase_outputs.end());
    if (count->first != 0) {
        if (jds_outputs.size() < 8) {
            return std::unexpected(std::string("JDS coinbase output is too short for value allocation"));
        }
        // A Bitcoin output starts with its value as 8 little-endian bytes, so this gives the first
        // output the template's whole remaining value. For 5,000,000,000 the bytes are 00 F2 05 2A
        // 01 00 00 00. Later outputs keep the values they came with.
        for (std::size_t i = 0; i < 8; ++i) {
            jds_outputs[i] = static_cast<std::uint8_t>(tmpl.coinbase_tx_value_remaining >> (8 * i));
        }
    }
    const std::uint64_t total = count->first + tmpl.coinbase_tx_outputs_count;
    // The count can be any 64-bit number, so the sum may wrap. An unsigned sum is smaller than one
    // of its addends exactly when it wrapped.
    if (total < count->first) return std::unexpected(std::string("coinbase output count overflow"));

    Bytes outputs;
    // One count covers both lists, with the token's outputs ahead of the template's: one of each
    // gives 02 and then the two outputs.
    write_compact_size(outputs, total);
    outputs.insert(outputs.end(), jds_outputs.begin(), jds_outputs.end());
    outputs.insert(outputs.end(), tmpl.coinbase_tx_outputs.begin(), tmpl.coinbase_tx_outputs.end());
    // Measured after joining, so the count prefix uses up part of the 65,535 bytes too.
    if (outputs.size() > 0xffff) {
        return std::unexpected(std::string("SetCustomMiningJob coinbase_tx_outputs exceeds B0_64K"));
    }

    CustomJobCandidate c;
    c.template_id = tmpl.template_id;
    c.version = tmpl.version;
    c.coinbase_tx_version = tmpl.coinbase_tx_version;
    c.coinbase_prefix = tmpl.coinbase_prefix;
    c.coinbase_tx_input_sequence = tmpl.coinbase_tx_input_sequence;
    c.coinbase_tx_locktime = tmpl.coinbase_tx_locktime;
    c.merkle_path = tmpl.merkle_path;
    c.prev_hash = prev.prev_hash;
    c.header_timestamp = prev.header_timestamp;
    c.n_bits = prev.n_bits;
    c.mining_job_token = token.mining_job_token;
    c.coinbase_tx_outputs = std::move(outputs);
    // Repeats the count already encoded at the start of coinbase_tx_outputs; the two must stay
    // equal.
    c.coinbase_tx_outputs_count = total;
    return c;
}

#undef JD_TRY

}  // namespace brovand_stratum::v2::jd
