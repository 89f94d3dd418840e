#pragma once
// A chip bring-up as a list of link-neutral steps. The BM1366, BM1368 and
// BM1370 chains are brought up both by the chip drivers (behind an FPGA
// command FIFO) and by the serial mode (on a UART): each family has one
// function that lays out its sequence, and a table per link says what
// differs there (pauses, which blocks run, the PLL plan, the hash counting
// number, the counts and their verdicts, the log lines). A Transport puts
// the steps on its link; the same sequence gives the same chip writes on
// either.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <brovand_common/error.hpp>

namespace brovand_asic::bringup {

enum class Op : std::uint8_t {
    WriteAll,       // register `reg` = `value` on every chip
    WriteOne,       // register `reg` = `value` on the chip at `addr`
    ChainInactive,  // chips stop passing commands on until addressed
    SetAddress,     // the next unaddressed chip takes `addr`
    Pll,            // PLL0 (register 0x08) = `value` on every chip
    HostBaud,       // the host side's baud divisor = `value`
    WorkTime,       // the host side's work time = `value`
    Pause,          // `value` ms
    Count,          // how many chips answer a broadcast address read
};

// A step's verdict on a count: the failure text, or nothing to go on.
using CountJudge = std::function<std::optional<std::string>(std::size_t answered)>;

struct Step {
    Op op = Op::Pause;
    std::uint8_t addr = 0;
    std::uint8_t reg = 0;
    std::uint32_t value = 0;
    // Runs after the step (a log line).
    std::function<void()> note;
    // Count only.
    CountJudge judge;
};

// One link's primitives. Errors carry the link's own text.
class Transport {
public:
    virtual ~Transport() = default;
    [[nodiscard]] virtual brovand_common::Status write_all(std::uint8_t reg, std::uint32_t value) = 0;
    [[nodiscard]] virtual brovand_common::Status write_one(std::uint8_t addr, std::uint8_t reg,
                                                           std::uint32_t value) = 0;
    [[nodiscard]] virtual brovand_common::Status chain_inactive() = 0;
    [[nodiscard]] virtual brovand_common::Status set_address(std::uint8_t addr) = 0;
    [[nodiscard]] virtual brovand_common::Status host_baud(std::uint32_t divisor) = 0;
    [[nodiscard]] virtual brovand_common::Status work_time(std::uint32_t value) = 0;
    virtual void pause(std::chrono::milliseconds duration) = 0;
    [[nodiscard]] virtual brovand_common::Result<std::size_t> count() = 0;
    // Whether the run that drives the link asked to stop. A link that cannot
    // tell never stops a sequence.
    [[nodiscard]] virtual bool stop_requested() const { return false; }
};

enum class OnError : std::uint8_t {
    Stop,      // the first failed step (or failing verdict) ends the run with its error
    Continue,  // failures are dropped; every step and note runs
};

// What a sequence ends with when its link asked to stop.
[[nodiscard]] brovand_common::Error stopped();

class Sequence {
public:
    Sequence& write_all(std::uint8_t reg, std::uint32_t value);
    Sequence& write_one(std::uint8_t addr, std::uint8_t reg, std::uint32_t value);
    Sequence& chain_inactive();
    Sequence& set_address(std::uint8_t addr);
    Sequence& pll(std::uint32_t word);
    Sequence& host_baud(std::uint32_t divisor);
    Sequence& work_time(std::uint32_t value);
    // Nothing for 0 ms.
    Sequence& pause(unsigned ms);
    Sequence& count(CountJudge judge);
    // Runs after the last step so far (after the notes it already has).
    Sequence& note(std::function<void()> fn);

    [[nodiscard]] const std::vector<Step>& steps() const { return m_steps; }

    // Runs the steps in order on `link`. Whatever `on_error` says, a stop the
    // link reports before a step ends the run with stopped(): no step runs
    // after it (no write, no pause, no note). Otherwise, with
    // OnError::Continue it always succeeds.
    [[nodiscard]] brovand_common::Status run(Transport& link, OnError on_error) const;

private:
    Sequence& push(Step step);
    std::vector<Step> m_steps;
};

// Address of chip i: (i x 256 / max(n, 1)) mod 256.
[[nodiscard]] std::uint8_t chip_address(std::size_t index, std::uint8_t chip_count);

// ---- BM1366 ----------------------------------------------------------------
// Version mask x3; [count]; 0xA8, MiscCtrl; [chain inactive and addresses];
// core registers, ticket mask, analog mux, IO driver, chip 0's UART relay;
// per-chip block; [ramp]; PLL0; [work time]; hash counting; version mask;
// [fast UART and the host's fast baud]; [count].

enum class Bm1366Point : std::uint8_t {
    HostBaud, VersionMask, MiscCtrl, CoreRegisters, TicketMask, BroadcastsDone, PerChipDone, PllDone, WorkTime,
    HashCounting, FastUart, FastBaud,
};

struct Bm1366Table {
    bool host_baud = false;   // 115200-class divisor first; fast UART and ~1 Mbaud last, with the work time
    bool enumerate = false;   // chain inactive and address assignment after MiscCtrl
    bool ramp = false;        // 50 MHz up in 6.25 MHz steps before the final PLL0
    unsigned per_chip_pause_ms = 0;
    unsigned after_per_chip_ms = 0;
    unsigned tail_pause_ms = 0;      // after the hash counting number and the last version mask
    unsigned large_chain_from = 0;   // chip count from which hash counting is 0x151C (else 0x115A)
    std::optional<std::uint32_t> hash_counting;  // replaces that value
    CountJudge first_count;          // with last_count: the counts run only when set
    CountJudge last_count;
    std::function<void(Bm1366Point, std::uint32_t value)> note;

