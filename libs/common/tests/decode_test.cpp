#include <brovand_common/decode.hpp>
#include <brovand_common/json_reader.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brovand_common::decode {
namespace {

// Trees are written in JSON syntax for brevity and read with the TOML rules
// unless a test says otherwise.
Node tree(std::string_view text) {
    auto t = json::parse_tree(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t ? std::move(*t) : Node{};
}

const Context TOML{Format::Toml, {}, false};

// ---- test records -----------------------------------------------------------

struct PoolEndpoint {
    std::string url;
    std::string user;
    std::string password;
    std::uint8_t priority = 0;
    bool enabled = true;
    float weight = 1.0F;
    std::vector<std::string> tags;
};

const RecordSpec<PoolEndpoint>& decode_spec(std::type_identity<PoolEndpoint>) {
    static const RecordSpec<PoolEndpoint> spec = record<PoolEndpoint>(
        "PoolEndpoint", UnknownKeys::Refuse,
        {field<&PoolEndpoint::url>("url", Need::Required), field<&PoolEndpoint::user>("user", Need::Default, {"worker"}),
         field<&PoolEndpoint::password>("password"), field<&PoolEndpoint::priority>("priority"),
         field<&PoolEndpoint::enabled>("enabled"), field<&PoolEndpoint::weight>("weight"),
         field<&PoolEndpoint::tags>("tags")});
    return spec;
}

struct GeneralConfig {
    std::string hostname = "brovand";
    std::string log_level = "info";
    std::uint32_t schema_version = 1;
};

const RecordSpec<GeneralConfig>& decode_spec(std::type_identity<GeneralConfig>) {
    static const RecordSpec<GeneralConfig> spec = record<GeneralConfig>(
        "GeneralConfig", UnknownKeys::Refuse,
        {field<&GeneralConfig::hostname>("hostname"), field<&GeneralConfig::log_level>("log_level"),
         field<&GeneralConfig::schema_version>("schema_version")});
    return spec;
}

// First key defaulted, second required.
struct ProxyConfig {
    bool enabled = false;
    std::string listen;
};

const RecordSpec<ProxyConfig>& decode_spec(std::type_identity<ProxyConfig>) {
    static const RecordSpec<ProxyConfig> spec = record<ProxyConfig>(
        "ProxyConfig", UnknownKeys::Refuse,
        {field<&ProxyConfig::enabled>("enabled"), field<&ProxyConfig::listen>("listen", Need::Required)});
    return spec;
}

struct LoggingConfig {
    bool mask_logs = true;
};

const RecordSpec<LoggingConfig>& decode_spec(std::type_identity<LoggingConfig>) {
    static const RecordSpec<LoggingConfig> spec =
        record<LoggingConfig>("LoggingConfig", UnknownKeys::Refuse, {field<&LoggingConfig::mask_logs>("mask_logs")});
    return spec;
}

struct SupervisorConfig {
    std::uint16_t limit_c = 90;
    std::optional<std::string> note;
};

const RecordSpec<SupervisorConfig>& decode_spec(std::type_identity<SupervisorConfig>) {
    static const RecordSpec<SupervisorConfig> spec = record<SupervisorConfig>(
        "SupervisorConfig", UnknownKeys::Skip,
        {field<&SupervisorConfig::limit_c>("limit_c"), field<&SupervisorConfig::note>("note")});
    return spec;
}

struct Root {
    GeneralConfig general;
    SupervisorConfig supervisor;
    std::vector<PoolEndpoint> pools;
    std::optional<ProxyConfig> proxy;
};

const RecordSpec<Root>& decode_spec(std::type_identity<Root>) {
    static const RecordSpec<Root> spec = record<Root>(
        "Root", UnknownKeys::Refuse,
        {field<&Root::general>("general"), field<&Root::supervisor>("supervisor"), field<&Root::pools>("pools"),
         field<&Root::proxy>("proxy")});
    return spec;
}

// Internally tagged enum with variants A, B, C, D under the key "mode".
struct ModeA {};
struct ModeB {
    std::uint32_t watts = 0;
};
struct ModeC {
    std::uint16_t a = 0;
    bool b = false;
};
struct ModeD {
    float x = 0;
};
using Mode = std::variant<ModeA, ModeB, ModeC, ModeD>;

const RecordSpec<ModeA>& decode_spec(std::type_identity<ModeA>) {
    static const RecordSpec<ModeA> spec = variant_record<ModeA>("Mode::A", {});
    return spec;
}
const RecordSpec<ModeB>& decode_spec(std::type_identity<ModeB>) {
    static const RecordSpec<ModeB> spec =
        variant_record<ModeB>("Mode::B", {field<&ModeB::watts>("watts", Need::Required)});
    return spec;
}
const RecordSpec<ModeC>& decode_spec(std::type_identity<ModeC>) {
    static const RecordSpec<ModeC> spec =
        variant_record<ModeC>("Mode::C", {field<&ModeC::a>("a", Need::Required), field<&ModeC::b>("b")});
    return spec;
}
const RecordSpec<ModeD>& decode_spec(std::type_identity<ModeD>) {
    static const RecordSpec<ModeD> spec = variant_record<ModeD>("Mode::D", {field<&ModeD::x>("x")});
    return spec;
}

}  // namespace
}  // namespace brovand_common::decode

