/*
 * Turns per-source frequency ceilings into chip frequencies and work times for each mining chain.
 * A ceiling change is written to a slot in FrequencyTables, and apply_chain_frequency then
 * combines requests, ceilings and the chip floor, sends the differences to the driver, reads them
 * back and records the result as applied. The tables and the chain list share one index, the
 * chain's position, so both must keep the same order. The unsent flags remember failed sends, so
 * that repeating an unchanged ceiling still retries them. The report functions at the end read the
 * same tables and send nothing.
 */
#include <brovand/work_dispatcher/frequency.hpp>

#include <brovand_asic/drivers/driver.hpp>
#include <brovand_autotuner/binary_search.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/fpga_chain.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace blog = brovand_common::log;

namespace brovand::work_dispatcher {

namespace {

constexpr std::string_view TARGET = "brovand::work_dispatcher";

// The floor outranks both the request and the ceiling. With floor 200 and target 500, a ceiling of
// 400 gives 400, one of 600 gives 500, one of 150 gives 200, and no ceiling gives 500.
std::uint16_t clamp_to(std::uint16_t floor, std::uint16_t target, std::optional<std::uint16_t> ceiling) {
    const std::uint16_t t = std::max(target, floor);
    if (!ceiling) return t;
    return std::min(std::max(*ceiling, floor), t);
}

// The lowest ceiling `slots` hold besides `acc`, leaving out `skipped`'s.
std::optional<std::uint16_t> min_present(const CeilingArray& slots, std::optional<std::uint16_t> acc,
                                         std::optional<FrequencyLimitSource> skipped = std::nullopt) {
    // The running minimum is passed in and handed back, so calls can be chained over several slot
    // arrays. The array index is the source's index, which is how the skipped source is
    // recognised. An empty result means that no slot held a ceiling.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (skipped && i == brovand_api_types::dispatcher::source_index(*skipped)) continue;
        if (const auto v = slots[i].value()) acc = acc ? std::min(*acc, *v) : *v;
    }
    return acc;
}

// The lowest ceiling on one chip, chain and chip slots together.
std::optional<std::uint16_t> ceiling_of_chip(const FrequencyTables& tables, std::size_t position, std::size_t chip,
                                             std::optional<FrequencyLimitSource> skipped) {
    // A position or chip outside the tables adds no ceiling instead of failing. With 450 in a
    // chain slot and 400 in a slot of this chip, the chip gets 400 while its neighbours keep 450.
    std::optional<std::uint16_t> acc;
    if (position < tables.chain_ceilings.size()) acc = min_present(tables.chain_ceilings[position], acc, skipped);
    if (position < tables.chip_ceilings.size() && chip < tables.chip_ceilings[position].size())
        acc = min_present(tables.chip_ceilings[position][chip], acc, skipped);
    return acc;
}

// Writes one slot; true when the slot changed.
bool write_slot(CeilingArray& slots, FrequencyLimitSource source, std::optional<std::uint16_t> value) {
    auto& slot = slots[brovand_api_types::dispatcher::source_index(source)];
    const auto before = slot.value();
    // A null value empties the slot, which lifts that source's ceiling and leaves those of the
    // other sources in force.
    slot = value ? brovand_api_types::dispatcher::CeilingSlot{1, *value} : brovand_api_types::dispatcher::CeilingSlot{};
    return before != value;
}

// The flag means that at least one send of the last apply failed, so the chips may lag behind the
// ceilings in the tables. A value that reads back wrong does not set it.
void mark_unsent(FrequencyTables& tables, std::size_t position, bool unsent) {
    if (position < tables.unsent.size()) tables.unsent[position] = unsent ? 1 : 0;
}

bool last_apply_unsent(const FrequencyTables& tables, std::size_t position) {
    return position < tables.unsent.size() && tables.unsent[position] != 0;
}

}  // namespace

// The dispatcher steps on the autotuner's grid, so that both agree on every
// frequency a chip may be given.
std::span<const std::uint16_t> frequency_grid(std::uint16_t chip_id) {
    return brovand_autotuner::binary_search::frequency_grid(chip_id);
}

