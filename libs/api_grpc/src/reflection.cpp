/*
 * Answers gRPC server reflection requests from an index over serialized descriptor sets. build
 * walks each set once, and Indexer descends through its files, messages, enums and services,
 * recording full names as it goes. answer decodes one request, looks it up and encodes one
 * response, and leaves the index unchanged. Descriptors are read by field number straight from
 * their wire form. A symbol is stored as a position in m_files, so the order of that list must not
 * change after indexing.
 */
#include <brovand_api_grpc/codec.hpp>
#include <brovand_api_grpc/reflection.hpp>

#include <array>
#include <string>

namespace brovand_api_grpc::reflection {

using codec::DecodeError;
using codec::FieldSpec;
using codec::FieldValue;
using codec::OnField;
using codec::Reader;
using codec::WireType;

namespace {

// Status numbers of the gRPC protocol. The first two are written into an answer's error message,
// the last two end the call itself as a GrpcStatus.
constexpr int NOT_FOUND = 5;
constexpr int UNIMPLEMENTED = 12;
constexpr int INVALID_ARGUMENT = 3;
constexpr int RESOURCE_EXHAUSTED = 8;

// Real reflection requests are a host name and a file or symbol name, a few
// hundred bytes. The answer echoes the whole request (and its host), so a
// larger one is refused before its answer is built: otherwise a client that
// sends the largest messages and never reads holds two copies of each in
// the daemon's memory, on every stream it opens, without credentials.
constexpr std::size_t MAX_REQUEST_BYTES = 8192;

// Joining "brova.v1" and "MinerService" gives "brova.v1.MinerService". An empty scope, as in a
// file without a package, gives the bare name with no leading dot.
std::string join(std::string_view scope, std::string_view name) {
    if (scope.empty()) return std::string(name);
    return std::string(scope) + "." + std::string(name);
}

// One descriptor message read shallowly: its name (field 1) and its other
// listed length-delimited fields in order, unread.
struct Walk {
    std::string name;
    // Field number and raw bytes of each child. The views own nothing, so the walked message must
    // outlive them.
    std::vector<std::pair<std::uint32_t, std::string_view>> children;
};

// Set named to false for a message whose field 1 is not a name. It then lands among the children
// like the other fields.
std::expected<Walk, DecodeError> walk(std::string_view bytes, std::string_view message_name,
                                      std::span<const FieldSpec> fields, bool named = true) {
    Walk out;
    Reader reader(bytes);
    OnField on_field = [&](std::size_t index, const FieldValue& value, Reader&,
                           int) -> std::expected<void, DecodeError> {
        // The index counts positions in the caller's field list, so the field number has to be
        // looked up there. A name that occurs twice keeps its last value.
        if (named && fields[index].number == 1) {
            out.name = std::string(value.bytes);
        } else {
            out.children.emplace_back(fields[index].number, value.bytes);
        }
        return {};
    };
    auto read = codec::read_fields(reader, message_name, fields, on_field, codec::RECURSION_LIMIT);
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
}

constexpr WireType LD = WireType::LengthDelimited;

}  // namespace

// Fills one ReflectionService with the contents of one file. The file member is the position that
// file will take in m_files, so it has to be set before file_descriptor appends the entry.
struct Indexer {
    ReflectionService& service;
    std::size_t file;

    // emplace does not overwrite, so a name that is already indexed keeps pointing at its earlier
    // file.
    void add(std::string symbol) { service.m_symbols.emplace(std::move(symbol), file); }

    // In scope "pkg.Msg", an enum "Color" with a value "RED" adds "pkg.Msg.Color" and
    // "pkg.Msg.RED", not "pkg.Msg.Color.RED".
    std::expected<void, DecodeError> enumeration(std::string_view bytes, std::string_view scope) {
        static constexpr std::array<FieldSpec, 2> FIELDS{{{1, LD, "name"}, {2, LD, "value"}}};
        auto e = walk(bytes, "EnumDescriptorProto", FIELDS);
        if (!e) return std::unexpected(e.error());
        add(join(scope, e->name));
        for (const auto& [number, child] : e->children) {
            static constexpr std::array<FieldSpec, 1> VALUE{{{1, LD, "name"}}};
            auto v = walk(child, "EnumValueDescriptorProto", VALUE);
            if (!v) return std::unexpected(v.error());
            // Enum values are siblings of their enum, as protobuf scopes them.
            add(join(scope, v->name));
        }
        return {};
    }

