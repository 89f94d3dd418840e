#include <brovand_api/routes/pools/pool_words.hpp>

#include "ascii_case.hpp"

#include <brovand_common/text.hpp>

#include <initializer_list>

namespace brovand_api::rest {

namespace {

bool is_one_of(std::string_view status, std::initializer_list<std::string_view> words) {
    const std::string_view trimmed = brovand_common::text::trim(status);
    for (std::string_view word : words) {
        if (ascii_case::equals_ignoring_case(trimmed, word)) return true;
    }
    return false;
}

}  // namespace

bool pool_status_is_connecting(std::string_view status) { return is_one_of(status, {"connecting"}); }

bool pool_status_is_connected(std::string_view status) {
    return is_one_of(status, {"alive", "active", "mining", "donating", "connected", "authorized"});
}

bool pool_status_is_hashing(std::string_view status) {
    return is_one_of(status, {"alive", "active", "mining", "donating"});
}

}  // namespace brovand_api::rest
