#pragma once
// Units whose hash boards another firmware's miner brought up, for the
// stock FPGA and tap modes, and the brovand-sim run over them.
//
// stock-s9: the vendor bitstream's window (HARDWARE_VERSION 0x0000C501,
// HASH_ON_PLUG 0xE0, 189 chips counted) with the DHASH side: on JOB_READY a
// stand-in for the chips reads the job image from the 16 MiB
// "/dev/fpga_mem" file, rebuilds the header and queues the nonces of the
// first 256 whose hash has its top byte zero, plus block 100000's known
// nonce, with work id JOB_ID - 1 (at most one job every 50 ms). Each chain's
// PIC16 drives its rail from the ENABLE commands it gets and cuts it 60 s
// (or as set) after its last heartbeat.
//
// tap-am2: bosminer's chain engine at 0x43C30000 on /dev/mem (CTRL
// 0x00901002), taking 20-word work items at once and hashing them the same
// way (nonces with work id << 9), with an odd-id nonce of bosminer's now
// and then; every register write is logged.

#include <brovand_common/runtime.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_hal/sim/stock_dhash.hpp>
#include <brovand_hal/sim/stock_window.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_e2e {

// Nonces for one header: the first `count` whose double SHA-256 has a zero
// top byte, then `extra` when it is not among them. Header bytes 76..79 are
// overwritten.
[[nodiscard]] std::vector<std::uint32_t> stand_in_nonces(std::array<std::uint8_t, 80> header, std::uint32_t count,
                                                         std::uint32_t extra);

class IicTap;

class StockS9Unit {
public:
    static constexpr std::size_t CHAINS = 3;  // 5, 6 and 7

    explicit StockS9Unit(const std::string& root_dir = "");

    // `no-asics`, `fifo-stuck`, `pic-bootloader=J<n>` (that board's PIC
    // stays in its boot loader and never powers it), `pic-watchdog=<s>` (the
    // PICs cut their rails s seconds after their last heartbeat instead of
    // 60, so a run that leaves them to it ends sooner); an error text for any
    // other.
    [[nodiscard]] std::optional<std::string> apply_fault(std::string_view fault);

    [[nodiscard]] brovand_hal::HwEnv env() const;
    [[nodiscard]] brovand_common::sim::TempRoot& tmp() { return *m_tmp; }

    [[nodiscard]] std::size_t rails_on() const;
    [[nodiscard]] std::chrono::seconds pic_watchdog() const;
    // Rails switched off by an ENABLE 00 (not by the PIC watchdog).
    [[nodiscard]] std::size_t software_off() const;
    // ENABLE 01 commands the PICs took (rails switched on), ever.
    [[nodiscard]] std::size_t enables() const;
    [[nodiscard]] std::uint32_t fan_control() const;
    // Every register write of the window from now on, for the trace.
    void record_writes();
    // "reg axi_fpga_dev 0x<offset> w <HEX32>", one per write recorded.
    [[nodiscard]] std::vector<std::string> trace_lines() const;
    [[nodiscard]] std::size_t nonces_queued() const;

private:
    struct Pic {
        std::vector<std::uint8_t> bytes;  // the command being received
        bool rail = false;
        bool software_off = false;
        std::chrono::steady_clock::time_point fed{};
    };
    void on_iic(std::uint32_t word);
    void on_job(std::uint32_t job_id);

    std::unique_ptr<brovand_common::sim::TempRoot> m_tmp;
    std::shared_ptr<brovand_hal::sim::StockWindowModel> m_window;
    std::shared_ptr<brovand_hal::sim::StockDhashModel> m_model;
    std::shared_ptr<IicTap> m_iic;
    std::shared_ptr<brovand_hal::stock_fpga::StockWindowOpener> m_opener;
    mutable std::mutex m_mutex;
    std::array<Pic, 16> m_pics{};
    std::chrono::steady_clock::time_point m_last_job{};
    std::size_t m_nonces = 0;
    std::size_t m_enables = 0;
    std::optional<std::size_t> m_boot_loader;
    std::chrono::seconds m_pic_watchdog{60};
};

class TapAm2Unit {
public:
    explicit TapAm2Unit(const std::string& root_dir = "");

    // `ctrl-off`, `ctrl-drift=<s>` (CTRL changes after s seconds of the run,
    // see drift_due), `rx-stuck`; an error text for any other.
    [[nodiscard]] std::optional<std::string> apply_fault(std::string_view fault);
    // Seconds after which CTRL drifts, when the fault asks for it.
    [[nodiscard]] std::optional<std::uint32_t> drift_after() const { return m_drift_after; }
    void drift_ctrl();

    [[nodiscard]] brovand_hal::HwEnv env() const;
    [[nodiscard]] brovand_common::sim::TempRoot& tmp() { return *m_tmp; }

    // Register writes other than WORK_TX_FIFO, and the WORK_TX_FIFO words.
    [[nodiscard]] std::size_t foreign_writes() const;
    [[nodiscard]] std::size_t work_tx_words() const;
    // "reg chain1-<block> 0x<offset> w <HEX32>", one per register write.
    [[nodiscard]] std::vector<std::string> trace_lines() const;

private:
    void on_item(std::span<const std::uint32_t> item);

    std::unique_ptr<brovand_common::sim::TempRoot> m_tmp;
    std::shared_ptr<brovand_hal::sim::FpgaChainEngine> m_engine;
    std::shared_ptr<brovand_hal::sim::FakePhysMem> m_mem;
    std::optional<std::uint32_t> m_drift_after;
    std::mutex m_mutex;
    std::uint64_t m_items = 0;
};

// stock-s9, tap-am2 and relay (the relay unit is run_relay_sim's).
[[nodiscard]] bool is_fpga_side_unit(std::string_view unit);

// Registers SIGTERM and SIGINT with the signal service for the rest of the
// process. The service puts a signal's default action back when its last
// registration goes, and the daemon's go with frames a worker thread may
// destroy after block_on has returned: without this, a SIGTERM after the
// run (when the main thread ignores it) could still end the process.
void keep_stop_signals_registered(brovand_common::runtime::Executor executor);

// brovand-sim over one of these units in real time: a V1 pool on loopback,
// the daemon with --stock-fpga or --tap-mode (its API on `http_port` and
// `cgminer_port`, 0: any free port; gRPC on `grpc_port` when given), a
// status line every 5 s (stock-s9: "sim: status
// rails_on=<n>/3 enables=<n> fan_control=0x<HEX>"), the
// stop after `seconds` (SIGTERM to itself), then the unit's safe line. The
// process exit status: 0 when the run ended cleanly and the unit is safe.
// With `trace`, the unit's register writes are appended to that file at the
// end as "reg <device> <offset> w <HEX32>" lines.
[[nodiscard]] int run_fpga_side_sim(std::string_view unit, const std::vector<std::string>& faults,
                                    std::optional<std::uint64_t> seconds, const std::string& root_dir,
                                    const std::string& trace, std::uint16_t http_port = 0,
                                    std::uint16_t cgminer_port = 0, std::optional<std::uint16_t> grpc_port = {});

}  // namespace brovand_e2e
