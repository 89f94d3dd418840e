// Job intake: a pool's mining.notify becomes a StratumJob on the job queue,
// and the current job is re-sent when the session's parameters change.

#include <brovand_stratum/hex.hpp>
#include <brovand_stratum/v1/client.hpp>
#include <brovand_stratum/v1/difficulty.hpp>

#include "v1/client_internal.hpp"

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <atomic>
#include <string>

namespace brovand_stratum::v1::client {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;

namespace {

constexpr std::string_view TARGET = "brovand_stratum::v1::client";
constexpr std::string_view NOTIFY_TARGET = "stratum_v1";

// Counts the well-formed notifies of the process; only the first two are
// dumped in full.
std::atomic<std::uint64_t> g_notify_counter{0};

std::string list_debug(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += brovand_common::text::debug_str(items[i]);
    }
    out += "]";
    return out;
}

}  // namespace

std::expected<work::Bytes32, StratumV1Error> decode_hex32(std::string_view text) {
    auto bytes = hex::decode(text);
    if (!bytes) return std::unexpected(StratumV1Error::parse("bad hex: " + bytes.error().message()));
    if (bytes->size() != 32) {
        return std::unexpected(StratumV1Error::parse("expected 32 bytes, got " + std::to_string(bytes->size())));
    }
    work::Bytes32 out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

std::expected<std::uint32_t, std::string> parse_hex_u32(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        const int d = brovand_common::hex_digit_value(c);
        if (d < 0) return std::unexpected(std::string("invalid digit found in string"));
        value = value * 16 + static_cast<std::uint64_t>(d);
        if (value > 0xffffffffULL) return std::unexpected(std::string("number too large to fit in target type"));
    }
    return static_cast<std::uint32_t>(value);
}

