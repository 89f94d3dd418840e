#include <brovand_asic/drivers/chip_spec.hpp>

#include <array>

namespace brovand_asic::drivers {
namespace {

constexpr std::array<std::uint8_t, 3> S9_CHAINS = {6, 7, 8};
constexpr std::array<std::uint8_t, 3> S9_PICS = {0x55, 0x56, 0x57};
constexpr std::array<std::uint8_t, 3> S9_UIO_BASES = {1, 5, 9};
constexpr std::array<std::uint8_t, 3> CHAINS_123 = {1, 2, 3};
constexpr std::array<std::uint8_t, 4> CHAINS_1234 = {1, 2, 3, 4};
constexpr std::array<std::uint8_t, 3> DSPIC_PICS = {0x20, 0x21, 0x22};
constexpr std::array<std::uint8_t, 3> UIO_BASES_048 = {0, 4, 8};
constexpr std::span<const std::uint8_t> NONE{};

constexpr double CHAIN_OVERHEAD_W = 50.0;
constexpr double BASE_OVERHEAD_W = 20.0;

// clang-format off
constexpr std::array<ChipSpec, 9> CATALOGUE = {{
    {0x1387, "Antminer S9", 1.16e-4, CHAIN_OVERHEAD_W, BASE_OVERHEAD_W, 0.114, S9_CHAINS, S9_PICS, S9_UIO_BASES,
     114, 114, 256, 902, 893, 650, 8600, 900, 63, 3, PicType::Pic16F1704},
    {0x1397, "Antminer S17", 4.23e-4, CHAIN_OVERHEAD_W, BASE_OVERHEAD_W, 1.111, CHAINS_123, DSPIC_PICS, UIO_BASES_048,
     672, 672, 256, 902, 897, 500, 12000, 700, 48, 3, PicType::DsPic33EP},
    {0x1398, "Antminer S19 Pro", 0.699e-4, CHAIN_OVERHEAD_W, BASE_OVERHEAD_W, 0.476, CHAINS_123, DSPIC_PICS,
     UIO_BASES_048, 672, 672, 256, 902, 897, 675, 13800, 850, 114, 3, PicType::DsPic33EP},
    {0x1362, "Antminer S19j Pro", 0.817e-4, CHAIN_OVERHEAD_W, BASE_OVERHEAD_W, 0.55, CHAINS_123, DSPIC_PICS,
     UIO_BASES_048, 4, 894, 256, 902, 897, 500, 13700, 700, 126, 3, PicType::DsPic33EP},
    {0x1366, "Antminer S19 XP", 1.05e-4, CHAIN_OVERHEAD_W, BASE_OVERHEAD_W, 0.848, CHAINS_123, NONE, UIO_BASES_048,
     894, 894, 256, 902, 897, 500, 12800, 750, 110, 3, PicType::NoPic},
    {0x1368, "Antminer S21", 1.43e-4, CHAIN_OVERHEAD_W, BASE_OVERHEAD_W, 1.235, CHAINS_123, NONE, NONE,
     1280, 1280, 128, 0, 0, 500, 12000, 700, 108, 3, PicType::NoPic},
    {0x1370, "Antminer S21 Pro", 2.27e-4, CHAIN_OVERHEAD_W, BASE_OVERHEAD_W, 2.286, CHAINS_123, NONE, NONE,
     1280, 1280, 256, 0, 0, 525, 12000, 750, 65, 3, PicType::NoPic},
    {0x1373, "Antminer S23", 1.56e-4, CHAIN_OVERHEAD_W, BASE_OVERHEAD_W, 2.14, CHAINS_123, NONE, NONE,
     128, 6860, 256, 0, 0, 550, 12000, 800, 90, 3, PicType::NoPic},
    {0x1489, "Antminer L9", 0.93e-4, CHAIN_OVERHEAD_W, BASE_OVERHEAD_W, 0.0466, CHAINS_1234, NONE, NONE,
     12, 12, 256, 439, 437, 425, 13000, 510, 120, 4, PicType::NoPic},
}};
// clang-format on

// The BM1372 reports its own identifier but shares the BM1373 row.
constexpr std::uint16_t BM1372 = 0x1372;
constexpr std::uint16_t BM1373 = 0x1373;

}  // namespace

const ChipSpec* chip_spec_for(std::uint16_t chip_id) {
    const std::uint16_t key = chip_id == BM1372 ? BM1373 : chip_id;
    for (const ChipSpec& spec : CATALOGUE) {
        if (spec.chip_id == key) return &spec;
    }
    return nullptr;
}

}  // namespace brovand_asic::drivers
