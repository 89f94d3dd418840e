/*
 * Turns the current pool job into work items, sends them to the chains and formats mining events
 * for dashboards. For a chain with room, dispatch_tick takes a work id, a generation and the next
 * extranonce2, builds the item and hands it to the driver. Once the send succeeds, the record goes
 * into the ring under its work id. WorkState carries the id cursor, generation, extranonce2 and
 * the job data that items share. A new job must come in through set_job, which also drops that
 * shared data.
 */
#include <brovand/work_dispatcher/work_build.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>

#include <nlohmann/json.hpp>

#include <brovand_asic/drivers/driver.hpp>
#include <brovand_common/byte_order.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/fpga_chain.hpp>

namespace brovand::work_dispatcher {

namespace blog = brovand_common::log;
namespace sw = brovand_stratum::work;
namespace fc = brovand_hal::fpga_chain;

namespace {

constexpr std::string_view TARGET = "brovand::work_dispatcher";
// Used here for the log lines; the guard itself is WORK_ID_GUARD in next_work_id.
constexpr std::uint64_t GUARD_MS = 5000;

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0xF]);
    }
    return out;
}

std::string hex32(std::uint32_t value) { return fmt::format("0x{:08x}", value); }

using brovand_common::store_le32;

// Items of one job share one WorkJob per chip id and mask instead of each holding a copy. Its
// fields come from the first item that needs the pair, and later items must agree with them, which
// relies on set_job emptying the list when the job changes.
std::shared_ptr<const WorkJob> shared_job(WorkState& state, const sw::StratumWork& work, std::uint16_t chip_id,
                                          std::uint32_t mask) {
    for (const auto& job : state.shared_jobs) {
        if (job->chip_id == chip_id && job->version_mask == mask) return job;
    }
    auto job = std::make_shared<WorkJob>();
    job->job_id = work.job_id;
    job->prev_hash = work.prev_hash;
    job->share_target = work.target;
    job->version = work.version;
    job->ntime = work.ntime();
    job->nbits = work.nbits();
    job->version_mask = mask;
    job->chip_id = chip_id;
    state.shared_jobs.push_back(job);
    return job;
}

void log_first_work_diagnostics(const sw::StratumJob& job, const sw::StratumWork& work) {
    BROVAND_INFO(TARGET, "WORK_DIAG: First work item — midstate + header_tail sent to ASIC",
                 blog::text("job_id", work.job_id), blog::text("extranonce2", work.extranonce2),
                 blog::display("version", hex32(work.version)), blog::display("ntime", hex32(work.ntime())),
                 blog::display("nbits", hex32(work.nbits())), blog::display("midstate", hex(work.midstates.front())),
                 blog::display("merkle4", hex(std::span(work.header_tail).first(4))),
                 blog::display("header_tail", hex(work.header_tail)));
    // The reconstruction hashes the coinbase and each merkle branch, so it is skipped when its log
    // line would be dropped.
    if (!blog::enabled(blog::Level::Info, TARGET)) return;
    const HeaderReconstruction r =
        reconstruct_header(job, work.extranonce2, work.version, work.ntime(), work.nbits());
    BROVAND_INFO(TARGET,
                 "WORK_DIAG: Full block header reconstruction (76 bytes, no nonce). Verify: "
                 "SHA256d(header[0:76]+nonce_le) should match pool's hash.",
                 blog::field("coinbase_len", r.coinbase_len), blog::display("coinbase_hash", hex(r.coinbase_hash)),
                 blog::display("merkle_root", hex(r.merkle_root)),
                 blog::display("prev_hash_internal", hex(r.prev_hash_internal)),
                 blog::display("full_header_76", hex(r.header)));
}

brovand_asic::drivers::AsicWork work_request(const sw::StratumWork& work, std::uint16_t work_id,
                                             std::uint8_t midstate_shift) {
    brovand_asic::drivers::AsicWork request;
    request.midstates.assign(work.midstates.begin(), work.midstates.end());
    request.version = work.version;
    request.nbits = work.nbits();
    request.ntime = work.ntime();
    // The root starts at header offset 36, so its first 28 bytes end at offset 64, in the first
    // SHA-256 block that a midstate covers. Bytes 28 to 31 are the part left over.
    std::copy_n(work.merkle_root.begin() + 28, 4, request.merkle_tail.begin());
    request.merkle_root = work.merkle_root;
    request.prev_block_hash = work.prev_hash;
    request.work_id = work_id;
    request.midstate_shift = midstate_shift;
    return request;
}