    // Calls itself for nested types with its own full name as their scope, so "Inner" within
    // "pkg.Outer" becomes "pkg.Outer.Inner". The full name also goes into m_messages, which answer
    // uses to tell message types from other symbols.
    std::expected<void, DecodeError> message(std::string_view bytes, std::string_view scope) {
        static constexpr std::array<FieldSpec, 6> FIELDS{
            {{1, LD, "name"}, {2, LD, "field"}, {3, LD, "nested_type"}, {4, LD, "enum_type"}, {6, LD, "extension"},
             {8, LD, "oneof_decl"}}};
        auto m = walk(bytes, "DescriptorProto", FIELDS);
        if (!m) return std::unexpected(m.error());
        const std::string full = join(scope, m->name);
        add(full);
        service.m_messages.insert(full);
        for (const auto& [number, child] : m->children) {
            // Starts out as success, so the branch below that only adds a name passes the check at
            // the end of the loop.
            std::expected<void, DecodeError> done;
            if (number == 3) {
                done = message(child, full);
            } else if (number == 4) {
                done = enumeration(child, full);
            } else {
                // Fields, extensions and oneofs end up here. Only their names matter, and field 1
                // holds the name in all three, so one field list serves them.
                static constexpr std::array<FieldSpec, 1> NAMED{{{1, LD, "name"}}};
                auto named = walk(child, "FieldDescriptorProto", NAMED);
                if (!named) return std::unexpected(named.error());
                add(join(full, named->name));
            }
            if (!done) return done;
        }
        return {};
    }

    // Methods are indexed under their service, as in "brova.v1.MinerService.GetStatus", with a dot
    // where the call path has a slash. m_services keeps the order of the descriptors, and the
    // service list is answered in that order.
    std::expected<void, DecodeError> service_descriptor(std::string_view bytes, std::string_view scope) {
        static constexpr std::array<FieldSpec, 2> FIELDS{{{1, LD, "name"}, {2, LD, "method"}}};
        auto s = walk(bytes, "ServiceDescriptorProto", FIELDS);
        if (!s) return std::unexpected(s.error());
        const std::string full = join(scope, s->name);
        add(full);
        service.m_services.push_back(full);
        for (const auto& [number, child] : s->children) {
            static constexpr std::array<FieldSpec, 1> NAMED{{{1, LD, "name"}}};
            auto method = walk(child, "MethodDescriptorProto", NAMED);
            if (!method) return std::unexpected(method.error());
            add(join(full, method->name));
        }
        return {};
    }

