/*
 * Describes chip bring-up for three chip families as a list of steps and plays that list on a
 * Transport. A table of options, a chip count and a frequency go into a family's sequence
 * function, which appends writes, pauses, counts and callbacks in the order they must reach the
 * chips. Nothing is sent while a sequence is being built; run() later executes the steps one by
 * one. Progress callbacks are attached to the step before them, so they fire after it has been
 * tried.
 */
#include <brovand_asic/bringup.hpp>

#include <utility>

#include <algorithm>
#include <cmath>

#include <brovand_asic/drivers/bm1366.hpp>
#include <brovand_asic/drivers/bm1368.hpp>
#include <brovand_asic/drivers/bm1370.hpp>
#include <brovand_asic/drivers/pll_search.hpp>

namespace brovand_asic::bringup {

Sequence& Sequence::push(Step step) {
    m_steps.push_back(std::move(step));
    return *this;
}

Sequence& Sequence::write_all(std::uint8_t reg, std::uint32_t value) {
    return push(Step{Op::WriteAll, 0, reg, value, {}, {}});
}
Sequence& Sequence::write_one(std::uint8_t addr, std::uint8_t reg, std::uint32_t value) {
    return push(Step{Op::WriteOne, addr, reg, value, {}, {}});
}
Sequence& Sequence::chain_inactive() { return push(Step{Op::ChainInactive, 0, 0, 0, {}, {}}); }
Sequence& Sequence::set_address(std::uint8_t addr) { return push(Step{Op::SetAddress, addr, 0, 0, {}, {}}); }
Sequence& Sequence::pll(std::uint32_t word) { return push(Step{Op::Pll, 0, 0x08, word, {}, {}}); }
Sequence& Sequence::host_baud(std::uint32_t divisor) { return push(Step{Op::HostBaud, 0, 0, divisor, {}, {}}); }
Sequence& Sequence::work_time(std::uint32_t value) { return push(Step{Op::WorkTime, 0, 0, value, {}, {}}); }
// A zero wait adds no step, so tables can switch a pause off with 0. A note that follows then
// attaches to whatever step came before.
Sequence& Sequence::pause(unsigned ms) {
    if (ms == 0) return *this;
    return push(Step{Op::Pause, 0, 0, ms, {}, {}});
}
Sequence& Sequence::count(CountJudge judge) { return push(Step{Op::Count, 0, 0, 0, {}, std::move(judge)}); }

// The callback belongs to the last step pushed so far. On an empty sequence there is nothing to
// attach to and it is dropped.
Sequence& Sequence::note(std::function<void()> fn) {
    if (m_steps.empty() || !fn) return *this;
    std::function<void()>& slot = m_steps.back().note;
    if (!slot) {
        slot = std::move(fn);
    } else {
        // The capture moves the old callback out before slot is overwritten, so both survive and
        // run in the order they were added.
        slot = [first = std::move(slot), then = std::move(fn)] {
            first();
            then();
        };
    }
    return *this;
}

namespace {

brovand_common::Status execute(const Step& step, Transport& link) {
    switch (step.op) {
        case Op::WriteAll:
            return link.write_all(step.reg, step.value);
        case Op::WriteOne:
            return link.write_one(step.addr, step.reg, step.value);
        case Op::ChainInactive:
            return link.chain_inactive();
        case Op::SetAddress:
            return link.set_address(step.addr);
        case Op::Pll:
            // The register is fixed here; the 0x08 that pll() stores in the step is not consulted.
            return link.write_all(0x08, step.value);
        case Op::HostBaud:
            return link.host_baud(step.value);
        case Op::WorkTime:
            return link.work_time(step.value);
        case Op::Pause:
            link.pause(std::chrono::milliseconds(step.value));
            return {};
        case Op::Count: {
            auto answered = link.count();
            if (!answered) return std::unexpected(std::move(answered.error()));
            if (step.judge) {
                // A judge rejects the count by returning an error and accepts it by returning an
                // empty optional. Without a judge any count that could be obtained passes.
                if (auto failure = step.judge(*answered)) return brovand_common::fail(std::move(*failure));
            }
            return {};
        }
    }
    return {};
}

}  // namespace

brovand_common::Error stopped() { return brovand_common::Error("chip bring-up stopped: a stop was requested"); }

// A stop request is looked for before each step, so a step already under way is finished first. It
// ends the run with an error under either error policy.
brovand_common::Status Sequence::run(Transport& link, OnError on_error) const {
    for (const Step& step : m_steps) {
        if (link.stop_requested()) return std::unexpected(stopped());
        auto done = execute(step, link);
        // Under any policy other than Stop a failed step is passed over: its note still runs, and
        // the failure does not show in the result.
        if (!done && on_error == OnError::Stop) return done;
        if (step.note) step.note();
    }
    return {};
}

// Spreads the chips evenly over the 256 addresses: 77 chips give an interval of 3, so chip 2 gets
// address 6. A count of 0 is treated as 1 to avoid dividing by zero. For an index below the count
// the product stays under 256, so no two chips share an address.
std::uint8_t chip_address(std::size_t index, std::uint8_t chip_count) {
    const unsigned interval = 256u / (chip_count == 0 ? 1u : chip_count);
    return static_cast<std::uint8_t>((index * interval) % 256);
}

namespace {

constexpr std::uint8_t REG_HASH_COUNTING = 0x10;
constexpr std::uint8_t REG_TICKET_MASK = 0x14;
constexpr std::uint8_t REG_MISC_CTRL = 0x18;
constexpr std::uint8_t REG_FAST_UART = 0x28;
constexpr std::uint8_t REG_UART_RELAY = 0x2C;
constexpr std::uint8_t REG_CORE = 0x3C;
constexpr std::uint8_t REG_ANALOG_MUX = 0x54;
constexpr std::uint8_t REG_IO_DRIVER = 0x58;
constexpr std::uint8_t REG_VERSION_MASK = 0xA4;
constexpr std::uint8_t REG_A8 = 0xA8;
constexpr std::uint8_t REG_B9 = 0xB9;

constexpr std::uint32_t VERSION_MASK = 0x9000FFFF;
constexpr std::uint32_t FAST_UART_1M = 0x11300200;
constexpr std::uint32_t HOST_BAUD_115200 = 0x6C;
constexpr std::uint32_t HOST_BAUD_1M = 0x0B;
constexpr std::uint32_t HOST_BAUD_1_5625M = 0x07;

// Chain inactive, then every chip's address, 2 ms after each sixteenth.
void enumerate(Sequence& s, std::uint8_t n) {
    s.chain_inactive().pause(10);
    for (std::size_t i = 0; i < n; ++i) {
        s.set_address(chip_address(i, n));
        // With 40 chips the extra waits come after indexes 15 and 31; the last eight are covered
        // by the 10 ms below.
        if (i % 16 == 15) s.pause(2);
    }
    s.pause(10);
}

// Every chip's block: 0xA8, MiscCtrl and three core register writes (the
// family's two, then 0x800082AA), back to back, then `pause_ms`.
void per_chip(Sequence& s, std::uint8_t n, std::uint32_t core1, std::uint32_t core2, unsigned pause_ms) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t a = chip_address(i, n);
        // The addresses must match those handed out by enumeration, which is why both use
        // chip_address with the same count.
        s.write_one(a, REG_A8, 0x000701F0).write_one(a, REG_MISC_CTRL, 0xF000C100);
        s.write_one(a, REG_CORE, core1).write_one(a, REG_CORE, core2).write_one(a, REG_CORE, 0x800082AA);
        s.pause(pause_ms);
    }
}

