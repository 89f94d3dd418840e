// "pic-heartbeat": the runtime heartbeat of the voltage controllers and the
// run's voltage worker.

#include <brovand/modes/default/pic_heartbeat.hpp>

#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>
#include <utility>
#include <variant>

namespace brovand::daemon {

namespace blog = brovand_common::log;
using brovand_asic::PicType;
namespace wd = brovand::work_dispatcher;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";

// Slept at the start of a tick, after tick_active is raised and before the tick's first I2C
// access.
constexpr std::chrono::milliseconds PIC16_TICK_LEAD{15};
constexpr std::chrono::milliseconds GENERAL_TICK_LEAD{5};
constexpr std::chrono::milliseconds PIC16_COMMAND_GAP{10};
constexpr std::chrono::milliseconds REDUCTION_GAP{10};
// Heartbeat success lines: the first ticks, then every 30th.
constexpr std::uint64_t DIAG_FIRST_TICKS = 20;
constexpr std::uint64_t DIAG_EVERY = 30;
constexpr std::uint64_t TEMPERATURE_EVERY = 5;
// A board sensor reading outside (−40, 125) °C is no reading.
constexpr double SENSOR_MIN_C = -40.0;
constexpr double SENSOR_MAX_C = 125.0;
// Below 9.40 V: the only voltages bring-up leaves to this thread.
constexpr std::uint16_t REDUCTION_MAX_MV = 9399;

constexpr double PIC16_CODE_OFFSET = 1608.420446;
// The slope is in codes per volt and is subtracted, so a higher code means a lower voltage. One
// code step is about 5.87 mV.
constexpr double PIC16_CODE_SLOPE = 170.423497;

using brovand_common::hex2;

blog::Field pic_field(std::uint8_t addr) { return blog::text("pic_addr", hex2(addr)); }

// The flag given, or one nobody raises.
SharedFlag or_unraised(SharedFlag flag) { return flag ? std::move(flag) : std::make_shared<std::atomic<bool>>(false); }

// Backoff state of one controller. A success resets the whole struct; failures lead from Active to
// BackingOff and, at the next failed probe, to Dead.
struct Health {
    HeartbeatState state = HeartbeatState::Active;
    std::uint32_t consecutive = 0;
    // In whole seconds since the thread started, the scale of now_s(). It is read only while the
    // state is not Active.
    std::uint64_t next_probe = 0;
};

using Outcome = wd::RuntimeVoltageOutcome;

Outcome refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// Runs on a single thread: commands, heartbeats, reductions and temperature reads take turns
// inside run(), so the members need no lock. Other threads reach it through the command queue, the
// shared flags and the cancellation tokens.
class HeartbeatService {
public:
    // The initialisers rely on the declaration order of the members: m_p comes first, and
    // m_reducible copies m_deferred after that has taken over the list from the params.
    explicit HeartbeatService(HeartbeatServiceParams params)
        : m_p(std::move(params)),
          m_pic16_mode(m_p.mode == PicType::Pic16F1704),
          m_start(m_p.clock->now()),
          m_deferred(std::move(m_p.deferred_reductions)),
          m_reducible(m_deferred) {
        for (const std::uint8_t addr : m_p.pic_addresses) {
            m_failures[addr] = 0;
            m_health[addr] = Health{};
        }
    }