// A built work item waiting for its chain.
struct Built {
    sw::StratumWork work;
    std::shared_ptr<const DispatchedWork> record;
    std::uint16_t work_id = 0;
};

// Takes a work id and a generation, builds the work for `chip_id`.
std::optional<Built> build_one(WorkState& state, DispatchContext& ctx, std::uint16_t chip_id, bool first_work) {
    const auto now = ctx.clock.now();
    const auto id = next_work_id(state.work_id_cursor, ctx.work_id_mask, ctx.ring, now);
    // The id comes first, so a stall spends neither a generation nor an extranonce2.
    if (!id) return std::nullopt;
    const std::uint64_t generation = state.generation++;
    // The job is read unchecked; dispatch_tick has made sure that there is one.
    const sw::StratumJob& job = *state.current_job;
    const std::uint32_t mask = build_rolling_mask(chip_id, job.version_mask);
    // The counter starts at the state's extranonce2 and hands back the next one, so items continue
    // one sequence whichever chain they go to.
    sw::WorkCounter counter{state.extranonce2, mask};
    Built built;
    built.work = sw::build_work(counter, job);
    state.extranonce2 = counter.next_extranonce2;
    built.work_id = *id;
    if (first_work) log_first_work_diagnostics(job, built.work);
    auto shared = shared_job(state, built.work, chip_id, mask);
    built.record = std::make_shared<const DispatchedWork>(
        DispatchedWork::from_stratum(built.work, std::move(shared), generation, now));
    return built;
}

// Call this after send_work has succeeded. A failed send then leaves ring and counters as they
// were, though its id, generation and extranonce2 stay used up.
void count_success(DispatchContext& ctx, std::size_t position, const Built& built) {
    ctx.ring.store(built.work_id, built.record);
    ++ctx.counters.work_dispatched;
    ctx.bursts.count_dispatch(position);
}

// A chain takes work while it mines and its board is on: the thermal
// protection's power-down leaves the chips unpowered, and work sent there is
// never hashed, only driven into a board without supply.
bool takes_work(const DispatchChain& chain) { return chain.active && !chain.board_off; }

// Tells two kinds of refusal apart: a chain that is off or full is skipped, while paused makes
// dispatch_tick end the whole tick. The pause is tested before the room, so no status register is
// read once it is seen.
bool eligible(const DispatchContext& ctx, const DispatchChain& chain, bool& paused) {
    if (!takes_work(chain)) return false;
    if (ctx.hardware_pause.load()) {
        paused = true;
        return false;
    }
    return chain_has_room(chain);
}

}  // namespace

// Shared entries are looked up by chip id and mask alone, so any left behind would give the new
// job the old previous hash and time. Records in the ring keep their own WorkJob alive. An empty
// job stops dispatching until the next one arrives.
void WorkState::set_job(std::optional<sw::StratumJob> job) {
    current_job = std::move(job);
    shared_jobs.clear();
}

// Chips that do not roll versions by midstate get mask 0, whatever the job allows.
std::uint32_t build_rolling_mask(std::uint16_t chip_id, std::uint32_t job_mask) {
    return rolls_by_midstate(chip_id) ? job_mask : 0;
}

// Bad input does not fail: "1z7" decodes to the single byte 0x10, with z read as 0 and the
// unpaired 7 dropped.
std::vector<std::uint8_t> lenient_hex_decode(std::string_view text) {
    const std::string_view t = brovand_common::text::trim(text);
    // A byte that is not a digit reads as 0.
    auto value = [](char c) { return static_cast<std::uint8_t>(std::max(brovand_common::hex_digit_value(c), 0)); };
    std::vector<std::uint8_t> out;
    out.reserve(t.size() / 2);
    for (std::size_t i = 0; i + 1 < t.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(value(t[i]) << 4 | value(t[i + 1])));
    }
    return out;
}