// The returned lambda refers to s and fn, so it is for use only while the sequence is being built.
// Each stored note copies fn, because the finished Sequence may outlive the table it came from.
template <class Point>
auto noter(Sequence& s, const std::function<void(Point, std::uint32_t)>& fn) {
    return [&s, &fn](Point p, std::uint32_t value = 0) {
        if (fn) s.note([fn, p, value] { fn(p, value); });
    };
}

}  // namespace

// host_baud governs more than the opening divisor: it also adds the work time and the switch to
// the faster rate at the end. Fields not set here keep the defaults of the type.
Bm1366Table Bm1366Table::fpga() {
    Bm1366Table t;
    t.host_baud = true;
    t.ramp = true;
    t.per_chip_pause_ms = 1;
    t.tail_pause_ms = 5;
    t.large_chain_from = 78;
    return t;
}

Bm1366Table Bm1366Table::uart() {
    Bm1366Table t;
    // Addresses are assigned inside the sequence, between the MiscCtrl broadcast and the core
    // registers.
    t.enumerate = true;
    t.per_chip_pause_ms = 5;
    t.after_per_chip_ms = 50;
    t.tail_pause_ms = 10;
    t.large_chain_from = 100;
    return t;
}

// Only builds the list. Broadcasts come first, then the blocks for single chips, then the clock,
// and the link speed changes last so that everything before it travels at the starting rate.
Sequence bm1366_sequence(const Bm1366Table& t, std::uint8_t n, std::uint16_t freq_mhz) {
    using P = Bm1366Point;
    Sequence s;
    const auto note = noter(s, t.note);
    if (t.host_baud) {
        s.host_baud(HOST_BAUD_115200);
        note(P::HostBaud);
    }
    // The mask goes out three times, but the note after the loop reports it once, after the third
    // pause.
    for (int k = 0; k < 3; ++k) s.write_all(REG_VERSION_MASK, VERSION_MASK).pause(5);
    note(P::VersionMask);
    // The judge doubles as the switch: an empty one means no count step at all.
    if (t.first_count) s.count(t.first_count);
    s.write_all(REG_A8, 0x00070000).pause(5);
    s.write_all(REG_MISC_CTRL, 0xFF0FC100).pause(5);
    note(P::MiscCtrl);
    if (t.enumerate) enumerate(s, n);
    s.write_all(REG_CORE, 0x80008540).pause(5).write_all(REG_CORE, 0x80008020).pause(5);
    note(P::CoreRegisters);
    s.write_all(REG_TICKET_MASK, 0x000000FF).pause(5);
    note(P::TicketMask);
    s.write_all(REG_ANALOG_MUX, 0x00000003).pause(5).write_all(REG_IO_DRIVER, 0x02111111).pause(5);
    // Address 0 is the first chip of the chain, so this one write is not a broadcast.
    s.write_one(0, REG_UART_RELAY, 0x007C0003).pause(5);
    note(P::BroadcastsDone);
    per_chip(s, n, 0x80008540, 0x80008020, t.per_chip_pause_ms);
    s.pause(t.after_per_chip_ms);
    note(P::PerChipDone);
    // The ramp comes in addition to the final PLL write below, which is sent with or without it
    // and supplies the word reported by PllDone.
    if (t.ramp) {
        for (const std::uint16_t step : drivers::bm1366::frequency_ramp(freq_mhz)) {
            s.pll(drivers::bm1366::pll_divider_search(step)).pause(100);
        }
    }
    const std::uint32_t word = drivers::bm1366::pll_divider_search(freq_mhz);
    s.pll(word).pause(100);
    note(P::PllDone, word);
    if (t.host_baud) {
        const std::uint32_t work_time = drivers::bm1366::work_time_for(freq_mhz);
        s.work_time(work_time);
        note(P::WorkTime, work_time);
    }
    // An explicit table value wins over the choice by chain length. With 80 chips the fpga table,
    // whose limit is 78, gives 0x151C, while the uart table, whose limit is 100, gives 0x115A.
    const std::uint32_t hash_counting = t.hash_counting.value_or(n >= t.large_chain_from ? 0x0000151C : 0x0000115A);
    s.write_all(REG_HASH_COUNTING, hash_counting).pause(t.tail_pause_ms);
    note(P::HashCounting, hash_counting);
    s.write_all(REG_VERSION_MASK, VERSION_MASK).pause(t.tail_pause_ms);
    if (t.host_baud) {
        // The chips must be told first, while both ends still share the old rate. If the host
        // switched before them, this write would go out at a speed they are not yet listening to.
        s.write_all(REG_FAST_UART, FAST_UART_1M).pause(50);
        note(P::FastUart);
        s.host_baud(HOST_BAUD_1M).pause(100);
        note(P::FastBaud);
    }
    // This count comes after any rate switch, so it also shows whether the chips still answer at
    // the new speed.
    if (t.last_count) s.count(t.last_count);
    return s;
}