    // One pass of the loop is one tick: lead sleep, queued commands, heartbeats, stability count,
    // and on PIC16 boards the deferred reduction. Commands are judged by the stability of earlier
    // ticks, because the count is updated after them.
    void run() {
        for (;;) {
            // The stop is looked at only between ticks. A tick under way finishes, and commands
            // still queued when the stop is seen are not executed.
            if (m_p.stop.is_cancelled()) {
                BROVAND_INFO(TARGET,
                             "PIC heartbeat stopping — voltage controllers will auto-shutdown via PIC watchdog (~64s)");
                return;
            }
            ++m_tick;
            // Stays raised through the lead sleep and the tick's bus work, and is lowered before
            // the long sleep between ticks.
            m_p.tick_active->store(true);
            if (m_pic16_mode) {
                m_p.clock->sleep(PIC16_TICK_LEAD);
                // The queue is drained completely before the heartbeat pass, so a long run of
                // commands delays the heartbeats of that tick.
                while (auto command = m_p.commands.try_recv()) {
                    execute(*command);
                    m_p.clock->sleep(PIC16_COMMAND_GAP);
                }
                heartbeat_pass();
                const bool stable = account_stability();
                // A reduction writes the code and switches the output on.
                // A lockout raised during a pass is still safe: the
                // shutdown's voltage-off is queued behind it and runs on
                // this thread after the pass.
                if (m_p.voltage_lockout.is_cancelled()) {
                    drop_deferred();
                } else if (stable) {
                    deferred_reduction();
                }
            } else {
                m_p.clock->sleep(GENERAL_TICK_LEAD);
                (void)m_p.service.set_default_timeout();
                // Runs on ticks 5, 10, 15 and so on, ahead of the commands, and only for the
                // dsPIC33EP kind.
                if (m_p.mode == PicType::DsPic33EP && m_tick % TEMPERATURE_EVERY == 0) sample_temperatures();
                while (auto command = m_p.commands.try_recv()) execute(*command);
                heartbeat_pass();
                // Counted as on PIC16 boards (no reduction here), so that a
                // SetVoltage can pass the stability gate.
                (void)account_stability();
            }
            m_p.tick_active->store(false);
            m_p.clock->sleep(HEARTBEAT_TICK);
        }
    }

private:
    // Whole seconds since the thread started.
    [[nodiscard]] std::uint64_t now_s() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(m_p.clock->now() - m_start).count());
    }

    // Builds a new handle for each use, so a stop_requested hook set for one voltage command does
    // not carry over to the next.
    [[nodiscard]] brovand_asic::dspic::DspicHandle dspic(std::uint8_t addr) const {
        return brovand_asic::dspic::DspicHandle::create(m_p.service, m_p.clock, addr, std::nullopt);
    }

    // ---- heartbeats ----------------------------------------------------------------

    bool send_heartbeat(std::uint8_t addr) const {
        // Only success or failure is kept; the error itself is dropped, and the pass logs counters
        // and timing instead.
        if (m_pic16_mode) return m_p.service.pic_heartbeat(addr).has_value();
        return brovand_asic::dspic::write_frame_guarded(dspic(addr), DSPIC_HEARTBEAT_FRAME).has_value();
    }

    // Sends one heartbeat to each controller that is due and moves its Health along. The time is
    // taken once for the pass, so controllers that fail in the same pass get the same next probe
    // time.
    void heartbeat_pass() {
        const std::uint64_t now = now_s();
        // The addition saturates, since a wrapped sum would lie in the past and make each tick a
        // probe.
        const std::uint64_t reprobe =
            now > std::numeric_limits<std::uint64_t>::max() - REPROBE_SECONDS ? std::numeric_limits<std::uint64_t>::max()
                                                                              : now + REPROBE_SECONDS;
        for (const std::uint8_t addr : m_p.pic_addresses) {
            Health& health = m_health[addr];
            std::uint32_t& failures = m_failures[addr];
            // A controller in backoff is skipped until its probe time, so a dead one does not cost
            // a failed bus transfer on each tick.
            if (health.state != HeartbeatState::Active && now < health.next_probe) continue;
            const auto started = m_p.clock->now();
            const bool ok = send_heartbeat(addr);
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(m_p.clock->now() - started).count();
            if (ok) {
                // The log line has to come before the resets below, because it reports the failure
                // count they clear.
                if (health.state != HeartbeatState::Active || health.consecutive != 0 || failures != 0) {
                    BROVAND_INFO(TARGET, "PIC 0x{:02X} heartbeat recovered after {} failures", addr, failures);
                }
                health = Health{};
                failures = 0;
                if (m_tick <= DIAG_FIRST_TICKS || m_tick % DIAG_EVERY == 0) {
                    BROVAND_INFO(TARGET, "DIAG_HB: tick={} PIC=0x{:02X} OK us={}", m_tick, addr, us);
                }
                continue;
            }
            failures += 1;  // wraps
            // Saturates, unlike the count above: a wrap to 0 would make a long-failing controller
            // look fresh.
            if (health.consecutive != std::numeric_limits<std::uint32_t>::max()) ++health.consecutive;
            bool fail_line = false;
            bool backing_off = false;
            if (health.state == HeartbeatState::Active) {
                // Reaching the limit parks the controller and logs the error once. Before that
                // only the first three failures in a row are logged, which keeps a flapping bus
                // from flooding the log.
                if (health.consecutive >= BACKOFF_FAILURES) {
                    health.state = HeartbeatState::BackingOff;
                    health.next_probe = reprobe;
                    fail_line = true;
                    backing_off = health.consecutive == BACKOFF_FAILURES;
                } else if (health.consecutive <= 3) {
                    fail_line = true;
                }
            } else {
                // A failed probe sets the next one and marks the controller Dead. Dead is not
                // final: it is probed at the same interval as BackingOff, and one success makes it
                // Active again.
                health.next_probe = reprobe;
                health.state = HeartbeatState::Dead;
                fail_line = true;
            }
            if (fail_line) {
                BROVAND_WARN(TARGET, "DIAG_HB: tick={} PIC=0x{:02X} FAIL us={} consecutive={} state={}", m_tick, addr,
                             us, failures, to_string(health.state));
            }
            if (backing_off) {
                BROVAND_ERROR(TARGET,
                              "PIC 0x{:02X} heartbeat failed {} times — backing off, reprobe every {}s (dead PIC or "
                              "stuck I2C bus)",
                              addr, BACKOFF_FAILURES, REPROBE_SECONDS);
            }
        }
    }

    // True when every responsive controller answered this tick.
    bool account_stability() {
        for (const std::uint8_t addr : m_p.pic_addresses) {
            // Controllers in backoff do not count, so one dead controller cannot hold back voltage
            // changes for the others. If none is Active, the tick counts as stable.
            if (m_health[addr].state != HeartbeatState::Active) continue;
            if (m_failures[addr] != 0) {
                // One missed heartbeat starts the window from zero; the ticks gathered so far are
                // lost.
                m_stable = 0;
                return false;
            }
        }
        ++m_stable;
        return true;
    }

    // ---- PIC16 reduction and dsPIC temperatures ----------------------------------------

    [[nodiscard]] bool reduces_to_configured() const {
        // A configured voltage of 0 means nothing to reduce to. 9399 mV still qualifies, 9400 mV
        // does not.
        return m_p.chain_voltage_mv != 0 && m_p.chain_voltage_mv <= REDUCTION_MAX_MV;
    }

    // Lowers the controllers that bring-up left at 9.40 V to the configured voltage, once the
    // heartbeats have been stable long enough. Chains that fail stay in the list, so the method is
    // called on each stable tick and returns at once when nothing is pending.
    void deferred_reduction() {
        const std::uint16_t v = m_p.chain_voltage_mv;
        if (m_stable < STABLE_TICKS_REQUIRED || !reduces_to_configured() || m_deferred.empty()) return;
        // A re-enabled controller gets its own stable window, as at start.
        if (m_tick - m_rearmed_at < STABLE_TICKS_REQUIRED) return;
        // The write switches the output on: never while thermal protection
        // or a curtailment sleep holds the boards off (its cut of the output
        // follows, or came).
        if (m_p.thermal_emergency->load() || m_p.curtailed->load()) return;
        BROVAND_INFO(TARGET, "Applying deferred voltage reduction after stable heartbeat window",
                     blog::field("stable_heartbeat_ticks", m_stable), blog::field("target_mv", v),
                     blog::field("count", m_deferred.size()));
        const std::uint8_t code = pic16_code_for_mv(v);
        std::vector<DeferredVoltageReduction> retry;
        for (const DeferredVoltageReduction& chain : m_deferred) {
            auto set = m_p.service.pic_set_dac(chain.pic_addr, code);
            if (set) {
                // Stores the voltage the code stands for, not the one configured: 8800 mV becomes
                // code 109, which decodes to 8798 mV. The pointer may be null, and then nothing is
                // recorded.
                if (chain.applied_mv) chain.applied_mv->store(pic16_mv_for_code(code), std::memory_order_release);
                BROVAND_INFO(TARGET, "Deferred voltage reduction applied", blog::field("chain_id", chain.chain_id),
                             pic_field(chain.pic_addr), blog::field("target_mv", v), blog::field("pic_val", code));
            } else {
                BROVAND_WARN(TARGET, "Deferred voltage failed — retry next tick", blog::field("chain_id", chain.chain_id),
                             pic_field(chain.pic_addr), blog::text("error", set.error().to_string()));
                retry.push_back(chain);
            }
            m_p.clock->sleep(REDUCTION_GAP);
        }
        // Only the failed chains remain. The stable count is not reset, so they are tried again on
        // the next stable tick.
        m_deferred = std::move(retry);
    }

    // A controller switched off no longer waits at 9.40 V: lowering it
    // later would switch it back on.
    void withdraw_reduction(std::uint8_t addr) {
        // Only the first match is removed, so the list must hold at most one entry per address;
        // rearm_reduction checks for that before it adds one.
        const auto pending = std::ranges::find(m_deferred, addr, &DeferredVoltageReduction::pic_addr);
        if (pending == m_deferred.end()) return;
        BROVAND_INFO(TARGET, "Deferred voltage reduction withdrawn — controller output switched off",
                     blog::field("chain_id", pending->chain_id), pic_field(addr));
        m_deferred.erase(pending);
    }

    // A controller bring-up left at 9.40 V, back on at the restart voltage:
    // the configured voltage follows after a stable window.
    void rearm_reduction(std::uint8_t addr, std::uint16_t target) {
        // Nothing has to follow when the controller came back at or below the configured voltage.
        if (!reduces_to_configured() || target <= m_p.chain_voltage_mv) return;
        // Searches the full list from bring-up, because the entry may have left m_deferred when
        // its reduction was applied or withdrawn.
        const auto chain = std::ranges::find(m_reducible, addr, &DeferredVoltageReduction::pic_addr);
        if (chain == m_reducible.end()) return;
        if (std::ranges::find(m_deferred, addr, &DeferredVoltageReduction::pic_addr) == m_deferred.end()) {
            m_deferred.push_back(*chain);
        }
        // There is one mark for the whole service, so a re-enable also postpones the reductions of
        // other controllers still waiting. After a re-enable in tick 40 the earliest reduction
        // comes STABLE_TICKS_REQUIRED ticks later, even if m_stable is already high.
        m_rearmed_at = m_tick;
        BROVAND_INFO(TARGET, "Voltage reduction DEFERRED again after the re-enable at the restart voltage",
                     blog::field("chain_id", chain->chain_id), pic_field(addr),
                     blog::field("target_mv", m_p.chain_voltage_mv));
    }

    // Forgets the chains still deferred, saying so once.
    void drop_deferred() {
        if (m_deferred.empty()) return;
        BROVAND_WARN(TARGET, "Deferred voltage reduction dropped — daemon shutting down",
                     blog::field("count", m_deferred.size()));
        m_deferred.clear();
    }

    // Time stamp for temperature samples, counted from the daemon's reference instant, or from the
    // thread's start when no reference clock is given. A reference in the future gives 0 before
    // the final step.
    [[nodiscard]] std::uint32_t age_s() const {
        std::uint64_t secs = 0;
        if (m_p.reference_clock) {
            secs = static_cast<std::uint64_t>(std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::seconds>(m_p.reference_clock->now() - m_p.reference)
                       .count()));
        } else {
            secs = now_s();
        }
        // The result is at least 1, so a stored time can be told apart from a cell that still
        // holds 0.
        return std::max<std::uint32_t>(static_cast<std::uint32_t>(secs), 1);
    }

    // Reads the sensors of each controller that belongs to a slot and stores the hottest plausible
    // value for that board. The age is taken once, before the reads, so all boards of a pass carry
    // the same stamp.
    void sample_temperatures() {
        const std::uint32_t age = age_s();
        if (m_p.pic_addresses.empty() || m_p.slot_of_pic.empty()) return;
        for (const std::uint8_t addr : m_p.pic_addresses) {
            const auto slot = m_p.slot_of_pic.find(addr);
            if (slot == m_p.slot_of_pic.end()) continue;
            const auto temps = brovand_asic::dspic::read_lm75_temperatures(dspic(addr));
            std::optional<double> hottest;
            for (const double t : temps.t) {
                // Written as a negated range test so that NaN, which fails both comparisons, is
                // skipped as well. The bounds themselves are excluded.
                if (!(t > SENSOR_MIN_C && t < SENSOR_MAX_C)) continue;
                hottest = hottest ? std::max(*hottest, t) : t;
            }
            // With no plausible reading neither cell is touched: the old temperature stays and its
            // time stamp keeps ageing.
            if (!hottest) continue;
            const std::size_t index = slot->second;
            if (index < m_p.board_temperature_cells.size()) {
                // The cell holds the bit pattern of a float in a 32-bit integer, so a reader has
                // to bit_cast it back rather than convert the number.
                m_p.board_temperature_cells[index]->store(std::bit_cast<std::uint32_t>(static_cast<float>(*hottest)));
            }
            if (index < m_p.board_temperature_times.size()) m_p.board_temperature_times[index]->store(age);
        }
    }

    // ---- voltage commands --------------------------------------------------------------

    // The controller kind of a command's chip family; the service's own for
    // a family the catalogue does not know.
    [[nodiscard]] PicType kind_of(std::uint16_t chip_id) const {
        const auto* row = brovand_asic::drivers::chip_spec_for(chip_id);
        return row ? row->pic_type : m_p.mode;
    }

    // The refusals come in order: shutdown, thermal emergency, curtailment sleep, unstable
    // heartbeat. They are checked when the command runs, not when it was queued, so a trip that
    // comes in between still blocks it. After that the chip family, not the service mode, selects
    // the PIC16 or dsPIC path.
    Outcome set_voltage(const wd::voltage_request::Set& r) {
        const std::uint8_t addr = r.pic_address;
        const std::uint16_t target = r.millivolts;
        if (m_p.voltage_lockout.is_cancelled()) {
            BROVAND_WARN(TARGET, "Runtime voltage BLOCKED: daemon shutting down", blog::field("target_mv", target),
                         pic_field(addr));
            return refuse("daemon shutting down; refusing SetVoltage");
        }
        if (m_p.thermal_emergency->load()) {
            BROVAND_WARN(TARGET, "Runtime voltage BLOCKED: thermal emergency active", blog::field("target_mv", target),
                         pic_field(addr));
            return refuse("thermal emergency active; refusing SetVoltage");
        }
        // A sleep's boards stay off, with the fans at the standby duty, until
        // the wake switches them on itself.
        if (m_p.curtailed->load() && !r.reenable) {
            BROVAND_WARN(TARGET, "Runtime voltage BLOCKED: curtailment sleep active", blog::field("target_mv", target),
                         pic_field(addr));
            return refuse("curtailment sleep active; refusing SetVoltage");
        }
        if (m_stable < STABLE_TICKS_REQUIRED) {
            BROVAND_WARN(TARGET, "Runtime voltage BLOCKED: PIC heartbeat not stable (need 5 ticks, have {})", m_stable,
                         blog::field("stable_heartbeat_ticks", m_stable), blog::field("target_mv", target),
                         pic_field(addr));
            return std::unexpected(fmt::format("PIC heartbeat not stable: {} < 5 ticks", m_stable));
        }
        const PicType kind = kind_of(r.chip_id);
        if (kind == PicType::Pic16F1704) {
            const std::uint8_t code = pic16_code_for_mv(target);
            auto set = m_p.service.pic_set_dac(addr, code);
            if (!set) return refuse(set.error().to_string());
            BROVAND_INFO(TARGET, "Runtime voltage apply: PIC16 target committed", blog::debug("chain_id", r.chain_id),
                         pic_field(addr), blog::field("target_mv", target), blog::field("pic_val", code));
            // Reached only after the write succeeded, so a failed re-enable leaves the list of
            // pending reductions as it was.
            if (r.reenable) rearm_reduction(addr, target);
            // The service raises codes below its floor: answer what the
            // controller was given, not what was asked for.
            const std::uint16_t applied = code < brovand_hal::i2c::PIC_DAC_MIN
                                              ? pic16_mv_for_code(brovand_hal::i2c::PIC_DAC_MIN)
                                              : target;
            return wd::voltage_reply::Applied{applied};
        }
        // Past this point the command needs a dsPIC, which a service in PIC16 mode does not drive.
        if (m_pic16_mode) {
            return refuse("Runtime heartbeat service is in PIC16 mode; non-PIC16 voltage apply is unsupported on this path");
        }
        if (kind == PicType::NoPic) return refuse("NoPic architecture has no runtime voltage controller");
        // Clamp and range first, so the answer is the voltage commanded.
        const auto commanded = brovand_asic::dspic::checked_set_voltage_mv(addr, target);
        if (!commanded) return refuse(commanded.error().to_string());
        auto handle = dspic(addr);
        // A shutdown or a thermal trip that comes while the init runs stops
        // it before its SetVoltage and ENABLE, as it refuses them up front.
        handle.stop_requested = [lockout = m_p.voltage_lockout, emergency = m_p.thermal_emergency] {
            return lockout.is_cancelled() || emergency->load();
        };
        // The stable ticks were the warm-up.
        auto init = brovand_asic::dspic::cold_boot_init(handle, *commanded, true);
        if (!init) return refuse(init.error().to_string());
        BROVAND_INFO(TARGET, "Runtime voltage apply: dsPIC target committed", blog::debug("chain_id", r.chain_id),
                     pic_field(addr), blog::field("target_mv", *commanded));
        return wd::voltage_reply::Applied{*commanded};
    }

    // Unlike set_voltage it has no shutdown, thermal, sleep or stability check, so switching off
    // goes ahead while those conditions hold.
    Outcome disable_voltage(const wd::voltage_request::Disable& r) {
        const std::uint8_t addr = r.pic_address;
        const PicType kind = kind_of(r.chip_id);
        if (kind == PicType::Pic16F1704) {
            auto off = m_p.service.pic_voltage_off(addr);
            if (!off) return refuse(off.error().to_string());
            // Done only once the output is off. If the write fails, the controller is still on and
            // its reduction stays pending.
            withdraw_reduction(addr);
            BROVAND_WARN(TARGET, "Runtime voltage disable: PIC16 output disabled", blog::debug("chain_id", r.chain_id),
                         pic_field(addr));
            return wd::voltage_reply::Disabled{};
        }
        if (m_pic16_mode) {
            return refuse(
                "Runtime heartbeat service is in PIC16 mode; non-PIC16 voltage disable is unsupported on this path");
        }
        if (kind == PicType::NoPic) return refuse("NoPic architecture has no runtime voltage disable path");
        auto handle = dspic(addr);
        auto off = brovand_asic::dspic::disable_voltage(handle);
        if (!off) return refuse(off.error().to_string());
        BROVAND_WARN(TARGET, "Runtime voltage disable: dsPIC output disabled", blog::debug("chain_id", r.chain_id),
                     pic_field(addr));
        return wd::voltage_reply::Disabled{};
    }

    // Returns the measured voltage for a dsPIC. Verified with no value means that nothing was
    // read, as for PIC16 and NoPic, and is a success rather than an error.
    Outcome verify_voltage(const wd::voltage_request::Verify& r) {
        const std::uint8_t addr = r.pic_address;
        const PicType kind = kind_of(r.chip_id);
        if (kind == PicType::Pic16F1704) {
            BROVAND_INFO(TARGET,
                         "Runtime voltage verification skipped for PIC16F1704 to avoid parser-corrupting I2C_RDWR reads",
                         blog::debug("chain_id", r.chain_id), pic_field(addr), blog::field("target_mv", r.millivolts),
                         blog::display("firmware", m_p.firmware.to_string()));
            return wd::voltage_reply::Verified{std::nullopt};
        }
        if (m_pic16_mode) {
            return refuse(
                "Runtime heartbeat service is in PIC16 mode; non-PIC16 voltage verification is unsupported on this "
                "path");
        }
        if (kind == PicType::NoPic) return wd::voltage_reply::Verified{std::nullopt};
        auto read = brovand_asic::dspic::read_voltage(dspic(addr));
        if (!read) return refuse(read.error().to_string());
        const std::uint16_t actual = *read;
        BROVAND_INFO(TARGET, "Runtime voltage verification: dsPIC readback complete",
                     blog::debug("chain_id", r.chain_id), pic_field(addr), blog::field("target_mv", r.millivolts),
                     blog::field("actual_mv", actual),
                     blog::field("delta_mv", static_cast<std::int32_t>(actual) - static_cast<std::int32_t>(r.millivolts)));
        return wd::voltage_reply::Verified{actual};
    }

    // Consumes the outcome. Without a waiting caller a failure would otherwise go unseen, so it is
    // logged here; a success was already logged by the command.
    static void answer(std::optional<wd::RuntimeVoltageReplySender>& to, Outcome outcome) {
        if (to) {
            // A caller that gave up waiting is not an error.
            (void)to->send(std::move(outcome));
            return;
        }
        if (!outcome) {
            BROVAND_WARN(TARGET, "Runtime voltage command failed without waiting caller",
                         blog::text("error", outcome.error()));
        }
    }

    void execute(wd::RuntimeVoltageRequest& request) {
        std::visit(
            [this](auto& r) {
                using R = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<R, wd::voltage_request::Set>) {
                    answer(r.reply, set_voltage(r));
                } else if constexpr (std::is_same_v<R, wd::voltage_request::Disable>) {
                    answer(r.reply, disable_voltage(r));
                } else {
                    // The remaining request kind is Verify; a new alternative in the variant would
                    // also land here.
                    answer(r.reply, verify_voltage(r));
                }
            },
            request);
    }

    HeartbeatServiceParams m_p;
    const bool m_pic16_mode;
    const brovand_hal::HwClock::Instant m_start;
    // Chains still waiting for their reduction. Entries leave on success, when the output is
    // switched off, or at shutdown.
    std::vector<DeferredVoltageReduction> m_deferred;
    // Every chain bring-up deferred, for a re-enable to defer again.
    const std::vector<DeferredVoltageReduction> m_reducible;
    std::uint64_t m_tick = 0;
    // The tick of the latest re-enable that deferred a reduction again.
    std::uint64_t m_rearmed_at = 0;
    // Stable ticks in a row, used as the gate both for SetVoltage and for the deferred reduction.
    std::uint64_t m_stable = 0;
    // Failures since the last success, kept apart from Health::consecutive. The recovery and
    // failure log lines print this one, and account_stability tests it.
    std::map<std::uint8_t, std::uint32_t> m_failures;
    std::map<std::uint8_t, Health> m_health;
};

}  // namespace

