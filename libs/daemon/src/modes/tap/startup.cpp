#include <brovand/modes/tap/tap.hpp>

#include <brovand/modes/pool_side.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/glitch_monitor.hpp>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <charconv>
#include <utility>

namespace brovand::s19j_tap_mining {

namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
using brovand_common::Error;
using brovand_common::Result;
using brovand_common::Status;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;
using brovand_common::sync::CancellationToken;

namespace {

using brovand_common::hex8;

// An unsigned number in `base` with at most one leading "+", the whole text.
template <class T>
std::optional<T> parse_unsigned(std::string_view text, int base) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string ctrl_refusal(std::uint32_t ctrl) {
    return fmt::format(
        "Tap mode requires bosminer to have the chain initialized and mining. CTRL=0x{:08X}, expected 0x{:08X}.\n"
        "\n"
        "To use tap mode:\n"
        "1. Start bosminer and confirm the chain is hashing.\n"
        "2. Quiesce bosminer's work dispatch (e.g. `bosminer api pause`).\n"
        "3. Re-run brovand --tap-mode.\n"
        "\n"
        "Tap mode WILL NOT write CTRL, BAUD, WORK_TIME, PIC, or PSU. If you need brovand to own hardware, use "
        "--s19j-hybrid instead.",
        ctrl, EXPECTED_CTRL);
}

// Diagnostic only: whether bosminer set the chain's UART relay.
void check_glitch_mirror(const brovand_hal::HwEnv& env, std::uint8_t chain_id, const ChainMap& map) {
    auto monitor = brovand_hal::glitch_monitor::BraiinsGlitchMonitor::open(env, glitch_uio_index());
    if (!monitor) {
        BROVAND_WARN(LOG_TARGET,
                     "Failed to open Braiins glitch monitor (Braiins-am2 only) — skipping mirror parity check. If "
                     "WORK_RX stays silent, start bosminer first, confirm it's hashing, then retry.",
                     blog::display("error", monitor.error().to_string()));
        return;
    }
    const auto read = monitor->read_word(map.mirror_offset);
    const std::uint32_t value = read ? *read : 0;
    const std::string offset = fmt::format("0x{:02X}", map.mirror_offset);
    if (value == 2) {
        BROVAND_INFO(LOG_TARGET, "Braiins glitch mirror reflects bosminer-set UART_RELAY (parity check OK)",
                     blog::field("chain_id", chain_id), blog::field("phys_idx", map.phys_idx),
                     blog::text("offset", offset), blog::text("value", hex8(value)));
    } else {
        BROVAND_WARN(LOG_TARGET,
                     "Braiins glitch mirror not in expected state — WORK_RX may stay empty. Not bailing; mirror is "
                     "diagnostic-only.",
                     blog::field("chain_id", chain_id), blog::field("phys_idx", map.phys_idx),
                     blog::text("offset", offset), blog::text("value", hex8(value)), blog::field("expected", 2));
    }
}

}  // namespace

Result<std::uint64_t> parse_chain_base(const std::optional<std::string>& configured) {
    const std::string text = configured ? *configured : std::string(DEFAULT_CHAIN_BASE);
    std::string_view rest = text;
    while (rest.starts_with("0x")) rest.remove_prefix(2);
    const auto value = parse_unsigned<std::uint64_t>(rest, 16);
    if (!value) return brovand_common::fail("Invalid fpga_chain_base hex: " + text);
    return *value;
}

std::optional<ChainMap> chain_map(std::uint8_t chain_id) {
    if (chain_id == 1) return ChainMap{2, 0x30};
    if (chain_id == 4) return ChainMap{3, 0x34};
    return std::nullopt;
}

std::uint8_t glitch_uio_index() {
    const std::optional<std::string> text = brovand_common::env::var(GLITCH_UIO_ENV);
    if (!text) return DEFAULT_GLITCH_UIO;
    const auto value = parse_unsigned<std::uint8_t>(*text, 10);
    return value ? *value : DEFAULT_GLITCH_UIO;
}

Result<S19jTapMiner> S19jTapMiner::create(brovand::config::BrovandConfig config, CancellationToken shutdown,
                                          TapSeams seams) {
    return S19jTapMiner(std::move(config), std::move(shutdown), std::move(seams));
}

Task<Status> S19jTapMiner::run() {
    const brovand_hal::HwEnv& env = m_seams.env;
    BROVAND_INFO(LOG_TARGET, "=== S19j am2 TAP MODE — bosminer owns hardware state ===");
    BROVAND_INFO(LOG_TARGET,
                 "tap-mode: hashboard-SKU energize gate skipped — bosminer owns voltage; no brovand-side energize "
                 "event");
    const Result<std::uint64_t> base = parse_chain_base(m_config.mining.fpga_chain_base);
    if (!base) co_return std::unexpected(base.error());
    const std::uint8_t chain_id = m_config.mining.fpga_chain_id.value_or(DEFAULT_CHAIN_ID);
    const std::string base_text = fmt::format("0x{:08X}", *base);
    BROVAND_INFO(LOG_TARGET, "Opening FPGA chain via /dev/mem (am2 layout, read-mostly)",
                 blog::field("chain_id", chain_id), blog::text("base", base_text));
    auto opened = fc::DevmemFpgaChain::open(env, chain_id, *base);
    if (!opened) {
        co_return std::unexpected(
            Error(opened.error().to_string()).context("Failed to open FPGA chain via /dev/mem (open_am2)"));
    }
    const fc::DevmemFpgaChain& chain = *opened;
    const std::uint32_t ctrl = chain.read_ctrl();
    const std::uint32_t baud = chain.common().read32(fc::BAUD_REG);
    const std::uint32_t build = chain.common().read32(fc::BUILD_ID);
    BROVAND_INFO(LOG_TARGET, "FPGA chain state sampled", blog::field("chain_id", chain_id),
                 blog::text("ctrl", hex8(ctrl)), blog::text("baud", fmt::format("0x{:02X}", baud)),
                 blog::text("build", hex8(build)));
    if (ctrl != EXPECTED_CTRL) co_return brovand_common::fail(ctrl_refusal(ctrl));
    BROVAND_INFO(LOG_TARGET, "FPGA chain confirmed bosminer-initialized", blog::text("ctrl", hex8(ctrl)));
    const std::optional<ChainMap> map = chain_map(chain_id);
    if (!map) {
        co_return brovand_common::fail("am2 supports fpga_chain_id 1 or 4 (physical 2 or 3); got " +
                                       std::to_string(chain_id));
    }
    check_glitch_mirror(env, chain_id, *map);
    BROVAND_INFO(LOG_TARGET, "Tap mode preconditions passed — ready for Stratum + WORK_TX loop",
                 blog::field("chain_id", chain_id));

    BROVAND_INFO(LOG_TARGET, "Phase 8A-a: Connecting to pool (tap-mode Stratum client)");
    auto [job_tx, job_rx] = brovand_common::sync::mpsc::channel<brovand_stratum::work::StratumJob>(32);
    auto [share_tx, share_rx] = brovand_common::sync::mpsc::channel<brovand_stratum::ShareSubmission>(256);
    auto [status_tx, status_rx] = brovand_common::sync::mpsc::channel<brovand_stratum::StratumEvent>(64);
    if (!m_tasks) m_tasks = std::make_shared<TaskScope>(co_await boost::asio::this_coro::executor);
    brovand::modes::start_pool_router(*m_tasks, m_seams.start_router, m_config, m_seams.clock, std::move(job_tx),
                                      std::move(share_rx), std::move(status_tx));
    m_tasks->spawn(pool_event_task(std::move(status_rx), m_shutdown));
    BROVAND_INFO(LOG_TARGET,
                 "=== TAP MINING ACTIVE — bosminer owns PSU/PIC/serial, brovand owns WORK_TX/WORK_RX only ===",
                 blog::field("chain_id", chain_id), blog::text("base", base_text),
                 blog::field("phys_idx", map->phys_idx));

    TapLoopInputs inputs;
    inputs.chain = &chain;
    inputs.chain_id = chain_id;
    inputs.worker = m_config.pool.worker;
    inputs.shutdown = m_shutdown;
    inputs.clock = m_seams.clock;
    Task<void> mining = mining_loop(std::move(inputs), std::move(job_rx), std::move(share_tx));
    co_await std::move(mining);
    // The pool side ends with the loop, before the run reports its end.
    (void)co_await brovand_common::clock::stop_scope(m_tasks.get());
    co_return Status{};
}

namespace {

void log_pool_event(const brovand_stratum::StratumEvent& event) {
    using brovand_stratum::StratumEvent;
    if (const auto* s = event.get_if<StratumEvent::StateChanged>()) {
        BROVAND_INFO(LOG_TARGET, "Pool: {}", brovand::modes::pool_state_text(s->state));
    } else if (const auto* d = event.get_if<StratumEvent::DifficultyChanged>()) {
        BROVAND_INFO(LOG_TARGET, "Pool difficulty: {}", brovand_common::text::display_f64(d->difficulty));
    } else if (const auto* a = event.get_if<StratumEvent::ShareAccepted>()) {
        brovand::modes::log_share_accepted(LOG_TARGET, *a);
    } else if (const auto* r = event.get_if<StratumEvent::ShareRejected>()) {
        BROVAND_WARN(LOG_TARGET, "SHARE REJECTED", blog::text("job_id", r->job_id), blog::text("error", r->error));
    }
}

}  // namespace

Task<void> pool_event_task(StatusReceiver events, CancellationToken shutdown) {
    return brovand::modes::log_pool_events(std::move(events), std::move(shutdown), log_pool_event);
}

}  // namespace brovand::s19j_tap_mining