Bm1370Table Bm1370Table::fpga() {
    Bm1370Table t;
    t.host_baud = true;
    t.ramp = true;
    t.version_mask_pause_ms = 10;
    return t;
}

Bm1370Table Bm1370Table::uart() {
    Bm1370Table t;
    t.enumerate = true;
    t.version_mask_pause_ms = 5;
    return t;
}

// Follows the same broad order as bm1366_sequence, with a single wait of 10 ms after most
// broadcasts. Most notes carry the value just written, so a listener can log it without knowing
// the table.
Sequence bm1370_sequence(const Bm1370Table& t, std::uint8_t n, std::uint16_t freq_mhz) {
    using P = Bm1370Point;
    Sequence s;
    const auto note = noter(s, t.note);
    // Each broadcast of the register programme is followed by 10 ms.
    const auto all = [&s](std::uint8_t reg, std::uint32_t value) { s.write_all(reg, value).pause(10); };
    if (t.host_baud) {
        s.host_baud(HOST_BAUD_115200);
        note(P::HostBaud);
    }
    for (std::uint32_t k = 1; k <= 4; ++k) {
        s.write_all(REG_VERSION_MASK, VERSION_MASK).pause(t.version_mask_pause_ms);
        // Here the note carries the pass number, 1 to 4, and not the mask.
        note(P::VersionMask, k);
    }
    if (t.first_count) s.count(t.first_count);
    all(REG_A8, 0x00070000);
    note(P::RegA8, 0x00070000);
    all(REG_MISC_CTRL, 0xF000C100);
    note(P::MiscCtrl, 0xF000C100);
    if (t.enumerate) enumerate(s, n);
    all(REG_CORE, 0x80008B00);
    note(P::Core1, 0x80008B00);
    all(REG_CORE, 0x8000800C);
    note(P::Core2, 0x8000800C);
    all(REG_TICKET_MASK, 0x000000FF);
    note(P::TicketMask, 0x000000FF);
    all(REG_IO_DRIVER, 0x00011111);
    note(P::IoDriver, 0x00011111);
    // No step separates this from the IoDriver note, so both hang on the same pause and run one
    // after the other.
    note(P::PerChipStart);
    per_chip(s, n, 0x80008B00, 0x8000800C, 5);
    note(P::PerChipDone);
    all(REG_B9, 0x00004480);
    note(P::B9First, 0x00004480);
    all(REG_ANALOG_MUX, 0x00000002);
    note(P::AnalogMux, 0x00000002);
    all(REG_B9, 0x00004480);
    note(P::B9Second, 0x00004480);
    all(REG_CORE, 0x80008DEE);
    note(P::CoreExtra, 0x80008DEE);
    // This attaches to the pause after the CoreExtra write, so it fires before the first PLL
    // write.
    note(P::RampStart);
    if (t.ramp) {
        // The ramp is the whole clock programme here; unlike in bm1366_sequence, no separate final
        // write follows it.
        for (const drivers::bm1370::RampStep& step : drivers::bm1370::frequency_ramp(freq_mhz)) {
            s.pll(step.word).pause(100);
        }
    } else {
        // The one write takes the search without the jig's VCO clamp.
        constexpr drivers::PllSearchSpace SPACE{160, 239, drivers::PllTie::LowerVco, false};
        s.pll(drivers::pll0_word(drivers::pll_divider_search(freq_mhz, SPACE))).pause(100);
    }
    note(P::PllDone);
    all(REG_HASH_COUNTING, 0x00001EB5);
    note(P::HashCounting, 0x00001EB5);
    all(REG_VERSION_MASK, VERSION_MASK);
    note(P::FinalVersionMask);
    if (t.host_baud) {
        // The work time depends on the chip count for this family, where bm1366_sequence derives
        // it from the frequency.
        const std::uint32_t work_time = drivers::bm1370::work_time_for(n);
        s.work_time(work_time);
        note(P::WorkTime, work_time);
        s.write_all(REG_FAST_UART, FAST_UART_1M).pause(100);
        note(P::FastUart, FAST_UART_1M);
        s.host_baud(HOST_BAUD_1M).pause(100);
        note(P::FastBaud, HOST_BAUD_1M);
    }
    if (t.last_count) s.count(t.last_count);
    return s;
}

