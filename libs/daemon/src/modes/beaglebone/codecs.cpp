#include <brovand/modes/beaglebone/codecs.hpp>

#include <brovand/modes/beaglebone/events.hpp>
#include <brovand/modes/beaglebone/share_difficulty.hpp>
#include <brovand/modes/bm1362_work.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/byte_order.hpp>
#include <brovand_common/sha256.hpp>
#include <brovand_hal/serial_chain.hpp>

#include "fields.hpp"

#include <algorithm>
#include <charconv>

namespace brovand::am3_bb_mining {

namespace {
namespace work = brovand_stratum::work;

constexpr std::string_view ENV_WORK_CODEC = "BROVA_AM3_BB_WORK_CODEC";
constexpr std::uint32_t ROLL_MASK = 0x1FFFE000;
constexpr std::uint32_t KEEP_MASK = 0xE0001FFF;

using detail::trim;

std::optional<std::uint32_t> parse_u32(std::string_view digits, int base) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

using brovand_common::load_be32;
using brovand_common::load_le32;
using brovand_common::store_le32;

bool version_valid(std::uint32_t candidate, std::uint32_t base, std::uint32_t mask) {
    return mask == 0 || ((candidate ^ base) & ~mask) == 0;
}

}  // namespace

std::optional<std::uint32_t> env_u32_override(std::string_view name) {
    const std::optional<std::string> raw = brovand_common::env::var(name);
    if (!raw) return std::nullopt;
    const std::string_view text = trim(*raw);
    if (text.empty()) return std::nullopt;
    std::optional<std::uint32_t> v;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        v = parse_u32(text.substr(2), 16);
    } else {
        v = parse_u32(text, 10);
    }
    if (!v) {
        events::invalid_integer_override(name, text);
    }
    return v;
}

std::string_view work_codec_name(WorkCodec codec) { return codec == WorkCodec::Asic86 ? "asic86" : "serial88"; }

WorkCodec select_work_codec() {
    const std::optional<std::string> raw = brovand_common::env::var(ENV_WORK_CODEC);
    if (!raw) return WorkCodec::Serial88;
    const std::string text = brovand_common::ascii_case::to_lower(trim(*raw));
    if (text.empty() || text == "serial88" || text == "serial" || text == "bm1362") return WorkCodec::Serial88;
    if (text == "asic86" || text == "w4" || text == "uart_trans86" || text == "uart-trans86") {
        events::asic86_codec_override();
        return WorkCodec::Asic86;
    }
    events::unknown_codec_override(text);
    return WorkCodec::Serial88;
}

Serial88Frame encode_serial88_work(const work::StratumWork& w, std::uint8_t job_id) {
    return brovand::modes::bm1362_work_frame(w, job_id);
}

Asic86Frame encode_asic86_work(const work::StratumWork& w, std::uint8_t job_id, std::uint32_t sequence) {
    Asic86Frame f{};
    f[0] = 0xAA;
    f[1] = 0x00;
    f[2] = job_id;
    f[3] = 0x00;
    store_le32(&f[4], sequence);
    store_le32(&f[8], w.ntime());
    store_le32(&f[12], w.nbits());
    if (!w.midstates.empty()) std::copy(w.midstates[0].begin(), w.midstates[0].end(), f.begin() + 20);
    std::copy(w.merkle_root.begin(), w.merkle_root.end(), f.begin() + 52);
    const std::uint16_t crc = brovand_hal::serial_chain::crc16_ccitt(std::span<const std::uint8_t>(f.data(), 84));
    f[84] = static_cast<std::uint8_t>(crc);
    f[85] = static_cast<std::uint8_t>(crc >> 8);
    return f;
}

std::uint8_t next_job_id(WorkCodec codec, std::uint8_t id) {
    if (codec == WorkCodec::Asic86) return static_cast<std::uint8_t>(id + 1);
    return static_cast<std::uint8_t>((id + 24) & 0x7F);
}

