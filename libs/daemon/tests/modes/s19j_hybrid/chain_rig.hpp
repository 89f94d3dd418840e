#pragma once
// A BM1362 chain model at the far end of a pty linked at "/dev/ttyS1",
// opened through the kernel tty at 115200 baud. The link's clock moves a
// fixed step on every reading, so reply windows pass without real waiting,
// and each reading pumps the peer: the chips answer between two polls of the
// host, on the host's own thread, whatever the machine's load.

#include <chrono>
#include <memory>

#include <brovand/modes/s19j_hybrid/chain_ops.hpp>
#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/serial_chain.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/chain_stepping_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/uart_16550_model.hpp>
#include <brovand_hal/sim/uart_identity.hpp>

namespace brovand::s19j_hybrid_mining::test {

struct HybridChainRig {
    // The UART platform is declared once per process; a BeagleBone case run
    // earlier in the same binary leaves it at AM335x.
    brovand_hal::sim::UartCellsReset uart_cells;
    brovand_common::sim::TempRoot temp;
    brovand_common::sim::EnvOverride prefer = brovand_common::sim::EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    std::unique_ptr<brovand_hal::sim::ChainPtyPeer> peer = brovand_hal::sim::ChainPtyPeer::create(temp, "/dev/ttyS1");
    std::shared_ptr<brovand_hal::sim::SteppingClock> clock;
    std::shared_ptr<brovand_asic::sim::ChainModel> model;
    // The PL UART's registers behind the tty, where the modem-control
    // outputs are poked and read back.
    std::shared_ptr<brovand_hal::sim::Uart16550Model> uart_regs = std::make_shared<brovand_hal::sim::Uart16550Model>();
    std::shared_ptr<brovand_hal::sim::FakePhysMem> mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
    brovand_hal::HwEnv env;
    std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> link;

    // `step`: how far each clock reading moves; a reply window shorter than
    // it ends before its first read.
    explicit HybridChainRig(std::size_t chips, bool unaddressed = false,
                            std::chrono::milliseconds step = std::chrono::milliseconds(100))
        : clock(std::make_shared<brovand_hal::sim::SteppingClock>(step)) {
        brovand_asic::sim::ChainModelConfig config = brovand_asic::sim::ChainModelConfig::family(0x1362, chips);
        config.start_unaddressed = unaddressed;
        model = brovand_asic::sim::ChainModel::attach_pty(*peer, std::move(config));
        mem->place(0x41001000, 4096, uart_regs);
        env.root = temp.root();
        env.clock = clock;
        env.mem = mem;
        auto opened = brovand_hal::serial_chain::SerialChainBackend::open(env, 1, "/dev/ttyS1", 115200);
        if (opened) link = std::move(*opened);
        clock->on_now([p = peer.get()](int) { p->pump(); });
        // A BM1362's register 0 reads 13 62 03 00 (identifier and core
        // revision); the model keeps a written word, so set it the same way.
        if (link) (void)write_all(*link, 0x00, 0x13620300);
        peer->pump();
    }
    ~HybridChainRig() { clock->on_now({}); }
    HybridChainRig(const HybridChainRig&) = delete;
    HybridChainRig& operator=(const HybridChainRig&) = delete;
};

}  // namespace brovand::s19j_hybrid_mining::test
