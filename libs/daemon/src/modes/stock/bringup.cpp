#include <brovand/modes/stock/bringup.hpp>

#include <brovand/modes/stock/heartbeat.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/stock_fpga_iic.hpp>
#include <brovand_hal/stock_fpga_work.hpp>

#include <fmt/format.h>

#include <pthread.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace brovand::stock_mining {
namespace {

namespace blog = brovand_common::log;
namespace work = brovand_hal::stock_fpga_work;
using brovand_common::Error;
using brovand_common::Result;
using brovand_common::Status;
using brovand_common::runtime::Task;
using brovand_hal::stock_fpga::StockFpga;
using brovand_hal::stock_fpga_iic::StockFpgaIic;
using namespace std::chrono_literals;

constexpr std::uint8_t PROBED_CHAINS[] = {5, 6, 7, 8};

std::string connector(std::uint8_t chain) { return "J" + std::to_string(chain + 1); }

Status spawn_heartbeat_thread(brovand_hal::HwEnv env, std::vector<std::uint8_t> pics,
                              brovand_common::sync::CancellationToken token) {
    try {
        std::thread thread([env = std::move(env), pics = std::move(pics), token = std::move(token)]() mutable {
            pthread_setname_np(pthread_self(), "stock-pic-heart");
            pic_heartbeat_thread(std::move(env), std::move(pics), std::move(token));
        });
        thread.detach();
    } catch (const std::system_error& e) {
        return std::unexpected(Error(e.code().message()).context("Failed to spawn PIC heartbeat thread"));
    }
    return Status{};
}

// Phase 3 for one chain; whether the controller now powers its board.
bool power_pic(const StockFpga& fpga, std::uint8_t chain) {
    BROVAND_INFO(LOG_TARGET, "Initializing PIC on chain {} via FPGA IIC_COMMAND register", chain,
                 blog::field("chain_id", chain));
    auto state = StockFpgaIic::read_pic_state(fpga, chain);
    if (!state) {
        BROVAND_WARN(LOG_TARGET, "PIC raw read failed on chain {} — attempting init anyway", chain,
                     blog::field("chain_id", chain), blog::display("error", state.error().to_string()));
    } else if (*state == 0xCC) {
        BROVAND_INFO(LOG_TARGET, "PIC on chain {} is in BOOTLOADER — sending JUMP to app mode", chain,
                     blog::field("chain_id", chain));
        if (auto jumped = StockFpgaIic::jump_to_app(fpga, chain); !jumped) {
            BROVAND_WARN(LOG_TARGET, "PIC JUMP failed on chain {} — trying init anyway", chain,
                         blog::field("chain_id", chain), blog::display("error", jumped.error().to_string()));
        }
    } else {
        BROVAND_INFO(LOG_TARGET, "PIC on chain {} responds 0x{:02X} (expected 0x60=app or 0xCC=bootloader)", chain,
                     *state, blog::field("chain_id", chain), blog::display("byte", fmt::format("{:02X}", *state)));
    }
    if (auto version = StockFpgaIic::read_pic_version(fpga, chain)) {
        BROVAND_INFO(LOG_TARGET, "PIC version: 0x{:02X} on chain {} (0x56/0x5A/0x5E=stock, 0x03=BraiinsOS)", *version,
                     chain, blog::field("chain_id", chain), blog::display("version", fmt::format("{:02X}", *version)));
    } else {
        BROVAND_WARN(LOG_TARGET, "PIC version read failed on chain {} — PIC may need reflash", chain,
                     blog::field("chain_id", chain), blog::display("error", version.error().to_string()));
    }
    if (auto set = StockFpgaIic::set_pic_voltage_dac(fpga, chain, DAC_INITIAL); !set) {
        BROVAND_WARN(LOG_TARGET, "Failed to set init voltage on chain {} — may not mine", chain,
                     blog::field("chain_id", chain), blog::display("error", set.error().to_string()));
        return false;
    }
    if (auto enabled = StockFpgaIic::set_pic_voltage_enabled(fpga, chain, true); !enabled) {
        BROVAND_WARN(LOG_TARGET, "Failed to enable voltage on chain {}", chain, blog::field("chain_id", chain),
                     blog::display("error", enabled.error().to_string()));
        return false;
    }
    if (auto beat = StockFpgaIic::send_pic_heartbeat(fpga, chain); !beat) {
        BROVAND_WARN(LOG_TARGET, "PIC heartbeat failed on chain {} — PIC watchdog may fire", chain,
                     blog::field("chain_id", chain), blog::display("error", beat.error().to_string()));
        return false;
    }
    BROVAND_INFO(LOG_TARGET, "PIC on chain {} initialized — voltage enabled at ~9.4V (DAC={})", chain, DAC_INITIAL,
                 blog::field("chain_id", chain));
    return true;
}

// A stop asked for during bring-up: every board switched on so far goes off
// now and nothing more is written.
brovand_common::Error stopped_during_bring_up(const BringUp& up) {
    for (const std::uint8_t chain : up.pics) {
        if (auto off = StockFpgaIic::set_pic_voltage_enabled(up.fpga, chain, false); !off) {
            BROVAND_WARN(LOG_TARGET, "Failed to disable voltage on chain {} — PIC watchdog will cut power in ~60s",
                         chain, blog::field("chain", chain), blog::display("error", off.error().to_string()));
        }
    }
    BROVAND_WARN(LOG_TARGET, "Stop requested during stock FPGA bring-up — bring-up abandoned, hash boards powered down",
                 blog::field("boards_powered_down", up.pics.size()));
    return Error(std::string(STOPPED_DURING_BRING_UP));
}

}  // namespace