std::uint16_t frequency_floor(std::uint16_t chip_id) {
    // Takes the first grid step of 200 MHz or more, so the floor is itself a frequency on the
    // grid. The plain 200 is used only when the grid has no such step.
    for (const std::uint16_t f : frequency_grid(chip_id))
        if (f >= 200) return f;
    return 200;
}

// Chips are spread evenly over the 256 addresses by whole-number division, except on chip id
// 0x1387, where the spacing is fixed at 4. For example, 65 chips give a step of 256 / 65 = 3, so
// index 10 answers at address 30, while on 0x1387 index 10 answers at 40. The zero check keeps the
// division defined.
std::uint8_t chip_address(std::size_t index, std::uint8_t chip_count, std::uint16_t chip_id) {
    if (chip_count == 0) return 0;
    constexpr std::size_t BM1387_SPACING = 4;
    if (chip_id == 0x1387) return static_cast<std::uint8_t>(index * BM1387_SPACING);
    return static_cast<std::uint8_t>(index * (256u / chip_count));
}

// The mhz returned is what the caller stores as applied, and a note marks the result as
// unconfirmed or different. The function only reads; it doesn't send the frequency again.
ReadBack verify_chip_frequency(const brovand_asic::drivers::AsicDriver& driver, const DispatchChain& chain,
                               std::uint8_t address, std::uint16_t requested) {
    const auto read = driver.read_chip_frequency(chain.fpga, address, requested);
    // The send itself succeeded, so the requested value is still taken as applied, and the note
    // carries the read error up to the caller.
    if (!read) {
        return ReadBack{requested, fmt::format("chain {} freq readback failed on chip 0x{:02x}: {}", chain.chain_id,
                                               address, read.error().to_string())};
    }
    // A read that succeeds but holds no value can't contradict the request, so it falls through to
    // the last return and counts as confirmed.
    if (read->has_value() && **read != requested) {
        // A chip runs the frequencies its PLL can make: a request that
        // programs the same PLL setting as the value read back was carried
        // out, and the value read back is what it runs.
        if (driver.pll_config(**read) == driver.pll_config(requested)) return ReadBack{**read, std::nullopt};
        return ReadBack{**read, fmt::format("chain {} freq readback mismatch on chip 0x{:02x}: requested {} MHz, read "
                                            "back {} MHz",
                                            chain.chain_id, address, requested, **read)};
    }
    return ReadBack{requested, std::nullopt};
}

// Each chain adds one entry to every table, which keeps one position valid for all of them.
// Requested and applied start out equal, so without ceilings a first apply sends nothing unless
// the chain's frequency lies below the floor.
FrequencyTables FrequencyTables::for_chains(std::span<const DispatchChain> chains) {
    FrequencyTables t;
    for (const DispatchChain& c : chains) {
        t.requested.emplace_back(c.chip_count, c.frequency_mhz);
        t.applied.emplace_back(c.chip_count, c.frequency_mhz);
        t.chain_ceilings.emplace_back();
        t.chip_ceilings.emplace_back(c.chip_count);
        t.unsent.push_back(0);
    }
    return t;
}

std::optional<std::uint16_t> effective_ceiling(const FrequencyTables& tables, std::size_t position, std::size_t chip) {
    return ceiling_of_chip(tables, position, chip, std::nullopt);
}

// Answers what the chips would be given if one source had no ceiling, without touching the tables
// or the hardware. With a target of 500, Thermal at 400 and QuietMode at 450, leaving out Thermal
// gives 450. An unknown position gives an empty list.
std::vector<std::uint16_t> chain_frequencies_without(const FrequencyTables& tables,
                                                     std::span<const DispatchChain> chains, std::size_t position,
                                                     FrequencyLimitSource source) {
    if (position >= chains.size() || position >= tables.requested.size()) return {};
    const std::vector<std::uint16_t>& targets = tables.requested[position];
    const std::uint16_t floor = frequency_floor(chains[position].chip_id);
    std::vector<std::uint16_t> out(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i)
        out[i] = clamp_to(floor, targets[i], ceiling_of_chip(tables, position, i, source));
    return out;
}

