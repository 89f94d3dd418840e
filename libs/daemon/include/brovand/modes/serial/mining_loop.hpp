#pragma once
// The serial mode's working life: pool jobs become work payloads on the
// chain's work queue at the family's pace, chip replies are matched to the
// work that made them, rebuilt, checked and handed to the pool router as
// shares, and the figures go to the runtime state, the logs and the live
// event stream. On NoPic boards the loop also drives the fans and guards the
// board temperature; a thermal stop cuts the PSU, asks for a restart and
// ends the run with an error.

#include <brovand/config/config.hpp>
#include <brovand/modes/serial/selection.hpp>
#include <brovand/modes/serial/work_queue.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/watch.hpp>
#include <brovand_hal/fan_backend.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/work.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::serial_mining {

// ---- chip replies and work payloads ------------------------------------------

struct ChipResponse {
    std::uint32_t nonce = 0;
    std::uint8_t midstate_idx = 0;
    std::uint8_t job_id = 0;
    std::uint16_t version_bits = 0;
    // Clear: a register reply, not a nonce.
    bool is_nonce = false;
    friend bool operator==(const ChipResponse&, const ChipResponse&) = default;
};

// `body` holds at least the family's response length.
[[nodiscard]] ChipResponse decode_response(const SerialSelection& s, std::span<const std::uint8_t> body);

// The family's work command (148 bytes on BM1398, 84 otherwise), without
// the 55 AA preamble and the CRC.
[[nodiscard]] WorkBody encode_work_payload(const SerialSelection& s, const brovand_stratum::work::StratumWork& work,
                                           std::uint8_t job_id);

// "BM1398", "BM1366", "BM1370", "BM1368", else "BM1362".
[[nodiscard]] std::string_view family_label(const SerialSelection& s);

// The work tick of the family.
[[nodiscard]] std::chrono::milliseconds work_tick_period(const SerialSelection& s);

// ---- the work record -----------------------------------------------------------

struct WorkEntry {
    brovand_stratum::work::Bytes32 target{};
    // Header order.
    brovand_stratum::work::Bytes32 prev_hash{};
    // Digest order.
    brovand_stratum::work::Bytes32 merkle_root{};
    std::uint32_t ntime = 0;
    std::uint32_t nbits = 0;
    std::uint32_t version = 0;
    std::uint32_t version_mask = 0;
    std::uint64_t generation = 0;
    std::string pool_job_id;
    std::string extranonce2;
};

// The 80-byte header of `entry` with `version` and `nonce`.
[[nodiscard]] brovand_stratum::work::BlockHeader entry_header(const WorkEntry& entry, std::uint32_t version,
                                                              std::uint32_t nonce);

// 128 slots, one per 7-bit job identifier; each keeps its newest `depth`
// entries (96 on BM1398, 32 otherwise), storage reserved up front.
class WorkHistory {
public:
    explicit WorkHistory(std::size_t depth);
    void put(std::uint8_t job_id, WorkEntry entry);
    // The slot's newest entry; none when empty or the identifier is 128 or more.
    [[nodiscard]] const WorkEntry* newest(std::uint8_t job_id) const;
    void clear();

private:
    std::size_t m_depth;
    std::array<std::deque<WorkEntry>, 128> m_slots;
};

// Keys (generation, nonce, midstate index) of nonces already made shares.
// Past 4096 keys, every key of a generation below (current - 2048) goes.
// Open addressing over a table taken whole at construction, so inserting
// never allocates. Should a burst of shares hold more than MAX_KEYS keys
// after that, the keys older than the last 128 generations go too (no reply
// can reach them: a nonce is matched against its slot's newest work only,
// and every slot is rewritten within 128 works); more still empties the set.
class DuplicateSet {
public:
    static constexpr std::size_t TABLE_SLOTS = 8192;
    static constexpr std::size_t MAX_KEYS = 6144;

    DuplicateSet() : m_slots(TABLE_SLOTS), m_kept(TABLE_SLOTS) {}
    // False: already seen.
    bool insert(std::uint64_t generation, std::uint32_t nonce, std::uint8_t midstate_idx, std::uint64_t current);
    void clear();
    [[nodiscard]] std::size_t size() const { return m_size; }

private:
    struct Key {
        std::uint64_t generation = 0;
        std::uint32_t nonce = 0;
        std::uint8_t idx = 0;
        bool used = false;
    };
    [[nodiscard]] static std::size_t home(const Key& k) noexcept;
    void place(const Key& k);
    // Drops every key of a generation below `floor`.
    void prune(std::uint64_t floor);
    std::vector<Key> m_slots;
    // Room for every key a prune keeps, as large as the table, taken with it:
    // the gathering writes one place past the last key kept so far.
    std::vector<Key> m_kept;
    std::size_t m_size = 0;
};

// ---- fans -------------------------------------------------------------------------

// The highest PWM the loop may command: on NoPic boards `fan_max_pwm`
// capped at 64 unless BROVA_AM3_AML_ACCEPT_DEGRADED_TACH is "1" or "true"
// (any case); elsewhere `fan_max_pwm`.
[[nodiscard]] std::uint8_t fan_cap(bool nopic, std::uint8_t fan_max_pwm);
// The linear curve below HOT: low at or below 30 °C, the cap at or above the target.
[[nodiscard]] std::uint8_t fan_curve_pwm(float temp_c, std::uint8_t fan_min_pwm, std::uint8_t cap,
                                         std::uint8_t target_temp_c);

// ---- the loop ----------------------------------------------------------------------

