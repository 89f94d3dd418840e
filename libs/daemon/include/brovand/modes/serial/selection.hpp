#pragma once
// What the serial mining mode runs on, decided from the configuration and the
// board catalogue before any hardware is touched: chip count, chip family,
// power model and the per-family constants every later phase reads. The two
// refusals here stop a run whose driver choice would be a guess.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <brovand/config/config.hpp>
#include <brovand_common/error.hpp>
#include <brovand_hal/hw_env.hpp>

namespace brovand::serial_mining {

inline constexpr std::string_view TARGET = "brovand::serial_mining";
inline constexpr std::string_view DEFAULT_SERIAL_DEVICE = "/dev/ttyS2";

struct SerialSelection {
    std::uint8_t chip_count = 0;
    std::uint16_t chip_id = 0x1362;
    // At most one is set; 0x1373 and unknown identifiers set none and run
    // the BM1362 way.
    bool is_bm1398 = false;
    bool is_bm1368 = false;
    bool is_bm1366 = false;
    bool is_bm1370 = false;
    bool is_bm1362 = false;
    bool nopic = false;
    // Work one chip nonce stands for in the hashrate estimate.
    std::uint64_t nonce_difficulty = 256;
    // Bytes after the AA 55 preamble of every chip reply.
    std::uint32_t response_len = 9;
    // Added to the 7-bit work identifier per work.
    std::uint8_t job_id_step = 24;
    // am2 dsPIC of the chain's slot (BM1362 direct path only).
    std::optional<std::uint8_t> pic_addr;
    std::uint32_t work_queue_capacity = 16;

    friend bool operator==(const SerialSelection&, const SerialSelection&) = default;
};

// The configured chip count, else the model's default, else 126.
[[nodiscard]] std::uint8_t serial_chip_count(const brovand::config::BrovandConfig& config);

// The catalogue's chip of the model, else the chip inferred from the count.
[[nodiscard]] std::uint16_t chip_id_for_serial_chain(const std::optional<std::string>& model, std::uint8_t chip_count);

// Whether the board has no hash-board voltage controller (the rail is the
// kernel's), from the model and, when the EEPROM switch is on, the boards.
[[nodiscard]] bool board_is_nopic(const brovand_hal::HwEnv& env, const brovand::config::BrovandConfig& config);

// Chip count, family and power model, or one of the two refusals. Reads
// hash-board EEPROMs only when the EEPROM detection switch is on; writes
// nothing.
[[nodiscard]] brovand_common::Result<SerialSelection> select(const brovand_hal::HwEnv& env,
                                                             const brovand::config::BrovandConfig& config);

// The family warning (BM1366, BM1370) and the one banner line.
void log_banner(const SerialSelection& selection);

// The am2 dsPIC of "/dev/ttyS1".."/dev/ttyS3" (0x20..0x22), exactly.
[[nodiscard]] std::optional<std::uint8_t> pic_addr_for_serial_device(std::string_view device);
// "BM1362 serial device {} does not map to a known am2 PIC address".
[[nodiscard]] brovand_common::Error unmapped_pic_slot_error(std::string_view device);

// BROVA_BM1362_SKIP_POST_POWER_RESET present, with any value.
[[nodiscard]] bool skip_post_power_reset_enabled();

// The configured device, else "/dev/ttyS2".
[[nodiscard]] std::string serial_device(const brovand::config::BrovandConfig& config);

}  // namespace brovand::serial_mining
