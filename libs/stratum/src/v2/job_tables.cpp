#include <brovand_stratum/v2/job_tables.hpp>

#include "channel_detail.hpp"

#include <brovand_common/log.hpp>

#include <algorithm>

namespace brovand_stratum::v2::channel {

namespace blog = brovand_common::log;
using detail::LOG_TARGET;

void remove_oldest_standard_job(StandardJobTable& table) {
    if (!table.empty()) table.pop_front();
}

void remove_oldest_extended_job(ExtendedJobTable& table) {
    if (!table.empty()) table.pop_front();
}

void prune_standard_jobs(StandardJobTable& table, std::uint32_t min_job_id) {
    std::erase_if(table, [min_job_id](const StandardJobEntry& e) { return e.job_id < min_job_id; });
}

void prune_extended_jobs(ExtendedJobTable& table, std::uint32_t min_job_id) {
    std::erase_if(table, [min_job_id](const ExtendedJobEntry& e) { return e.job_id < min_job_id; });
}

ExtendedJobEntry clone_extended_job(const ExtendedJobEntry& entry) { return entry; }

namespace detail {

namespace {

// The job's min_ntime option sits behind the two ids: a count byte (0: a
// future job, 1: an active job whose min_ntime follows) moves every later
// field by four bytes when present.
struct MinNtime {
    bool present = false;
    std::uint32_t value = 0;
    // Bytes the option takes (1 or 5).
    [[nodiscard]] std::size_t width() const { return present ? 5 : 1; }
};

std::expected<MinNtime, std::string> read_min_ntime(std::span<const std::uint8_t> p) {
    const std::uint8_t count = p[8];
    if (count > 1) return std::unexpected(fmt::format("min_ntime option count {} > 1", count));
    if (count == 0) return MinNtime{};
    if (p.size() < 13) return MinNtime{true, 0};  // the caller's length check reports it
    return MinNtime{true, u32_at(p, 9)};
}

ExtendedJob extended_action(const ExtendedJobEntry& e, const CurrentPrevHash& ph, std::uint32_t ntime) {
    ExtendedJob job;
    job.merkle_path = e.merkle_path;
    job.coinbase_tx_prefix = e.coinbase_tx_prefix;
    job.coinbase_tx_suffix = e.coinbase_tx_suffix;
    job.job_id = e.job_id;
    job.version = e.version;
    job.prev_hash = ph.prev_hash;
    job.nbits = ph.nbits;
    job.ntime = ntime;
    job.version_rolling_allowed = e.version_rolling_allowed;
    job.clean_jobs = true;
    return job;
}

StandardJob standard_action(const StandardJobEntry& e, const CurrentPrevHash& ph, std::uint32_t ntime) {
    return StandardJob{e.job_id, e.version, ph.prev_hash, e.merkle_root, ph.nbits, ntime, true};
}

template <class Table>
void append_capped(Table& table, typename Table::value_type entry) {
    table.push_back(std::move(entry));
    while (table.size() > JOB_TABLE_CAPACITY) table.pop_front();
}

struct ParsedExtended {
    ExtendedJobEntry entry;
    MinNtime min_ntime;
};

std::expected<ParsedExtended, std::string> parse_new_extended_mining_job(std::span<const std::uint8_t> p) {
    const std::size_t len = p.size();
    if (len < 9) return std::unexpected(fmt::format("NewExtendedMiningJob too short: need >=19 bytes, have {}", len));
    auto min_ntime = read_min_ntime(p);
    if (!min_ntime) return std::unexpected(min_ntime.error());
    const std::size_t shift = min_ntime->width() - 1;
    const std::size_t fixed = 19 + shift;
    if (len < fixed) {
        return std::unexpected(fmt::format("NewExtendedMiningJob too short: need >={} bytes, have {}", fixed, len));
    }
    ParsedExtended out;
    out.min_ntime = *min_ntime;
    ExtendedJobEntry& e = out.entry;
    e.channel_id = u32_at(p, 0);
    e.job_id = u32_at(p, 4);
    e.future_job = !min_ntime->present;
    e.version = u32_at(p, 9 + shift);
    e.version_rolling_allowed = p[13 + shift] != 0;
    const std::size_t n = p[14 + shift];
    const std::size_t path_at = 15 + shift;
    if (len < path_at + 32 * n) {
        return std::unexpected(
            fmt::format("NewExtendedMiningJob merkle_path truncated: need {} bytes at offset {}, have {}", 32 * n,
                        path_at, len - path_at));
    }
    e.merkle_path.reserve(n);
    for (std::size_t i = 0; i < n; ++i) e.merkle_path.push_back(u256_at(p, path_at + 32 * i));
    const std::size_t o = path_at + 32 * n;
    if (len < o + 2) {
        return std::unexpected(
            fmt::format("NewExtendedMiningJob coinbase_tx_prefix length missing at offset {} (len={})", o, len));
    }
    const std::size_t prefix_len = u16_at(p, o);
    if (len < o + 2 + prefix_len) {
        return std::unexpected(
            fmt::format("NewExtendedMiningJob coinbase_tx_prefix truncated: need {} bytes at offset {}, have {}",
                        prefix_len, o + 2, len - (o + 2)));
    }
    e.coinbase_tx_prefix.assign(p.begin() + static_cast<std::ptrdiff_t>(o + 2),
                                p.begin() + static_cast<std::ptrdiff_t>(o + 2 + prefix_len));
    const std::size_t o2 = o + 2 + prefix_len;
    if (len < o2 + 2) {
        return std::unexpected(
            fmt::format("NewExtendedMiningJob coinbase_tx_suffix length missing at offset {} (len={})", o2, len));
    }
    const std::size_t suffix_len = u16_at(p, o2);
    if (len < o2 + 2 + suffix_len) {
        return std::unexpected(
            fmt::format("NewExtendedMiningJob coinbase_tx_suffix truncated: need {} bytes at offset {}, have {}",
                        suffix_len, o2 + 2, len - (o2 + 2)));
    }
    e.coinbase_tx_suffix.assign(p.begin() + static_cast<std::ptrdiff_t>(o2 + 2),
                                p.begin() + static_cast<std::ptrdiff_t>(o2 + 2 + suffix_len));
    return out;
}

}  // namespace

void on_new_mining_job(ChannelState& state, std::span<const std::uint8_t> p) {
    // channel_id, job_id, min_ntime option, version, merkle_root.
    if (p.size() < 9) {
        BROVAND_WARN(LOG_TARGET, "SV2: failed to parse NewMiningJob: {}", "NewMiningJob too short");
        return;
    }
    const auto min_ntime = read_min_ntime(p);
    if (!min_ntime) {
        BROVAND_WARN(LOG_TARGET, "SV2: failed to parse NewMiningJob: {}", min_ntime.error());
        return;
    }
    const std::size_t shift = min_ntime->width() - 1;
    if (p.size() < 45 + shift) {
        BROVAND_WARN(LOG_TARGET, "SV2: failed to parse NewMiningJob: {}", "NewMiningJob too short");
        return;
    }
    StandardJobEntry e;
    e.channel_id = u32_at(p, 0);
    e.job_id = u32_at(p, 4);
    e.future_job = !min_ntime->present;
    e.version = u32_at(p, 9 + shift);
    e.merkle_root = u256_at(p, 13 + shift);

    if (!state.is_our_channel(e.channel_id)) {
        BROVAND_WARN(LOG_TARGET, "SV2: ignoring NewMiningJob for channel {} (current={})", e.channel_id,
                     optional_id(state.status.open_channel_id()));
        return;
    }
    BROVAND_DEBUG(LOG_TARGET, "SV2: NewMiningJob job_id={} future={}", e.job_id, e.future_job);
    if (!e.future_job && state.prev_hash) {
        state.pending_actions.emplace_back(standard_action(e, *state.prev_hash, min_ntime->value));
    }
    append_capped(state.standard_jobs, e);
}

void on_new_extended_mining_job(ChannelState& state, std::span<const std::uint8_t> p) {
    auto parsed = parse_new_extended_mining_job(p);
    if (!parsed) {
        BROVAND_WARN(LOG_TARGET, "SV2: failed to parse NewExtendedMiningJob: {}", parsed.error());
        return;
    }
    ExtendedJobEntry& e = parsed->entry;
    if (!state.is_our_channel(e.channel_id)) {
        BROVAND_WARN(LOG_TARGET, "SV2: ignoring NewExtendedMiningJob for channel {} (current={})", e.channel_id,
                     optional_id(state.status.open_channel_id()));
        return;
    }
    BROVAND_DEBUG(LOG_TARGET,
                  "SV2: NewExtendedMiningJob job_id={} future={} version_rolling_allowed={} merkle_path_len={} "
                  "prefix={}B suffix={}B",
                  e.job_id, e.future_job, e.version_rolling_allowed, e.merkle_path.size(),
                  e.coinbase_tx_prefix.size(), e.coinbase_tx_suffix.size());
    if (!e.future_job && state.prev_hash) {
        state.pending_actions.emplace_back(extended_action(e, *state.prev_hash, parsed->min_ntime.value));
    }
    append_capped(state.extended_jobs, std::move(e));
}

void on_set_new_prev_hash(ChannelState& state, std::span<const std::uint8_t> p) {
    if (p.size() < 44) {
        BROVAND_WARN(LOG_TARGET, "SV2: failed to parse SetNewPrevHash: {}", "SetNewPrevHash too short");
        return;
    }
    CurrentPrevHash ph;
    ph.channel_id = u32_at(p, 0);
    ph.job_id = u32_at(p, 4);
    ph.prev_hash = u256_at(p, 8);
    ph.min_ntime = u32_at(p, 40);
    ph.nbits = p.size() >= 48 ? u32_at(p, 44) : 0;

    if (!state.is_our_channel_or_group(ph.channel_id)) {
        BROVAND_WARN(LOG_TARGET, "SV2: ignoring SetNewPrevHash for channel/group {} (current={}, group={})",
                     ph.channel_id, optional_id(state.status.open_channel_id()), optional_id(state.group_channel_id));
        return;
    }
    BROVAND_INFO(LOG_TARGET, "SV2: SetNewPrevHash for job_id={} nbits=0x{:08x}", ph.job_id, ph.nbits);

    const StandardJobEntry* standard = nullptr;
    const ExtendedJobEntry* extended = nullptr;
    if (ph.job_id != 0) {
        auto s = std::find_if(state.standard_jobs.begin(), state.standard_jobs.end(),
                              [&](const StandardJobEntry& e) { return e.job_id == ph.job_id; });
        if (s != state.standard_jobs.end()) standard = &*s;
        auto x = std::find_if(state.extended_jobs.begin(), state.extended_jobs.end(),
                              [&](const ExtendedJobEntry& e) { return e.job_id == ph.job_id; });
        if (x != state.extended_jobs.end()) extended = &*x;
    } else {
        if (!state.standard_jobs.empty()) standard = &state.standard_jobs.back();
        if (!state.extended_jobs.empty()) extended = &state.extended_jobs.back();
    }

    if (standard != nullptr) {
        state.pending_actions.emplace_back(standard_action(*standard, ph, ph.min_ntime));
    } else if (extended != nullptr) {
        state.pending_actions.emplace_back(extended_action(clone_extended_job(*extended), ph, ph.min_ntime));
    } else {
        BROVAND_WARN(LOG_TARGET,
                     "SV2: SetNewPrevHash job_id={} — no matching job yet (will match on next "
                     "NewMiningJob/NewExtendedMiningJob)",
                     ph.job_id);
    }

    if (ph.job_id != 0) {
        prune_standard_jobs(state.standard_jobs, ph.job_id);
        prune_extended_jobs(state.extended_jobs, ph.job_id);
    }
    state.prev_hash = ph;
}

}  // namespace detail

}  // namespace brovand_stratum::v2::channel