WorkJobData WorkJobData::from_work(const work::StratumWork& w) {
    return WorkJobData{w.job_id, w.nbits(), w.version, w.version_mask, w.prev_hash, w.target};
}

WorkHistoryEntry WorkHistoryEntry::from_work(const work::StratumWork& w) {
    std::shared_ptr<const WorkJobData> own;
    return from_work(w, own);
}

WorkHistoryEntry WorkHistoryEntry::from_work(const work::StratumWork& w, std::shared_ptr<const WorkJobData>& shared) {
    WorkJobData data = WorkJobData::from_work(w);
    if (!shared || !(*shared == data)) shared = std::make_shared<const WorkJobData>(std::move(data));
    return WorkHistoryEntry{shared, w.extranonce2, w.merkle_root, w.ntime()};
}

std::uint8_t WorkHistory::slot_for_job(WorkCodec codec, std::uint8_t job_id) {
    if (codec == WorkCodec::Asic86) return job_id;
    return static_cast<std::uint8_t>(((job_id >> 3) & 0x0F) * 8);
}

void WorkHistory::push(std::uint8_t slot, WorkHistoryEntry entry) {
    auto& q = m_slots[slot];
    q.push_back(std::move(entry));
    while (q.size() > SLOT_DEPTH) q.pop_front();
}

void WorkHistory::clear() {
    for (auto& q : m_slots) q.clear();
}

std::uint32_t Bm1362Response::nonce() const { return load_le32(&raw[2]); }
std::uint32_t Bm1362Response::nonce_be() const { return load_be32(&raw[2]); }
std::uint32_t Asic86Response::nonce() const { return load_le32(&raw[4]); }

std::vector<Asic86Response> find_asic86_responses(std::span<const std::uint8_t> bytes) {
    std::vector<Asic86Response> out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] != 0x55) {
            ++i;
            continue;
        }
        if (bytes.size() - i < 10) break;
        const std::uint16_t crc = brovand_hal::serial_chain::crc16_ccitt(bytes.subspan(i, 8));
        if (bytes[i + 8] == static_cast<std::uint8_t>(crc) && bytes[i + 9] == static_cast<std::uint8_t>(crc >> 8)) {
            Asic86Response r;
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i), 10, r.raw.begin());
            out.push_back(r);
            i += 10;
        } else {
            ++i;
        }
    }
    return out;
}

work::BlockHeader rebuild_header(const WorkHistoryEntry& e, std::uint32_t version,
                                 const std::array<std::uint8_t, 4>& nonce) {
    work::BlockHeader h{};
    store_le32(&h[0], version);
    std::copy(e.job->prev_hash.begin(), e.job->prev_hash.end(), h.begin() + 4);
    std::copy(e.merkle_root.begin(), e.merkle_root.end(), h.begin() + 36);
    store_le32(&h[68], e.ntime);
    store_le32(&h[72], e.job->nbits);
    std::copy(nonce.begin(), nonce.end(), h.begin() + 76);
    return h;
}

std::string_view version_decode_name(VersionDecode d) {
    switch (d) {
        case VersionDecode::BeShiftReplace: return "be_shift_replace";
        case VersionDecode::LeShiftReplace: return "le_shift_replace";
        case VersionDecode::BaseVersion: return "base_version";
        case VersionDecode::BeShiftOr: return "be_shift_or";
        case VersionDecode::BeNoShiftReplace: return "be_no_shift_replace";
    }
    return "";
}

std::string_view nonce_decode_name(NonceDecode d) {
    return d == NonceDecode::WireLeHeader ? "wire_le_header" : "be_numeric_header";
}

