#pragma once
// The byte formats of the BeagleBone mining loop: the two work encodings,
// the response frames, the job-id sequence and the history a returned job id
// finds its work in, the header rebuild with the chip's version bits and the
// alternate decodes tried on a target miss. Also the reader of the mode's
// integer environment overrides.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <brovand_stratum/work.hpp>

namespace brovand::am3_bb_mining {

// The trimmed value as decimal or "0x" hexadecimal u32 (one leading "+"
// allowed). Absent or empty: none, silently; invalid: a warning and none.
[[nodiscard]] std::optional<std::uint32_t> env_u32_override(std::string_view name);

enum class WorkCodec : std::uint8_t { Serial88, Asic86 };
[[nodiscard]] std::string_view work_codec_name(WorkCodec codec);
// From BROVA_AM3_BB_WORK_CODEC; Serial88 unless a W4 name is given.
[[nodiscard]] WorkCodec select_work_codec();

using Serial88Frame = std::array<std::uint8_t, 88>;
using Asic86Frame = std::array<std::uint8_t, 86>;
[[nodiscard]] Serial88Frame encode_serial88_work(const brovand_stratum::work::StratumWork& work, std::uint8_t job_id);
[[nodiscard]] Asic86Frame encode_asic86_work(const brovand_stratum::work::StratumWork& work, std::uint8_t job_id,
                                             std::uint32_t sequence);

// The id after a successfully written frame.
[[nodiscard]] std::uint8_t next_job_id(WorkCodec codec, std::uint8_t id);

// What every work frame of one job has in common. A full history holds
// 32768 entries, nearly all of a few jobs: the entries point to one copy.
struct WorkJobData {
    std::string job_id;
    std::uint32_t nbits = 0;
    std::uint32_t version = 0;
    std::uint32_t version_mask = 0;
    brovand_stratum::work::Bytes32 prev_hash{};
    brovand_stratum::work::Bytes32 target{};

    [[nodiscard]] static WorkJobData from_work(const brovand_stratum::work::StratumWork& work);
    friend bool operator==(const WorkJobData&, const WorkJobData&) = default;
};

// One remembered work frame: its job's data, and what each frame has of its
// own.
struct WorkHistoryEntry {
    std::shared_ptr<const WorkJobData> job;  // never null
    std::string extranonce2;
    brovand_stratum::work::Bytes32 merkle_root{};
    std::uint32_t ntime = 0;

    // With job data of its own.
    [[nodiscard]] static WorkHistoryEntry from_work(const brovand_stratum::work::StratumWork& work);
    // With `shared` when the work's job data equal it, else with new data
    // that `shared` then holds.
    [[nodiscard]] static WorkHistoryEntry from_work(const brovand_stratum::work::StratumWork& work,
                                                    std::shared_ptr<const WorkJobData>& shared);
};

// 256 slots of at most 128 entries, oldest first.
class WorkHistory {
public:
    static constexpr std::size_t SLOTS = 256;
    static constexpr std::size_t SLOT_DEPTH = 128;

    // The slot of a dispatched job id.
    [[nodiscard]] static std::uint8_t slot_for_job(WorkCodec codec, std::uint8_t job_id);
    void push(std::uint8_t slot, WorkHistoryEntry entry);
    [[nodiscard]] const std::deque<WorkHistoryEntry>& slot(std::uint8_t slot) const { return m_slots[slot]; }
    void clear();

private:
    std::array<std::deque<WorkHistoryEntry>, SLOTS> m_slots;
};

// One 11-byte BM1362 response and its derived values.
struct Bm1362Response {
    std::array<std::uint8_t, 11> raw{};

