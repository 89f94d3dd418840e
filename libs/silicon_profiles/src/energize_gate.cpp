#include <brovand_silicon_profiles/energize_gate.hpp>

#include <brovand_common/env.hpp>

#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace brovand_silicon_profiles::energize_gate {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

bool truthy_switch(std::string_view name) {
    const std::optional<std::string> value = brovand_common::env::var(name);
    if (!value) return false;
    if (*value == "1") return true;
    if (value->size() != 4) return false;
    constexpr std::string_view TRUE_TEXT = "true";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = (*value)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != TRUE_TEXT[i]) return false;
    }
    return true;
}

}  // namespace

std::string_view sku_text(const HashboardSku& sku) {
    using K = HashboardSku::Kind;
    switch (sku.kind()) {
        case K::Bhb42601: return "BHB42601";
        case K::Bhb42801: return "BHB42801";
        case K::Bhb42611: return "BHB42611";
        case K::Bhb42603: return "BHB42603";
        case K::Bhb42621: return "BHB42621";
        case K::Bhb42641: return "BHB42641";
        case K::Bhb42631: return "BHB42631";
        case K::Bhb42632: return "BHB42632";
        case K::Bhb42651: return "BHB42651";
        case K::Bhb42811: return "BHB42811";
        case K::Bhb42821: return "BHB42821";
        case K::Bhb42831: return "BHB42831";
        case K::Bhb42803: return "BHB42803";
        case K::Bhb42701: return "BHB42701";
        case K::Bhb42841: return "BHB42841";
        case K::Bhb56902: return "BHB56902";
        case K::BhbS9: return "BHB-S9";
        case K::BhbS11: return "BHB-S11";
        case K::BhbS17: return "BHB-S17";
        case K::BhbT15: return "BHB-T15";
    }
    return "unknown";
}

std::string refusal_text(const EnergizeRefusal& r) {
    return std::visit(
        Overloaded{
            [](const refusal::MalformedPreamble& m) {
                return fmt::format("chain={} reason=malformed-preamble evidence=[0x{:02X} 0x{:02X}]", m.chain,
                                   m.evidence[0], m.evidence[1]);
            },
            [](const refusal::EepromReadinessTimeout& t) {
                return fmt::format("chain={} reason=eeprom-readiness-timeout", t.chain);
            },
            [](const refusal::MixedSku& m) {
                return fmt::format("chain={} reason=mixed-sku local={} other_chain={} other={}", m.chain,
                                   sku_text(m.local), m.other_chain, sku_text(m.other));
            },
            [](const refusal::ProfileBindFail& p) {
                return fmt::format("chain={} reason=profile-bind-fail evidence=[0x{:02X} 0x{:02X}]", p.chain,
                                   p.evidence[0], p.evidence[1]);
            },
        },
        r);
}

std::expected<EnergizeVerdict, std::vector<EnergizeRefusal>> evaluate(std::span<const EnergizeProbe> probes,
                                                                      bool strict, bool ignore_eeprom_timeouts) {
    EnergizeVerdict verdict;
    for (const EnergizeProbe& probe : probes) {
        std::visit(Overloaded{
                       [&](const Identified& id) { verdict.accepted.push_back(id); },
                       [&](const MalformedPreamble& m) {
                           verdict.refusals.emplace_back(refusal::MalformedPreamble{m.chain, m.evidence});
                       },
                       [&](const EepromReadinessTimeout& t) {
                           if (!ignore_eeprom_timeouts) {
                               verdict.refusals.emplace_back(refusal::EepromReadinessTimeout{t.chain});
                           }
                       },
                       [](const BlankEeprom&) {},
                       [](const EepromUnreadable&) {},
                   },
                   probe);
    }
    const std::vector<Identified>& ok = verdict.accepted;
    for (std::size_t i = 0; i < ok.size(); ++i) {
        for (std::size_t j = i + 1; j < ok.size(); ++j) {
            if (ok[i].board_signature == ok[j].board_signature) continue;
            verdict.refusals.emplace_back(refusal::MixedSku{ok[i].sku, ok[j].sku, ok[i].chain, ok[j].chain});
            verdict.refusals.emplace_back(refusal::MixedSku{ok[j].sku, ok[i].sku, ok[j].chain, ok[i].chain});
        }
    }
    if (strict && !verdict.refusals.empty()) return std::unexpected(std::move(verdict.refusals));
    return verdict;
}

std::string format_probes(std::span<const EnergizeRefusal> refusals) {
    std::string out;
    for (const EnergizeRefusal& r : refusals) {
        if (!out.empty()) out += "; ";
        out += refusal_text(r);
    }
    return out;
}

bool strict_sku_refuse_enabled() { return truthy_switch("BROVA_AM2_STRICT_SKU_REFUSE"); }
bool accept_degraded_hardware_enabled() { return truthy_switch("BROVA_AM2_ACCEPT_DEGRADED_HARDWARE"); }

}  // namespace brovand_silicon_profiles::energize_gate
