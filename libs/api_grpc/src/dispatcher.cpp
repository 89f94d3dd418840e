/*
 * Turns a gRPC path and its metadata into a call that can be fed and run. Router picks the
 * dispatcher whose service prefix fits the path; that dispatcher asks its gate, finds the method,
 * asks the method's ready check if there is one, and then makes a fresh UnaryCall. The call takes
 * message bytes through on_message, then run, once, gives either a finished result or a task that
 * will produce one. Handlers that read or change the device reach it through one shared
 * InstallSlots.
 */
#include <brovand_api_grpc/calls.hpp>
#include <brovand_api_grpc/codec.hpp>
#include <brovand_api_grpc/dispatcher.hpp>

namespace brovand_api_grpc {

namespace {

using brovand_common::runtime::Task;

// A unary call over one request type.
template <class Request>
class TypedCall final : public UnaryCall {
public:
    using Decoder = codec::Decoded<Request> (*)(std::string_view);
    using Body = std::function<CallBody(Request)>;

    TypedCall(Decoder decode, Body body) : m_decode(decode), m_body(std::move(body)) {}

    // Every message is decoded, but only the first is kept. A malformed second message therefore
    // still ends in INVALID_ARGUMENT, while a well-formed one is dropped.
    std::optional<GrpcStatus> on_message(std::string_view bytes) override {
        codec::Decoded<Request> decoded = m_decode(bytes);
        // A request that does not decode is the client's fault, whatever
        // the reason.
        if (!decoded) return GrpcStatus{INVALID_ARGUMENT, decoded.error().text()};
        if (!m_first) m_first = std::move(*decoded);
        return std::nullopt;
    }

