#include <brovand/modes/serial/bm1370_chain.hpp>

#include <brovand/modes/serial/chain_common.hpp>
#include <brovand/modes/serial/probes.hpp>
#include <brovand/modes/serial/selection.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

namespace brovand::serial_mining {

namespace {
using namespace std::chrono_literals;
using brovand_hal::serial_chain::SerialChainBackend;

}  // namespace

brovand_common::Result<ChainLink> init_bm1370_chain(const brovand_hal::HwEnv& env, std::string_view device,
                                                    std::uint8_t chip_count, std::uint16_t freq_mhz,
                                                    const brovand_hal::StopCheck& stop) {
    BROVAND_INFO(TARGET, "=== BM1370 ASIC INIT (experimental, {} chips, {} MHz target) ===", chip_count, freq_mhz);
    reset_asic_baud(env, device, stop);
    auto opened = open_bringup_link(env, device, stop, OpenNotice::Quiet);
    if (!opened) return std::unexpected(std::move(opened.error()));
    ChainLink link = std::move(*opened);
    SerialChainBackend& l = *link;
    const brovand_hal::serial_chain::StopCheckScope gate(l, stop);
    (void)l.flush_input();
    env.clock->sleep(50ms);
    l.set_response_len(9);

    brovand_asic::bringup::Bm1370Table table = brovand_asic::bringup::Bm1370Table::uart();
    const std::string port(device);
    table.first_count = [port](std::size_t answered) -> std::optional<std::string> {
        if (answered != 0) return std::nullopt;
        return fmt::format("No BM1370 ASICs responded to GetAddress on {} before init", port);
    };
    table.last_count = [port](std::size_t answered) -> std::optional<std::string> {
        if (answered != 0) return std::nullopt;
        return fmt::format("BM1370 init completed but no ASICs responded to post-init GetAddress on {}", port);
    };
    UartTransport uart(env, l);
    if (auto done = brovand_asic::bringup::bm1370_sequence(table, chip_count, freq_mhz)
                        .run(uart, brovand_asic::bringup::OnError::Stop);
        !done) {
        return std::unexpected(std::move(done.error()));
    }
    const Bm1368Pll pll = bm1370_pll_for_mhz(freq_mhz);
    BROVAND_INFO(TARGET, "=== BM1370 INIT COMPLETE — {} chips at {} MHz, 115200 baud ===", chip_count, pll.actual_mhz);
    (void)l.flush_input();
    env.clock->sleep(50ms);
    (void)l.flush_input();
    return link;
}

}  // namespace brovand::serial_mining