using JobReceiver = brovand_common::sync::mpsc::Receiver<brovand_stratum::work::StratumJob>;
using ShareSender = brovand_common::sync::mpsc::Sender<brovand_stratum::ShareSubmission>;
using FrameReceiver = brovand_common::sync::mpsc::Receiver<std::vector<std::uint8_t>>;

// Where the loop reads the hash boards' temperatures and drives the fans.
// Amlogic: the board sensors on the Amlogic bus 1 and the Amlogic fans (NoPic
// boards, and the BM1368 and BM1370 boards whose PSU the Amlogic line
// switches); Am2: the LM75 sensors through the dsPIC pass-through and the
// AM2 fan block; None: a passthrough run, which powers no board itself.
enum class ThermalPath : std::uint8_t { None, Amlogic, Am2 };
[[nodiscard]] ThermalPath thermal_path(const SerialSelection& s, bool passthrough);

// The board's thermal hardware, as the loop calls it. Tests set both; on
// the board the Amlogic path uses the platform's own, and the run fills
// them in for the Am2 path.
// Readings keyed by where they come from (a sensor, or on the Am2 path the
// board's dsPIC).
using BoardReadings = std::vector<std::pair<std::uint8_t, float>>;

struct ThermalSeams {
    std::function<BoardReadings()> read_temps;
    // A reader that blocks on its bus (the Am2 path's I2C transfers): the
    // loop awaits it, so the transfers run off the loop's thread. Used in
    // place of `read_temps` when set.
    std::function<brovand_common::runtime::Task<BoardReadings>()> read_temps_async;
    // True when the supply took the disable.
    std::function<bool()> psu_disable;
    // Whether the boards' supply shows its output up, asked only on a tick
    // on which every sensor and the chain were silent: on the Am2 path a
    // powered dsPIC answering, on the Amlogic path the supply's PMBus
    // answering with its output on. Empty: nothing to ask, and silence is
    // only ever missing sensors.
    std::function<brovand_common::runtime::Task<bool>()> supply_up;
    // The powered boards, by the key their readings carry. Each must read
    // on its own: a board silent while another reads is blind. Empty: any
    // reading counts (one board).
    std::vector<std::uint8_t> boards;
};

// The fan backend a run drives; empty: the Amlogic platform's own (Amlogic
// path). A null backend on the Am2 path: no fan block, the fans stay at the
// full speed they default to.
using FanOpener = std::function<brovand_common::Result<std::shared_ptr<brovand_hal::FanBackend>>()>;

// The fans as start_fans left them: the thermal path, the highest duty the
// loop may command, and the backend (null: none to drive).
struct StartedFans {
    ThermalPath path = ThermalPath::None;
    std::uint8_t cap = 0;
    std::shared_ptr<brovand_hal::FanBackend> fan;
};

// Opens the fans of the selection's thermal path and commands them to the
// cap, checking that the duty latched and, where the tachometers are
// measured, that a fan turns within the fan gate's window (on env.clock).
// Called before any rail or supply is switched on: a powered board never
// sits without air. An error: no verified fan control or no fan turning,
// and nothing may be powered.
[[nodiscard]] brovand_common::Result<StartedFans> start_fans(const brovand::config::BrovandConfig& config,
                                                             const SerialSelection& s, const brovand_hal::HwEnv& env,
                                                             const FanOpener& open_fans);

// The fans as the runtime state shows them: every fan at `pwm` (at most
// 100), each at its measured speed, the slowest as the unit's.
[[nodiscard]] brovand_api::FanState shown_fans(std::uint8_t pwm,
                                               const std::vector<std::pair<std::uint8_t, std::uint32_t>>& rpms);

struct MiningLoopInputs {
    brovand::config::BrovandConfig config;
    SerialSelection selection;
    std::string device;
    brovand_hal::HwEnv env;
    std::shared_ptr<brovand_common::clock::Clock> clock;
    std::shared_ptr<WorkQueue> work_queue;
    // Null: no chain replies (the channel is gone).
    FrameReceiver* frames = nullptr;
    JobReceiver jobs;
    ShareSender shares;
    brovand_common::sync::broadcast::Sender<std::string> events;
    brovand_common::sync::watch::Sender<brovand_api::MinerState> miner;
    std::shared_ptr<std::atomic<std::uint64_t>> liveness;
    brovand_common::sync::CancellationToken shutdown;
    // Set (never cleared) when the board is NoPic: the shutdown hook reads it.
    bool* nopic_psu_enabled = nullptr;
    // The fans start_fans brought up before the boards were powered.
    StartedFans fans;
    ThermalSeams thermal;
    // What the bring-up commanded the chain's rail to (0: not set by
    // software); the published chain shows it, not the configured value.
    std::uint16_t chain_voltage_mv = 0;
    // What the chain's init applied of the configured frequency (0: the
    // chips keep theirs, the configured value stands); the published chain
    // shows it.
    std::uint16_t chain_frequency_mhz = 0;
};

enum class LoopExit : std::uint8_t { Shutdown, SharesClosed, ThermalStop };

// Why a thermal stop happened: it decides whether the unit may restart.
enum class ThermalStopCause : std::uint8_t { None, Dangerous, SensorsLost, SupplyLost, FanFailure };

struct LoopEnd {
    LoopExit exit = LoopExit::Shutdown;
    // A thermal stop: the text of its ERROR line.
    std::string stop_message;
    ThermalStopCause cause = ThermalStopCause::None;
    // A dangerous stop: the hottest board's reading that tripped it.
    float temp_c = 0;
};

// The whole loop from the MINING ACTIVE line on, over fans already started.
// Every fan command it makes is published on `miner` at once.
[[nodiscard]] brovand_common::runtime::Task<LoopEnd> run_mining_loop(MiningLoopInputs in);

}  // namespace brovand::serial_mining
