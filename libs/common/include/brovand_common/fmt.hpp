#pragma once
// <fmt/format.h>, with fmt's formatting engine compiled once.
//
// fmt 9 defines its formatting engine (detail::vformat_to and all it reaches:
// the integer, float and padding writers) in the header, so every unit that
// formats compiled a copy of its own. That was a fifth of the test tree's
// machine code and as much of its compile time. The fmt library holds the one
// instance; this declaration sends the units' calls there. fmt 10 and later
// declare it themselves. The precompiled headers and the log header bring it
// into every unit.

#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
