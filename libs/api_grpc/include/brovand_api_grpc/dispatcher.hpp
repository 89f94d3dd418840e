#pragma once
// Call routing: one dispatcher per brova.v1 service behind the access gate,
// the reflection path beside them, and the unknown-method answer for every
// other path. A routed unary call takes its request messages one by one
// (the first is kept, later ones are decoded and dropped) and, once the
// client has ended its stream, runs the call body.

#include <brovand_api_grpc/control.hpp>
#include <brovand_api_grpc/gate.hpp>
#include <brovand_api_grpc/messages.hpp>
#include <brovand_api_grpc/reflection.hpp>
#include <brovand_common/runtime.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brovand_api_grpc {

inline constexpr int INVALID_ARGUMENT = 3;
inline constexpr int UNIMPLEMENTED = 12;
inline constexpr int INTERNAL = 13;
inline constexpr std::string_view MISSING_REQUEST = "Missing request message.";

// The ten method paths.
namespace paths {
inline constexpr std::string_view GET_STATUS = "/brova.v1.MinerService/GetStatus";
inline constexpr std::string_view REBOOT = "/brova.v1.MinerService/Reboot";
inline constexpr std::string_view GET_TUNER_MODE = "/brova.v1.TunerService/GetTunerMode";
inline constexpr std::string_view SET_TUNER_MODE = "/brova.v1.TunerService/SetTunerMode";
inline constexpr std::string_view GET_CONSTRAINTS = "/brova.v1.TunerService/GetConstraints";
inline constexpr std::string_view GET_POOLS = "/brova.v1.PoolService/GetPools";
inline constexpr std::string_view SET_POOLS = "/brova.v1.PoolService/SetPools";
inline constexpr std::string_view GET_FAN_STATE = "/brova.v1.FanService/GetFanState";
inline constexpr std::string_view SET_FAN_MODE = "/brova.v1.FanService/SetFanMode";
inline constexpr std::string_view LOCATE_DEVICE = "/brova.v1.LocateService/LocateDevice";
}  // namespace paths

// The encoded reply message, or the status that ends the call.
using CallResult = std::expected<std::string, GrpcStatus>;
// A read body answers at once; a write body is a task for the runtime.
using CallBody = std::variant<CallResult, brovand_common::runtime::Task<CallResult>>;

class UnaryCall {
public:
    virtual ~UnaryCall() = default;
    // One request message. A failure to decode ends the call with the status.
    [[nodiscard]] virtual std::optional<GrpcStatus> on_message(std::string_view bytes) = 0;
    // The client ended its stream: the body over the first message, or
    // INVALID_ARGUMENT "Missing request message." when none came.
    [[nodiscard]] virtual CallBody run() = 0;
};

// Lets a call through (none) or refuses it with a status.
using Interceptor = std::function<std::optional<GrpcStatus>(const Metadata&)>;

struct Method {
    std::string_view path;
    std::function<std::unique_ptr<UnaryCall>()> start;
    // Whether the call can be served at all, asked before any byte of the
    // request is read (empty: always). A write call without its delegate is
    // refused here, so an unauthorised request costs no decoding.
    std::function<std::optional<GrpcStatus>()> ready{};
};

class GrpcServiceDispatcher {
public:
    GrpcServiceDispatcher(std::string_view service, std::vector<Method> methods, Interceptor gate);

    // "/" + the service's full name + "/".
    [[nodiscard]] const std::string& prefix() const { return m_prefix; }

    // For a path under the prefix (query already dropped): the gate first,
    // then the exact, case-sensitive method match (no match is UNIMPLEMENTED
    // without a message), then the method's readiness.
    [[nodiscard]] std::expected<std::unique_ptr<UnaryCall>, GrpcStatus> dispatch(std::string_view path,
                                                                                 const Metadata& metadata) const;

private:
    std::string m_prefix;
    std::vector<Method> m_methods;
    Interceptor m_gate;
};

// The implementation objects' state, fixed at start-up.
struct ServiceObjects {
    std::shared_ptr<InstallSlots> slots;
    std::string chip_family;
    bool home_mode = false;
};

// The five brova.v1 dispatchers, in mount order, each behind `gate`.
[[nodiscard]] std::vector<GrpcServiceDispatcher> brova_dispatchers(const ServiceObjects& objects, Interceptor gate);

// Where one request goes.
struct Route {
    enum class Kind { Answer, Unary, Reflection };
    Kind kind = Kind::Answer;
    GrpcStatus status;                // Answer: the status to end with at once
    std::unique_ptr<UnaryCall> call;  // Unary
};

class Router {
public:
    Router(std::vector<GrpcServiceDispatcher> services, reflection::ReflectionService reflection);

    // `path` as the client sent it; a query part is dropped.
    [[nodiscard]] Route route(std::string_view path, const Metadata& metadata) const;
    [[nodiscard]] const reflection::ReflectionService& reflection() const { return m_reflection; }

private:
    std::vector<GrpcServiceDispatcher> m_services;
    reflection::ReflectionService m_reflection;
};

}  // namespace brovand_api_grpc
