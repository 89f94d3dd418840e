#include <brovand/board/board_identity.hpp>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/text.hpp>

#include <array>
#include <utility>

namespace brovand::board_identity {
namespace {

namespace ascii_case = brovand_common::ascii_case;

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

using Entry = std::pair<std::string_view, std::string_view>;

template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<Entry, N>& table, std::string_view raw) {
    const std::string key = normalize_model_key(raw);
    if (key.empty()) return std::nullopt;
    for (const auto& [k, value] : table) {
        if (k == key) return value;
    }
    return std::nullopt;
}

constexpr std::string_view S17 = "Antminer S17 / S17 Pro";
constexpr std::string_view S17_PLUS = "Antminer S17+";
constexpr std::string_view T17_PLUS = "Antminer T17+";
constexpr std::string_view T19 = "Antminer T19";
constexpr std::string_view S19_XP = "Antminer S19 XP";

constexpr std::array<Entry, 26> MODEL_DISPLAY_NAMES = {{
    {"s15", "Antminer S15"},
    {"antminers15", "Antminer S15"},
    {"t15", "Antminer T15"},
    {"antminert15", "Antminer T15"},
    {"s17", S17},
    {"s17pro", S17},
    {"antminers17", S17},
    {"antminers17pro", S17},
    {"s17+", S17_PLUS},
    {"s17plus", S17_PLUS},
    {"antminers17+", S17_PLUS},
    {"antminers17plus", S17_PLUS},
    {"s17e", "Antminer S17e"},
    {"antminers17e", "Antminer S17e"},
    {"t17", "Antminer T17"},
    {"antminert17", "Antminer T17"},
    {"t17+", T17_PLUS},
    {"t17plus", T17_PLUS},
    {"antminert17+", T17_PLUS},
    {"antminert17plus", T17_PLUS},
    {"t17e", "Antminer T17e"},
    {"antminert17e", "Antminer T17e"},
    {"t19", T19},
    {"antminert19", T19},
    {"s19xp", S19_XP},
    {"antminers19xp", S19_XP},
}};

// The in-development board targets.
constexpr std::array<Entry, 22> TARGET_DISPLAY_NAMES = {{
    {"am1s15", "Antminer S15"},
    {"am1t15", "Antminer T15"},
    {"am1s17", S17},
    {"am2s17", S17},
    {"am2s17p", S17},
    {"am2s17pro", S17},
    {"am2s17plus", S17_PLUS},
    {"am2t17", "Antminer T17"},
    {"x17t17", "Antminer T17"},
    {"am2t17plus", T17_PLUS},
    {"x17s17edspicplanned", "Antminer S17e"},
    {"x17t17epic16planned", "Antminer T17e"},
    {"am2t19", T19},
    {"am3t19", T19},
    {"cv1835t19", T19},
    {"cv183xt19", T19},
    {"x19t19", T19},
    {"am2s19xp", S19_XP},
    {"am3s19xp", S19_XP},
    {"amlogicxps19", S19_XP},
    {"cv1835s19xp", S19_XP},
    {"cv183xs19xp", S19_XP},
}};

constexpr std::array<Entry, 37> TARGET_CHIP_LABELS = {{
    {"am1s9", "BM1387"},
    {"am1s15", "BM1391"},
    {"am1t15", "BM1391"},
    {"s15", "BM1391"},
    {"t15", "BM1391"},
    {"am2s17", "BM1397"},
    {"am2s17p", "BM1397"},
    {"am2s17pro", "BM1397"},
    {"am2t17", "BM1397"},
    {"x17s17edspicplanned", "BM1397"},
    {"x17t17epic16planned", "BM1397"},
    {"am2s17plus", "BM1396"},
    {"am2t17plus", "BM1396"},
    {"am2s19", "BM1398"},
    {"am2s19pro", "BM1398"},
    {"am2t19", "BM1398"},
    {"cv1835t19", "BM1398"},
    {"cv183xt19", "BM1398"},
    {"x19t19", "BM1398"},
    {"am2s19j", "BM1362"},
    {"am2s19jpro", "BM1362"},
    {"am2s19jproxil25", "BM1362"},
    {"am2s19jprozynq", "BM1362"},
    {"am2xil25", "BM1362"},
    {"am3bbs19jpro", "BM1362"},
    {"am3s19jproaml", "BM1362"},
    {"cv1835s19jpro", "BM1362"},
    {"am2s19xp", "BM1366"},
    {"am3s19k", "BM1366"},
    {"am3s19kpro", "BM1366"},
    {"am3s19xp", "BM1366"},
    {"cv1835s19xp", "BM1366"},
    {"cv183xs19xp", "BM1366"},
    {"am3s21", "BM1368"},
    {"am3t21", "BM1368"},
    {"am3s21pro", "BM1370"},
    {"am3s21xp", "BM1370"},
}};

// One row of the model chip table; several keys share a row.
struct ChipRow {
    // Unused slots are empty (the empty key matches nothing).
    std::array<std::string_view, 3> keys;
    std::optional<std::uint16_t> chip_id;
    std::string_view model_key;
    std::string_view chip_key;
    std::string_view chip_label;
    bool exact;
    std::uint8_t chips_per_chain;
    std::optional<PicType> pic_type;
    // Absent, empty or the three addresses below.
    enum class Addrs : std::uint8_t { None, Empty, Pic16, Dspic } addrs;
};

using A = ChipRow::Addrs;
constexpr auto DS = PicType::DsPic33EP;
constexpr auto P16 = PicType::Pic16F1704;
constexpr auto NP = PicType::NoPic;
constexpr std::nullopt_t NO = std::nullopt;

// clang-format off
constexpr ChipRow CHIP_ROWS[] = {
    {{"s9"},                             0x1387, "s9",         "bm1387",      "BM1387",  true,  63,  NO,  A::None},
    {{"s9+", "s9plus"},                  0x1387, "s9+",        "bm1387",      "BM1387P", true,  84,  NO,  A::None},
    {{"t9"},                             0x1387, "t9",         "bm1387",      "BM1387",  true,  57,  NO,  A::None},
    {{"t9+", "t9plus"},                  0x1387, "t9+",        "bm1387",      "BM1387",  true,  18,  NO,  A::None},
    {{"s15", "t15"},                     NO,     "s15",        "bm1391",      "BM1391",  false, 0,   NO,  A::None},
    {{"s17", "s17pro"},                  0x1397, "s17",        "bm1397",      "BM1397",  true,  48,  DS,  A::None},
    {{"s17+", "s17plus"},                0x1396, "s17+",       "bm1396",      "BM1396",  true,  65,  P16, A::Pic16},
    {{"t17"},                            0x1397, "t17",        "bm1397",      "BM1397",  true,  30,  P16, A::Pic16},
    {{"t17+", "t17plus"},                0x1396, "t17+",       "bm1396",      "BM1396",  true,  44,  P16, A::Pic16},
    {{"s17e"},                           NO,     "s17e",       "bm1397",      "BM1397",  false, 0,   DS,  A::None},
    {{"t17e"},                           NO,     "t17e",       "bm1397",      "BM1397",  false, 0,   P16, A::Pic16},
    {{"s19"},                            0x1398, "s19",        "bm1398",      "BM1398",  true,  76,  NO,  A::None},
    {{"s19pro"},                         0x1398, "s19pro",     "bm1398",      "BM1398",  true,  114, NO,  A::None},
    {{"s19j"},                           0x1398, "s19j",       "bm1398",      "BM1398",  false, 0,   NO,  A::None},
    {{"t19"},                            0x1398, "t19",        "bm1398",      "BM1398",  false, 0,   NO,  A::None},
    {{"s19jpro", "s19jpro+", "s19jproplus"}, 0x1362, "s19jpro", "bm1362",     "BM1362",  true,  126, NO,  A::None},
    {{"s19jproam2"},                     0x1362, "s19jproam2", "bm1362",      "BM1362",  true,  126, DS,  A::Dspic},
    {{"s19k", "s19kpro"},                0x1366, "s19k",       "bm1366",      "BM1366",  true,  77,  NP,  A::Empty},
    {{"s19xp"},                          0x1366, "s19xp",      "bm1366",      "BM1366",  true,  110, NP,  A::Empty},
    {{"s21"},                            0x1368, "s21",        "bm1368",      "BM1368",  true,  108, NP,  A::Empty},
    {{"t21"},                            0x1368, "t21",        "bm1368",      "BM1368",  true,  108, NP,  A::Empty},
    {{"s21pro", "s21+", "s21plus"},      0x1370, "s21pro",     "bm1370",      "BM1370",  true,  65,  NP,  A::Empty},
    {{"s21xp"},                          0x1370, "s21xp",      "bm1370",      "BM1370",  true,  230, NP,  A::Empty},
    {{"s23", "t23"},                     NO,     "s23",        "bm13xx-next", "BM13??",  false, 0,   NO,  A::None},
};
// clang-format on

std::optional<std::vector<std::uint8_t>> addresses(A addrs) {
    switch (addrs) {
        case A::None: return std::nullopt;
        case A::Empty: return std::vector<std::uint8_t>{};
        case A::Pic16: return std::vector<std::uint8_t>{0x50, 0x51, 0x52};
        case A::Dspic: return std::vector<std::uint8_t>{0x20, 0x21, 0x22};
    }
    return std::nullopt;
}

}  // namespace

