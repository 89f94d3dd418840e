#include <brovand/modes/s19j_hybrid/control.hpp>

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/devmem.hpp>
#include <brovand_hal/fan.hpp>

namespace blog = brovand_common::log;

namespace brovand::s19j_hybrid_mining {

namespace {

constexpr std::string_view I2C0 = "/dev/i2c-0";
constexpr std::uint64_t RELAY_GPIO_BASE = 0x41220000;
constexpr std::uint32_t RELAY_DATA = 0x0;
constexpr std::uint32_t RELAY_TRI = 0x4;
constexpr std::uint32_t RELAY_BITS = 0x3;

using brovand_common::hex8;

}  // namespace

std::uint8_t discover_board_control_uio(const brovand_common::fs::Root& root) {
    std::optional<std::uint8_t> found;
    for (const auto& entry : brovand_hal::fan::scan_uio(root)) {
        if (entry.name != "board-control" && entry.name != "board_control") continue;
        if (!found || entry.number < *found) found = entry.number;
    }
    if (!found) {
        BROVAND_DEBUG(TARGET, "no board-control UIO matched by name; using uio17 fallback",
                      blog::field("fallback", BOARD_CONTROL_UIO_FALLBACK));
        return BOARD_CONTROL_UIO_FALLBACK;
    }
    if (*found == BOARD_CONTROL_UIO_FALLBACK) {
        BROVAND_DEBUG(TARGET, "board-control UIO discovered (matches uio17 default)", blog::field("uio", *found));
    } else {
        BROVAND_INFO(TARGET, "board-control UIO discovered by name (not the uio17 default)",
                     blog::field("uio", *found), blog::field("fallback", BOARD_CONTROL_UIO_FALLBACK));
    }
    return *found;
}

std::uint8_t board_control_uio(const brovand_common::fs::Root& root) {
    static const std::uint8_t index = discover_board_control_uio(root);
    return index;
}

brovand_common::Status bind_xiic_i2c(const brovand_hal::HwEnv& env, brovand_common::process::CommandRunner& runner) {
    if (brovand_common::fs::metadata(env.root, I2C0)) return {};
    // Already bound is the usual refusal here; what counts is the node.
    (void)brovand_common::fs::write_existing(env.root, "/sys/bus/platform/drivers/xiic-i2c/bind", "41600000.i2c");
    env.clock->sleep(std::chrono::milliseconds(500));
    if (!brovand_common::fs::metadata(env.root, I2C0)) {
        brovand_common::process::Command mknod;
        mknod.program = "mknod";
        mknod.args = {env.root.resolve(I2C0).string(), "c", "89", "0"};
        (void)runner.run(mknod);
    }
    if (!brovand_common::fs::metadata(env.root, I2C0)) {
        return std::unexpected(brovand_common::Error("Failed to bring up /dev/i2c-0 after xiic-i2c bind + mknod"));
    }
    BROVAND_INFO(TARGET, "xiic-i2c kernel driver bound + /dev/i2c-0 ready");
    return {};
}

brovand_common::Status enable_fpga_uart_return_relay(const brovand_hal::HwEnv& env, std::string_view stage) {
    if (!env_flag("BROVA_AM2_FPGA_UART_RELAY_COLD") || !zynq_bm1362_class_recipe_enabled(env.root) ||
        env_flag("BROVA_AM2_TRUST_RAIL_FALLBACK")) {
        return {};
    }
    auto block = env.mem->map(RELAY_GPIO_BASE, 4096, fmt::format("/dev/mem@0x{:08X}", RELAY_GPIO_BASE));
    if (!block) {
        return std::unexpected(brovand_common::Error(fmt::format(
            "RE-018 relay: FPGA UART return-relay enable failed at {}: {}", stage, block.error().to_string())));
    }
    const brovand_hal::RegisterBlock& gpio = **block;
    const std::uint32_t data_pre = gpio.read32(RELAY_DATA);
    const std::uint32_t tri_pre = gpio.read32(RELAY_TRI);
    gpio.write32(RELAY_DATA, data_pre | RELAY_BITS);
    gpio.write32(RELAY_TRI, tri_pre & ~RELAY_BITS);
    const std::uint32_t data_post = gpio.read32(RELAY_DATA);
    const std::uint32_t tri_post = gpio.read32(RELAY_TRI);
    block->reset();
    const bool confirmed = (data_post & RELAY_BITS) == RELAY_BITS && (tri_post & RELAY_BITS) == 0;
    BROVAND_INFO(TARGET,
                 "RE-018 relay: FPGA UART return-relay enabled (gpio@41220000 co_relay_en+ro_relay_en) — expect "
                 "data_post bits[1:0]=0b11, tri_post bits[1:0]=0b00 (matches live bosminer)",
                 blog::text("stage", stage), blog::text("env", "BROVA_AM2_FPGA_UART_RELAY_COLD=1"),
                 blog::display("data_pre", hex8(data_pre)), blog::display("tri_pre", hex8(tri_pre)),
                 blog::display("data_post", hex8(data_post)), blog::display("tri_post", hex8(tri_post)),
                 blog::field("relay_confirmed", confirmed));
    if (!confirmed) {
        return std::unexpected(brovand_common::Error(
            fmt::format("RE-018 relay: FPGA UART return-relay readback not confirmed at {}", stage)));
    }
    return {};
}

}  // namespace brovand::s19j_hybrid_mining
