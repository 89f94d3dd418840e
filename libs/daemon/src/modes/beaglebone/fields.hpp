#pragma once
// The BeagleBone mode's switch reads and the text forms of its values.

#include <brovand_common/env.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::am3_bb_mining::detail {

// A lab switch is on when present, whatever its value (empty and "0" too).
[[nodiscard]] inline bool env_flag_present(std::string_view name) {
    return brovand_common::env::var_bytes(name).has_value();
}

[[nodiscard]] inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
    return s;
}

// "[59, 60]"
template <class T>
[[nodiscard]] std::string number_list(std::span<const T> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        fmt::format_to(std::back_inserter(out), "{}", values[i]);
    }
    out += ']';
    return out;
}

}  // namespace brovand::am3_bb_mining::detail