// Mode is a std::variant: its spec is found through the namespace of its
// alternatives.
namespace brovand_common::decode {
namespace {

const TaggedEnumSpec<Mode>& decode_spec(std::type_identity<Mode>) {
    static const TaggedEnumSpec<Mode> spec("Mode", "mode",
                                           {variant<Mode, ModeA>("A"), variant<Mode, ModeB>("B"),
                                            variant<Mode, ModeC>("C"), variant<Mode, ModeD>("D")});
    return spec;
}

struct Tuner {
    Mode mode = ModeA{};
};

const RecordSpec<Tuner>& decode_spec(std::type_identity<Tuner>) {
    static const RecordSpec<Tuner> spec =
        record<Tuner>("Tuner", UnknownKeys::Refuse, {field<&Tuner::mode>("mode")});
    return spec;
}

enum class Objective { Power, Hashrate };

const PlainEnumSpec<Objective>& decode_spec(std::type_identity<Objective>) {
    static const PlainEnumSpec<Objective> spec({{"Power", Objective::Power}, {"Hashrate", Objective::Hashrate}});
    return spec;
}

struct PoolRequest {
    std::string url;
    std::string worker;
};

const RecordSpec<PoolRequest>& decode_spec(std::type_identity<PoolRequest>) {
    static const RecordSpec<PoolRequest> spec = record<PoolRequest>(
        "PoolRequest", UnknownKeys::Skip,
        {field<&PoolRequest::url>("url", Need::Required), field<&PoolRequest::worker>("worker", Need::Required)});
    return spec;
}

struct MultiplePools {
    std::vector<PoolRequest> pools;
};

const RecordSpec<MultiplePools>& decode_spec(std::type_identity<MultiplePools>) {
    static const RecordSpec<MultiplePools> spec = record<MultiplePools>(
        "Multiple", UnknownKeys::Skip, {field<&MultiplePools::pools>("pools", Need::Required)});
    return spec;
}

struct PoolConfigRequest {
    std::vector<PoolRequest> pools;
    bool single = false;
    explicit PoolConfigRequest(PoolRequest one) : pools{std::move(one)}, single(true) {}
    explicit PoolConfigRequest(MultiplePools many) : pools(std::move(many.pools)) {}
};

const UntaggedSpec<PoolConfigRequest>& decode_spec(std::type_identity<PoolConfigRequest>) {
    static const UntaggedSpec<PoolConfigRequest> spec(
        "PoolConfigRequest",
        {alternative<PoolConfigRequest, PoolRequest>(), alternative<PoolConfigRequest, MultiplePools>()});
    return spec;
}

template <class T>
std::optional<ReadError> error_of(const Node& node, const Context& ctx = TOML) {
    auto r = read<T>(ctx, node);
    if (r) return std::nullopt;
    return r.error();
}

using Check = std::function<std::optional<ReadError>(const Node&)>;
template <class T>
Check as() {
    return [](const Node& n) { return error_of<T>(n); };
}

// ---- records ------------------------------------------------------------------

TEST(DecodeRecord, KeyedFormFillsGivenKeysAndKeepsDefaults) {
    auto r = read<PoolEndpoint>(TOML, tree(R"({"url": "stratum+tcp://p:3333", "worker": "rig.1", "weight": 2,
                                               "tags": ["a", "b"]})"));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->url, "stratum+tcp://p:3333");
    EXPECT_EQ(r->user, "rig.1");  // through the alternative name
    EXPECT_EQ(r->password, "");
    EXPECT_TRUE(r->enabled);
    EXPECT_EQ(r->weight, 2.0F);
    EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));

