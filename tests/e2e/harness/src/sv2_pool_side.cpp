#include <brovand_e2e/sv2_pool_side.hpp>

#include <brovand_e2e/unit_run.hpp>

#include <brovand_common/byte_order.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_stratum/hex.hpp>
#include <brovand_stratum/sim/v1_pool_sim.hpp>
#include <brovand_stratum/v2/adapter.hpp>
#include <brovand_stratum/v2/messages.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace brovand_e2e {

namespace {

using brovand_common::runtime::Task;

namespace sv2msg = brovand_stratum::sim::sv2msg;
namespace v2msg = brovand_stratum::v2::messages;
using Bytes = brovand_stratum::sim::Bytes;
using Bytes32 = brovand_stratum::sim::Bytes32;

Bytes hex_bytes(std::string_view text) { return brovand_stratum::hex::decode(text).value_or(Bytes{}); }

Bytes32 hex32(std::string_view text) {
    Bytes32 out{};
    (void)brovand_stratum::hex::decode_into(text, out);
    return out;
}

std::uint32_t hex_u32(std::string_view text) {
    return static_cast<std::uint32_t>(brovand_common::parse_hex_digits(text, UINT32_MAX).value_or(0));
}

// Block 100000 as a V2 pool sends it. Its coinbase holds the extranonce
// "06 02": an extended channel gets "06" and the miner adds one byte; a
// standard channel's root is built with both. The simulated chips aimed at
// the block's ntime find its nonce when the work is the block's header.
struct Sv2Block {
    bool extended = false;
    std::uint32_t channel = 0;
    brovand_stratum::sim::SimJob job = brovand_stratum::sim::SimJob::block_100000();

    [[nodiscard]] Bytes extranonce_prefix() const { return extended ? Bytes{0x06} : Bytes{0x06, 0x02}; }
    [[nodiscard]] std::uint32_t ntime() const { return hex_u32(job.ntime); }

    // Job `id`, valid at once (it carries a min_ntime).
    [[nodiscard]] std::pair<std::uint8_t, Bytes> job_message(std::uint32_t id) const {
        std::vector<Bytes32> path;
        for (const std::string& branch : job.merkle_branches) path.push_back(hex32(branch));
        const Bytes prefix = hex_bytes(job.coinbase1);
        const Bytes suffix = hex_bytes(job.coinbase2);
        const std::uint32_t version = hex_u32(job.version);
        if (extended) {
            return {v2msg::NEW_EXTENDED_MINING_JOB,
                    sv2msg::new_extended_mining_job(channel, id, ntime(), version, true, path, prefix, suffix)};
        }
        // A standard channel's job carries the root of the coinbase with the
        // channel's whole extranonce.
        Bytes coinbase = prefix;
        const Bytes en = extranonce_prefix();
        coinbase.insert(coinbase.end(), en.begin(), en.end());
        coinbase.insert(coinbase.end(), suffix.begin(), suffix.end());
        const Bytes32 root = brovand_stratum::v2::adapter::merkle_root(coinbase, path);
        return {v2msg::NEW_MINING_JOB, sv2msg::new_mining_job(channel, id, ntime(), version, root)};
    }

