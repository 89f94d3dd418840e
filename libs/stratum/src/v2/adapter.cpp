#include <brovand_stratum/v2/adapter.hpp>

#include <brovand_stratum/v1/difficulty.hpp>
#include <brovand_stratum/v2/jd_candidate.hpp>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace brovand_stratum::v2::adapter {

double approx_difficulty(const U256& target_be) {
    if (std::all_of(target_be.begin(), target_be.end(), [](std::uint8_t b) { return b == 0; })) {
        return std::numeric_limits<double>::infinity();
    }
    const double d = v1::difficulty::target_to_difficulty(target_be);
    return std::isfinite(d) ? std::max(d, 1.0) : d;
}

U256 reverse_u256(const U256& value) {
    U256 out = value;
    std::reverse(out.begin(), out.end());
    return out;
}

U256 notify_order_prev_hash(const U256& header_order) {
    U256 out = header_order;
    for (std::size_t i = 0; i < out.size(); i += 4) std::reverse(out.begin() + static_cast<std::ptrdiff_t>(i),
                                                                 out.begin() + static_cast<std::ptrdiff_t>(i + 4));
    return out;
}

U256 merkle_root(std::span<const std::uint8_t> coinbase, std::span<const U256> merkle_path) {
    U256 h = work::double_sha256(coinbase);
    std::array<std::uint8_t, 64> pair{};
    for (const U256& p : merkle_path) {
        std::copy(h.begin(), h.end(), pair.begin());
        std::copy(p.begin(), p.end(), pair.begin() + 32);
        h = work::double_sha256(pair);
    }
    return h;
}

work::StratumJob extended_job_to_stratum_job(const ExtendedJobInput& in) {
    work::StratumJob job;
    job.job_id = std::to_string(in.job_id);
    job.prev_hash = notify_order_prev_hash(in.prev_hash);
    job.target = in.share_target;
    job.difficulty = approx_difficulty(in.share_target);
    job.version = in.version;
    job.nbits = in.nbits;
    job.ntime = in.ntime;
    job.version_mask = in.version_rolling_allowed ? in.version_mask : 0;
    job.coinbase1 = in.coinbase_tx_prefix;
    job.extranonce1 = in.extranonce_prefix;
    job.extranonce2_size = static_cast<std::uint32_t>(in.extranonce.size());
    job.coinbase2 = in.coinbase_tx_suffix;
    job.merkle_branches = in.merkle_path;
    job.clean_jobs = true;
    return job;
}

work::StratumJob standard_job_to_stratum_job(const channel::StandardJob& in, const U256& share_target,
                                             double difficulty, std::uint32_t version_mask) {
    work::StratumJob job;
    job.job_id = std::to_string(in.job_id);
    job.prev_hash = notify_order_prev_hash(in.prev_hash);
    job.target = share_target;
    job.difficulty = difficulty;
    job.merkle_root = in.merkle_root;
    job.version = in.version;
    job.nbits = in.nbits;
    job.ntime = in.ntime;
    job.version_mask = version_mask;
    job.extranonce2_size = 0;
    job.clean_jobs = true;
    return job;
}

namespace {

void append_u32_le(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Bytes build_template_coinbase(const jd::CustomJobCandidate& c, std::span<const std::uint8_t> extranonce_prefix,
                              std::span<const std::uint8_t> extranonce) {
    const std::uint64_t script_len_wide =
        static_cast<std::uint64_t>(c.coinbase_prefix.size()) + extranonce_prefix.size() + extranonce.size();
    const std::uint32_t script_len = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(script_len_wide, std::numeric_limits<std::uint32_t>::max()));

    Bytes tx;
    tx.reserve(4 + 1 + 36 + 5 + script_len_wide + 4 + c.coinbase_tx_outputs.size() + 4);
    append_u32_le(tx, c.coinbase_tx_version);
    tx.push_back(0x01);  // one input
    tx.insert(tx.end(), 32, 0x00);  // spends nothing
    append_u32_le(tx, 0xffffffffU);
    if (script_len < 253) {
        tx.push_back(static_cast<std::uint8_t>(script_len));
    } else if (script_len <= 0xffff) {
        tx.push_back(0xfd);
        tx.push_back(static_cast<std::uint8_t>(script_len));
        tx.push_back(static_cast<std::uint8_t>(script_len >> 8));
    } else {
        tx.push_back(0xfe);
        append_u32_le(tx, script_len);
    }
    tx.insert(tx.end(), c.coinbase_prefix.begin(), c.coinbase_prefix.end());
    tx.insert(tx.end(), extranonce_prefix.begin(), extranonce_prefix.end());
    tx.insert(tx.end(), extranonce.begin(), extranonce.end());
    append_u32_le(tx, c.coinbase_tx_input_sequence);
    tx.insert(tx.end(), c.coinbase_tx_outputs.begin(), c.coinbase_tx_outputs.end());
    append_u32_le(tx, c.coinbase_tx_locktime);
    return tx;
}

work::StratumJob custom_job_to_stratum_job(const jd::CustomJobCandidate& c, std::uint32_t job_id,
                                           std::span<const std::uint8_t> extranonce_prefix,
                                           std::span<const std::uint8_t> extranonce, std::uint32_t version_mask,
                                           const U256& share_target) {
    // The transaction split around the extranonce: what precedes the pool's
    // prefix, and what follows the miner's part (sequence, outputs, lock time).
    const Bytes coinbase = build_template_coinbase(c, extranonce_prefix, extranonce);
    const std::size_t tail = 4 + c.coinbase_tx_outputs.size() + 4;
    const std::size_t head = coinbase.size() - tail - extranonce.size() - extranonce_prefix.size();
    work::StratumJob job;
    job.job_id = std::to_string(job_id);
    job.prev_hash = notify_order_prev_hash(c.prev_hash);
    job.target = share_target;
    job.difficulty = approx_difficulty(share_target);
    job.version = c.version;
    job.nbits = c.n_bits;
    job.ntime = c.header_timestamp;
    job.version_mask = version_mask;
    job.coinbase1.assign(coinbase.begin(), coinbase.begin() + static_cast<std::ptrdiff_t>(head));
    job.extranonce1.assign(extranonce_prefix.begin(), extranonce_prefix.end());
    job.extranonce2_size = static_cast<std::uint32_t>(extranonce.size());
    job.coinbase2.assign(coinbase.end() - static_cast<std::ptrdiff_t>(tail), coinbase.end());
    job.merkle_branches = c.merkle_path;
    job.clean_jobs = true;
    return job;
}

bool tp_require_noise() {
    const auto value = brovand_common::env::var("BROVA_SV2_TP_REQUIRE_NOISE");
    if (!value) return false;
    const std::string v = brovand_common::ascii_case::to_lower(brovand_common::text::trim(*value));
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace brovand_stratum::v2::adapter