    auto empty = read<GeneralConfig>(TOML, tree("{}"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->hostname, "brovand");
    EXPECT_EQ(empty->schema_version, 1U);
}

TEST(DecodeRecord, ErrorTexts) {
    struct Case {
        const char* name;
        const char* input;
        Check check;
        const char* message;
        std::vector<std::string> path;
    };
    const std::vector<Case> cases = {
        {"unknown, one name", R"({"mask_log": true})", as<LoggingConfig>(),
         "unknown field `mask_log`, expected `mask_logs`", {}},
        {"unknown, two names", R"({"enable": true})", as<ProxyConfig>(),
         "unknown field `enable`, expected `enabled` or `listen`", {}},
        {"unknown, aliases listed after their key", R"({"url": "u", "User": "x"})", as<PoolEndpoint>(),
         "unknown field `User`, expected one of `url`, `user`, `worker`, `password`, `priority`, `enabled`, "
         "`weight`, `tags`",
         {}},
        {"keys are not folded", R"({"Hostname": "x"})", as<GeneralConfig>(),
         "unknown field `Hostname`, expected one of `hostname`, `log_level`, `schema_version`", {}},
        {"missing", R"({"enabled": true})", as<ProxyConfig>(), "missing field `listen`", {}},
        {"alias counts as its key", R"({"url": "u", "user": "a", "worker": "b"})", as<PoolEndpoint>(),
         "duplicate field `user`", {}},
        {"string for u32", R"({"schema_version": "a"})", as<GeneralConfig>(),
         "invalid type: string \"a\", expected u32", {"schema_version"}},
        {"u8 out of range", R"({"url": "u", "priority": 256})", as<PoolEndpoint>(),
         "invalid value: integer `256`, expected u8", {"priority"}},
        {"negative for unsigned", R"({"url": "u", "priority": -1})", as<PoolEndpoint>(),
         "invalid value: integer `-1`, expected u8", {"priority"}},
        {"float for u16", R"({"limit_c": 80.0})", as<SupervisorConfig>(),
         "invalid type: floating point `80.0`, expected u16", {"limit_c"}},
        {"string for bool", R"({"url": "u", "enabled": "true"})", as<PoolEndpoint>(),
         "invalid type: string \"true\", expected a boolean", {"enabled"}},
        {"integer for string", R"({"hostname": 7})", as<GeneralConfig>(),
         "invalid type: integer `7`, expected a string", {"hostname"}},
        {"string for list", R"({"url": "u", "tags": "a"})", as<PoolEndpoint>(),
         "invalid type: string \"a\", expected a sequence", {"tags"}},
        {"table for list", R"({"url": "u", "tags": {}})", as<PoolEndpoint>(),
         "invalid type: map, expected a sequence", {"tags"}},
        {"integer for record", R"({"general": 5})", as<Root>(),
         "invalid type: integer `5`, expected struct GeneralConfig", {"general"}},
        {"record given a bool", "true", as<GeneralConfig>(), "invalid type: boolean `true`, expected struct GeneralConfig",
         {}},
        {"escapes in the found part", R"({"schema_version": "a\"b\\c\n"})", as<GeneralConfig>(),
         R"(invalid type: string "a\"b\\c\n", expected u32)", {"schema_version"}},
        {"key path through records and arrays", R"({"pools": [{"url": "u"}, {"url": "v", "priority": 300}]})",
         as<Root>(), "invalid value: integer `300`, expected u8", {"pools", "priority"}},
        {"empty array, first key required", "[]", as<PoolEndpoint>(),
         "invalid length 0, expected struct PoolEndpoint with 7 elements", {}},
        {"empty array, second key required", "[]", as<ProxyConfig>(),
         "invalid length 1, expected struct ProxyConfig with 2 elements", {}},
        {"array of tables for [general]", R"([{"hostname": "x"}])", as<GeneralConfig>(),
         "invalid type: map, expected a string", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto err = c.check(tree(c.input));
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->message, c.message);
        EXPECT_EQ(err->path, c.path);
    }
}