    // The chip driver's (FPGA command FIFO) and the serial mode's (UART).
    [[nodiscard]] static Bm1366Table fpga();
    [[nodiscard]] static Bm1366Table uart();
};

[[nodiscard]] Sequence bm1366_sequence(const Bm1366Table& table, std::uint8_t chip_count, std::uint16_t freq_mhz);

// ---- BM1370 ----------------------------------------------------------------
// Version mask x4; [count]; 0xA8, MiscCtrl; [chain inactive and addresses];
// core registers, ticket mask, IO driver; per-chip block; 0xB9, analog mux,
// 0xB9, extra core register; PLL0 (ramp or one write); hash counting;
// version mask; [work time, fast UART and the host's fast baud]; [count].

enum class Bm1370Point : std::uint8_t {
    HostBaud, VersionMask, RegA8, MiscCtrl, Core1, Core2, TicketMask, IoDriver, PerChipStart, PerChipDone, B9First,
    AnalogMux, B9Second, CoreExtra, RampStart, PllDone, HashCounting, FinalVersionMask, WorkTime, FastUart,
    FastBaud,
};

struct Bm1370Table {
    bool host_baud = false;   // 115200-class divisor first; work time, fast UART and 1 Mbaud last
    bool enumerate = false;
    bool ramp = false;        // 56.25 MHz up in 6.25 MHz steps to the target, else one PLL0 write
    unsigned version_mask_pause_ms = 0;
    CountJudge first_count;
    CountJudge last_count;
    std::function<void(Bm1370Point, std::uint32_t value)> note;

    [[nodiscard]] static Bm1370Table fpga();
    [[nodiscard]] static Bm1370Table uart();
};

[[nodiscard]] Sequence bm1370_sequence(const Bm1370Table& table, std::uint8_t chip_count, std::uint16_t freq_mhz);

// ---- BM1368 ----------------------------------------------------------------
// [host baud]; version masks; [chain inactive and addresses]; [count]; the
// broadcast block; [chip 0's UART relay]; [the block again, MiscCtrl first;
// count]; per-chip block; ticket mask; [count]; PLL0 plan; [fast UART and
// the host's fast baud]; hash counting; version mask; [work time]; [count].

enum class Bm1368Point : std::uint8_t {
    HostBaud, VersionMask, Inactive, AddressesDone, Broadcast, RelayWritten, BroadcastsApplied, Repeat,
    PerChipDone, TicketMask, RampStep, PllDone, FastUart, FastBaud, HashCounting, FinalVersionMask, WorkTime,
};

enum class Bm1368PllPlan : std::uint8_t {
    // The driver's frequency-table ramp to the target, 10 ms a step.
    FrequencyTable,
    // From 200 MHz in 25 MHz steps below the target (limited to 50..800),
    // then the target, 100 ms each; the first equally near divider set wins.
    Steps25,
    // No PLL0 write.
    None,
};

struct Bm1368Register {
    std::uint8_t reg = 0;
    std::uint32_t value = 0;
};

struct Bm1368Table {
    bool host_baud = false;  // 115200-class divisor first; fast UART and 1.5625 Mbaud, and the work time
    unsigned version_masks = 0;
    unsigned version_mask_pause_ms = 0;   // after each
    unsigned after_version_masks_ms = 0;
    unsigned inactive_count = 0;          // with addresses when not 0
    unsigned inactive_pause_ms = 0;       // after each
    unsigned address_group_pause_ms = 0;  // after each sixteenth address
    std::vector<Bm1368Register> broadcasts;
    bool uart_relay = false;
    bool repeat_broadcasts = false;
    unsigned per_chip_pause_ms = 0;
    unsigned after_per_chip_ms = 0;
    Bm1368PllPlan pll = Bm1368PllPlan::None;
    std::uint32_t fast_uart = 0x11300200;
    unsigned tail_pause_ms = 0;  // after the hash counting number and the last version mask
    CountJudge pre_init_count;
    CountJudge post_broadcast_count;
    CountJudge post_per_chip_count;
    CountJudge last_count;
    // `value` and `detail`: the register value and its place in the block
    // (Broadcast, Repeat), the mask or command number from 1 (VersionMask,
    // Inactive), the PLL0 word and its MHz (RampStep, PllDone: hundredths
    // on the frequency table, whole MHz on the 25 MHz steps).
    std::function<void(Bm1368Point, std::uint32_t value, std::uint32_t detail)> note;

    // The chip driver's, the serial mode's cold bring-up, and its warm
    // re-init of chips already answering at a fast rate.
    [[nodiscard]] static Bm1368Table fpga(std::uint8_t chip_count);
    [[nodiscard]] static Bm1368Table uart_cold();
    [[nodiscard]] static Bm1368Table uart_warm();
};

[[nodiscard]] Sequence bm1368_sequence(const Bm1368Table& table, std::uint8_t chip_count, std::uint16_t freq_mhz);

}  // namespace brovand_asic::bringup