// Works out the wanted frequency of each chip, sends only what differs from the applied table, and
// stores what the chips read back. An error can come after some chips have already changed, and
// the tables then hold the mixed state, so a later call picks up from there.
ApplyResult apply_chain_frequency(const brovand_asic::drivers::AsicDriver& driver, FrequencyTables& tables,
                                  std::span<DispatchChain> chains, std::size_t position, std::string_view reason) {
    if (position >= chains.size()) return std::unexpected(fmt::format("chain index {} not found for {}", position, reason));
    DispatchChain& chain = chains[position];
    // An inactive chain counts as success: its ceilings stay in the tables, but nothing is sent to
    // it.
    if (!chain.active) return {};

    const std::vector<std::uint16_t> targets =
        position < tables.requested.size() ? tables.requested[position] : std::vector<std::uint16_t>{};
    std::vector<std::uint16_t> applied =
        position < tables.applied.size() ? tables.applied[position] : std::vector<std::uint16_t>{};
    // Also rules out empty vectors, which the later use of next[0] and of the minmax_element
    // results depends on.
    if (targets.empty() || targets.size() != applied.size())
        return std::unexpected(
            fmt::format("chain {} frequency vectors are unavailable for {}", chain.chain_id, reason));

    const std::uint16_t floor = frequency_floor(chain.chip_id);
    std::vector<std::uint16_t> next(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i)
        next[i] = clamp_to(floor, targets[i], effective_ceiling(tables, position, i));
    // The chips already run what is wanted, for example because the ceiling that failed to go out
    // has since been lifted, so there is nothing left to retry.
    if (next == applied) {
        mark_unsent(tables, position, false);
        return {};
    }
    // A retry of sends that failed before: the first attempt told each
    // failure, and a chip that keeps refusing would otherwise repeat its
    // lines at every resend of the ceiling.
    const blog::Level failure_level = last_apply_unsent(tables, position) ? blog::Level::Debug : blog::Level::Warn;

    bool partial = false;
    std::optional<std::string> mismatch;
    // When all chips want the same value, one broadcast replaces a send per chip, even if only
    // some of them differ from it. Two chips at 500 with a chain ceiling of 400 take one command;
    // a ceiling of 400 on just one of them takes the per-chip path.
    const bool broadcast = std::all_of(next.begin(), next.end(), [&](std::uint16_t f) { return f == next[0]; });
    if (broadcast) {
        const auto set = driver.set_frequency(chain.fpga, BROADCAST_CHIP_ADDRESS, next[0]);
        if (!set) {
            const std::string error = set.error().to_string();
            BROVAND_EVENT(failure_level, TARGET, "Failed to reapply broadcast frequency after ceiling update",
                         blog::field("chain_id", chain.chain_id), blog::field("target", next[0]),
                         blog::text("reason", reason), blog::text("error", error));
            // The applied table is left as it was, so the difference is still there for the next
            // call, and the flag lets that call through even if the ceiling hasn't changed.
            mark_unsent(tables, position, true);
            return std::unexpected(fmt::format("chain {} broadcast frequency apply failed during {}: {}",
                                               chain.chain_id, reason, error));
        }
        // Only the chip at address 0 is read back after a broadcast, and its value is recorded for
        // the whole chain.
        ReadBack rb = verify_chip_frequency(driver, chain, 0, next[0]);
        std::fill(applied.begin(), applied.end(), rb.mhz);
        mismatch = std::move(rb.note);
    } else {
        for (std::size_t k = 0; k < next.size(); ++k) {
            // Skipping chips that already match means a retry after a partial failure addresses
            // just the chips that are still behind.
            if (next[k] == applied[k]) continue;
            const std::uint8_t address = chip_address(k, chain.chip_count, chain.chip_id);
            const auto set = driver.set_frequency(chain.fpga, address, next[k]);
            if (!set) {
                BROVAND_EVENT(failure_level, TARGET, "Failed to reapply per-chip frequency after ceiling update",
                             blog::field("chain_id", chain.chain_id), blog::field("chip_index", k),
                             blog::field("old_freq", applied[k]), blog::field("new_freq", next[k]),
                             blog::text("reason", reason), blog::text("error", set.error().to_string()));
                // A refused send keeps the chip's old value in applied and the loop goes on, so
                // one bad chip doesn't hold back the others.
                partial = true;
                continue;
            }
            ReadBack rb = verify_chip_frequency(driver, chain, address, next[k]);
            applied[k] = rb.mhz;
            // Only the first mismatch is kept for the returned error, but each chip's own
            // read-back value is still stored.
            if (rb.note && !mismatch) mismatch = std::move(rb.note);
        }
    }

    // Taken from what the chips run, not from what was asked. The chain's frequency becomes that
    // of its fastest chip, while the work time follows the slowest one.
    const auto [lo, hi] = std::minmax_element(applied.begin(), applied.end());
    chain.frequency_mhz = *hi;
    const std::uint16_t min_freq = *lo;
    // Chips that all refused again leave the work time as it was.
    const bool moved = applied != tables.applied[position];
    // Has to come after the comparison above, because the move replaces the old values that it
    // compares against.
    tables.applied[position] = std::move(applied);
    if (moved) update_work_time(chain, min_freq);
    mark_unsent(tables, position, partial);

    // A failed send is reported ahead of a read-back mismatch; if both happened, the mismatch note
    // isn't passed on.
    if (partial) {
        BROVAND_EVENT(failure_level, TARGET, "Partially reapplied effective chain frequencies after ceiling update",
                     blog::field("chain_id", chain.chain_id), blog::text("reason", reason));
        return std::unexpected(
            fmt::format("chain {} only partially applied frequency updates during {}", chain.chain_id, reason));
    }
    if (mismatch) {
        BROVAND_WARN(TARGET, "Frequency reapply verification mismatch", blog::field("chain_id", chain.chain_id),
                     blog::text("reason", reason), blog::text("error", *mismatch));
        // The values read back are already in the tables at this point, so the error tells of a
        // difference and undoes nothing.
        return std::unexpected(std::move(*mismatch));
    }
    BROVAND_INFO(TARGET, "Reapplied effective chain frequencies after ceiling update",
                 blog::field("chain_id", chain.chain_id), blog::text("reason", reason));
    return {};
}