TEST(DecodeRecord, ErrorSpans) {
    // Unknown key: the key. Wrong value: the value. Missing key: the table.
    const std::string text = R"({"a": {"mask_logs": 1}, "b": {"mask_log": true}, "c": {"enabled": true}})";
    const Node t = tree(text);
    const auto span_text = [&](const ReadError& e) {
        return std::string(text.substr(e.span->start, e.span->end - e.span->start));
    };

    auto wrong = error_of<LoggingConfig>(t.entries[0].value);
    ASSERT_TRUE(wrong && wrong->span);
    EXPECT_EQ(span_text(*wrong), "1");

    auto unknown = error_of<LoggingConfig>(t.entries[1].value);
    ASSERT_TRUE(unknown && unknown->span);
    EXPECT_EQ(span_text(*unknown), "\"mask_log\"");

    auto missing = error_of<ProxyConfig>(t.entries[2].value);
    ASSERT_TRUE(missing && missing->span);
    EXPECT_EQ(span_text(*missing), R"({"enabled": true})");

    // The first fault in document order ends the read.
    auto first = error_of<Root>(tree(R"({"general": {"hostname": 1}, "supervisor": {"limit_c": -1}})"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, (std::vector<std::string>{"general", "hostname"}));
}

TEST(DecodeRecord, PositionalForm) {
    auto one = read<GeneralConfig>(TOML, tree(R"(["rig-7"])"));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->hostname, "rig-7");
    EXPECT_EQ(one->log_level, "info");

    // Elements beyond the last key are not examined, whatever their type.
    auto extra = read<GeneralConfig>(TOML, tree(R"(["rig", "debug", 3, {"x": [1]}, "bad"])"));
    ASSERT_TRUE(extra.has_value());
    EXPECT_EQ(extra->schema_version, 3U);

    auto logging = read<LoggingConfig>(TOML, tree("[false]"));
    ASSERT_TRUE(logging.has_value());
    EXPECT_FALSE(logging->mask_logs);

    // A table element is read by a record-typed key like any table.
    auto root = read<Root>(TOML, tree(R"([["h"], {"limit_c": 70, "anything": {"deep": [1]}}])"));
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->general.hostname, "h");
    EXPECT_EQ(root->supervisor.limit_c, 70);
}

