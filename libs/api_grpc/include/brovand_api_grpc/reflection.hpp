#pragma once
// The gRPC server reflection service, version v1, over the embedded
// descriptor sets: it lists the services, and answers file, symbol and
// extension queries with the files' bytes exactly as protoc wrote them, so
// clients see the comments and JSON names.

#include <brovand_api_grpc/messages.hpp>

#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api_grpc::reflection {

inline constexpr std::string_view SERVICE_NAME = "grpc.reflection.v1.ServerReflection";
inline constexpr std::string_view METHOD_PATH = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";

class ReflectionService {
public:
    // From encoded FileDescriptorSets, registered in order. Fails when one
    // does not decode.
    [[nodiscard]] static std::expected<ReflectionService, std::string> build(
        const std::vector<std::string_view>& sets);

    // Every service of the registered files, in file order.
    [[nodiscard]] const std::vector<std::string>& services() const { return m_services; }

    // The reply to one ServerReflectionRequest; a request that does not
    // decode ends the stream with INVALID_ARGUMENT, one over 8 KiB with
    // RESOURCE_EXHAUSTED before its answer (an echo of it) is built.
    [[nodiscard]] std::expected<std::string, GrpcStatus> answer(std::string_view request) const;

private:
    struct File {
        std::string name;
        std::string_view bytes;
    };
    std::vector<File> m_files;
    // Fully qualified symbol -> index of its file.
    std::map<std::string, std::size_t, std::less<>> m_symbols;
    std::set<std::string, std::less<>> m_messages;
    std::vector<std::string> m_services;

    friend struct Indexer;
};

}  // namespace brovand_api_grpc::reflection
