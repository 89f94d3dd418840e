#include <brovand_api/routes/config/io.hpp>

#include <brovand_api/routes/config/donation_config.hpp>

namespace brovand_api::rest {

http::RouteList config_io_routes() {
    using http::Method;
    auto bind = [](Method method, std::string path, http::Handler handler) {
        return http::Binding{.method = method, .path = std::move(path), .handler = std::move(handler)};
    };
    return {
        bind(Method::Get, "/api/config/backup/manifest", config_backup_manifest),
        bind(Method::Get, "/api/config/donation", get_donation_config),
        bind(Method::Get, "/api/config/export", export_config),
        bind(Method::Post, "/api/config/donation", update_donation_config),
        bind(Method::Post, "/api/config/import", import_config),
    };
}

}  // namespace brovand_api::rest