std::string_view to_string(HeartbeatState state) {
    // Has no default, so compilers can warn when an enumerator is added. The return after the
    // switch covers values outside the enumeration.
    switch (state) {
        case HeartbeatState::Active:
            return "Active";
        case HeartbeatState::BackingOff:
            return "BackingOff";
        case HeartbeatState::Dead:
            return "Dead";
    }
    return "Active";
}

// The code is offset minus slope times volts, rounded. For 9400 mV that is 1608.42 - 1601.98 =
// 6.44, so code 6.
std::uint8_t pic16_code_for_mv(std::uint16_t millivolts) {
    const double code = std::round(PIC16_CODE_OFFSET - PIC16_CODE_SLOPE * static_cast<double>(millivolts) / 1000.0);
    // The clamp comes before the cast, because converting an out-of-range double to uint8_t is
    // undefined. 9500 mV gives about -10.6 and becomes code 0, which stands for 9437 mV.
    return static_cast<std::uint8_t>(std::clamp(code, 0.0, 255.0));
}

// Inverse of pic16_code_for_mv, except that it truncates, so a round trip may differ by a few
// millivolts: 9400 mV gives code 6, which gives 9402 mV. The codes 0 to 255 cover 9437 down to
// 7941 mV.
std::uint16_t pic16_mv_for_code(std::uint8_t code) {
    return static_cast<std::uint16_t>((PIC16_CODE_OFFSET - static_cast<double>(code)) / PIC16_CODE_SLOPE * 1000.0);
}

