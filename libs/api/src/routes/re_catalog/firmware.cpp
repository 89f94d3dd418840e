// Other firmwares' interfaces (LuxOS ports and commands, VNish endpoints,
// the Stratum capability matrix) and the boot orchestration and flow.

#include <brovand_api/routes/re_catalog.hpp>

#include <brovand_api/rest/readiness.hpp>
#include <brovand_api_types/cgminer_commands.hpp>
#include <brovand_api_types/re_catalog.hpp>
#include <brovand_common/json.hpp>

#include <nlohmann/json.hpp>

#include <ranges>

namespace brovand_api::routes::re_catalog {

namespace rc = brovand_api_types::re_catalog;
using brovand_common::json::Writer;
using nlohmann::json;

std::string luxos_network_exposure() {
    json doc = json::object();
    json ports = json::array();
    for (const rc::LuxosPortExposure& p : rc::luxos_port_exposure()) {
        ports.push_back({{"auth_kind", p.auth_kind},
                         {"has_tls", p.has_tls},
                         {"port", p.port},
                         {"port_number", p.port_number},
                         {"process", p.process},
                         {"risk_level", p.risk_level},
                         {"should_disable_by_default", p.should_disable_by_default}});
    }
    doc["count"] = ports.size();
    doc["ports"] = std::move(ports);
    return nested_document(std::move(doc));
}

std::string vnish_rest_endpoints() {
    json doc = json::object();
    json endpoints = json::array();
    for (const rc::VnishEndpointRow& e : rc::vnish_endpoints()) {
        endpoints.push_back({{"auth", e.auth},
                             {"endpoint", e.endpoint},
                             {"kind", rc::operation_kind_name(e.kind)},
                             {"method", e.method},
                             {"path", e.path},
                             {"requires_confirmation", e.requires_confirmation}});
    }
    doc["api_prefix"] = "/api/v1/";
    doc["count"] = endpoints.size();
    doc["endpoints"] = std::move(endpoints);
    return nested_document(std::move(doc));
}

std::string luxos_rest_commands() {
    using brovand_api_types::CgminerCommand;
    using brovand_api_types::CgminerCommandDescriptor;
    using brovand_api_types::CgminerCommandKind;
    json doc = json::object();
    json commands = json::array();
    for (std::size_t code = 0; code < brovand_api_types::CGMINER_COMMAND_COUNT; ++code) {
        const CgminerCommandDescriptor d = CgminerCommandDescriptor::for_command(static_cast<CgminerCommand>(code));
        commands.push_back({{"auth", d.requires_session ? "session" : "none"},
                            {"command", d.name},
                            {"destructive", d.kind == CgminerCommandKind::Destructive},
                            {"kind", rc::operation_kind_name(static_cast<std::uint8_t>(d.kind))},
                            {"name", d.name},
                            {"parameter_shape", d.parameter_shape},
                            {"requires_session", d.requires_session},
                            {"verified_in_spa", d.verified_in_spa}});
    }
    doc["count"] = commands.size();
    doc["commands"] = std::move(commands);
    return nested_document(std::move(doc));
}

std::string firmware_stratum_matrix() {
    json doc = json::object();
    json rows = json::array();
    for (const rest::FirmwareStratumEntry& r : rest::FIRMWARE_STRATUM_MATRIX) {
        rows.push_back({{"default_password", r.default_password},
                        {"default_pool_url", r.default_pool_url},
                        {"default_worker", r.default_worker},
                        {"dev_fee_in_factory", r.dev_fee_in_factory},
                        {"dev_fee_runtime", r.dev_fee_runtime},
                        {"dev_fee_runtime_pct_high", static_cast<double>(r.dev_fee_runtime_pct_high)},
                        {"dev_fee_runtime_pct_low", static_cast<double>(r.dev_fee_runtime_pct_low)},
                        {"flavor", rest::firmware_family_slug(r.flavor)},
                        {"stratum_binary", r.stratum_binary},
                        {"stratum_v1", rest::stratum_support_slug(r.stratum_v1)},
                        {"stratum_v2", rest::stratum_support_slug(r.stratum_v2)},
                        {"suggest_difficulty", rest::stratum_support_slug(r.suggest_difficulty)},
                        {"version_rolling", rest::stratum_support_slug(r.version_rolling)},
                        {"version_rolling_mask", r.version_rolling_mask}});
    }
    doc["capabilities"] = std::move(rows);
    return nested_document(std::move(doc));
}

std::string boot_orchestration() {
    std::string out;
    out.reserve(128);
    Writer w(out);
    w.begin_object();
    write_header_fields(CatalogHeader{}, w);
    w.key("phases").begin_array();
    for (std::string_view p : rc::orchestration_phases()) w.value(p);
    w.end_array();
    const std::span<const std::uint8_t> order = rc::subsystem_bringup_order();
    w.key("subsystem_bringup_order").begin_array();
    for (std::uint8_t s : order) write_boot_subsystem(s, w);
    w.end_array();
    w.key("subsystem_teardown_order").begin_array();
    for (std::uint8_t s : std::views::reverse(order)) write_boot_subsystem(s, w);
    w.end_array();
    w.key("subsystem_dependencies").begin_array();
    for (const std::array<std::uint8_t, 2>& d : rc::subsystem_dependencies()) {
        w.begin_object().key("subsystem");
        write_boot_subsystem(d[0], w);
        w.key("requires");
        write_boot_subsystem(d[1], w);
        w.end_object();
    }
    w.end_array().end_object();
    return out;
}

std::string boot_flow() {
    std::string out;
    out.reserve(128);
    Writer w(out);
    w.begin_object();
    write_header_fields(CatalogHeader{}, w);
    w.key("timelines").begin_array();
    for (const rc::BootFlowTimeline& t : rc::boot_flow_timelines()) {
        w.begin_object().member("tier", t.tier);
        w.key("timeline").begin_array();
        for (const rc::BootFlowStep& s : t.timeline) {
            w.begin_object()
                .member("phase", s.phase)
                .member("min_ms", s.min_ms)
                .member("max_ms", s.max_ms)
                .member("description", s.description);
            w.end_object();
        }
        w.end_array().end_object();
    }
    w.end_array().end_object();
    return out;
}

}  // namespace brovand_api::routes::re_catalog