namespace {

// 0x7F is 127, one less than the 128 in the name; the other two families broadcast 0xFF to this
// register.
constexpr Bm1368Register TICKET_MASK_128{REG_TICKET_MASK, 0x0000007F};

// The broadcast block of the driver and the warm re-init; the cold
// bring-up sends the analog mux first.
std::vector<Bm1368Register> bm1368_broadcasts(bool analog_mux_first) {
    std::vector<Bm1368Register> out = {{REG_A8, 0x00070000},   {REG_MISC_CTRL, 0xFF0FC100}, {REG_CORE, 0x80008B00},
                                       {REG_CORE, 0x80008018}, TICKET_MASK_128,              {REG_ANALOG_MUX, 0x00000003},
                                       {REG_IO_DRIVER, 0x02111111}};
    // Moves the analog mux entry from index 5 to the front and shifts the five before it back by
    // one; the IO driver entry stays last. The fixed offsets depend on the order of the list
    // above.
    if (analog_mux_first) std::rotate(out.begin(), out.begin() + 5, out.begin() + 6);
    return out;
}

}  // namespace

Bm1368Table Bm1368Table::fpga(std::uint8_t chip_count) {
    Bm1368Table t;
    t.host_baud = true;
    t.version_masks = 4;
    t.after_version_masks_ms = 10;
    t.broadcasts = bm1368_broadcasts(false);
    t.uart_relay = true;
    // A lone chip needs no pause between its block and the next command.
    t.per_chip_pause_ms = chip_count > 1 ? 5 : 0;
    t.pll = Bm1368PllPlan::FrequencyTable;
    return t;
}

