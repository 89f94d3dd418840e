#pragma once
// The per-model constants of the FPGA board path and where each hash board's
// voltage controller sits.
//
// A MinerProfile is the static catalogue row of the latched chip family; the
// bring-up keeps a pointer to it in the DaemonContext (null: no row, the S9
// defaults apply). Resolution lays the configured model's board identity
// (the legacy x17 runtime profiles among it) over the row and gives every
// chain slot its controller kind and address.
//
// The connector map ties a chain slot to a connector position (0, 1, 2 on
// the control board) and a position to its controller address; the cold
// boot steps use the same rule wherever they need a position's address.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <brovand/board/board_identity.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_asic/pic_type.hpp>

namespace brovand_hal {
struct HwEnv;
}

namespace brovand::daemon {

class DaemonContext;

using brovand_asic::PicType;

// The catalogue row of the board's chip family.
using MinerProfile = brovand_asic::drivers::ChipSpec;

// What the FPGA path assumes without a profile.
inline constexpr std::array<std::uint8_t, 3> S9_CHAIN_IDS = {6, 7, 8};
inline constexpr std::array<std::uint8_t, 3> S9_PIC_ADDRS = {0x55, 0x56, 0x57};
inline constexpr std::uint8_t S9_CHIPS_PER_CHAIN = 63;
inline constexpr std::uint8_t S9_CHAIN_COUNT = 3;

// The PIC16 controllers of the T17, S17+, T17+ and T17e boards.
inline constexpr std::array<std::uint8_t, 3> X17_PIC16_ADDRS = {0x50, 0x51, 0x52};

// The legacy runtime profile of an S17/T17 family member.
struct X17RuntimeProfile {
    std::string_view key;
    PicType pic_type;
    // Whether the member has its own controller addresses (X17_PIC16_ADDRS)
    // rather than the profile's.
    bool own_pic_addrs;
};
[[nodiscard]] X17RuntimeProfile x17_runtime_profile(board_identity::X17Variant variant);

// The effective constants of one resolution.
struct ProfileResolution {
    // The row, or null when the chip id has none.
    const MinerProfile* profile = nullptr;
    std::uint16_t chip_id = 0;
    std::uint8_t chips_per_chain = 0;
    PicType pic_type = PicType::Pic16F1704;
    // Controller address per connector position.
    std::vector<std::uint8_t> pic_addrs;
    // The x17 member's runtime profile key.
    std::optional<std::string_view> runtime_profile;
    // The configured model is a legacy x17 PIC16 key laid over the row.
    bool legacy_x17_layered = false;
};

// A chain slot's voltage-controller members.
struct SlotPic {
    // None: the slot has no controller assigned.
    std::optional<std::uint8_t> pic_address;
    PicType pic_type = PicType::Pic16F1704;
    friend bool operator==(const SlotPic&, const SlotPic&) = default;
};

// The effective constants for a latched chip id; none for id 0 (nothing
// changes). Reads no file unless BROVA_AM2_EEPROM_PIC_DETECT has the
// controller kind checked against the chain EEPROMs through `env`.
[[nodiscard]] std::optional<ProfileResolution> resolve_profile(const brovand_hal::HwEnv& env, std::uint16_t chip_id,
                                                               const std::optional<std::string>& model);

// The controller members a slot with `chain_id` gets from a resolution.
[[nodiscard]] SlotPic slot_pic_for_chain(const ProfileResolution& resolution, std::uint8_t chain_id);

// The INFO line of a found row (plus the legacy x17 WARN), or the S9-default
// WARN without one.
void log_profile_resolution(const ProfileResolution& resolution, const std::optional<std::string>& model);

// Resolves the context's latched chip id: sets its profile (chip_spec) and
// every chain slot's pic_address and pic_type, and logs the outcome. Does
// nothing for chip id 0.
void resolve_miner_profile(DaemonContext& ctx);

// ---- connector map ----------------------------------------------------------

// 0-based position of `chain_id` in the profile's chain list (S9_CHAIN_IDS
// without a profile); 0 when it is missing or the list is empty.
[[nodiscard]] std::uint32_t connector_position(const MinerProfile* profile, std::uint8_t chain_id);

// The controller address of connector position `position`: the x17 PIC16
// table or the model's board-identity list, then the profile's list, then
// 0x55, 0x56, 0x57 (0x55 for every position past 2).
[[nodiscard]] std::uint8_t pic_address_for_position(std::uint32_t position, const std::optional<std::string>& model,
                                                    const MinerProfile* profile);
[[nodiscard]] std::uint8_t pic_address_for_position(std::uint32_t position, const DaemonContext& ctx);

// Connector positions of the given chain-slot indices, in the same order.
// Every index must lie inside the context's slot list.
[[nodiscard]] std::vector<std::uint32_t> map_chains_to_connectors(std::span<const std::size_t> slot_indices,
                                                                  const DaemonContext& ctx);

// The controller addresses the init heartbeat thread keeps alive; shared
// between that thread and the bring-up.
struct InitPicList {
    std::mutex mutex;
    std::vector<std::uint8_t> addrs;

    [[nodiscard]] bool contains(std::uint8_t addr);
};
using SharedInitPicList = std::shared_ptr<InitPicList>;

// The controller addresses of connector positions, in order, that are on the
// shared list (looked up one at a time under its lock). Lazy: each next()
// computes one position's address.
class PicAddressSequence {
public:
    PicAddressSequence(std::vector<std::uint32_t> positions, std::optional<std::string> model,
                       const MinerProfile* profile, SharedInitPicList list)
        : m_positions(std::move(positions)), m_model(std::move(model)), m_profile(profile), m_list(std::move(list)) {}

    [[nodiscard]] std::optional<std::uint8_t> next();
    [[nodiscard]] std::vector<std::uint8_t> collect() &&;

private:
    std::vector<std::uint32_t> m_positions;
    std::optional<std::string> m_model;
    const MinerProfile* m_profile;
    SharedInitPicList m_list;
    std::size_t m_next = 0;
};

// The sequence copies the model of `ctx` and keeps its profile (static).
[[nodiscard]] PicAddressSequence pic_addresses_for_chains(std::vector<std::uint32_t> positions,
                                                          const DaemonContext& ctx, SharedInitPicList list);

}  // namespace brovand::daemon