TEST(DecodeRecord, SkippingRecordsIgnoreAnyUndeclaredValue) {
    auto r = read<SupervisorConfig>(TOML, tree(R"({"x": [1, {"y": null}], "limit_c": 75, "z": "s"})"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->limit_c, 75);
    EXPECT_FALSE(r->note.has_value());
}

TEST(DecodeRecord, OptionalKeys) {
    auto present = read<Root>(TOML, tree(R"({"proxy": {"listen": ""}, "supervisor": {"note": ""}})"));
    ASSERT_TRUE(present.has_value());
    ASSERT_TRUE(present->proxy.has_value());
    EXPECT_EQ(present->proxy->listen, "");
    ASSERT_TRUE(present->supervisor.note.has_value());  // an empty string is a value
    auto absent = read<Root>(TOML, tree("{}"));
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->proxy.has_value());
}

// A checked field: the reader's own error gets the value's span and key.
struct Listener {
    std::uint16_t port = 4028;
};

ReadResult<std::uint16_t> nonzero_port(const Context& ctx, const Node& node) {
    auto v = read<std::uint16_t>(ctx, node);
    if (v && *v == 0) return std::unexpected(custom_error("port must not be 0"));
    return v;
}

const RecordSpec<Listener>& decode_spec(std::type_identity<Listener>) {
    static const RecordSpec<Listener> spec = record<Listener>(
        "Listener", UnknownKeys::Refuse, {field_with<&Listener::port, &nonzero_port>("port")});
    return spec;
}

TEST(DecodeRecord, FieldWithItsOwnReader) {
    EXPECT_EQ(read<Listener>(TOML, tree(R"({"port": 80})")).value().port, 80);
    const std::string text = R"({"port": 0})";
    auto err = error_of<Listener>(tree(text));
    ASSERT_TRUE(err && err->span);
    EXPECT_EQ(err->message, "port must not be 0");
    EXPECT_EQ(err->path, (std::vector<std::string>{"port"}));
    EXPECT_EQ(text.substr(err->span->start, err->span->end - err->span->start), "0");
}

// ---- primitives -----------------------------------------------------------------

TEST(DecodePrimitive, NumbersConvertAndCheckRanges) {
    EXPECT_EQ(read<float>(TOML, tree("1")).value(), 1.0F);
    EXPECT_TRUE(std::isinf(read<float>(TOML, tree("1e300")).value()));
    EXPECT_TRUE(std::signbit(read<float>(TOML, tree("-1e300")).value()));
    EXPECT_EQ(read<double>(TOML, tree("9007199254740993")).value(), 9007199254740992.0);
    // Integers round to single precision directly (not through a double).
    EXPECT_EQ(read<float>(TOML, tree("16777217")).value(), 16777216.0F);
    EXPECT_EQ(read<std::int8_t>(TOML, tree("-128")).value(), -128);
    EXPECT_EQ(read<std::uint64_t>(TOML, tree("9223372036854775807")).value(), 9223372036854775807ULL);

    struct Case {
        const char* input;
        Check check;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"-129", as<std::int8_t>(), "invalid value: integer `-129`, expected i8"},
        {"70000", as<std::uint16_t>(), "invalid value: integer `70000`, expected u16"},
        {"4294967296", as<std::uint32_t>(), "invalid value: integer `4294967296`, expected u32"},
        {"-1", as<std::uint64_t>(), "invalid value: integer `-1`, expected u64"},
        {"\"8080\"", as<std::uint16_t>(), "invalid type: string \"8080\", expected u16"},
        {"true", as<double>(), "invalid type: boolean `true`, expected f64"},
        {"\"1.5\"", as<float>(), "invalid type: string \"1.5\", expected f32"},
        {"1e300", as<std::int64_t>(),
         "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected i64"},
        {"[1]", as<bool>(), "invalid type: sequence, expected a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto err = c.check(tree(c.input));
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->message, c.message);
    }
}