Task<bool> StratumV1Client::handle_notify(messages::ServerMessage message) {
    const auto* notify = std::get_if<messages::Notify>(&message);
    if (notify == nullptr) co_return false;

    work::StratumJob job;
    std::string reason;
    auto fail = [&reason](std::string text) { reason = std::move(text); };
    if (auto prev = decode_hex32(notify->prev_hash); prev) {
        job.prev_hash = *prev;
    } else {
        fail("prev_hash: " + prev.error().message());
    }
    if (reason.empty()) {
        if (auto cb1 = hex::decode(notify->coinbase1); cb1) {
            job.coinbase1 = std::move(*cb1);
        } else {
            fail("coinbase1: " + cb1.error().message());
        }
    }
    if (reason.empty()) {
        if (auto cb2 = hex::decode(notify->coinbase2); cb2) {
            job.coinbase2 = std::move(*cb2);
        } else {
            fail("coinbase2: " + cb2.error().message());
        }
    }
    for (const std::string& branch : notify->merkle_branches) {
        if (!reason.empty()) break;
        if (auto b = decode_hex32(branch); b) {
            job.merkle_branches.push_back(*b);
        } else {
            fail("merkle_branch: " + b.error().message());
        }
    }
    struct NumberField {
        const char* name;
        const std::string* text;
        std::uint32_t* out;
    };
    const NumberField numbers[] = {{"version", &notify->version, &job.version},
                                   {"nbits", &notify->nbits, &job.nbits},
                                   {"ntime", &notify->ntime, &job.ntime}};
    for (const auto& f : numbers) {
        if (!reason.empty()) break;
        if (auto v = parse_hex_u32(*f.text); v) {
            *f.out = *v;
        } else {
            fail(std::string(f.name) + ": " + v.error());
        }
    }
    if (!reason.empty()) {
        if (const std::optional<std::uint64_t> unlogged = malformed_job_log->admit(clock->now())) {
            BROVAND_WARN(NOTIFY_TARGET,
                         "skipping malformed mining.notify job (keeping session + previous job alive) — a single bad "
                         "job must not trigger reconnect+backoff",
                         blog::field("job_id", notify->job_id), blog::field("reason", reason),
                         blog::field("unlogged", *unlogged));
        }
        co_return false;
    }

    const auto target = difficulty::difficulty_to_target(difficulty);
    const std::uint64_t n = g_notify_counter.fetch_add(1);
    if (n < 2) {
        BROVAND_INFO(TARGET, "RAW_NOTIFY[{}]: Full Stratum job data for offline verification", n,
                     blog::field("job_id", notify->job_id), blog::field("version", notify->version),
                     blog::field("prev_hash", notify->prev_hash), blog::field("ntime", notify->ntime),
                     blog::field("nbits", notify->nbits), blog::field("coinbase1", notify->coinbase1),
                     blog::field("coinbase2", notify->coinbase2), blog::field("extranonce1", hex::encode(extranonce1)),
                     blog::field("extranonce2_size", extranonce2_size),
                     blog::Field{"merkle_branches", blog::FieldKind::Debug, list_debug(notify->merkle_branches)});
    }
    if (extranonce2_size == 0 || extranonce2_size > MAX_EXTRANONCE2_SIZE) {
        BROVAND_ERROR(TARGET,
                      "mining.notify arrived with extranonce2_size not yet parsed from mining.subscribe response "
                      "(sentinel 0 = uninitialized; valid range is 1..=max) — dropping this malformed job instead of "
                      "dispatching work at offset 0. This should never happen post-handshake; investigate the "
                      "subscribe/notify ordering if it recurs.",
                      blog::field("extranonce2_size", extranonce2_size), blog::field("max", MAX_EXTRANONCE2_SIZE));
        co_return false;
    }

    job.job_id = notify->job_id;
    job.clean_jobs = notify->clean_jobs;
    job.extranonce1 = extranonce1;
    job.extranonce2_size = extranonce2_size;
    job.version_mask = version_mask;
    job.difficulty = difficulty;
    job.target = target;
    job.merkle_root = {};
    current_job = job;

    auto sent = co_await job_tx.send(std::move(job));
    if (!sent) {
        BROVAND_WARN(TARGET,
                     "Job channel full or closed — work dispatcher may have crashed or is backed up. New jobs can't "
                     "reach the ASICs!");
    } else if (!job_delivered) {
        job_delivered = true;
        StratumEvent alive = StratumEvent::StateChanged{PoolConnectionState::Alive};
        co_await send_status(std::move(alive));
    }

    const bool clean = notify->clean_jobs;
    const std::string prev_short = notify->prev_hash.substr(0, std::min<std::size_t>(16, notify->prev_hash.size()));
    const std::size_t branch_count = notify->merkle_branches.size();
    const double diff = difficulty;
    auto log_job = [&](SharedPoolStatus& s) {
        s.jobs += 1;
        const std::uint64_t total_jobs = s.jobs;
        if (clean) {
            BROVAND_INFO(TARGET,
                         "NEW BLOCK DETECTED — pool sent clean job '{}' (new Bitcoin block found on the network!). "
                         "All previous work is now stale. Switching ASICs to mine on the new block template.",
                         notify->job_id, blog::field("job_id", notify->job_id), blog::field("prev_hash", prev_short),
                         blog::field("merkle_branches", branch_count), blog::field("pool_target_difficulty", diff),
                         blog::field("total_jobs", total_jobs));
        } else {
            BROVAND_DEBUG(TARGET, "New job '{}' received (same block, updated template). Jobs received this session: {}",
                          notify->job_id, total_jobs, blog::field("job_id", notify->job_id),
                          blog::field("difficulty", diff), blog::field("total_jobs", total_jobs));
        }
    };
    status->with(log_job);
    co_return true;
}

Task<void> StratumV1Client::refresh_current_job(std::string reason, bool clean_jobs) {
    if (!current_job) co_return;
    work::StratumJob job = *current_job;
    if (extranonce2_size == 0 || extranonce2_size > MAX_EXTRANONCE2_SIZE) {
        BROVAND_ERROR(TARGET,
                      "refresh_current_job invoked with invalid extranonce2_size (expected 1..=max) — skipping the "
                      "refresh instead of rebuilding a sentinel-sized job. The previous job remains active.",
                      blog::field("extranonce2_size", extranonce2_size), blog::field("reason", reason),
                      blog::field("max", MAX_EXTRANONCE2_SIZE));
        co_return;
    }
    job.extranonce1 = extranonce1;
    job.extranonce2_size = extranonce2_size;
    job.version_mask = version_mask;
    job.difficulty = difficulty;
    job.target = difficulty::difficulty_to_target(difficulty);
    job.clean_jobs = clean_jobs;
    current_job = job;
    auto sent = co_await job_tx.send(std::move(job));
    if (sent) {
        BROVAND_INFO(TARGET, "Rebuilt current job with updated session parameters", blog::field("reason", reason));
    } else {
        BROVAND_WARN(TARGET, "Failed to refresh current job after session parameter change",
                     blog::field("reason", reason));
    }
}

}  // namespace brovand_stratum::v1::client