Bm1368Table Bm1368Table::uart_cold() {
    Bm1368Table t;
    t.version_masks = 4;
    t.version_mask_pause_ms = 5;
    // A non-zero count also turns on address assignment in bm1368_sequence.
    t.inactive_count = 3;
    t.inactive_pause_ms = 10;
    t.address_group_pause_ms = 2;
    t.broadcasts = bm1368_broadcasts(true);
    t.uart_relay = true;
    t.repeat_broadcasts = true;
    t.per_chip_pause_ms = 20;
    t.after_per_chip_ms = 50;
    t.pll = Bm1368PllPlan::Steps25;
    t.tail_pause_ms = 10;
    return t;
}

// Restarts with one chain-inactive command and a 50 ms wait, against three with 10 ms each in the
// cold table. The PLL plan, the relay write and the leading version masks are left to the defaults
// of the type.
Bm1368Table Bm1368Table::uart_warm() {
    Bm1368Table t;
    t.inactive_count = 1;
    t.inactive_pause_ms = 50;
    t.broadcasts = bm1368_broadcasts(false);
    t.per_chip_pause_ms = 20;
    t.after_per_chip_ms = 50;
    return t;
}

// One builder serves all three tables, so each stage depends on a flag, a count or a judge. The
// stages themselves keep a fixed order, in which addresses must be assigned before any block for a
// single chip is sent.
Sequence bm1368_sequence(const Bm1368Table& t, std::uint8_t n, std::uint16_t freq_mhz) {
    using P = Bm1368Point;
    Sequence s;
    // The callback is copied into each note, since the sequence may be run after the table is
    // gone. It takes a third argument that noter does not provide.
    const auto note = [&s, &t](P p, std::uint32_t value = 0, std::uint32_t detail = 0) {
        if (t.note) s.note([fn = t.note, p, value, detail] { fn(p, value, detail); });
    };
    if (t.host_baud) {
        s.host_baud(HOST_BAUD_115200);
        note(P::HostBaud);
    }
    for (std::uint32_t k = 1; k <= t.version_masks; ++k) {
        s.write_all(REG_VERSION_MASK, VERSION_MASK).pause(t.version_mask_pause_ms);
        note(P::VersionMask, VERSION_MASK, k);
    }
    s.pause(t.after_version_masks_ms);
    // With a count of 0 the address writes are skipped as well, so the chips must already hold the
    // addresses that per_chip uses.
    if (t.inactive_count != 0) {
        for (std::uint32_t k = 1; k <= t.inactive_count; ++k) {
            s.chain_inactive().pause(t.inactive_pause_ms);
            note(P::Inactive, 0, k);
        }
        for (std::size_t i = 0; i < n; ++i) {
            s.set_address(chip_address(i, n));
            if (i % 16 == 15) s.pause(t.address_group_pause_ms);
        }
        s.pause(10);
        note(P::AddressesDone);
    }
    if (t.pre_init_count) s.count(t.pre_init_count);
    // These go out back to back and share the one 10 ms pause after the relay write. The note's
    // detail is the zero-based position in the table.
    for (std::uint32_t i = 0; i < t.broadcasts.size(); ++i) {
        s.write_all(t.broadcasts[i].reg, t.broadcasts[i].value);
        note(P::Broadcast, t.broadcasts[i].value, i);
    }
    if (t.uart_relay) {
        s.write_one(0, REG_UART_RELAY, 0x007C0003);
        note(P::RelayWritten, 0x007C0003);
    }
    s.pause(10);
    note(P::BroadcastsApplied);
    if (t.repeat_broadcasts) {
        // The 0xA8 write is the one broadcast not repeated, and the analog mux returns to its
        // place before the IO driver whichever order the first round used.
        const Bm1368Register again[] = {{REG_MISC_CTRL, 0xFF0FC100}, {REG_CORE, 0x80008B00},     {REG_CORE, 0x80008018},
                                        TICKET_MASK_128,              {REG_ANALOG_MUX, 0x00000003}, {REG_IO_DRIVER, 0x02111111}};
        for (std::uint32_t i = 0; i < std::size(again); ++i) {
            s.write_all(again[i].reg, again[i].value);
            // Pausing before the note makes the first Repeat note fire after the wait, not
            // straight after the write.
            if (i == 0) s.pause(10);
            note(P::Repeat, again[i].value, i);
        }
        s.pause(10);
    }
    if (t.post_broadcast_count) s.count(t.post_broadcast_count);
    per_chip(s, n, 0x80008B00, 0x80008018, t.per_chip_pause_ms);
    s.pause(t.after_per_chip_ms);
    note(P::PerChipDone);
    s.write_all(TICKET_MASK_128.reg, TICKET_MASK_128.value);
    note(P::TicketMask, TICKET_MASK_128.value);
    if (t.post_per_chip_count) s.count(t.post_per_chip_count);
    switch (t.pll) {
        case Bm1368PllPlan::FrequencyTable:
            for (const drivers::bm1368::RampStep& step : drivers::bm1368::frequency_ramp(freq_mhz)) {
                s.pll(step.word).pause(10);
                // The detail is the step's centi_mhz here, while the Steps25 plan reports the
                // rounded output of the divider search.
                note(P::RampStep, step.word, step.centi_mhz);
            }
            break;
        case Bm1368PllPlan::Steps25: {
            constexpr drivers::PllSearchSpace SPACE{144, 235, drivers::PllTie::FirstFound, false};
            const auto at = [&](unsigned mhz, P point) {
                const drivers::PllDividers d = drivers::pll_divider_search(mhz, SPACE);
                const std::uint32_t word = drivers::pll0_word(d);
                s.pll(word).pause(100);
                // Clamping before the cast keeps it defined, since converting a floating-point
                // value outside the integer's range is not.
                note(point, word, static_cast<std::uint32_t>(std::clamp(std::round(d.output), 0.0, 65535.0)));
            };
            // The request is limited to 50 to 800 before any divider is searched, so 0 is treated
            // as 50.
            const unsigned target = std::clamp<unsigned>(freq_mhz, 50, 800);
            if (target >= 201) {
                // For a target of 490 this writes 200, 225 and so on up to 475, twelve steps, and
                // then 490 follows as PllDone. The strict comparison avoids writing a target such
                // as 225 twice. Targets of 200 or less get the single final write.
                for (unsigned f = 200; f < target; f += 25) at(f, P::RampStep);
            }
            at(target, P::PllDone);
            break;
        }
        case Bm1368PllPlan::None:
            break;
    }
    if (t.host_baud) {
        // The chips are again told before the host, but the host follows without a pause and the
        // wait comes after both.
        s.write_all(REG_FAST_UART, t.fast_uart);
        note(P::FastUart, t.fast_uart);
        // The host's divisor stays the family's whatever the chips were told.
        s.host_baud(HOST_BAUD_1_5625M);
        note(P::FastBaud);
        s.pause(100);
    }
    // Unlike in the other two families the speed has already changed here, so these last writes
    // travel at the new rate when host_baud is set.
    s.write_all(REG_HASH_COUNTING, 0x000015A4).pause(t.tail_pause_ms);
    note(P::HashCounting, 0x000015A4);
    s.write_all(REG_VERSION_MASK, VERSION_MASK).pause(t.tail_pause_ms);
    note(P::FinalVersionMask, VERSION_MASK);
    if (t.host_baud) {
        const std::uint32_t work_time = drivers::bm1368::work_time_for(n);
        s.work_time(work_time);
        note(P::WorkTime, work_time);
    }
    if (t.last_count) s.count(t.last_count);
    return s;
}

}  // namespace brovand_asic::bringup