TEST(DecodePrimitive, FoundPartOfFloatsAndNull) {
    Node nan;
    nan.kind = Kind::Float;
    nan.number = std::nan("");
    Node neg_inf = nan;
    neg_inf.number = -INFINITY;
    Node tiny = nan;
    tiny.number = 1e-7;
    EXPECT_EQ(found_text(TOML, nan), "floating point `NaN`");
    EXPECT_EQ(found_text(TOML, neg_inf), "floating point `-inf`");
    EXPECT_EQ(found_text(TOML, tiny), "floating point `0.0000001`");

    const Context json{Format::Json, {}, false};
    EXPECT_EQ(found_text(json, tiny), "floating point `1e-7`");
    EXPECT_EQ(found_text(json, tree("null")), "null");
}

// ---- date-times ------------------------------------------------------------------

TEST(DecodeDateTime, SeenAsTableWithTheMarkerKey) {
    Node dt;
    dt.kind = Kind::DateTime;
    dt.text = "1979-05-27T07:32:00Z";
    dt.span = Span{10, 30};

    auto prim = error_of<std::uint16_t>(dt);
    ASSERT_TRUE(prim);
    EXPECT_EQ(prim->message, "invalid type: map, expected u16");

    auto list = error_of<std::vector<std::string>>(dt);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->message, "invalid type: map, expected a sequence");

    auto refusing = error_of<LoggingConfig>(dt);
    ASSERT_TRUE(refusing);
    EXPECT_EQ(refusing->message, "unknown field `" + std::string(datetime_marker()) + "`, expected `mask_logs`");
    EXPECT_EQ(refusing->span, dt.span);

    auto skipping = read<SupervisorConfig>(TOML, dt);
    ASSERT_TRUE(skipping.has_value());
    EXPECT_EQ(skipping->limit_c, 90);

    auto plain = error_of<Objective>(dt);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->message, "wanted string or table");
}

// ---- internally tagged enums ---------------------------------------------------

TEST(DecodeTagged, ReadsTheVariantNamedByTheTag) {
    auto b = read<Mode>(TOML, tree(R"({"watts": 3200, "mode": "B", "a": 1, "unknown": [1]})"));
    ASSERT_TRUE(b.has_value()) << b.error().message;
    ASSERT_TRUE(std::holds_alternative<ModeB>(*b));
    EXPECT_EQ(std::get<ModeB>(*b).watts, 3200U);

    // A variant without keys ignores whatever was set aside.
    auto a = read<Mode>(TOML, tree(R"({"mode": "A", "watts": "x"})"));
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(std::holds_alternative<ModeA>(*a));

    auto c = read<Mode>(TOML, tree(R"(["C", 7])"));
    ASSERT_TRUE(c.has_value()) << c.error().message;
    EXPECT_EQ(std::get<ModeC>(*c).a, 7);
    EXPECT_FALSE(std::get<ModeC>(*c).b);
}