// Sets one source's ceiling for a whole chain, or lifts it when ceiling_mhz is null, and then
// reapplies the chain.
ApplyResult apply_chain_ceiling(const brovand_asic::drivers::AsicDriver& driver, FrequencyTables& tables,
                                std::span<DispatchChain> chains, std::size_t position, FrequencyLimitSource source,
                                std::optional<std::uint16_t> ceiling_mhz, std::string_view reason) {
    // An unknown position returns success without doing anything. Only an attempt to set a ceiling
    // is logged, since lifting one that was not stored changes nothing.
    if (position >= chains.size() || position >= tables.chain_ceilings.size()) {
        if (ceiling_mhz)
            BROVAND_WARN(TARGET, "Skipping frequency-limit update for missing chain identity; refusing BM1387 fallback",
                         blog::field("chain_idx", position), blog::text("reason", reason));
        return {};
    }
    // Raised before it is stored, so the tables and the limiter reports show a ceiling the chips
    // can follow. With a floor of 200, a ceiling of 100 is kept as 200, and sending 100 again
    // counts as unchanged.
    if (ceiling_mhz) ceiling_mhz = std::max(*ceiling_mhz, frequency_floor(chains[position].chip_id));
    // write_slot must stand first, because it does the write and the second test may be skipped.
    // The chain is reapplied if the slot changed or if earlier sends are still outstanding.
    if (!write_slot(tables.chain_ceilings[position], source, ceiling_mhz) && !last_apply_unsent(tables, position))
        return {};
    return apply_chain_frequency(driver, tables, chains, position, reason);
}

// Works like apply_chain_ceiling but writes to one chip's slots. The reapply still covers the
// whole chain, so it can also catch up other chips whose sends had failed.
ApplyResult apply_chip_ceiling(const brovand_asic::drivers::AsicDriver& driver, FrequencyTables& tables,
                               std::span<DispatchChain> chains, std::size_t position, std::size_t chip,
                               FrequencyLimitSource source, std::optional<std::uint16_t> ceiling_mhz,
                               std::string_view reason) {
    if (position >= chains.size() || position >= tables.chip_ceilings.size()) {
        if (ceiling_mhz)
            BROVAND_WARN(TARGET,
                         "Skipping chip-frequency-limit update for missing chain identity; refusing BM1387 fallback",
                         blog::field("chain_idx", position), blog::field("chip_idx", chip),
                         blog::text("reason", reason));
        return {};
    }
    // A chip index beyond the chain's count is ignored and counts as success, without a log line.
    if (chip >= tables.chip_ceilings[position].size()) return {};
    if (ceiling_mhz) ceiling_mhz = std::max(*ceiling_mhz, frequency_floor(chains[position].chip_id));
    if (!write_slot(tables.chip_ceilings[position][chip], source, ceiling_mhz) && !last_apply_unsent(tables, position))
        return {};
    return apply_chain_frequency(driver, tables, chains, position, reason);
}