// Blocks the calling thread until params.stop is cancelled. The loop dereferences the three flags
// without a check, so null ones are replaced first.
void run_heartbeat_service(HeartbeatServiceParams params) {
    params.tick_active = or_unraised(std::move(params.tick_active));
    params.thermal_emergency = or_unraised(std::move(params.thermal_emergency));
    params.curtailed = or_unraised(std::move(params.curtailed));
    HeartbeatService service(std::move(params));
    service.run();
}

std::string format_pic_addresses(std::span<const std::uint8_t> addresses) {
    std::string out;
    for (const std::uint8_t addr : addresses) {
        if (!out.empty()) out += ", ";
        out += hex2(addr);
    }
    return out;
}

// Stops the init heartbeat before anything here can fail, then gathers the params and starts the
// thread. An error means that no runtime heartbeat is running.
brovand_common::Status start_pic_heartbeat_service(DaemonContext& ctx, HeartbeatServiceStart start) {
    (void)stop_init_heartbeat(ctx);
    if (!ctx.i2c_service) return std::unexpected(brovand_common::Error(std::string(NO_I2C_SERVICE_ERROR)));
    if (!start.pic_addresses.empty()) {
        BROVAND_INFO(TARGET, "v0.11.0: PIC heartbeat via I2C service — {} PIC(s), channel-serialized, single fd",
                     start.pic_addresses.size(), blog::field("pic_count", start.pic_addresses.size()),
                     blog::text("addresses", format_pic_addresses(start.pic_addresses)),
                     blog::text("firmware", start.firmware.to_string()));
    }
    // Maps a controller address back to its chain index, which is also the index into the board
    // temperature cells. Chains without a controller are left out.
    std::map<std::uint8_t, std::uint32_t> slot_of_pic;
    for (std::size_t i = 0; i < start.chains.size(); ++i) {
        // A later slot with the same controller takes its place.
        if (start.chains[i].pic_address) slot_of_pic[*start.chains[i].pic_address] = static_cast<std::uint32_t>(i);
    }
    const std::shared_ptr<brovand_common::clock::Clock> reference_clock = ctx.seams.clock;
    // Keeps its default value only when there is no clock either; age_s() then ignores it and
    // counts from the thread's start.
    brovand_common::clock::Instant reference{};
    if (start.daemon_start) {
        reference = *start.daemon_start;
    } else if (reference_clock) {
        reference = reference_clock->now();
    }
    HeartbeatServiceParams params{
        .commands = std::move(start.commands),
        .service = *ctx.i2c_service,
        .clock = ctx.seams.hw.clock,
        .mode = start.kind,
        .pic_addresses = std::move(start.pic_addresses),
        .slot_of_pic = std::move(slot_of_pic),
        .deferred_reductions = ctx.deferred_voltage_reductions,
        .chain_voltage_mv = ctx.config.mining.voltage_mv,
        .firmware = start.firmware,
        .board_temperature_cells = std::move(start.board_temperature_cells),
        .board_temperature_times = std::move(start.board_temperature_times),
        .reference_clock = reference_clock,
        .reference = reference,
        .tick_active = or_unraised(std::move(start.tick_active)),
        .thermal_emergency = or_unraised(std::move(start.thermal_emergency)),
        .curtailed = or_unraised(std::move(start.curtailed)),
        .stop = ctx.heartbeat_stop.child_token(),
        .voltage_lockout = ctx.mining_stop,
    };
    // A caller can supply its own way to start the thread; otherwise an OS thread is used.
    ThreadStarter starter = start.starter ? std::move(start.starter) : ThreadStarter(start_os_thread);
    // The thread also ends when the context's thread list stops it (the
    // context going away), so that it can never outlive the run's state.
    auto thread = starter([params = std::move(params)](std::stop_token halt) mutable {
        // Copied out before params is moved into the service below, because the halt callback
        // still needs the token.
        const brovand_common::sync::CancellationToken stop = params.stop;
        // If the halt was requested before this point, the callback runs right here and the
        // service returns at its first check.
        std::stop_callback on_halt(halt, [stop] { stop.cancel(); });
        // Linux limits a thread name to 15 characters plus the terminator; this one has 13.
        pthread_setname_np(pthread_self(), "pic-heartbeat");
        run_heartbeat_service(std::move(params));
    });
    if (!thread) {
        return std::unexpected(
            brovand_common::Error(fmt::format("failed to spawn PIC heartbeat thread: {}", thread.error().to_string())));
    }
    // The context's list takes over the thread. Success here means that it was started, not that a
    // controller has answered yet.
    ctx.bringup_threads.adopt(std::string(PIC_HEARTBEAT_THREAD), std::move(*thread));
    return {};
}

}  // namespace brovand::daemon
