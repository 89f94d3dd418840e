#include <brovand_api/routes/debug/family.hpp>

#include "routes/home/handlers.hpp"

#include <utility>

namespace brovand_api::routes {

http::RouteList debug_routes() {
    using http::Method;
    http::RouteList routes{
        {.method = Method::Post, .path = "/api/debug/chip/voltage", .handler = rest::debug_chip_voltage},
        {.method = Method::Post, .path = "/api/debug/chip/frequency",
         .handler = http::at_once(rest::debug_chip_frequency)},
        {.method = Method::Post, .path = "/api/debug/asic-command", .handler = http::at_once(rest::debug_asic_command)},
        {.method = Method::Post, .path = "/api/debug/i2c", .handler = http::at_once(rest::debug_i2c_write)},
        {.method = Method::Get, .path = "/api/debug/i2c", .handler = rest::debug_i2c_read},
        {.method = Method::Post, .path = "/api/debug/registers", .handler = http::at_once(rest::debug_registers_write)},
        {.method = Method::Get, .path = "/api/debug/registers", .handler = rest::debug_registers_read},
        {.method = Method::Get, .path = "/api/debug/log", .handler = rest::debug_log},
        {.method = Method::Post, .path = "/api/debug/pid-params", .handler = http::at_once(rest::debug_pid_params)},
        {.method = Method::Get, .path = "/api/debug/pid-state", .handler = http::at_once(rest::debug_pid_state)},
        {.method = Method::Post, .path = "/api/debug/psu/control", .handler = rest::debug_psu_control},
    };
    return routes;
}

}  // namespace brovand_api::routes
