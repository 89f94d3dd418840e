// Other firmwares' interfaces (LuxOS ports and commands, VNish endpoints,
// the Stratum capability matrix) and the boot orchestration and flow.

#include <brovand_api/routes/catalogs/re_catalog.hpp>

#include "routes/catalogs/document.hpp"

#include <brovand_api/routes/catalogs/readiness.hpp>
#include <brovand_api_types/cgminer_commands.hpp>
#include <brovand_api_types/re_catalog.hpp>
#include <brovand_common/json.hpp>

#include <nlohmann/json.hpp>

#include <ranges>

namespace brovand_api::routes::re_catalog {

namespace rc = brovand_api_types::re_catalog;
using brovand_api::catalogs::document;
using brovand_common::json::Writer;

std::string luxos_network_exposure() {
    const auto ports = rc::luxos_port_exposure();
    return document([&](Writer& w) {
        w.member("count", ports.size());
        write_meta(w);
        w.key("ports").begin_array();
        for (const rc::LuxosPortExposure& p : ports) {
            w.begin_object()
                .member("auth_kind", p.auth_kind)
                .member("has_tls", p.has_tls)
                .member("port", p.port)
                .member("port_number", p.port_number)
                .member("process", p.process)
                .member("risk_level", p.risk_level)
                .member("should_disable_by_default", p.should_disable_by_default);
            w.end_object();
        }
        w.end_array();
    });
}

std::string vnish_rest_endpoints() {
    const auto endpoints = rc::vnish_endpoints();
    return document([&](Writer& w) {
        w.member("api_prefix", "/api/v1/").member("count", endpoints.size());
        w.key("endpoints").begin_array();
        for (const rc::VnishEndpointRow& e : endpoints) {
            w.begin_object()
                .member("auth", e.auth)
                .member("endpoint", e.endpoint)
                .member("kind", rc::operation_kind_name(e.kind))
                .member("method", e.method)
                .member("path", e.path)
                .member("requires_confirmation", e.requires_confirmation);
            w.end_object();
        }
        w.end_array();
        write_meta(w);
    });
}

std::string luxos_rest_commands() {
    using brovand_api_types::CgminerCommand;
    using brovand_api_types::CgminerCommandDescriptor;
    using brovand_api_types::CgminerCommandKind;
    return document([&](Writer& w) {
        w.key("commands").begin_array();
        for (std::size_t code = 0; code < brovand_api_types::CGMINER_COMMAND_COUNT; ++code) {
            const CgminerCommandDescriptor d = CgminerCommandDescriptor::for_command(static_cast<CgminerCommand>(code));
            w.begin_object()
                .member("auth", d.requires_session ? "session" : "none")
                .member("command", d.name)
                .member("destructive", d.kind == CgminerCommandKind::Destructive)
                .member("kind", rc::operation_kind_name(static_cast<std::uint8_t>(d.kind)))
                .member("name", d.name)
                .member("parameter_shape", d.parameter_shape)
                .member("requires_session", d.requires_session)
                .member("verified_in_spa", d.verified_in_spa);
            w.end_object();
        }
        w.end_array().member("count", brovand_api_types::CGMINER_COMMAND_COUNT);
        write_meta(w);
    });
}

std::string firmware_stratum_matrix() {
    auto slug = [](Writer& w, std::string_view key, const nlohmann::json& value) {
        w.key(key);
        brovand_common::json::write(w, value);
    };
    return document([&](Writer& w) {
        w.key("capabilities").begin_array();
        for (const rest::FirmwareStratumEntry& r : rest::FIRMWARE_STRATUM_MATRIX) {
            w.begin_object()
                .member("default_password", r.default_password)
                .member("default_pool_url", r.default_pool_url)
                .member("default_worker", r.default_worker)
                .member("dev_fee_in_factory", r.dev_fee_in_factory)
                .member("dev_fee_runtime", r.dev_fee_runtime)
                .member("dev_fee_runtime_pct_high", static_cast<double>(r.dev_fee_runtime_pct_high))
                .member("dev_fee_runtime_pct_low", static_cast<double>(r.dev_fee_runtime_pct_low));
            slug(w, "flavor", rest::firmware_family_slug(r.flavor));
            w.member("stratum_binary", r.stratum_binary);
            slug(w, "stratum_v1", rest::stratum_support_slug(r.stratum_v1));
            slug(w, "stratum_v2", rest::stratum_support_slug(r.stratum_v2));
            slug(w, "suggest_difficulty", rest::stratum_support_slug(r.suggest_difficulty));
            slug(w, "version_rolling", rest::stratum_support_slug(r.version_rolling));
            w.member("version_rolling_mask", r.version_rolling_mask).end_object();
        }
        w.end_array();
        write_meta(w);
    });
}

std::string boot_orchestration() {
    return document([](Writer& w) {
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
        w.end_array();
    });
}

std::string boot_flow() {
    return document([](Writer& w) {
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
        w.end_array();
    });
}

}  // namespace brovand_api::routes::re_catalog