// The slower the slowest chip, the longer the work time for 0x1362 and the default family; 0x1368
// and 0x1370 depend on the chip count alone. The result is at least 1.
std::uint32_t work_time_value(std::uint16_t chip_id, std::uint8_t chip_count, std::uint8_t midstate_bits,
                              std::uint16_t min_freq_mhz) {
    using brovand_common::num::saturating_cast;
    const double n = chip_count;
    const double f = min_freq_mhz;
    double w = 0.0;
    switch (chip_id) {
        // Frequencies below 100 MHz count as 100 and a count of 0 as 1, which keeps both divisions
        // finite. At 500 MHz with 126 chips the value is about 1498.
        case 0x1362: w = 943718.4 / (std::max(f, 100.0) * 1e6) / std::max(n, 1.0) * 1e8; break;
        case 0x1368: w = 0.5 / n * 1e8; break;
        // The whole-number division comes before the scaling, so the value moves in steps of
        // 100000: 77 chips give 500 / 77 = 6 and thus 600000.
        case 0x1370: return (500u / std::max<std::uint32_t>(chip_count, 1)) * 100000u;
        default: {
            // Each midstate bit doubles the work time, and the mask keeps the exponent at 31 or
            // less. With 2 bits at 500 MHz, 4 * 524288 * 0.9 / 5e8 * 1e8 comes to about 377487.
            const double shift = std::ldexp(1.0, midstate_bits & 0x1F);
            w = shift * 524288.0 * 0.9 / (f * 1e6) * 1e8;
            break;
        }
    }
    return std::max<std::uint32_t>(saturating_cast<std::uint32_t>(w), 1);
}

void update_work_time(const DispatchChain& chain, std::uint16_t min_freq_mhz) {
    const std::uint32_t w = work_time_value(chain.chip_id, chain.chip_count, chain.midstate_bits, min_freq_mhz);
    chain.fpga.set_work_time(w);
    BROVAND_INFO(TARGET, "AUTOTUNE: WORK_TIME updated chain={} chip=0x{:04X} min_freq={} MHz work_time=0x{:08X}",
                 chain.chain_id, chain.chip_id, min_freq_mhz, w, blog::field("chain_id", chain.chain_id),
                 blog::field("min_freq_mhz", min_freq_mhz), blog::field("chip_id", chain.chip_id),
                 blog::field("work_time", w));
}

