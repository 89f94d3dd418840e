#include <brovand/modes/serial/routing.hpp>

#include <brovand/modes/serial/events.hpp>
#include <brovand/modes/serial/selection.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace brovand::serial_mining {

namespace {

std::optional<std::uint8_t> chain_index(std::string_view piece) {
    if (piece == "/dev/ttyO1") return 0;
    if (piece == "/dev/ttyO2") return 1;
    if (piece == "/dev/ttyO4") return 2;
    if (piece == "/dev/ttyO5") return 3;
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> uart_trans_chains(std::string_view serial_device) {
    std::vector<std::uint8_t> chains;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = serial_device.find(',', start);
        const std::string_view piece = brovand_common::text::trim(
            serial_device.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        const auto index = chain_index(piece);
        if (!index) return std::nullopt;
        if (std::find(chains.begin(), chains.end(), *index) == chains.end()) chains.push_back(*index);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return chains;
}

std::uint8_t uart_trans_chain_mask(const std::vector<std::uint8_t>& chains) {
    std::uint8_t mask = 0;
    for (const std::uint8_t c : chains) {
        if (c < 4) mask = static_cast<std::uint8_t>(mask | (1U << c));
    }
    return mask;
}

IoRoute choose_io_route(bool bm1362, std::string_view serial_device) {
    if (!bm1362) return IoRoute::SerialIo;
    const auto chains = uart_trans_chains(serial_device);
    if (!chains) return IoRoute::SerialIo;
    if (!brovand_common::env::var_bytes("BROVA_AM3_BB_ENABLE_UART_TRANS_LAB")) {
        events::uart_trans_routing_skipped(serial_device);
        return IoRoute::SerialIo;
    }
    events::uart_trans_routing(serial_device, *chains);
    return IoRoute::UartTrans;
}

}  // namespace brovand::serial_mining
