#pragma once
// [api] and api.grpc: listeners of the cgminer-compatible API, the HTTP
// server and the gRPC server, and the authentication and exposure switches.
// Every default is fixed; ApiConfig{} is what an absent or empty [api] yields.

#include <brovand_common/secret.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>

namespace brovand::config {

// Default of `cgminer_scrape_url`: the local cgminer-compatible API.
[[nodiscard]] std::string default_cgminer_scrape_url();

struct GrpcApiConfig {
    bool enabled = false;
    std::uint16_t port = 50051;
    std::string bind = "127.0.0.1";
    bool reflection = true;

    friend bool operator==(const GrpcApiConfig&, const GrpcApiConfig&) = default;
};

struct ApiConfig {
    std::uint16_t cgminer_port = 4028;
    std::uint16_t http_port = 8080;
    std::string http_bind = "0.0.0.0";
    bool websocket = true;
    bool websocket_tickets = false;
    // Three states: absent is not the same as false.
    std::optional<bool> auth_enabled{};
    std::optional<brovand_common::SecretString> auth_password{};
    bool cgminer_bind_lan = false;
    bool cgminer_lan_writes = false;
    GrpcApiConfig grpc{};
    bool metrics_require_auth = true;
    std::string cgminer_scrape_url = default_cgminer_scrape_url();
    bool expose_boot_timeline = false;

    friend bool operator==(const ApiConfig&, const ApiConfig&) = default;
};

// Debug forms; the API password shows masked.
std::ostream& operator<<(std::ostream& os, const GrpcApiConfig& c);
std::ostream& operator<<(std::ostream& os, const ApiConfig& c);

const brovand_common::decode::RecordSpec<GrpcApiConfig>& decode_spec(std::type_identity<GrpcApiConfig>);
const brovand_common::decode::RecordSpec<ApiConfig>& decode_spec(std::type_identity<ApiConfig>);

}  // namespace brovand::config