TEST(DecodeTagged, ErrorTexts) {
    struct Case {
        const char* name;
        const char* input;
        const char* message;
        std::vector<std::string> path;
    };
    const std::vector<Case> cases = {
        {"unknown variant", R"({"mode": {"mode": "E"}})", "unknown variant `E`, expected one of `A`, `B`, `C`, `D`",
         {"mode", "mode"}},
        {"tag not a string", R"({"mode": {"mode": 3}})", "invalid type: integer `3`, expected variant identifier",
         {"mode", "mode"}},
        {"no tag", R"({"mode": {"watts": 1}})", "missing field `mode`", {"mode"}},
        {"tag twice", R"({"mode": {"mode": "A", "mode": "B"}})", "duplicate field `mode`", {"mode"}},
        {"bare string", R"({"mode": "B"})", "invalid type: string \"B\", expected internally tagged enum Mode",
         {"mode"}},
        {"variant key missing", R"({"mode": {"mode": "B"}})", "missing field `watts`", {"mode"}},
        {"set-aside value of the wrong type", R"({"mode": {"mode": "B", "watts": "x"}})",
         "invalid type: string \"x\", expected u32", {"mode"}},
        {"empty array", R"({"mode": []})", "missing field `mode`", {"mode"}},
        {"array too short", R"({"mode": ["B"]})", "invalid length 0, expected struct variant Mode::B with 1 element",
         {"mode"}},
        {"array too long, one key", R"({"mode": ["B", 1, 2]})", "invalid length 2, expected 1 element in sequence",
         {"mode"}},
        {"array too long, two keys", R"({"mode": ["C", 1, true, 3]})",
         "invalid length 3, expected 2 elements in sequence", {"mode"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto err = error_of<Tuner>(tree(c.input));
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->message, c.message);
        EXPECT_EQ(err->path, c.path);
    }
}

TEST(DecodeTagged, SetAsideEntriesReportTheWholeTable) {
    const std::string text = R"({"mode": {"mode": "B", "watts": "x"}})";
    auto err = error_of<Tuner>(tree(text));
    ASSERT_TRUE(err && err->span);
    EXPECT_EQ(text.substr(err->span->start, err->span->end - err->span->start), R"({"mode": "B", "watts": "x"})");

    // The tag's own value keeps its position.
    const std::string bad_tag = R"({"mode": {"mode": "E"}})";
    auto tag_err = error_of<Tuner>(tree(bad_tag));
    ASSERT_TRUE(tag_err && tag_err->span);
    EXPECT_EQ(bad_tag.substr(tag_err->span->start, tag_err->span->end - tag_err->span->start), "\"E\"");
}

// ---- plain enums ---------------------------------------------------------------

TEST(DecodePlainEnum, StringOrSingleEntryTable) {
    EXPECT_EQ(read<Objective>(TOML, tree(R"("Hashrate")")).value(), Objective::Hashrate);
    EXPECT_EQ(read<Objective>(TOML, tree(R"({"Power": {}})")).value(), Objective::Power);
    EXPECT_EQ(read<Objective>(TOML, tree(R"({"Power": []})")).value(), Objective::Power);

    struct Case {
        const char* input;
        const char* message;
    };
    const std::vector<Case> cases = {
        {R"("power")", "unknown variant `power`, expected `Power` or `Hashrate`"},
        {R"({"Watts": {}})", "unknown variant `Watts`, expected `Power` or `Hashrate`"},
        {"{}", "wanted exactly 1 element, found 0 elements"},
        {R"({"Power": {}, "Hashrate": {}})", "wanted exactly 1 element, more than 1 element"},
        {R"({"Power": {"a": 1}})", "expected empty table"},
        {R"({"Power": [1]})", "expected empty table"},
        {R"({"Power": 1})", "expected table, found integer"},
        {R"({"Power": "x"})", "expected table, found string"},
        {"5", "wanted string or table"},
        {"[]", "wanted string or table"},
        {"true", "wanted string or table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto err = error_of<Objective>(tree(c.input));
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->message, c.message);
    }
}

// ---- untagged enums ------------------------------------------------------------

TEST(DecodeUntagged, FirstFittingFormWinsElseOneMessage) {
    auto single = read<PoolConfigRequest>(TOML, tree(R"({"url": "u", "worker": "w", "pools": []})"));
    ASSERT_TRUE(single.has_value());
    EXPECT_TRUE(single->single);

    auto many = read<PoolConfigRequest>(TOML, tree(R"({"pools": [{"url": "u", "worker": "w"}]})"));
    ASSERT_TRUE(many.has_value());
    EXPECT_FALSE(many->single);
    EXPECT_EQ(many->pools.size(), 1U);

    const std::string text = R"({"pools": [{"url": "u"}]})";
    auto none = error_of<PoolConfigRequest>(tree(text));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->message, "data did not match any variant of untagged enum PoolConfigRequest");
    EXPECT_TRUE(none->path.empty());
    ASSERT_TRUE(none->span);
    EXPECT_EQ(none->span->end - none->span->start, text.size());
}

}  // namespace
}  // namespace brovand_common::decode