DecodedVersion decode_version(VersionDecode d, std::uint32_t base, std::uint32_t mask, const Bm1362Response& r) {
    const std::uint32_t keep = base & KEEP_MASK;
    std::uint32_t x = base;
    switch (d) {
        case VersionDecode::BeShiftReplace:
        case VersionDecode::BeShiftOr: x = keep | (static_cast<std::uint32_t>(r.vbits()) << 13); break;
        case VersionDecode::LeShiftReplace: x = keep | (static_cast<std::uint32_t>(r.vbits_le()) << 13); break;
        case VersionDecode::BaseVersion: return {base, true};
        case VersionDecode::BeNoShiftReplace: x = keep | (r.vbits() & mask); break;
    }
    return {x, version_valid(x, base, mask)};
}

std::array<std::uint8_t, 4> decode_nonce(NonceDecode d, const Bm1362Response& r) {
    const auto b = r.nonce_bytes();
    if (d == NonceDecode::WireLeHeader) return b;
    return {b[3], b[2], b[1], b[0]};
}

namespace {

// Hashes the headers of one history entry: the first block's state is
// computed once per version, each header then costs its second block and
// the outer hash.
class EntryHasher {
public:
    explicit EntryHasher(const WorkHistoryEntry& e) : m_e(e) {
        std::copy(e.merkle_root.begin() + 28, e.merkle_root.end(), m_tail.begin());
        store_le32(&m_tail[4], e.ntime);
        store_le32(&m_tail[8], e.job->nbits);
    }
    void seed(std::uint32_t version, const work::Bytes32& midstate) { remember(version, midstate); }
    [[nodiscard]] const work::Bytes32& midstate(std::uint32_t version) {
        for (std::size_t i = 0; i < m_cached; ++i) {
            if (m_cache[i].first == version) return m_cache[i].second;
        }
        std::array<std::uint8_t, 64> block{};
        store_le32(block.data(), version);
        std::copy(m_e.job->prev_hash.begin(), m_e.job->prev_hash.end(), block.begin() + 4);
        std::copy(m_e.merkle_root.begin(), m_e.merkle_root.begin() + 28, block.begin() + 36);
        brovand_common::Sha256State state = brovand_common::SHA256_INITIAL_STATE;
        brovand_common::sha256_compress(state, block.data(), 1);
        return remember(version, brovand_common::sha256_state_bytes(state));
    }
    [[nodiscard]] work::TargetCheck check(std::uint32_t version, const std::array<std::uint8_t, 4>& nonce) {
        return work::header_check_from_midstate(midstate(version), m_tail, load_le32(nonce.data()), m_e.job->target);
    }

private:
    const work::Bytes32& remember(std::uint32_t version, const work::Bytes32& midstate) {
        // At most five versions per entry (one per decode); a sixth would
        // replace the last.
        const std::size_t at = m_cached < m_cache.size() ? m_cached++ : m_cache.size() - 1;
        m_cache[at] = {version, midstate};
        return m_cache[at].second;
    }