    // Call it once: the request is moved out, and m_first stays engaged with a moved-from value.
    // With no message received the answer is INVALID_ARGUMENT, also for methods that take Empty,
    // whose empty message still has to arrive.
    CallBody run() override {
        if (!m_first) return CallResult(std::unexpected(GrpcStatus{INVALID_ARGUMENT, std::string(MISSING_REQUEST)}));
        return m_body(std::move(*m_first));
    }

private:
    Decoder m_decode;
    Body m_body;
    std::optional<Request> m_first;
};

template <class Request>
Method method(std::string_view path, codec::Decoded<Request> (*decode)(std::string_view),
              std::function<CallBody(Request)> body) {
    // A method is started once per call, so the body is copied into each TypedCall and not moved;
    // moving it would leave the second call without a body.
    return Method{path, [decode, body = std::move(body)]() -> std::unique_ptr<UnaryCall> {
                      return std::make_unique<TypedCall<Request>>(decode, body);
                  }};
}

// A write call: refused before its request is read while no delegate is
// installed.
template <class Request>
Method write_method(std::shared_ptr<InstallSlots> slots, std::string_view path,
                    codec::Decoded<Request> (*decode)(std::string_view), std::function<CallBody(Request)> body) {
    Method m = method<Request>(path, decode, std::move(body));
    // Evaluated at each dispatch and not when the table is built, so a delegate installed later
    // opens the method without a new dispatcher.
    m.ready = [slots = std::move(slots)]() -> std::optional<GrpcStatus> {
        if (slots->write_delegate() != nullptr) return std::nullopt;
        return GrpcStatus{calls::UNAVAILABLE, std::string(calls::NO_DELEGATE)};
    };
    return m;
}

// For reads, which are complete when the handler returns: the error status or the encoded message
// is wrapped directly, with no task.
template <class T>
CallBody answered(const calls::Answer<T>& answer) {
    if (!answer) return CallResult(std::unexpected(answer.error()));
    return CallResult(codec::encode(*answer));
}

// The task is taken by value so that this coroutine's frame owns it while suspended. A reference
// would dangle, as the handler that made the task has returned by then.
template <class T>
Task<CallResult> encoded(Task<calls::Answer<T>> body) {
    calls::Answer<T> answer = co_await std::move(body);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return codec::encode(*answer);
}

// The path must not be empty, since remove_prefix(1) needs a byte to remove. The result is a view
// into the path; the dispatcher's constructor copies it into its prefix.
std::string_view service_of(std::string_view path) {
    // "/brova.v1.MinerService/GetStatus" -> "brova.v1.MinerService"
    path.remove_prefix(1);
    return path.substr(0, path.find('/'));
}

}  // namespace

// The closing slash of the prefix keeps longer names apart: "/brova.v1.MinerService/" does not
// match "/brova.v1.MinerServiceX/GetStatus".
GrpcServiceDispatcher::GrpcServiceDispatcher(std::string_view service, std::vector<Method> methods, Interceptor gate)
    : m_prefix("/" + std::string(service) + "/"), m_methods(std::move(methods)), m_gate(std::move(gate)) {}

std::expected<std::unique_ptr<UnaryCall>, GrpcStatus> GrpcServiceDispatcher::dispatch(std::string_view path,
                                                                                     const Metadata& metadata) const {
    // The gate runs before the method lookup, so a refused caller gets the same status whether or
    // not the method exists. An empty gate is skipped.
    if (m_gate) {
        if (std::optional<GrpcStatus> refused = m_gate(metadata)) return std::unexpected(std::move(*refused));
    }
    for (const Method& m : m_methods) {
        if (m.path != path) continue;
        if (m.ready) {
            if (std::optional<GrpcStatus> refused = m.ready()) return std::unexpected(std::move(*refused));
        }
        return m.start();
    }
    return std::unexpected(GrpcStatus{UNIMPLEMENTED, {}});
}

// Builds the table of served methods, one dispatcher per group. Each group's service name is cut
// from one of its own paths, so all paths in a group must share that service: Router selects by
// prefix, and a path filed under another service would never be reached.
std::vector<GrpcServiceDispatcher> brova_dispatchers(const ServiceObjects& objects, Interceptor gate) {
    // The handlers outlive this call, so they capture copies and not the objects reference. Their
    // shared pointers keep the slots alive.
    auto slots = objects.slots;
    const std::string chip_family = objects.chip_family;
    const bool home_mode = objects.home_mode;
    std::vector<GrpcServiceDispatcher> services;

    services.emplace_back(
        service_of(paths::GET_STATUS),
        std::vector<Method>{
            method<Empty>(paths::GET_STATUS, codec::decode_empty,
                          [slots](Empty) { return answered(calls::get_status(*slots)); }),
            write_method<Empty>(slots, paths::REBOOT, codec::decode_empty,
                          [slots](Empty) -> CallBody { return encoded(calls::reboot(slots)); }),
        },
        gate);
    services.emplace_back(
        service_of(paths::GET_TUNER_MODE),
        std::vector<Method>{
            method<Empty>(paths::GET_TUNER_MODE, codec::decode_empty,
                          [slots](Empty) { return answered(calls::get_tuner_mode(*slots)); }),
            write_method<SetTunerModeRequest>(slots, paths::SET_TUNER_MODE, codec::decode_set_tuner_mode_request,
                                        [slots](SetTunerModeRequest request) -> CallBody {
                                            // A write is handed the shared pointer where a read
                                            // gets a plain reference: the read is over when its
                                            // handler returns, the write's task goes on after
                                            // that.
                                            return encoded(calls::set_tuner_mode(slots, std::move(request)));
                                        }),
            method<Empty>(paths::GET_CONSTRAINTS, codec::decode_empty,
                          [chip_family, home_mode](Empty) -> CallBody {
                              return CallResult(codec::encode(calls::get_constraints(chip_family, home_mode)));
                          }),
        },
        gate);
    services.emplace_back(
        service_of(paths::GET_POOLS),
        std::vector<Method>{
            method<Empty>(paths::GET_POOLS, codec::decode_empty,
                          [slots](Empty) { return answered(calls::get_pools(*slots)); }),
            write_method<SetPoolsRequest>(slots, paths::SET_POOLS, codec::decode_set_pools_request,
                                    [slots](SetPoolsRequest request) -> CallBody {
                                        return encoded(calls::set_pools(slots, std::move(request)));
                                    }),
        },
        gate);
    services.emplace_back(
        service_of(paths::GET_FAN_STATE),
        std::vector<Method>{
            method<Empty>(paths::GET_FAN_STATE, codec::decode_empty,
                          [slots](Empty) { return answered(calls::get_fan_state(*slots)); }),
            write_method<SetFanModeRequest>(slots, paths::SET_FAN_MODE, codec::decode_set_fan_mode_request,
                                      [slots, home_mode](SetFanModeRequest request) -> CallBody {
                                          return encoded(calls::set_fan_mode(slots, std::move(request), home_mode));
                                      }),
        },
        gate);
    services.emplace_back(
        service_of(paths::LOCATE_DEVICE),
        std::vector<Method>{
            write_method<LocateRequest>(slots, paths::LOCATE_DEVICE, codec::decode_locate_request,
                                  [slots](LocateRequest request) -> CallBody {
                                      return encoded(calls::locate_device(slots, request));
                                  }),
        },
        gate);
    return services;
}

Router::Router(std::vector<GrpcServiceDispatcher> services, reflection::ReflectionService reflection)
    : m_services(std::move(services)), m_reflection(std::move(reflection)) {}

Route Router::route(std::string_view path, const Metadata& metadata) const {
    // A query is not part of the method name: "/a/b?x=1" is routed as "/a/b". Without a '?', find
    // gives npos and substr keeps the whole path.
    path = path.substr(0, path.find('?'));
    Route route;
    route.status = GrpcStatus{UNIMPLEMENTED, {}};
    for (const GrpcServiceDispatcher& service : m_services) {
        if (!path.starts_with(service.prefix())) continue;
        // The first dispatcher whose prefix fits decides alone. Its refusal is final, and neither
        // a later dispatcher nor reflection is tried.
        auto call = service.dispatch(path, metadata);
        if (!call) {
            route.status = std::move(call.error());
            return route;
        }
        route.kind = Route::Kind::Unary;
        route.call = std::move(*call);
        return route;
    }
    // Reached only when no prefix fitted, so no gate has run. The status is still UNIMPLEMENTED
    // here, which means that kind has to be looked at first.
    if (path == reflection::METHOD_PATH) route.kind = Route::Kind::Reflection;
    return route;
}

}  // namespace brovand_api_grpc
