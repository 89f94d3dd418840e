/*
 * Reads the hashboard temperatures through the dsPIC bridge and decides whether mining may go on;
 * a failed result is the refusal. sample first handles a poll in which no board answered, then the
 * dangerous threshold, then boards that are silent while others read. Short gaps are bridged only
 * at the runtime stage, using the last good reading, the miss counters and the per-board times
 * kept between calls. Other stages need an answer from every board.
 */
#include <brovand/modes/beaglebone/thermal_supervisor.hpp>

#include <brovand/modes/beaglebone/events.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace brovand::am3_bb_mining {

namespace {
using namespace std::chrono_literals;
}  // namespace

brovand_common::Result<Am3BbThermalSupervisor> Am3BbThermalSupervisor::create(
    brovand_hal::i2c::I2cServiceHandle i2c, std::vector<std::uint8_t> addrs, std::uint8_t hot_temp_c,
    std::uint8_t dangerous_temp_c, std::shared_ptr<brovand_hal::HwClock> clock) {
    if (addrs.empty()) return brovand_common::fail("am3-bb: thermal supervisor requires at least one active dsPIC");
    return Am3BbThermalSupervisor(std::move(i2c), std::move(addrs), static_cast<float>(hot_temp_c),
                                  static_cast<float>(dangerous_temp_c), std::move(clock));
}

brovand_common::Result<Lm75Reading> Am3BbThermalSupervisor::sample(std::string_view stage) {
    // The stage text is matched exactly, and besides labelling the logs it turns on the retry and
    // the bridging.
    const bool runtime = stage == "runtime";
    Lm75Reading got = read_lm75_bridge(m_i2c, m_addrs, stage);
    // One retry after 100 ms comes before the poll counts as a miss, so a single failed read at
    // runtime leaves m_misses alone.
    if (got.samples == 0 && runtime) {
        m_clock->sleep(100ms);
        got = read_lm75_bridge(m_i2c, m_addrs, "runtime-retry");
    }
    if (got.samples == 0) {
        if (m_misses < 255) ++m_misses;
        // m_misses already includes this poll, hence <=. The last good reading must also be recent
        // enough: a low miss count does not help once its age exceeds MAX_STALE_MS.
        if (runtime && m_last_good_at && m_misses <= MAX_CONSECUTIVE_MISSES) {
            const auto age = m_clock->now() - *m_last_good_at;
            const auto age_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
            if (age <= std::chrono::milliseconds(MAX_STALE_MS)) {
                events::runtime_lm75_poll_bridged(m_misses, age_ms, m_last_good_samples, m_last_good_max,
                                                  MAX_CONSECUTIVE_MISSES, MAX_STALE_MS);
                // The bridged reading repeats the last good sample count and maximum with an empty
                // silent list, and m_last_good_at is left alone so that the age keeps growing.
                return Lm75Reading{m_last_good_samples, m_last_good_max, {}};
            }
        }
        return brovand_common::fail(fmt::format(
            "am3-bb: no valid LM75 temperature samples during {} after {} consecutive miss(es) - refusing to mine "
            "without fresh thermal proof",
            stage, m_misses));
    }
    const auto now = m_clock->now();
    m_last_good_at = now;
    m_last_good_samples = got.samples;
    m_last_good_max = got.max_temp_c;
    m_misses = 0;
    // Checked ahead of the silent boards, so that an overheated board is reported as such even
    // when another one does not answer.
    if (got.max_temp_c >= m_dangerous) {
        return brovand_common::fail(fmt::format("am3-bb: hashboard temperature {:.1f} C reached dangerous threshold {:.1f} C during {}",
                                                got.max_temp_c, m_dangerous, stage));
    }
    // The hottest board that answers says nothing of one that does not: a
    // board silent on its own is bridged as a whole silent poll is, for a
    // few fresh runtime polls, then refused.
    m_board_good_at.resize(m_addrs.size());
    bool any_silent = false;
    for (std::size_t i = 0; i < m_addrs.size(); ++i) {
        const bool silent = std::find(got.silent_addrs.begin(), got.silent_addrs.end(), m_addrs[i]) !=
                            got.silent_addrs.end();
        if (!silent) {
            m_board_good_at[i] = now;
            continue;
        }
        // A board first seen silent counts its staleness from now.
        if (!m_board_good_at[i]) m_board_good_at[i] = now;
        any_silent = true;
        const auto silent_for = now - *m_board_good_at[i];
        // m_board_misses is raised only after the loop, hence < here and the + 1 in the message
        // below. One counter serves all boards, so different boards falling silent in turn still
        // use up the same allowance; only a poll with every board answering clears it.
        if (runtime && m_board_misses < MAX_CONSECUTIVE_MISSES && silent_for <= std::chrono::milliseconds(MAX_STALE_MS)) {
            continue;
        }
        return brovand_common::fail(fmt::format(
            "am3-bb: no valid LM75 temperature samples from dsPIC 0x{:02x} during {} after {} consecutive miss(es) "
            "while other boards read - refusing to mine without fresh thermal proof",
            m_addrs[i], stage, m_board_misses + 1));
    }
    if (any_silent) {
        if (m_board_misses < 255) ++m_board_misses;
    } else {
        m_board_misses = 0;
    }
    if (got.max_temp_c >= m_hot) {
        events::hashboard_temperature_hot(got.samples, got.max_temp_c, m_hot, m_dangerous, stage);
    } else {
        events::thermal_sample_ok(got.samples, got.max_temp_c, m_hot, m_dangerous, stage);
    }
    return got;
}

}  // namespace brovand::am3_bb_mining