// Works out the first 76 header bytes from the job's own parts, so that the log can be checked
// against the work that was built. The coinbase parts must be joined in exactly this order, since
// the hash and with it the merkle root depend on it.
HeaderReconstruction reconstruct_header(const sw::StratumJob& job, std::string_view extranonce2_hex,
                                        std::uint32_t version, std::uint32_t ntime, std::uint32_t nbits) {
    HeaderReconstruction r;
    std::vector<std::uint8_t> coinbase(job.coinbase1);
    coinbase.insert(coinbase.end(), job.extranonce1.begin(), job.extranonce1.end());
    const auto en2 = lenient_hex_decode(extranonce2_hex);
    coinbase.insert(coinbase.end(), en2.begin(), en2.end());
    coinbase.insert(coinbase.end(), job.coinbase2.begin(), job.coinbase2.end());
    r.coinbase_len = coinbase.size();
    r.coinbase_hash = sw::double_sha256(coinbase);
    r.merkle_root = r.coinbase_hash;
    std::array<std::uint8_t, 64> pair{};
    // Each branch is hashed to the right of the running result. With no branches the coinbase hash
    // is itself the root.
    for (const Bytes32& branch : job.merkle_branches) {
        std::copy(r.merkle_root.begin(), r.merkle_root.end(), pair.begin());
        std::copy(branch.begin(), branch.end(), pair.begin() + 32);
        r.merkle_root = sw::double_sha256(pair);
    }
    // Bytes are reversed inside each 4-byte word while the words keep their places: 01 02 03 04
    // becomes 04 03 02 01.
    for (std::size_t word = 0; word < 8; ++word) {
        for (std::size_t b = 0; b < 4; ++b) r.prev_hash_internal[word * 4 + b] = job.prev_hash[word * 4 + 3 - b];
    }
    // Version takes bytes 0 to 3, the previous hash 4 to 35, the root 36 to 67, ntime 68 to 71 and
    // nbits 72 to 75; the nonce would follow at 76.
    store_le32(r.header.data(), version);
    std::copy(r.prev_hash_internal.begin(), r.prev_hash_internal.end(), r.header.begin() + 4);
    std::copy(r.merkle_root.begin(), r.merkle_root.end(), r.header.begin() + 36);
    store_le32(r.header.data() + 68, ntime);
    store_le32(r.header.data() + 72, nbits);
    return r;
}

bool chain_has_room(const DispatchChain& chain) {
    return (chain.fpga.work_tx().read32(fc::WORK_TX_STAT_REG) & fc::STAT_TX_FULL) == 0;
}