// Boils the ceilings of each chain down to one value per source, then to one overall ceiling and
// the source to blame for it.
std::vector<ChainLimiterReport> chain_limiter_reports(const FrequencyTables& tables,
                                                      std::span<const DispatchChain> chains) {
    using brovand_api_types::dispatcher::source_index;
    using S = FrequencyLimitSource;

    std::vector<ChainLimiterReport> out;
    for (std::size_t c = 0; c < tables.chain_ceilings.size(); ++c) {
        std::array<std::optional<std::uint16_t>, brovand_api_types::dispatcher::FREQUENCY_LIMIT_SOURCE_COUNT> merged{};
        // Keeps the lowest value of each source over the chain slots and all chip slots, so a
        // ceiling on a single chip shows up in the report of the whole chain.
        auto merge = [&](const CeilingArray& slots) {
            for (std::size_t s = 0; s < slots.size(); ++s)
                if (const auto v = slots[s].value()) merged[s] = merged[s] ? std::min(*merged[s], *v) : *v;
        };
        merge(tables.chain_ceilings[c]);
        if (c < tables.chip_ceilings.size())
            for (const CeilingArray& chip : tables.chip_ceilings[c]) merge(chip);
        // Chains without a ceiling are left out, so an index into the result is not a chain
        // position and callers have to match by chain_id.
        if (c >= chains.size() || std::none_of(merged.begin(), merged.end(), [](const auto& v) { return v.has_value(); }))
            continue;

        ChainLimiterReport report;
        report.chain_id = chains[c].chain_id;
        // The starting maximum does not survive, because the check above guarantees at least one
        // value to take its place.
        report.effective_ceiling_mhz = std::numeric_limits<std::uint16_t>::max();
        for (const auto& v : merged)
            if (v) report.effective_ceiling_mhz = std::min(report.effective_ceiling_mhz, *v);

        auto value = [&](S s) { return merged[source_index(s)]; };
        auto min_of = [](std::initializer_list<std::optional<std::uint16_t>> values) {
            std::optional<std::uint16_t> acc;
            for (const auto& v : values)
                if (v) acc = acc ? std::min(*acc, *v) : *v;
            return acc;
        };
        const auto thermal = min_of({value(S::Thermal), value(S::AutotunerThermal), value(S::AtmStep)});

        // Listed in a fixed order, "thermal" once for its three sources.
        const std::array<std::pair<std::string_view, std::optional<std::uint16_t>>, 7> listed = {{
            {"sensor_safety", value(S::SensorSafety)},
            {"thermal", thermal},
            {"off_grid", value(S::OffGrid)},
            {"solar_surplus", value(S::SolarSurplus)},
            {"power_cap", value(S::PowerCap)},
            {"quiet_mode", value(S::QuietMode)},
            {"fan_clamp", value(S::FanClamp)},
        }};
        for (const auto& [name, v] : listed)
            if (v) report.active_sources.emplace_back(name);

        // Lowest value wins; on a tie the earlier candidate. Solar surplus never dominates.
        const std::array<std::pair<std::string_view, std::optional<std::uint16_t>>, 6> candidates = {{
            {"sensor_safety", value(S::SensorSafety)},
            {"thermal", thermal},
            {"off_grid", value(S::OffGrid)},
            {"power_cap", value(S::PowerCap)},
            {"quiet_mode", value(S::QuietMode)},
            {"fan_clamp", value(S::FanClamp)},
        }};
        // The strict comparison lets the earlier entry win a tie. With solar surplus at 300 and
        // the power cap at 400, the effective ceiling is 300 but the dominant source is power_cap;
        // with solar surplus alone, no dominant source is set.
        std::optional<std::uint16_t> best;
        for (const auto& [name, v] : candidates) {
            if (v && (!best || *v < *best)) {
                best = v;
                report.dominant_source = std::string(name);
            }
        }
        out.push_back(std::move(report));
    }
    return out;
}

std::vector<RunningFrequency> running_frequencies(const FrequencyTables& tables,
                                                  std::span<const DispatchChain> chains) {
    const std::vector<ChainLimiterReport> limiters = chain_limiter_reports(tables, chains);
    std::vector<RunningFrequency> out;
    out.reserve(chains.size());
    for (std::size_t pos = 0; pos < chains.size(); ++pos) {
        RunningFrequency f;
        // The chain's own frequency serves only when there are no applied values; otherwise the
        // mean computed below replaces it.
        f.mean_mhz = chains[pos].frequency_mhz;
        if (pos < tables.applied.size() && !tables.applied[pos].empty()) {
            f.chip_mhz = tables.applied[pos];
            std::uint64_t sum = 0;
            for (const std::uint16_t mhz : f.chip_mhz) sum += mhz;
            const std::uint64_t n = f.chip_mhz.size();
            // Adding half the count rounds to the nearest MHz instead of down: 400 and 401 give
            // (801 + 1) / 2 = 401.
            f.mean_mhz = static_cast<std::uint16_t>((sum + n / 2) / n);
        }
        // A ceiling that sits at or above every request holds nothing back.
        bool held = false;
        // One chip whose ceiling lies below its request is enough to call the chain limited, and
        // the loop stops there.
        if (pos < tables.requested.size()) {
            const std::vector<std::uint16_t>& asked = tables.requested[pos];
            for (std::size_t chip = 0; chip < asked.size() && !held; ++chip) {
                const std::optional<std::uint16_t> ceiling = effective_ceiling(tables, pos, chip);
                held = ceiling && *ceiling < asked[chip];
            }
        }
        if (held) {
            for (const ChainLimiterReport& r : limiters)
                if (r.chain_id == chains[pos].chain_id) f.limited_by = r.dominant_source;
        }
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace brovand::work_dispatcher
