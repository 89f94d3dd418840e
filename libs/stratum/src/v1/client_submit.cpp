// Share submission: the held share passes two filters (ntime drift,
// duplicates) and goes out as mining.submit, remembered until the pool
// answers.

#include <brovand_stratum/v1/client.hpp>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <cctype>
#include <limits>

namespace brovand_stratum::v1::client {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;

namespace {

constexpr std::string_view TARGET = "brovand_stratum::v1::client";
constexpr std::string_view FILTER_TARGET = "stratum_v1";

using brovand_common::num::saturating_add;

// The share's ntime: white space trimmed, leading "0x" prefixes removed,
// then a hexadecimal u32.
std::optional<std::uint32_t> parse_share_ntime(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.remove_suffix(1);
    while (text.starts_with("0x")) text.remove_prefix(2);
    if (text.starts_with('+')) text.remove_prefix(1);
    const auto value = brovand_common::parse_hex_digits(text, 0xffffffffULL);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// The duplicate filter's key: every field that makes a share distinct.
std::string share_key(const ShareSubmission& share) {
    std::string key = share.extranonce2;
    key += '|';
    key += share.ntime;
    key += '|';
    key += share.nonce;
    if (share.version_bits) {
        key += '|';
        key += *share.version_bits;
    }
    return key;
}

std::string optional_debug(const std::optional<std::string>& v) {
    return v ? "Some(" + brovand_common::text::debug_str(*v) + ")" : std::string("None");
}

}  // namespace

Task<std::expected<StratumV1Client::SubmitOutcome, ConnectionError>> StratumV1Client::submit_held_share(
    StratumConnection& connection, const PoolTarget& target, bool donation_connection, std::uint32_t target_index) {
    if (!held_share) co_return SubmitOutcome::Dropped;
    ShareSubmission share = std::move(*held_share);
    held_share.reset();

    if (current_job) {
        if (const auto ntime = parse_share_ntime(share.ntime)) {
            const std::int64_t distance =
                std::abs(static_cast<std::int64_t>(*ntime) - static_cast<std::int64_t>(current_job->ntime));
            if (distance > static_cast<std::int64_t>(NTIME_DRIFT_WINDOW_SECS)) {
                BROVAND_WARN(FILTER_TARGET,
                             "Dropping share pre-submit: ntime drifted beyond the ±2h consensus window vs the current "
                             "job — it cannot be accepted and would only burn a pool reject slot.",
                             blog::field("job_id", share.job_id), blog::field("share_ntime", share.ntime),
                             blog::field("job_ntime", current_job->ntime),
                             blog::field("window_secs", NTIME_DRIFT_WINDOW_SECS));
                co_return SubmitOutcome::Dropped;
            }
        } else {
            BROVAND_DEBUG(FILTER_TARGET, "Unparseable share ntime — submitting anyway (fail-open).",
                          blog::field("share_ntime", share.ntime));
        }
    }

    std::string key = share_key(share);
    bool duplicate = false;
    auto entry = std::find_if(recent_share_keys.begin(), recent_share_keys.end(),
                              [&share](const RecentShareKeys& e) { return e.job_id == share.job_id; });
    if (entry != recent_share_keys.end()) {
        if (entry->keys.size() < DUPLICATE_KEYS_PER_JOB) {
            duplicate = !entry->keys.insert(std::move(key)).second;
        } else {
            duplicate = entry->keys.contains(key);
        }
    } else {
        if (recent_share_keys.size() >= DUPLICATE_FILTER_JOBS) recent_share_keys.pop_front();
        RecentShareKeys fresh;
        fresh.job_id = share.job_id;
        fresh.keys.insert(std::move(key));
        recent_share_keys.push_back(std::move(fresh));
    }
    if (duplicate) {
        BROVAND_DEBUG(FILTER_TARGET,
                      "Dropping duplicate share pre-submit (same job/nonce/version already submitted) — would be a "
                      "guaranteed pool reject.",
                      blog::field("job_id", share.job_id), blog::field("nonce", share.nonce),
                      blog::Field{"version_bits", blog::FieldKind::Debug, optional_debug(share.version_bits)});
        co_return SubmitOutcome::Dropped;
    }

    const std::string& worker = target.worker;
    last_request_id += 1;
    const std::uint64_t id = last_request_id;
    const auto submitted_at = clock->now();

    BROVAND_DEBUG(TARGET, "Submitting share to {} — ASIC found nonce 0x{} for job '{}'.",
                  donation_connection ? "donation pool" : "pool", share.nonce, share.job_id, blog::field("id", id),
                  blog::field("job_id", share.job_id), blog::field("nonce", share.nonce),
                  blog::field("ntime", share.ntime), blog::field("extranonce2", share.extranonce2),
                  blog::Field{"version_bits", blog::FieldKind::Debug, optional_debug(share.version_bits)},
                  blog::field("donation", donation_connection), blog::field("active_pool_index", target_index));

    messages::StratumRequest request;
    request.id = id;
    request.method = "mining.submit";
    request.params = messages::Json::array({worker, share.job_id, share.extranonce2, share.ntime, share.nonce});
    if (share.version_bits) request.params.push_back(*share.version_bits);
    auto sent = co_await connection.send_line(request.to_line());
    if (!sent) {
        held_share = std::move(share);
        co_return std::unexpected(sent.error());
    }

    share.worker = worker;
    pending_submits.push_back(PendingSubmit{std::move(share), submitted_at, id, difficulty});
    std::uint64_t dropped_now = 0;
    if (pending_submits.size() > MAX_PENDING_SUBMITS) {
        const auto now = clock->now();
        const PendingSubmit& oldest = pending_submits.front();
        const std::uint64_t oldest_id = oldest.id;
        const auto oldest_age =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - oldest.sent_at).count();
        std::uint64_t newest_id = oldest_id;
        std::int64_t newest_age = oldest_age;
        while (pending_submits.size() > MAX_PENDING_SUBMITS) {
            newest_id = pending_submits.front().id;
            newest_age = std::chrono::duration_cast<std::chrono::milliseconds>(now - pending_submits.front().sent_at)
                             .count();
            pending_submits.pop_front();
            ++dropped_now;
        }
        dropped_pending_total = saturating_add(dropped_pending_total, dropped_now);
        BROVAND_WARN(TARGET, "Trimming oldest pending submit correlation records to cap queue growth",
                     blog::field("dropped", dropped_now), blog::field("dropped_total", dropped_pending_total),
                     blog::field("oldest_request_id", oldest_id), blog::field("newest_request_id", newest_id),
                     blog::field("oldest_age_ms", oldest_age), blog::field("newest_age_ms", newest_age),
                     blog::field("pending_remaining", MAX_PENDING_SUBMITS));
    }

    const std::size_t pending = pending_submits.size();
    const bool split_second = !donation_connection && split_active && target_index == 1;
    if (donation_connection) donation_shares_submitted = saturating_add(donation_shares_submitted, 1);
    if (split_second) split_second_pool_shares = saturating_add(split_second_pool_shares, 1);
    const std::uint64_t dropped_total = dropped_pending_total;
    status->with([&](SharedPoolStatus& s) {
        s.shares_submitted = saturating_add(s.shares_submitted, 1);
        s.pending_submits = pending;
        if (dropped_now > 0) s.pending_submits_dropped_total = dropped_total;
        if (donation_connection) s.donation_shares_submitted = saturating_add(s.donation_shares_submitted, 1);
        if (split_second) s.split_secondary_shares_submitted = saturating_add(s.split_secondary_shares_submitted, 1);
    });
    co_return SubmitOutcome::Submitted;
}

}  // namespace brovand_stratum::v1::client