// Sends at most one item to each chain and returns how many went out. It may end early on a pause
// or when no work id is free, and items sent before that still count.
std::size_t dispatch_tick(WorkState& state, DispatchContext& ctx) {
    if (ctx.driver == nullptr || !state.current_job || ctx.hardware_pause.load()) return 0;
    const auto& chains = ctx.chains;
    std::optional<std::size_t> first;
    // Looks for room before building, so a tick that finds none uses up no id and no extranonce2.
    for (std::size_t i = 0; i < chains.size(); ++i) {
        if (takes_work(chains[i]) && chain_has_room(chains[i])) {
            first = i;
            break;
        }
    }
    if (!first) return 0;

    // Phase 1: one item built for the first chain with room, sent to the
    // first chain that still has room when it is ready.
    const DispatchChain& a = chains[*first];
    // The diagnostics are asked for until a send has been counted, so a failed first send logs
    // them again with the next item built here.
    auto built = build_one(state, ctx, a.chip_id, ctx.counters.work_dispatched == 0);
    if (!built) {
        BROVAND_DEBUG(TARGET, "All work_id slots are recently dispatched; stalling this dispatch tick",
                      blog::field("work_id_space", std::size_t{ctx.work_id_mask} + 1),
                      blog::field("guard_ms", GUARD_MS));
        return 0;
    }
    std::size_t sent = 0;
    // Stays past the end unless phase 1 tries a chain, so phase 2 has nothing to do when no chain
    // was left with room.
    std::size_t next = chains.size();
    for (std::size_t i = 0; i < chains.size(); ++i) {
        bool paused = false;
        if (!eligible(ctx, chains[i], paused)) {
            if (paused) return sent;
            continue;
        }
        const DispatchChain& chain = chains[i];
        next = i + 1;
        auto reported = ctx.driver->send_work(chain.fpga, work_request(built->work, built->work_id, a.midstate_bits));
        if (!reported) {
            BROVAND_WARN(TARGET, "Failed to dispatch work — check FPGA WORK_TX_FIFO state",
                         blog::field("chain_id", chain.chain_id), blog::text("error", reported.error().to_string()),
                         blog::field("total_dispatched", ctx.counters.work_dispatched));
            // A failed send ends phase 1 but not the tick: phase 2 goes on with the chains after
            // this one.
            break;
        }
        count_success(ctx, i, *built);
        ++sent;
        // The count already includes this item, so numbers 1 to 3 get the full message, 4 to 100 a
        // short one, and after that every thousandth.
        const std::uint64_t t = ctx.counters.work_dispatched;
        if (t < 4) {
            BROVAND_INFO(TARGET,
                         "WORK #{} DISPATCHED to chain {} — block header data sent to FPGA WORK_TX_FIFO. {} ASIC "
                         "chips are now hashing this work in parallel.",
                         t, chain.chain_id, chain.chip_count, blog::field("chain_id", chain.chain_id),
                         blog::field("work_id", *reported), blog::display("nbits", hex32(built->work.nbits())),
                         blog::display("ntime", hex32(built->work.ntime())),
                         blog::display("merkle_tail", hex(std::span(built->work.merkle_root).last(4))),
                         blog::display("midstate_head", hex(std::span(built->work.midstates.front()).first(4))),
                         blog::field("total_dispatched", t));
        } else if (t <= 100 || t % 1000 == 0) {
            BROVAND_DEBUG(TARGET, "Work #{} dispatched", t, blog::field("chain_id", chain.chain_id),
                          blog::field("work_id", *reported), blog::field("total", t));
        }
        break;
    }
    built.reset();

    // Phase 2: one more item for every later chain with room.
    for (std::size_t i = next; i < chains.size(); ++i) {
        bool paused = false;
        if (!eligible(ctx, chains[i], paused)) {
            if (paused) return sent;
            continue;
        }
        const DispatchChain& chain = chains[i];
        // A fresh item per chain gives each its own extranonce2, so that two chains do not search
        // the same headers.
        auto item = build_one(state, ctx, chain.chip_id, false);
        if (!item) {
            BROVAND_DEBUG(TARGET, "All work_id slots are recently dispatched; stopping this dispatch tick",
                          blog::field("work_id_space", std::size_t{ctx.work_id_mask} + 1),
                          blog::field("guard_ms", GUARD_MS));
            // The chains draw from the same ids, so a later chain would find none either.
            return sent;
        }
        auto reported = ctx.driver->send_work(chain.fpga, work_request(item->work, item->work_id, chain.midstate_bits));
        if (!reported) {
            BROVAND_WARN(TARGET, "Work dispatch failed", blog::field("chain_id", chain.chain_id),
                         blog::text("error", reported.error().to_string()));
            continue;
        }
        count_success(ctx, i, *item);
        ++sent;
    }
    return sent;
}

std::string mining_sync_text(const MiningSyncEvent& event, std::chrono::system_clock::time_point wall_now) {
    brovand_api_types::WsMiningSyncMessage msg;
    const auto since_epoch = wall_now.time_since_epoch();
    // A clock set before 1970 gives 0, since a negative count would turn into a huge unsigned
    // number.
    msg.timestamp_ms = since_epoch.count() > 0
                           ? static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count())
                           : 0;
    msg.event = event.kind;
    msg.chain_id = event.chain_id;
    msg.count = event.count;
    msg.job_id = event.job_id;
    msg.target_difficulty = event.target_difficulty;
    // Whatever the event carries, readers get a value from 0 to 1; 1.7 is sent as 1.
    msg.intensity = std::clamp(event.intensity, 0.0F, 1.0F);
    if (event.with_error_code) msg.error_code = MINING_SYNC_ERROR_CODE;
    msg.error_msg = event.error_msg;
    if (event.details.empty()) return msg.to_json();
    std::vector<brovand_api_types::MiningSyncExtraField> extra;
    extra.reserve(event.details.size());
    // Numbers stay JSON numbers; any other detail must hold a string, or std::get throws.
    for (const auto& [name, value] : event.details) {
        if (const auto* number = std::get_if<std::uint64_t>(&value)) {
            extra.emplace_back(name, nlohmann::json(*number));
        } else {
            extra.emplace_back(name, nlohmann::json(std::get<std::string>(value)));
        }
    }
    return msg.to_json_with_extra(std::move(extra));
}

// A null sender returns before the JSON text is built, so an event without a channel costs no
// formatting.
void publish_mining_sync(const MiningSyncSender* sender, const brovand_common::clock::Clock& clock,
                         const MiningSyncEvent& event) {
    if (sender == nullptr) return;
    // No subscriber is the normal case while no dashboard is open.
    (void)sender->send(mining_sync_text(event, clock.wall_now()));
}

}  // namespace brovand::work_dispatcher