    const WorkHistoryEntry& m_e;
    work::HeaderTail m_tail{};
    std::array<std::pair<std::uint32_t, work::Bytes32>, 5> m_cache{};
    std::size_t m_cached = 0;
};

// The primary decode's result for one entry, kept for the alternate search.
struct PrimaryResult {
    bool valid = false;
    std::uint32_t version = 0;
    work::Bytes32 midstate{};
    work::TargetCheck check{};
};
using PrimaryResults = std::array<PrimaryResult, WorkHistory::SLOT_DEPTH>;

std::optional<NonceMatch> primary_pass(const std::deque<WorkHistoryEntry>& slot, const Bm1362Response& r,
                                       PrimaryResults& results) {
    const auto nonce = r.nonce_bytes();
    std::size_t i = 0;
    for (auto it = slot.rbegin(); it != slot.rend() && i < results.size(); ++it, ++i) {
        PrimaryResult& p = results[i];
        const DecodedVersion v = decode_version(VersionDecode::BeShiftReplace, it->job->version, it->job->version_mask, r);
        p.valid = v.valid;
        if (!v.valid) continue;
        EntryHasher h(*it);
        p.version = v.version;
        p.midstate = h.midstate(v.version);
        p.check = h.check(v.version, nonce);
        if (p.check.meets) return NonceMatch{&*it, v.version, nonce, rebuild_header(*it, v.version, nonce)};
    }
    return std::nullopt;
}

AlternateSearch alternate_pass(const std::deque<WorkHistoryEntry>& slot, const Bm1362Response& r,
                               const PrimaryResults& results) {
    AlternateSearch out;
    std::size_t i = 0;
    for (auto it = slot.rbegin(); it != slot.rend() && i < results.size(); ++it, ++i) {
        const PrimaryResult& p = results[i];
        EntryHasher h(*it);
        if (p.valid) h.seed(p.version, p.midstate);
        // (version, nonce) pairs hashed for this entry: a decode that lands on
        // a header already hashed reuses its result.
        struct Done {
            std::uint32_t version;
            std::uint32_t nonce;
            work::TargetCheck check;
        };
        std::array<Done, 10> done{};
        std::size_t n_done = 0;
        for (VersionDecode vd : VERSION_DECODES) {
            const DecodedVersion v = decode_version(vd, it->job->version, it->job->version_mask, r);
            if (!v.valid) {
                ++out.version_rejects;
                continue;
            }
            for (NonceDecode nd : {NonceDecode::WireLeHeader, NonceDecode::BeNumericHeader}) {
                const auto nonce = decode_nonce(nd, r);
                const std::uint32_t nonce_value = load_le32(nonce.data());
                const bool primary = vd == VersionDecode::BeShiftReplace && nd == NonceDecode::WireLeHeader;
                const work::TargetCheck* check = nullptr;
                for (std::size_t k = 0; k < n_done; ++k) {
                    if (done[k].version == v.version && done[k].nonce == nonce_value) check = &done[k].check;
                }
                if (check == nullptr) {
                    done[n_done] = {v.version, nonce_value, primary ? p.check : h.check(v.version, nonce)};
                    check = &done[n_done++].check;
                }
                const double diff = share_difficulty_from_hash(check->hash_be).value_or(0.0);
                if (primary) out.best_current_pool_diff = std::max(out.best_current_pool_diff, diff);
                if (!out.best_any_decode || diff > out.best_any_decode->difficulty) {
                    out.best_any_decode = BestDecode{diff, it->job->job_id, vd, nd, nonce_value, v.version};
                }
                if (!primary && !out.alternate_hit && check->meets) {
                    out.alternate_hit = AlternateHit{it->job->job_id, vd, nd, nonce_value, v.version, diff};
                }
            }
        }
    }
    return out;
}

}  // namespace

std::optional<NonceMatch> match_serial88_nonce(const WorkHistory& history, const Bm1362Response& r) {
    PrimaryResults results;
    return primary_pass(history.slot(r.job_id()), r, results);
}

std::optional<NonceMatch> validate_serial88_nonce(const WorkHistory& history, const Bm1362Response& r,
                                                  AlternateSearch& on_miss) {
    const auto& slot = history.slot(r.job_id());
    PrimaryResults results;
    if (auto hit = primary_pass(slot, r, results)) return hit;
    on_miss = alternate_pass(slot, r, results);
    return std::nullopt;
}

AlternateSearch alternate_decode_search(const WorkHistory& history, const Bm1362Response& r) {
    const auto& slot = history.slot(r.job_id());
    PrimaryResults results;
    static_cast<void>(primary_pass(slot, r, results));
    return alternate_pass(slot, r, results);
}

std::optional<NonceMatch> match_asic86_nonce(const WorkHistory& history, const Asic86Response& r) {
    const auto& slot = history.slot(r.job_id());
    const auto nonce = r.nonce_bytes();
    for (auto it = slot.rbegin(); it != slot.rend(); ++it) {
        EntryHasher h(*it);
        if (h.check(it->job->version, nonce).meets)
            return NonceMatch{&*it, it->job->version, nonce, rebuild_header(*it, it->job->version, nonce)};
    }
    return std::nullopt;
}

}  // namespace brovand::am3_bb_mining