    std::expected<void, DecodeError> file_descriptor(std::string_view bytes) {
        static constexpr std::array<FieldSpec, 6> FIELDS{{{1, LD, "name"},
                                                          {2, LD, "package"},
                                                          {4, LD, "message_type"},
                                                          {5, LD, "enum_type"},
                                                          {6, LD, "service"},
                                                          {7, LD, "extension"}}};
        auto f = walk(bytes, "FileDescriptorProto", FIELDS);
        if (!f) return std::unexpected(f.error());
        // Appended before the children are indexed; this is the entry that the file position in
        // each symbol refers to.
        service.m_files.push_back({f->name, bytes});
        std::string package;
        // A separate pass, because fields may come in any order on the wire and every name below
        // needs the package as its scope. Without a package field the scope stays empty.
        for (const auto& [number, child] : f->children) {
            if (number == 2) package = std::string(child);
        }
        for (const auto& [number, child] : f->children) {
            std::expected<void, DecodeError> done;
            if (number == 4) done = message(child, package);
            else if (number == 5) done = enumeration(child, package);
            else if (number == 6) done = service_descriptor(child, package);
            else if (number == 7) {
                static constexpr std::array<FieldSpec, 1> NAMED{{{1, LD, "name"}}};
                auto named = walk(child, "FieldDescriptorProto", NAMED);
                if (!named) return std::unexpected(named.error());
                add(join(package, named->name));
            }
            if (!done) return done;
        }
        return {};
    }
};

// The first file or set that does not decode ends the build with its error text, and the partly
// filled index is discarded.
std::expected<ReflectionService, std::string> ReflectionService::build(const std::vector<std::string_view>& sets) {
    ReflectionService service;
    for (std::string_view set : sets) {
        static constexpr std::array<FieldSpec, 1> FIELDS{{{1, LD, "file"}}};
        // Field 1 of a set is the repeated file and not a name, hence the false: otherwise each
        // file would overwrite the name and no child would be left.
        auto files = walk(set, "FileDescriptorSet", FIELDS, false);
        if (!files) return std::unexpected(files.error().text());
        for (const auto& [number, bytes] : files->children) {
            Indexer indexer{service, service.m_files.size()};
            auto indexed = indexer.file_descriptor(bytes);
            if (!indexed) return std::unexpected(indexed.error().text());
        }
    }
    return service;
}

// Only an oversized or undecodable request fails the call with a status. A lookup that finds
// nothing is a normal answer carrying an error message, so one unknown symbol does not end the
// call.
std::expected<std::string, GrpcStatus> ReflectionService::answer(std::string_view request) const {
    // The limit itself is allowed: 8192 bytes pass, 8193 are refused.
    if (request.size() > MAX_REQUEST_BYTES) {
        return std::unexpected(GrpcStatus{RESOURCE_EXHAUSTED, "reflection request of " + std::to_string(request.size()) +
                                                                  " bytes is over the " +
                                                                  std::to_string(MAX_REQUEST_BYTES) + "-byte limit"});
    }
    // ServerReflectionRequest; the oneof's last member wins.
    static constexpr std::array<FieldSpec, 6> FIELDS{{{1, LD, "host"},
                                                      {3, LD, "file_by_filename"},
                                                      {4, LD, "file_containing_symbol"},
                                                      {5, LD, "file_containing_extension"},
                                                      {6, LD, "all_extension_numbers_of_type"},
                                                      {7, LD, "list_services"}}};
    std::string host;
    // The field number of the oneof member seen last, or 0 when there was none. Values left by
    // earlier members do no harm, since the switch reads only what belongs to this number.
    std::uint32_t which = 0;
    std::string text;
    std::string containing_type;
    Reader reader(request);
    OnField on_field = [&](std::size_t index, const FieldValue& value, Reader&,
                           int) -> std::expected<void, DecodeError> {
        const std::uint32_t number = FIELDS[index].number;
        if (number == 5) {
            static constexpr std::array<FieldSpec, 2> EXTENSION{
                {{1, LD, "containing_type"}, {2, WireType::Varint, "extension_number"}}};
            Reader inner(value.bytes);
            std::string type;
            OnField on_inner = [&](std::size_t i, const FieldValue& v, Reader&,
                                   int) -> std::expected<void, DecodeError> {
                // Index 1, the extension number, is decoded but not used: the answer depends only
                // on whether the containing type is known.
                if (i != 0) return {};
                auto s = codec::string_value(v);
                if (!s) return std::unexpected(s.error());
                type = std::move(*s);
                return {};
            };
            // The request inside is one message level deeper, so it gets one level less to
            // recurse.
            auto read = codec::read_fields(inner, "ExtensionRequest", EXTENSION, on_inner, codec::RECURSION_LIMIT - 1);
            if (!read) return read;
            // Set only after the inner message has been read without error, together with its
            // type.
            which = 5;
            containing_type = std::move(type);
            return {};
        }
        auto s = codec::string_value(value);
        if (!s) return std::unexpected(s.error());
        if (number == 1) {
            host = std::move(*s);
        } else {
            which = number;
            text = std::move(*s);
        }
        return {};
    };
    auto read = codec::read_fields(reader, "ServerReflectionRequest", FIELDS, on_field, codec::RECURSION_LIMIT);
    if (!read) return std::unexpected(GrpcStatus{INVALID_ARGUMENT, read.error().text()});

    codec::Writer out;
    // Every answer begins with the host and the request as received. The switch below then adds
    // exactly one response field.
    out.string_field(1, host);
    out.bytes_field(2, request);
    // Writes the error response, field 7, with the code in its field 1 and the text in its field
    // 2.
    auto error = [&](int code, std::string_view message) {
        codec::Writer e;
        e.enum_field(1, code);
        e.string_field(2, message);
        out.bytes_field(7, e.bytes());
    };
    // Writes the file response, field 4, holding exactly one file. Its imports are not added, so a
    // client asks for them by file name.
    auto file_of = [&](std::size_t index) {
        codec::Writer f;
        f.bytes_field(1, m_files[index].bytes);
        out.bytes_field(4, f.bytes());
    };
    switch (which) {
        case 3: {
            // One past the last position stands for not found. The loop does not stop at a match,
            // so of two files with the same name the later one is sent.
            std::size_t found = m_files.size();
            for (std::size_t i = 0; i < m_files.size(); ++i) {
                if (m_files[i].name == text) found = i;
            }
            if (found == m_files.size()) error(NOT_FOUND, "File not found.");
            else file_of(found);
            break;
        }
        case 4: {
            auto it = m_symbols.find(text);
            if (it == m_symbols.end()) error(NOT_FOUND, "Symbol not found.");
            else file_of(it->second);
            break;
        }
        case 5:
            // Neither file declares extensions.
            if (!m_messages.contains(containing_type)) error(NOT_FOUND, "Type not found.");
            else error(NOT_FOUND, "Extension not found.");
            break;
        case 6: {
            if (!m_messages.contains(text)) {
                error(NOT_FOUND, "Type not found.");
                break;
            }
            // A known type is answered with its name and no numbers, which says that it has no
            // extensions and differs from the error for an unknown type.
            codec::Writer numbers;
            numbers.string_field(1, text);
            out.bytes_field(5, numbers.bytes());
            break;
        }
        case 7: {
            codec::Writer list;
            for (const std::string& name : m_services) {
                codec::Writer one;
                one.string_field(1, name);
                list.bytes_field(1, one.bytes());
            }
            out.bytes_field(6, list.bytes());
            break;
        }
        // The request had no oneof member, so which is still 0.
        default: error(UNIMPLEMENTED, ""); break;
    }
    return out.take();
}

}  // namespace brovand_api_grpc::reflection
