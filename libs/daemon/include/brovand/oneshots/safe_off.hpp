#pragma once
// "--safe-off": cut hash-board power by the means the platform offers, then
// set the fans to a quiet idle duty. Reads "/etc/brovaos/platform", never the
// configuration; prints on `err`.

#include <string_view>

#include <brovand/oneshots/fan_oneshots.hpp>

namespace brovand::main {

enum class SafeOffCut {
    Am2PwrControl,
    AmlogicDisablePsu,
    BeagleboneDisablePsu,
    CvitekDisablePsu,
    ZynqDisablePsu,
    Unknown,
};

// The method's name as printed ("Am2PwrControl", ...).
[[nodiscard]] std::string_view safe_off_cut_name(SafeOffCut cut);
// The method for an already trimmed platform text (case-sensitive rules).
[[nodiscard]] SafeOffCut choose_safe_off_cut(std::string_view platform);

// 0 when the power cut and the fan step succeeded, 1 otherwise (a missing
// fan-control device alone does not fail).
[[nodiscard]] int cmd_safe_off(const OneShotIo& io);

}  // namespace brovand::main
