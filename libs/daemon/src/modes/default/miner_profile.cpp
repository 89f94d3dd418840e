#include <brovand/modes/default/miner_profile.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <brovand/board/board_identity.hpp>
#include <brovand/modes/default/board_model.hpp>
#include <brovand/modes/default/context.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/panic.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/hw_env.hpp>

namespace brovand::daemon {
namespace {

namespace blog = brovand_common::log;
namespace bi = brovand::board_identity;

constexpr std::string_view TARGET = "brovand::daemon";

// The chain's index in `chain_ids`, if it is there.
std::optional<std::size_t> index_of(std::span<const std::uint8_t> chain_ids, std::uint8_t chain_id) {
    const auto it = std::find(chain_ids.begin(), chain_ids.end(), chain_id);
    if (it == chain_ids.end()) return std::nullopt;
    return static_cast<std::size_t>(it - chain_ids.begin());
}

std::string debug_key(std::optional<std::string_view> key) {
    return key ? fmt::format("Some(\"{}\")", *key) : std::string("None");
}

bool is_legacy_x17_key(std::string_view key) {
    return key == "t17" || key == "s17+" || key == "t17+" || key == "t17e";
}

}  // namespace

X17RuntimeProfile x17_runtime_profile(bi::X17Variant variant) {
    switch (variant) {
        case bi::X17Variant::S17:
            return {"x17-s17-dspic-48", PicType::DsPic33EP, false};
        case bi::X17Variant::T17:
            return {"x17-t17-pic16-30", PicType::Pic16F1704, true};
        case bi::X17Variant::S17Plus:
            return {"x17-s17plus-pic16-65", PicType::Pic16F1704, true};
        case bi::X17Variant::T17Plus:
            return {"x17-t17plus-pic16-44", PicType::Pic16F1704, true};
        case bi::X17Variant::S17e:
            return {"x17-s17e-dspic-planned", PicType::DsPic33EP, false};
        case bi::X17Variant::T17e:
            return {"x17-t17e-pic16-planned", PicType::Pic16F1704, true};
    }
    return {"x17-s17-dspic-48", PicType::DsPic33EP, false};
}

std::optional<ProfileResolution> resolve_profile(const brovand_hal::HwEnv& env, std::uint16_t chip_id,
                                                 const std::optional<std::string>& model) {
    if (chip_id == 0) return std::nullopt;

    const MinerProfile* row = brovand_asic::drivers::chip_spec_for(chip_id);
    const std::optional<bi::X17Variant> x17 = model ? bi::x17_variant_for_model(*model) : std::nullopt;
    const std::optional<bi::ModelChipInfo> entry = model ? bi::chip_label_for_model(*model) : std::nullopt;

    ProfileResolution r;
    r.profile = row;
    r.chip_id = chip_id;

    const PicType declared =
        declared_pic_type_for_model(model, row != nullptr ? std::optional<PicType>(row->pic_type) : std::nullopt);
    const std::uint8_t chain_count = row != nullptr ? row->chain_count : S9_CHAIN_COUNT;
    r.pic_type = brovand::runtime::hardware_info::resolve_chain_pic_type(env, declared, chain_count);

    if (row == nullptr) {
        // The S9 assignment by chain number (6, 7, 8).
        r.chips_per_chain = S9_CHIPS_PER_CHAIN;
        r.pic_addrs.assign(S9_PIC_ADDRS.begin(), S9_PIC_ADDRS.end());
        return r;
    }

    r.chips_per_chain = chips_per_chain_for_model(model).value_or(row->chips_per_chain);
    if (x17) {
        const X17RuntimeProfile x = x17_runtime_profile(*x17);
        r.runtime_profile = x.key;
        if (x.own_pic_addrs) {
            r.pic_addrs.assign(X17_PIC16_ADDRS.begin(), X17_PIC16_ADDRS.end());
        } else {
            r.pic_addrs.assign(row->pic_addrs.begin(), row->pic_addrs.end());
        }
    } else if (entry && entry->pic_addresses) {
        r.pic_addrs = *entry->pic_addresses;
    } else {
        r.pic_addrs.assign(row->pic_addrs.begin(), row->pic_addrs.end());
    }
    r.legacy_x17_layered = entry.has_value() && is_legacy_x17_key(entry->model_key);
    return r;
}

SlotPic slot_pic_for_chain(const ProfileResolution& resolution, std::uint8_t chain_id) {
    SlotPic pic;
    pic.pic_type = resolution.pic_type;
    const std::span<const std::uint8_t> chain_ids =
        resolution.profile != nullptr ? resolution.profile->chain_ids : std::span<const std::uint8_t>(S9_CHAIN_IDS);
    const std::optional<std::size_t> i = index_of(chain_ids, chain_id);
    if (i && *i < resolution.pic_addrs.size()) pic.pic_address = resolution.pic_addrs[*i];
    return pic;
}

void log_profile_resolution(const ProfileResolution& r, const std::optional<std::string>& model) {
    const std::string chip_id = fmt::format("0x{:04X}", r.chip_id);
    if (r.profile == nullptr) {
        BROVAND_WARN(TARGET,
                     "No MinerProfile for chip ID 0x{:04X} — using S9 defaults. This ASIC type may not be fully "
                     "supported.",
                     r.chip_id, blog::display("chip_id", chip_id));
        return;
    }
    BROVAND_INFO(TARGET, "MinerProfile loaded — model-specific constants active for {}", r.profile->model,
                 blog::display("chip_id", chip_id), blog::text("model", r.profile->model),
                 blog::display("runtime_profile", debug_key(r.runtime_profile)),
                 blog::field("chips_per_chain", r.chips_per_chain),
                 blog::display("pic_type", brovand_asic::debug_name(r.pic_type)),
                 blog::display("pic_addrs", brovand_common::text::debug_hex_bytes_0x(r.pic_addrs)),
                 blog::field("default_freq", r.profile->default_freq));
    if (r.legacy_x17_layered) {
        BROVAND_WARN(TARGET, "Legacy x17 runtime profile is layered on top of a shared chip-family anchor profile",
                     blog::text("config_model", model.value_or("")),
                     blog::display("runtime_profile", debug_key(r.runtime_profile)),
                     blog::text("anchor_profile", r.profile->model),
                     blog::field("effective_chips_per_chain", r.chips_per_chain),
                     blog::display("effective_pic_type", brovand_asic::debug_name(r.pic_type)),
                     blog::display("effective_pic_addrs", brovand_common::text::debug_hex_bytes_0x(r.pic_addrs)));
    }
}

void resolve_miner_profile(DaemonContext& ctx) {
    const std::optional<ProfileResolution> r = resolve_profile(ctx.seams.hw, ctx.chip_id, ctx.config.mining.model);
    if (!r) return;
    ctx.chip_spec = r->profile;
    log_profile_resolution(*r, ctx.config.mining.model);
    for (FpgaChainSlot& slot : ctx.chains) {
        const SlotPic pic = slot_pic_for_chain(*r, slot.chain_id);
        slot.pic_type = pic.pic_type;
        slot.pic_address = pic.pic_address;
    }
}

// ---- connector map ------------------------------------------------------------

std::uint32_t connector_position(const MinerProfile* profile, std::uint8_t chain_id) {
    const std::span<const std::uint8_t> chain_ids =
        profile != nullptr ? profile->chain_ids : std::span<const std::uint8_t>(S9_CHAIN_IDS);
    return static_cast<std::uint32_t>(index_of(chain_ids, chain_id).value_or(0));
}

std::uint8_t pic_address_for_position(std::uint32_t position, const std::optional<std::string>& model,
                                      const MinerProfile* profile) {
    if (model) {
        if (const std::optional<bi::X17Variant> x17 = bi::x17_variant_for_model(*model)) {
            if (x17_runtime_profile(*x17).own_pic_addrs && position < X17_PIC16_ADDRS.size()) {
                return X17_PIC16_ADDRS[position];
            }
        } else if (const std::optional<bi::ModelChipInfo> entry = bi::chip_label_for_model(*model);
                   entry && entry->pic_addresses && position < entry->pic_addresses->size()) {
            return (*entry->pic_addresses)[position];
        }
    }
    if (profile != nullptr && position < profile->pic_addrs.size()) return profile->pic_addrs[position];
    return position < S9_PIC_ADDRS.size() ? S9_PIC_ADDRS[position] : S9_PIC_ADDRS[0];
}

std::uint8_t pic_address_for_position(std::uint32_t position, const DaemonContext& ctx) {
    return pic_address_for_position(position, ctx.config.mining.model, ctx.chip_spec);
}

std::vector<std::uint32_t> map_chains_to_connectors(std::span<const std::size_t> slot_indices,
                                                    const DaemonContext& ctx) {
    std::vector<std::uint32_t> positions;
    positions.reserve(slot_indices.size());
    for (const std::size_t index : slot_indices) {
        BROVAND_ASSERT(index < ctx.chains.size());
        positions.push_back(connector_position(ctx.chip_spec, ctx.chains[index].chain_id));
    }
    return positions;
}

bool InitPicList::contains(std::uint8_t addr) {
    std::lock_guard lock(mutex);
    return std::find(addrs.begin(), addrs.end(), addr) != addrs.end();
}

std::optional<std::uint8_t> PicAddressSequence::next() {
    while (m_next < m_positions.size()) {
        const std::uint8_t addr = pic_address_for_position(m_positions[m_next++], m_model, m_profile);
        if (m_list && m_list->contains(addr)) return addr;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> PicAddressSequence::collect() && {
    std::vector<std::uint8_t> out;
    while (const std::optional<std::uint8_t> addr = next()) out.push_back(*addr);
    return out;
}

PicAddressSequence pic_addresses_for_chains(std::vector<std::uint32_t> positions, const DaemonContext& ctx,
                                            SharedInitPicList list) {
    return PicAddressSequence(std::move(positions), ctx.config.mining.model, ctx.chip_spec, std::move(list));
}

}  // namespace brovand::daemon
