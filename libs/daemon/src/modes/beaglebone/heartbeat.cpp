#include <brovand/modes/beaglebone/heartbeat.hpp>

#include <brovand/modes/beaglebone/dspic.hpp>
#include <brovand/modes/beaglebone/events.hpp>
#include <brovand/modes/supply_loss.hpp>

#include "fields.hpp"

#include <pthread.h>

#include <chrono>
#include <optional>
#include <system_error>

namespace brovand::am3_bb_mining {

namespace {
using namespace std::chrono_literals;
constexpr std::string_view ENV_DISABLE_SUPERVISOR = "BROVA_AM3_BB_DISABLE_HEARTBEAT_SUPERVISOR";
}  // namespace

DspicHeartbeatGuard::~DspicHeartbeatGuard() {
    if (!m_state) return;
    m_state->stop.store(true, std::memory_order_seq_cst);
    if (m_thread.joinable()) m_thread.join();
    if (m_state->panicked.load()) events::heartbeat_thread_panicked();
}

void dspic_heartbeat_thread(brovand_hal::i2c::I2cServiceHandle i2c, std::vector<std::uint8_t> addrs,
                            std::shared_ptr<DspicHeartbeatState> state, brovand_common::sync::CancellationToken mining,
                            bool supervisor_disabled, std::shared_ptr<brovand_hal::HwClock> clock) {
    std::vector<std::uint8_t> failures(addrs.size(), 0);
    brovand::modes::SupplyLossWatch supply;
    if (state->stop.load(std::memory_order_acquire)) return;
    for (std::uint64_t pass = 1;; ++pass) {
        const bool log_failures = pass == 1 || pass % 10 == 0;
        bool answered = false;
        std::optional<std::size_t> dead;
        for (std::size_t i = 0; i < addrs.size(); ++i) {
            const std::uint8_t addr = addrs[i];
            const auto chain = static_cast<std::uint32_t>(i);
            auto reply = dspic_transaction(i2c, chain, addr, dspic_frames::HEARTBEAT, 6, 20, 20, "heartbeat");
            if (!reply) {
                if (failures[i] < 255) ++failures[i];
                if (log_failures) {
                    events::heartbeat_failed(chain, addr, failures[i], reply.error());
                }
                if (!dead && failures[i] >= HEARTBEAT_MAX_FAILURES) dead = i;
                continue;
            }
            failures[i] = 0;
            answered = true;
            if (pass % 30 == 0) {
                events::heartbeat_ok(chain, addr, *reply);
            }
        }
        // The whole pass is judged at once: a supply that fell in the middle
        // of a pass leaves every controller silent from the next one, and
        // that is a lost supply, not one dead controller after another.
        if (!supervisor_disabled && !addrs.empty() && supply.tick(answered)) {
            events::supply_output_lost(addrs, supply.silent_ticks());
            state->supply_lost.store(true);
            state->cancelled_mining.store(true);
            mining.cancel();
            return;
        }
        if (!supervisor_disabled && dead) {
            events::heartbeat_supervisor_cancelling(static_cast<std::uint32_t>(*dead), addrs[*dead], failures[*dead],
                                                    HEARTBEAT_MAX_FAILURES);
            state->cancelled_mining.store(true);
            mining.cancel();
            return;
        }
        const auto t0 = clock->now();
        while (clock->now() - t0 < 1s) {
            if (state->stop.load(std::memory_order_acquire)) return;
            clock->sleep(50ms);
        }
        if (state->stop.load(std::memory_order_acquire)) return;
    }
}

brovand_common::Result<DspicHeartbeatGuard> start_dspic_heartbeat(brovand_hal::i2c::I2cServiceHandle i2c,
                                                                  std::vector<std::uint8_t> addrs,
                                                                  brovand_common::sync::CancellationToken mining,
                                                                  std::shared_ptr<brovand_hal::HwClock> clock) {
    auto state = std::make_shared<DspicHeartbeatState>();
    const bool disabled = detail::env_flag_present(ENV_DISABLE_SUPERVISOR);
    if (disabled) {
        events::heartbeat_supervisor_disabled_override();
    }
    std::thread thread;
    try {
        thread = std::thread([i2c = std::move(i2c), addrs = std::move(addrs), state, mining = std::move(mining),
                              disabled, clock = std::move(clock)]() mutable {
            pthread_setname_np(pthread_self(), "am3-bb-dspic-he");
            try {
                dspic_heartbeat_thread(std::move(i2c), std::move(addrs), state, std::move(mining), disabled,
                                       std::move(clock));
            } catch (...) {
                state->panicked.store(true);
            }
        });
    } catch (const std::system_error& e) {
        return std::unexpected(brovand_common::Error(e.what()).context("am3-bb: spawn dsPIC heartbeat thread failed"));
    }
    return DspicHeartbeatGuard(std::move(state), std::move(thread));
}

}  // namespace brovand::am3_bb_mining