    [[nodiscard]] std::array<std::uint8_t, 4> nonce_bytes() const { return {raw[2], raw[3], raw[4], raw[5]}; }
    [[nodiscard]] std::uint32_t nonce() const;     // little-endian, as submitted
    [[nodiscard]] std::uint32_t nonce_be() const;
    [[nodiscard]] std::uint8_t midstate_idx() const { return raw[6]; }
    [[nodiscard]] std::uint8_t result() const { return raw[7]; }
    [[nodiscard]] std::uint8_t job_id() const { return static_cast<std::uint8_t>((raw[7] >> 1) & 0x78); }
    [[nodiscard]] std::uint8_t job_id_bm1366() const { return static_cast<std::uint8_t>(raw[7] & 0xF8); }
    [[nodiscard]] std::uint8_t job_id_no_shift() const { return static_cast<std::uint8_t>(raw[7] & 0xF0); }
    [[nodiscard]] std::uint8_t small_core() const { return static_cast<std::uint8_t>(raw[7] & 0x0F); }
    [[nodiscard]] std::uint16_t vbits() const { return static_cast<std::uint16_t>(raw[8] << 8 | raw[9]); }
    [[nodiscard]] std::uint16_t vbits_le() const { return static_cast<std::uint16_t>(raw[9] << 8 | raw[8]); }
    [[nodiscard]] std::uint8_t flags() const { return raw[10]; }
    [[nodiscard]] bool is_job_response() const { return (raw[10] & 0x80) != 0; }
};

// One 10-byte W4 response.
struct Asic86Response {
    std::array<std::uint8_t, 10> raw{};
    [[nodiscard]] std::uint8_t response_chain() const { return raw[2]; }
    [[nodiscard]] std::uint8_t job_id() const { return raw[3]; }
    [[nodiscard]] std::array<std::uint8_t, 4> nonce_bytes() const { return {raw[4], raw[5], raw[6], raw[7]}; }
    [[nodiscard]] std::uint32_t nonce() const;
};
// The CRC-checked W4 frames in one read's bytes.
[[nodiscard]] std::vector<Asic86Response> find_asic86_responses(std::span<const std::uint8_t> bytes);

[[nodiscard]] brovand_stratum::work::BlockHeader rebuild_header(const WorkHistoryEntry& entry, std::uint32_t version,
                                                                const std::array<std::uint8_t, 4>& nonce);

enum class VersionDecode : std::uint8_t { BeShiftReplace, LeShiftReplace, BaseVersion, BeShiftOr, BeNoShiftReplace };
enum class NonceDecode : std::uint8_t { WireLeHeader, BeNumericHeader };
[[nodiscard]] std::string_view version_decode_name(VersionDecode d);
[[nodiscard]] std::string_view nonce_decode_name(NonceDecode d);
inline constexpr std::array<VersionDecode, 5> VERSION_DECODES = {
    VersionDecode::BeShiftReplace, VersionDecode::LeShiftReplace, VersionDecode::BaseVersion, VersionDecode::BeShiftOr,
    VersionDecode::BeNoShiftReplace};

struct DecodedVersion {
    std::uint32_t version = 0;
    bool valid = false;
};
[[nodiscard]] DecodedVersion decode_version(VersionDecode decode, std::uint32_t base, std::uint32_t mask,
                                            const Bm1362Response& response);
[[nodiscard]] std::array<std::uint8_t, 4> decode_nonce(NonceDecode decode, const Bm1362Response& response);

// The entry a nonce is a share of, with the header's version.
struct NonceMatch {
    const WorkHistoryEntry* entry = nullptr;
    std::uint32_t version = 0;
    std::array<std::uint8_t, 4> nonce_bytes{};
    brovand_stratum::work::BlockHeader header{};
};
// Primary decode, newest entry first; none on an empty slot or a miss.
[[nodiscard]] std::optional<NonceMatch> match_serial88_nonce(const WorkHistory& history,
                                                             const Bm1362Response& response);
[[nodiscard]] std::optional<NonceMatch> match_asic86_nonce(const WorkHistory& history, const Asic86Response& response);

struct AlternateHit {
    std::string alt_pool_job;
    VersionDecode version_decode{};
    NonceDecode nonce_decode{};
    std::uint32_t nonce = 0;
    std::uint32_t version = 0;
    double difficulty = 0;
};
struct BestDecode {
    double difficulty = 0;
    std::string job_id;
    VersionDecode version_decode{};
    NonceDecode nonce_decode{};
    std::uint32_t nonce = 0;
    std::uint32_t version = 0;
};
struct AlternateSearch {
    double best_current_pool_diff = 0;
    std::optional<BestDecode> best_any_decode;
    std::optional<AlternateHit> alternate_hit;
    std::uint64_t version_rejects = 0;
};
// Every valid decode pair of every entry in the slot, after a target miss.
[[nodiscard]] AlternateSearch alternate_decode_search(const WorkHistory& history, const Bm1362Response& response);
// The primary decode and, on a miss, the alternate search into `on_miss`,
// reusing the primary hashes: each entry's first header block is hashed
// once per version and each distinct header once.
[[nodiscard]] std::optional<NonceMatch> validate_serial88_nonce(const WorkHistory& history,
                                                                const Bm1362Response& response,
                                                                AlternateSearch& on_miss);

}  // namespace brovand::am3_bb_mining