std::string normalize_model_key(std::string_view text) {
    std::string key;
    for (char c : brovand_common::text::trim(text)) {
        if (c == '+' || is_ascii_alnum(c)) key.push_back(ascii_case::lower(c));
    }
    return key;
}

std::optional<std::string_view> display_name_for_model(std::string_view model) {
    return lookup(MODEL_DISPLAY_NAMES, model);
}

std::optional<std::string_view> display_name_for_board_target(std::string_view board_target) {
    return lookup(TARGET_DISPLAY_NAMES, board_target);
}

std::optional<std::string_view> chip_label_for_board_target(std::string_view board_target) {
    return lookup(TARGET_CHIP_LABELS, board_target);
}

std::optional<ModelChipInfo> chip_label_for_model(std::string_view model) {
    const std::string key = normalize_model_key(model);
    if (key.empty()) return std::nullopt;
    for (const ChipRow& row : CHIP_ROWS) {
        for (std::string_view k : row.keys) {
            if (k.empty() || k != key) continue;
            return ModelChipInfo{
                .chip_id = row.chip_id,
                .model_key = row.model_key,
                .chip_key = row.chip_key,
                .chip_label = row.chip_label,
                .pic_addresses = addresses(row.addrs),
                .exact = row.exact,
                .chips_per_chain = row.chips_per_chain,
                .pic_type = row.pic_type,
            };
        }
    }
    return std::nullopt;
}

std::optional<X17Variant> x17_variant_for_model(std::string_view model) {
    const std::string key = normalize_model_key(model);
    if (key == "s17") return X17Variant::S17;
    if (key == "t17") return X17Variant::T17;
    if (key == "s17+" || key == "s17plus") return X17Variant::S17Plus;
    if (key == "t17+" || key == "t17plus") return X17Variant::T17Plus;
    if (key == "s17e") return X17Variant::S17e;
    if (key == "t17e") return X17Variant::T17e;
    return std::nullopt;
}

}  // namespace brovand::board_identity