Task<Result<BringUp>> bring_up(bool passthrough, brovand_common::sync::CancellationToken shutdown,
                               BringUpSeams seams) {
    BROVAND_INFO(LOG_TARGET, "=== STOCK FPGA MINING PATH ===");
    BROVAND_INFO(LOG_TARGET, "Using stock Bitmain FPGA register interface (/dev/axi_fpga_dev)");
    BROVAND_INFO(LOG_TARGET, "This path does NOT require BraiinsOS boot components or UIO devices");

    BROVAND_INFO(LOG_TARGET, "--- Phase 1: Opening stock FPGA registers ---");
    auto opened = StockFpga::open(seams.env);
    if (!opened) {
        co_return std::unexpected(Error(opened.error().to_string())
                                      .context("Failed to open stock FPGA — is /dev/axi_fpga_dev present? This "
                                               "requires stock Bitmain kernel modules."));
    }
    BringUp up{std::move(*opened), {}, {}, passthrough, nullptr};
    const StockFpga& fpga = up.fpga;
    const std::uint32_t version = fpga.read_reg(brovand_hal::stock_fpga::HARDWARE_VERSION);
    const auto board_type = static_cast<std::uint16_t>((version >> 8) & 0xFF);
    const auto fpga_ver = static_cast<std::uint8_t>(version & 0xFF);
    BROVAND_INFO(LOG_TARGET, "Stock FPGA version: 0x{:08X} (board=0x{:02X}, ver={})", version, board_type, fpga_ver,
                 blog::display("version", fmt::format("0x{:08X}", version)),
                 blog::display("board_type", fmt::format("0x{:02X}", board_type)), blog::field("fpga_ver", fpga_ver));
    if (board_type != brovand_hal::stock_fpga::S9_BOARD_TYPE) {
        BROVAND_WARN(LOG_TARGET,
                     "FPGA board type 0x{:02X} is not C5 (Zynq S9) — proceeding anyway but results may be unexpected",
                     board_type);
    }
    const std::uint64_t chip_id =
        static_cast<std::uint64_t>(fpga.read_reg(CHIP_ID_HI)) << 32 | fpga.read_reg(CHIP_ID_LO);
    BROVAND_INFO(LOG_TARGET, "FPGA chip ID: 0x{:016X}", chip_id,
                 blog::display("chip_id", fmt::format("0x{:016X}", chip_id)));

    BROVAND_INFO(LOG_TARGET, "--- Phase 2: Hash board detection via HASH_ON_PLUG register ---");
    const std::uint32_t on_plug = fpga.read_reg(HASH_ON_PLUG);
    BROVAND_INFO(LOG_TARGET, "HASH_ON_PLUG = 0x{:02X} (0xE0 = all 3 boards present)", on_plug,
                 blog::display("hash_on_plug", fmt::format("0x{:02X}", on_plug)));
    for (const std::uint8_t chain : PROBED_CHAINS) {
        const bool present = ((fpga.read_reg(HASH_ON_PLUG) >> chain) & 1U) != 0;
        if (present) {
            BROVAND_INFO(LOG_TARGET, "Hash board DETECTED on chain {} (J{})", chain, chain + 1,
                         blog::field("chain_id", chain), blog::text("connector", connector(chain)));
            up.boards.push_back(chain);
        } else {
            BROVAND_INFO(LOG_TARGET, "No hash board on chain {} (J{}) — slot empty", chain, chain + 1,
                         blog::field("chain_id", chain), blog::text("connector", connector(chain)));
        }
    }
    if (up.boards.empty()) co_return brovand_common::fail("No hash boards detected — cannot mine without hardware");
    BROVAND_INFO(LOG_TARGET, "Found {} hash board(s) — initializing PICs and ASICs", up.boards.size(),
                 blog::field("boards", up.boards.size()));

    BROVAND_INFO(LOG_TARGET, "--- Phase 3: PIC voltage controller init (FPGA I2C register) ---");
    for (const std::uint8_t chain : up.boards) {
        if (shutdown.is_cancelled()) co_return std::unexpected(stopped_during_bring_up(up));
        if (power_pic(fpga, chain)) up.pics.push_back(chain);
    }
    if (up.pics.empty()) co_return brovand_common::fail("No PICs initialized — cannot power hash boards");
    up.liveness = std::make_shared<std::atomic<std::uint64_t>>(0);
    if (seams.on_powered) seams.on_powered(up.pics, up.liveness);
    BROVAND_INFO(LOG_TARGET, "Waiting 2s for DC-DC voltage ramp and ASIC boot...");
    co_await seams.clock->sleep(2s);
    if (shutdown.is_cancelled()) co_return std::unexpected(stopped_during_bring_up(up));

    BROVAND_INFO(LOG_TARGET, "--- Phase 4: FPGA register configuration ---");
    if (passthrough) {
        BROVAND_INFO(LOG_TARGET, "PASSTHROUGH mode: preserving bmminer's FPGA + ASIC configuration");
        BROVAND_INFO(LOG_TARGET, "Skipping hash board reset, QN_WRITE_DATA, and timeout — using bmminer's values");
        const std::uint32_t mask = fpga.read_reg(TICKET_MASK);
        BROVAND_INFO(LOG_TARGET, "PASSTHROUGH: preserving bmminer's ticket mask 0x{:02X}", mask,
                     blog::display("ticket_mask", fmt::format("0x{:02X}", mask)));
    } else {
        fpga.write_reg(RESET_HASHBOARD, 0xFFFF);
        BROVAND_INFO(LOG_TARGET, "Hash boards reset via FPGA RESET_HASHBOARD register");
        co_await seams.clock->sleep(4s);
        if (shutdown.is_cancelled()) co_return std::unexpected(stopped_during_bring_up(up));
        fpga.write_reg(QN_WRITE_DATA, 0x0080800F);
        BROVAND_INFO(LOG_TARGET, "QN_WRITE_DATA set to 0x0080800F (all chains enabled)");
        fpga.write_reg(work::TIMEOUT_CONTROL, work::TIMEOUT_FULL_INIT);
        BROVAND_INFO(LOG_TARGET, "ASIC response timeout set (0x80009C40)");
        fpga.write_reg(TICKET_MASK, 0xFF);
        BROVAND_INFO(LOG_TARGET, "Ticket mask set to 0xFF (hardware difficulty 256)");
    }
    fpga.write_reg(work::NONCE_FIFO_CONTROL, work::NONCE_FIFO_FLUSH);
    fpga.clock().sleep(1ms);
    fpga.write_reg(work::NONCE_FIFO_CONTROL, 0x800001);
    BROVAND_INFO(LOG_TARGET, "Nonce FIFO flushed and IRQ enabled");

    BROVAND_INFO(LOG_TARGET, "--- Phase 4b: ASIC chain init ---");
    BROVAND_WARN(LOG_TARGET,
                 "Stock FPGA ASIC init via BC_WRITE_COMMAND not yet implemented. Passthrough mode only — "
                 "bmminer/bosminer must have initialized ASICs before brovand.");
    const std::uint32_t chips = fpga.read_reg(work::HASH_COUNTING_NUMBER);
    if (chips == 0) {
        BROVAND_ERROR(LOG_TARGET,
                      "HASH_COUNTING_NUMBER = 0 — no ASICs detected. Stock FPGA cold-boot init is not yet implemented. "
                      "Start bmminer or bosminer first to initialize ASICs, then kill it and restart brovand.");
        co_return brovand_common::fail(
            "Stock FPGA: no ASICs detected (cold boot not supported). Pre-initialize with bmminer/bosminer first.");
    }
    BROVAND_INFO(LOG_TARGET, "HASH_COUNTING_NUMBER = {} — ASICs appear initialized (passthrough mode)", chips);

    if (shutdown.is_cancelled()) co_return std::unexpected(stopped_during_bring_up(up));
    BROVAND_INFO(LOG_TARGET, "Setting operating voltage to ~9.1V (DAC={})", DAC_OPERATING);
    for (const std::uint8_t chain : up.pics) {
        if (auto set = StockFpgaIic::set_pic_voltage_dac(fpga, chain, DAC_OPERATING); !set) {
            BROVAND_WARN(LOG_TARGET, "Failed to set operating voltage on chain {}", chain, blog::field("chain", chain),
                         blog::display("error", set.error().to_string()));
        }
    }

    BROVAND_INFO(LOG_TARGET, "--- Phase 5: Starting PIC heartbeat thread ---");
    Status started = seams.start_heartbeat ? seams.start_heartbeat(up.pics, shutdown)
                                           : spawn_heartbeat_thread(seams.env, up.pics, shutdown);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return std::move(up);
}

}  // namespace brovand::stock_mining