    // The channel's opening (its target 1/2^24 of difficulty 1, which V2
    // takes as difficulty 1), job `job_id` and the previous hash.
    [[nodiscard]] std::vector<std::pair<std::uint8_t, Bytes>> opening(std::uint32_t request_id,
                                                                      std::uint32_t job_id) const {
        const Bytes32 target = sv2msg::target_le(hex32("00ffff" + std::string(58, '0')));
        std::vector<std::pair<std::uint8_t, Bytes>> out;
        if (extended) {
            out.emplace_back(v2msg::OPEN_EXTENDED_MINING_CHANNEL_SUCCESS,
                             sv2msg::open_extended_success(request_id, channel, target, 1, extranonce_prefix(),
                                                           std::nullopt));
        } else {
            out.emplace_back(v2msg::OPEN_STANDARD_MINING_CHANNEL_SUCCESS,
                             sv2msg::open_standard_success(request_id, channel, target, extranonce_prefix(),
                                                           std::nullopt));
        }
        out.push_back(job_message(job_id));
        // The notify's previous hash has each 4-byte group reversed; V2 sends
        // the header's order (the same reversal undoes it).
        const Bytes32 prev = brovand_stratum::v2::adapter::notify_order_prev_hash(hex32(job.prev_hash));
        out.emplace_back(v2msg::SET_NEW_PREV_HASH, sv2msg::set_new_prev_hash(channel, job_id, prev, ntime(),
                                                                             hex_u32(job.nbits)));
        return out;
    }
};

using ShareKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, Bytes>;

// One Stratum V2 connection: the handshake, the channel and block above,
// then every share judged and answered; a share the pool already took is
// refused as a duplicate. After each share it took, the pool sends a new
// job (the same block under the next id), as a pool does with each new
// template: each job then has its own shares, and one found twice for a job
// is the miner hashing the same header twice.
//
// Job ids go on across connections (`job_id`, the last one sent), as a
// pool's templates do: shares of an earlier connection's job are not the
// next one's. With `outage_due` set, the connection ends after the first
// share it takes (the answer sent): true then, false when the client went.
Task<bool> serve_sv2_connection(brovand_stratum::sim::Sv2PoolConn* conn, PoolSide* side, std::set<ShareKey>* seen,
                                std::uint32_t* job_id, bool outage_due) {
    if (!co_await conn->serve_handshake() || !co_await conn->serve_setup()) co_return false;
    std::vector<std::uint8_t> asks{v2msg::OPEN_STANDARD_MINING_CHANNEL, v2msg::OPEN_EXTENDED_MINING_CHANNEL};
    std::optional<brovand_stratum::sim::SimFrame> open = co_await conn->expect_any(std::move(asks));
    if (!open) co_return false;
    Sv2Block block;
    block.extended = open->msg_type == v2msg::OPEN_EXTENDED_MINING_CHANNEL;
    block.channel = block.extended ? 9 : 7;
    side->sv2_extended = block.extended;
    side->connected.store(true);
    // The request id leads the open message.
    const std::uint32_t request_id = open->payload.size() >= 4 ? brovand_common::load_le32(open->payload.data()) : 0;
    std::vector<std::pair<std::uint8_t, Bytes>> first = block.opening(request_id, ++*job_id);
    for (std::pair<std::uint8_t, Bytes>& message : first) {
        if (!co_await conn->send(message.first, std::move(message.second))) co_return false;
    }
    for (;;) {
        std::optional<brovand_stratum::sim::Sv2ShareRecord> share = co_await conn->serve_share();
        if (!share) co_return false;
        side->submits.fetch_add(1);
        Bytes answer;
        std::uint8_t type = v2msg::SUBMIT_SHARES_ERROR;
        bool taken = false;
        if (!share->valid) {
            answer = sv2msg::submit_shares_error(block.channel, share->sequence_number, "invalid-share");
        } else if (!seen->emplace(share->job_id, share->nonce, share->ntime, share->version, share->extranonce)
                        .second) {
            ++side->duplicates;
            answer = sv2msg::submit_shares_error(block.channel, share->sequence_number, "duplicate-share");
        } else {
            side->valid.fetch_add(1);
            type = v2msg::SUBMIT_SHARES_SUCCESS;
            answer = sv2msg::submit_shares_success(block.channel, share->sequence_number, 1, 1);
            taken = true;
        }
        if (!co_await conn->send(type, std::move(answer))) co_return false;
        if (!taken) continue;
        if (outage_due) co_return true;
        std::pair<std::uint8_t, Bytes> next = block.job_message(++*job_id);
        if (!co_await conn->send(next.first, std::move(next.second))) co_return false;
    }
}

}  // namespace

Task<void> serve_sv2_pool(brovand_stratum::sim::Sv2PoolSim* pool, PoolSide* side,
                          std::optional<std::chrono::seconds> gone_for) {
    std::set<ShareKey> seen;
    std::uint32_t job_id = 0;
    for (;;) {
        std::unique_ptr<brovand_stratum::sim::Sv2PoolConn> conn = co_await pool->accept();
        if (!conn || !co_await serve_sv2_connection(conn.get(), side, &seen, &job_id, gone_for.has_value())) continue;
        // The pool stops listening before it drops the connection, so the
        // client's reconnect finds it gone.
        const std::chrono::seconds length = *gone_for;
        gone_for.reset();
        pool->stop_listening();
        conn->close();
        std::printf("sim: pool gone for %lld s\n", static_cast<long long>(length.count()));
        std::fflush(stdout);
        co_await pool->listen_again_after(length);
        std::printf("sim: pool back\n");
        std::fflush(stdout);
    }
}

std::expected<SimSv2Pool, std::string> start_sv2_pool(brovand_common::runtime::Executor executor,
                                                       brovand_common::clock::Clock& clock) {
    // Fixed keys: the run is the same every time.
    brovand_stratum::sim::Sv2PoolOptions options;
    for (std::size_t i = 0; i < 32; ++i) {
        options.keys.static_secret[i] = static_cast<std::uint8_t>(0x11 + i);
        options.keys.authority_secret[i] = static_cast<std::uint8_t>(0x31 + i);
    }
    auto started = brovand_stratum::sim::Sv2PoolSim::start(std::move(executor), clock, std::move(options));
    if (!started) return std::unexpected(started.error());
    const auto key = (*started)->authority_key_text();
    if (!key) return std::unexpected("the pool's authority key: " + key.error());
    SimSv2Pool out;
    out.pool_lines = "sv2_url = \"" + (*started)->url(*key) + "\"\nprotocol = \"v2\"\n";
    out.pool = std::move(*started);
    return out;
}

std::optional<SimSv2Pool> start_sim_sv2_pool(brovand_common::runtime::Executor executor,
                                             brovand_common::clock::Clock& clock, std::string_view channel) {
    if (channel.empty()) return SimSv2Pool{};
    auto started = start_sv2_pool(std::move(executor), clock);
    if (!started) {
        fmt::print(stderr, "brovand-sim: Stratum V2 pool simulator: {}\n", started.error());
        return std::nullopt;
    }
    started->pool_lines += "[sv2]\nchannel_type = \"" + std::string(channel) + "\"\n";
    return std::move(*started);
}

std::string share_counts(const PoolSide& side, bool sv2) {
    const std::size_t submits = side.submits.load();
    const std::size_t valid = side.valid.load();
    std::string text = fmt::format("accepted={} rejected={}", valid, submits - valid);
    if (sv2) text += fmt::format(" duplicates={}", side.duplicates.load());
    return text;
}

}  // namespace brovand_e2e
