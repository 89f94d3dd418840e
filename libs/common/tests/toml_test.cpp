/*
 * Checks a TOML parser through its public results: the tree of nodes it builds, the error it
 * returns, and the text report made from that error. Most tests are tables of cases run in a loop,
 * where a document goes through `toml::parse` and then either the nodes or the message and byte
 * span of the error are compared. Spans are byte offsets into the source, so small helpers cut the
 * covered text back out of the same string that was parsed. Other helpers generate documents of an
 * exact depth and measure the depth of the tree, which pins the nesting limit from both sides.
 */
#include <brovand_common/toml.hpp>

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace toml = brovand_common::toml;
using brovand_common::decode::Kind;
using brovand_common::decode::Node;
using brovand_common::decode::Span;

namespace {

// Returns a view into `src`, so the source string must outlive the result. An absent span yields a
// marker text, so a comparison fails readably instead of dereferencing an empty optional.
std::string_view slice(std::string_view src, const std::optional<Span>& span) {
    if (!span) return "<none>";
    return src.substr(span->start, span->end - span->start);
}

// Copies the keys in the order the entries are stored, without sorting, so that comparing the
// result also checks document order.
std::vector<std::string> keys_of(const Node& table) {
    std::vector<std::string> keys;
    for (const auto& e : table.entries) keys.push_back(e.key);
    return keys;
}

// Scans the direct entries only; a dotted path needs one call per level. The pointer refers into
// the table itself, so it is valid only while the parsed document lives, and it is null when the
// key is absent.
const Node* child(const Node& table, std::string_view key) {
    for (const auto& e : table.entries) {
        if (e.key == key) return &e.value;
    }
    return nullptr;
}

// Levels of tables and arrays below the root, walked without recursion.
int nesting_of(const Node& root) {
    int deepest = 0;
    // The root counts as level 0 and scalars are not pushed. For `v = [[]]` the outer array is
    // level 1 and the inner one level 2, so the result is 2.
    std::vector<std::pair<const Node*, int>> stack{{&root, 0}};
    while (!stack.empty()) {
        // The pair is copied out before the pop, because `pop_back` destroys the element it came
        // from.
        const auto [node, level] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, level);
        for (const auto& item : node->items) {
            if (item.kind == Kind::Array || item.kind == Kind::Table) stack.emplace_back(&item, level + 1);
        }
        for (const auto& e : node->entries) {
            if (e.value.kind == Kind::Array || e.value.kind == Kind::Table) stack.emplace_back(&e.value, level + 1);
        }
    }
    return deepest;
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// "k.k.k" with `parts` parts.
std::string dotted(int parts) {
    // The first part is written before the loop, so `dotted(1)` is `k` and `dotted(3)` is `k.k.k`,
    // with no leading or trailing dot.
    std::string out = "k";
    for (int i = 1; i < parts; ++i) out += ".k";
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Report layout

TEST(TomlReport, Layout) {
    struct Case {
        const char* name;
        std::string source;
        std::optional<Span> span;
        std::vector<std::string> path;
        std::string expected;
    };
    // Nine lines of 6 bytes put the start of the tenth at offset 54. Its value follows the 7 bytes
    // of `port = `, so the span is 61 to 64 and the column is 8.
    const std::string ten_lines = "a = 1\nb = 2\nc = 3\nd = 4\ne = 5\nf = 6\ng = 7\nh = 8\ni = 9\nport = 'x'\n";
    // Columns are one-based: offset 10 on the first line is column 11. When a position can be
    // shown, the key path is left out, as the first row expects. In the cut-off row the line has 7
    // bytes and the span starts at 4, which leaves three carets. In the character row, offset 12
    // follows 5 ASCII bytes, a 2-byte and a 3-byte character, then a quote and a space: 9
    // characters, hence column 10. In the CRLF row the span also covers the carriage return, yet
    // only one caret is drawn.
    const Case cases[] = {
        {"known answer", "general = 5\n", Span{10, 11}, {"general"},
         "TOML parse error at line 1, column 11\n"
         "  |\n"
         "1 | general = 5\n"
         "  |           ^\n"
         "msg\n"},
        {"span at line start", "[api]\nhttp = 1\n", Span{6, 10}, {},
         "TOML parse error at line 2, column 1\n"
         "  |\n"
         "2 | http = 1\n"
         "  | ^^^^\n"
         "msg\n"},
        {"two-digit line number widens the gutter", ten_lines, Span{61, 64}, {},
         "TOML parse error at line 10, column 8\n"
         "   |\n"
         "10 | port = 'x'\n"
         "   |        ^^^\n"
         "msg\n"},
        {"span past the end of the line is cut", "a = [1,\n2]\n", Span{4, 10}, {},
         "TOML parse error at line 1, column 5\n"
         "  |\n"
         "1 | a = [1,\n"
         "  |     ^^^\n"
         "msg\n"},
        {"empty span still shows one caret", "a = 1", Span{5, 5}, {},
         "TOML parse error at line 1, column 6\n"
         "  |\n"
         "1 | a = 1\n"
         "  |      ^\n"
         "msg\n"},
        {"column counts characters", "n = \"\xC3\xA9\xE2\x82\xAC\" x\n", Span{12, 13}, {},
         "TOML parse error at line 1, column 10\n"
         "  |\n"
         "1 | n = \"\xC3\xA9\xE2\x82\xAC\" x\n"
         "  |          ^\n"
         "msg\n"},
        {"CRLF line quoted without its carriage return", "a = 1\r\nb = x\r\n", Span{11, 13}, {},
         "TOML parse error at line 2, column 5\n"
         "  |\n"
         "2 | b = x\n"
         "  |     ^\n"
         "msg\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toml::format_report("msg", c.span, c.path, c.source), c.expected);
    }
}

TEST(TomlReport, WithoutPositionShowsKeyPath) {
    // The path is joined with dots and takes the place of the quoted line whenever the span or the
    // source is absent.
    const std::vector<std::string> path{"api", "http_port"};
    EXPECT_EQ(toml::format_report("invalid type: string \"x\", expected u16", std::nullopt, path, "api = 1"),
              "invalid type: string \"x\", expected u16\nin `api.http_port`\n");
    // A span is useless without the text it points into.
    EXPECT_EQ(toml::format_report("missing field `url`", Span{0, 1}, path, std::nullopt),
              "missing field `url`\nin `api.http_port`\n");
    // With no path either, the report is the message and a newline, with no `in` line.
    EXPECT_EQ(toml::format_report("m", std::nullopt, {}, std::nullopt), "m\n");
}

// ---------------------------------------------------------------------------
// Syntax errors

TEST(TomlSyntax, RedefinitionsAreRefusedAtTheOffendingKey) {
    // An empty `message` marks a document that must parse; `at` and `line` are then unused.
    struct Case {
        std::string source;
        std::string message;
        std::string_view at;  // text the error span covers
        std::size_t line;
    };
    const Case cases[] = {
        {"a = 1\na = 2\n", "duplicate key `a` in document root", "a", 2},
        {"[pool]\nurl = 'x'\n[pool]\n", "duplicate key `pool` in document root", "pool", 3},
        {"[t]\nk = 1\nk = 2\n", "duplicate key `k` in table `t`", "k", 3},
        {"[t.u]\nk = 1\n'k' = 2\n", "duplicate key `k` in table `t.u`", "'k'", 3},
        {"[t]\nx.y = 1\nx.y = 2\n", "duplicate key `y` in table `t.x`", "y", 3},
        {"v = { a = 1, a = 2 }\n", "duplicate key `a` in table `v`", "a", 1},
        {"[s]\nv = [{ a = 1, b.c = 1, b.c = 2 }]\n", "duplicate key `c` in table `s.v.b`", "c", 2},
        // Tables made by dotted keys cannot be opened again by a header ...
        {"a.b = 1\n[a]\n", "duplicate key `a` in document root", "a", 2},
        // ... and tables made by headers cannot be extended by dotted keys.
        {"[a.b.c]\n[a]\nb.d = 1\n", "duplicate key `b` in table `a`", "b", 3},
        {"[[a]]\n[a]\n", "duplicate key `a` in document root", "a", 2},
        {"a = []\n[[a]]\n", "duplicate key `a` in document root", "a", 2},
        {"[a]\n[[a]]\n", "duplicate key `a` in document root", "a", 2},
        {"a = 1\na.b = 2\n", "dotted key `a` attempted to extend non-table type (integer)", "a", 2},
        {"a.b = 1\na.b.c = 2\n", "dotted key `a.b` attempted to extend non-table type (integer)", "b", 2},
        {"x = { a = 1 }\nx.b = 2\n", "dotted key `x` attempted to extend non-table type (inline table)", "x", 2},
        {"s = 'x'\n[s.t]\n", "dotted key `s` attempted to extend non-table type (string)", "s", 2},
        {"d = 1979-05-27\n[d.x]\n", "dotted key `d` attempted to extend non-table type (datetime)", "d", 2},
        {"v = [1]\n[v.x]\n", "dotted key `v` attempted to extend non-table type (array)", "v", 2},
        {"[t]\n[[t.a]]\n[t.b]\nc = 1\n[x]\n", "", "", 0},  // valid: control case
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto doc = toml::parse(c.source);
        // The valid row has to leave the loop body here, since everything below reads the error.
        if (c.message.empty()) {
            EXPECT_TRUE(doc.has_value());
            continue;
        }
        // A failed `ASSERT` ends the whole test, so the error is not read from a successful
        // result, and the remaining rows are skipped.
        ASSERT_FALSE(doc.has_value());
        EXPECT_EQ(doc.error().message, c.message);
        EXPECT_EQ(slice(c.source, doc.error().span), c.at);
        EXPECT_TRUE(doc.error().report().starts_with("TOML parse error at line " + std::to_string(c.line) + ", "))
            << doc.error().report();
    }
}

TEST(TomlSyntax, ReportQuotesTheDuplicateHeader) {
    auto doc = toml::parse("[pool]\nurl = 'a'\n\n[pool]\nurl = 'b'\n");
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().report(),
              "TOML parse error at line 4, column 2\n"
              "  |\n"
              "4 | [pool]\n"
              "  |  ^^^^\n"
              "duplicate key `pool` in document root\n");
}

TEST(TomlSyntax, MalformedDocumentsFailAtTheFault) {
    struct Case {
        std::string source;
        std::size_t at;  // byte offset where the error span starts
    };
    // The offset depends on the kind of fault. Bad numbers, dates and words, and strings left
    // open, are reported where the value starts, mostly offset 4. A bad escape is reported at its
    // backslash, and a forbidden control character at its own byte: the tab in the bell row is
    // accepted, and the error is at 17. A missing value is reported where it should have begun,
    // which for `a = ` is the end of the text. In the row with six quotes after `x`, the error
    // starts at 8, the first of them, because at most two quotes may precede the closing three.
    const Case cases[] = {
        {"a = ", 4},
        {"a =\nb = 1", 3},
        {"= 1", 0},
        {"a b = 1", 2},
        {"a = 1 b = 2", 6},
        {"a = \"open", 4},
        {"a = \"x\ny\"", 4},
        {"a = '''never closed", 4},
        {"a = \"\\q\"", 5},
        {"a = \"\\uD800\"", 5},
        {"a = \"tab\tok, bell\x07 not\"", 17},
        {"a = \"\"\"x\"\"\"\"\"\"", 8},
        {"[a", 2},
        {"[a]]", 3},
        {"[[a]", 3},
        {"[]", 1},
        {"a = {b = 1,}", 11},
        {"a = {b = 1\n}", 10},
        {"a = [1 2]", 7},
        {"a = [1,,2]", 7},
        {"a = tru", 4},
        {"a = yes", 4},
        {"a = 01", 4},
        {"a = 1__0", 4},
        {"a = _1", 4},
        {"a = 1.", 4},
        {"a = .5", 4},
        {"a = 1e", 4},
        {"a = +0x10", 4},
        {"a = 0xG", 4},
        {"a = 9223372036854775808", 4},
        {"a = -9223372036854775809", 4},
        {"a = 0x8000000000000000", 4},
        {"a = 1979-13-01", 4},
        {"a = 1979-02-29", 4},
        {"a = 1979-05-27T25:00:00", 4},
        {"a = 1979-05-27T07:32", 4},
        {"a = 07:32:00Z", 4},
        {"a = 1 # bell\x07", 12},
        {"a = 1\rb = 2", 5},
        {"a = \"\xC3\x28\"", 5},
        {"\"\"\"k\"\"\" = 1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto doc = toml::parse(c.source);
        ASSERT_FALSE(doc.has_value());
        EXPECT_EQ(doc.error().span.start, c.at) << doc.error().message;
        EXPECT_FALSE(doc.error().message.empty());
        // The error carries the complete source, which is what lets `report()` quote the faulty
        // line.
        EXPECT_EQ(doc.error().source, c.source);
    }
}

TEST(TomlSyntax, DeepNestingIsRefusedNotOverflowed) {
    // These brackets are never closed, so the text is malformed as well as deep. Only the refusal
    // is checked here, not its message.
    const std::string arrays = "a = " + std::string(100000, '[');
    EXPECT_FALSE(toml::parse(arrays).has_value());
    std::string inline_tables = "a = ";
    for (int i = 0; i < 100000; ++i) inline_tables += "{b=";
    EXPECT_FALSE(toml::parse(inline_tables).has_value());
    // Unlike the two inputs above, this key and the header after it are well-formed, so depth is
    // the only reason to refuse them.
    EXPECT_FALSE(toml::parse(dotted(100000) + " = 1").has_value());
    EXPECT_FALSE(toml::parse("[" + dotted(100000) + "]").has_value());
    // Inline tables whose keys are long dotted keys: each stays within its
    // own limit, together they would build a tree some 16,000 levels deep.
    const std::string layered = "x = " + repeat("{" + dotted(127) + " = ", 128) + "1" + repeat("}", 128);
    // Each layer opens one inline table plus a table for each of the first 126 segments of its
    // key, so 128 layers make 128 * 127 = 16,256 levels. The braces are balanced, so the message
    // can be checked too.
    auto doc = toml::parse(layered);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message, "document is nested too deeply");
}

// Tables that keys and headers open count toward the nesting limit as much as
// nested arrays and inline tables do, with the same refusal.
TEST(TomlSyntax, NestingLimitCountsKeysHeadersAndValues) {
    struct Case {
        const char* name;
        // Returns a document whose tree has exactly `levels` levels below the root. The lambdas
        // capture nothing, which is what allows them to convert to a plain function pointer.
        std::string (*build)(int levels);
    };
    // The last segment of a dotted key names the value and opens no table when that value is a
    // scalar, hence `n + 1` parts for `n` levels. With `{}` as the value, the inline table
    // supplies the last level, so `n` parts are enough. Every segment of a header opens a table.
    // The mixed rows spend 60 levels on the header and `n - 60` on the value, so a limit counted
    // separately for each would let 129 through.
    const Case cases[] = {
        {"dotted key", [](int n) { return dotted(n + 1) + " = 1\n"; }},
        {"dotted key to an empty inline table", [](int n) { return dotted(n) + " = {}\n"; }},
        {"header", [](int n) { return "[" + dotted(n) + "]\n"; }},
        {"header then dotted key", [](int n) { return "[" + dotted(60) + "]\n" + dotted(n - 60 + 1) + " = 1\n"; }},
        {"header then arrays", [](int n) { return "[" + dotted(60) + "]\nv = " + repeat("[", n - 60) + repeat("]", n - 60); }},
        {"arrays", [](int n) { return "v = " + repeat("[", n) + repeat("]", n); }},
        {"inline tables with dotted keys",
         [](int n) {
             // Each "{k.k = " opens two levels: the inline table and "k".
             const std::string tail = n % 2 == 0 ? "1" : "{}";
             // Pairs only reach even depths, so an odd `n` ends in an empty inline table. For 129,
             // 64 pairs give 128 levels and `{}` adds the last.
             return "x = " + repeat("{k.k = ", n / 2) + tail + repeat("}", n / 2) + "\n";
         }},
        {"arrays of tables",
         [](int n) {
             // Each "[[k...]]" opens two levels: the array and its element.
             std::string doc;
             // The headers grow by one segment at a time, because each one adds an array inside
             // the newest element of the array before it. For 128 levels the last header has 64
             // segments.
             for (int i = 1; i <= n / 2; ++i) doc += "[[" + dotted(i) + "]]\n";
             // A plain header opens a single table, which supplies the odd level: 65 segments for
             // 129.
             if (n % 2 == 1) doc += "[" + dotted(n / 2 + 1) + "]\n";
             return doc;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string deepest = c.build(128);
        auto ok = toml::parse(deepest);
        ASSERT_TRUE(ok.has_value()) << ok.error().report();
        // Measuring the tree shows that the builder really made 128 levels, so the refusal of 129
        // below marks the exact limit.
        EXPECT_EQ(nesting_of(*ok), 128);

        const std::string too_deep = c.build(129);
        auto refused = toml::parse(too_deep);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, "document is nested too deeply");
    }
}

// ---------------------------------------------------------------------------
// Document tree

TEST(TomlTree, KeysKeepDocumentOrderAndSpans) {
    const std::string src =
        "zeta = 1\n"
        "alpha.b = 2\n"
        "[srv.http]\n"
        "port = 80\n"
        "[mid]\n"
        "y = 1\n"
        "x = 2\n"
        "alpha.c = 3\n"
        "[srv]\n"  // defines the table the header above opened implicitly
        "name = \"s\"\n"
        "\"quoted key\" = 'v'\n"
        "[srv.http.tls]\n"
        "on = true\n";
    auto doc = toml::parse(src);
    ASSERT_TRUE(doc.has_value()) << doc.error().report();
    const Node& root = *doc;
    EXPECT_EQ(root.kind, Kind::Table);
    // No header or value in the text defines the root, so it has no span.
    EXPECT_FALSE(root.span.has_value());
    // A key takes its place at first mention: `srv` comes before `mid` because `[srv.http]`
    // created it, although `[srv]` itself appears later.
    EXPECT_EQ(keys_of(root), (std::vector<std::string>{"zeta", "alpha", "srv", "mid"}));

    const Node& srv = *child(root, "srv");
    // `http` comes first for the same reason, ahead of the keys written under `[srv]`.
    EXPECT_EQ(keys_of(srv), (std::vector<std::string>{"http", "name", "quoted key"}));
    EXPECT_EQ(slice(src, srv.span), "[srv]");  // the header that defined it
    // The key span includes the quotes, while the stored key does not; the value's span and `text`
    // differ in the same way.
    EXPECT_EQ(slice(src, srv.entries[2].key_span), "\"quoted key\"");
    EXPECT_EQ(slice(src, srv.entries[2].value.span), "'v'");
    EXPECT_EQ(srv.entries[2].value.text, "v");

    const Node& http = *child(srv, "http");
    EXPECT_EQ(keys_of(http), (std::vector<std::string>{"port", "tls"}));
    // The later `[srv.http.tls]` only passes through this table, so its span stays with its own
    // header.
    EXPECT_EQ(slice(src, http.span), "[srv.http]");
    EXPECT_EQ(src.substr(http.entries[0].key_span->start, 9), "port = 80");
    EXPECT_EQ(slice(src, http.entries[0].value.span), "80");

    const Node& mid = *child(root, "mid");
    // Dotted keys are relative to the open header, so `alpha.c` creates a second `alpha` inside
    // `mid` and leaves the one in the root alone.
    EXPECT_EQ(keys_of(mid), (std::vector<std::string>{"y", "x", "alpha"}));
    const Node& alpha = *child(root, "alpha");
    EXPECT_EQ(alpha.kind, Kind::Table);
    EXPECT_FALSE(alpha.inline_table);
    EXPECT_EQ(root.entries[1].key_span->start, src.find("alpha.b"));
    EXPECT_EQ(child(alpha, "b")->integer, 2);

    // Key spans point at their own segment of a dotted key or header.
    EXPECT_EQ(src.substr(root.entries[2].key_span->start, 8), "srv.http");
    EXPECT_EQ(slice(src, root.entries[2].key_span), "srv");
}

TEST(TomlTree, ArraysOfTablesAndInlineTables) {
    const std::string src =
        "[[pool]]\n"
        "url = 'a'\n"
        "[pool.auth]\n"  // belongs to the latest [[pool]]
        "user = 'u'\n"
        "[[pool]]\n"
        "url = 'b'\n"
        "[x]\n"
        "point = { y = 2, x.z = 1 }\n"
        "list = [ 1, [2, 3], { k = 'v' }, ]\n"
        "empty = []\n"
        "multi = [\n  1, # one\n  2\n]\n";
    auto doc = toml::parse(src);
    ASSERT_TRUE(doc.has_value()) << doc.error().report();

    const Node& pool = *child(*doc, "pool");
    EXPECT_EQ(pool.kind, Kind::Array);
    EXPECT_TRUE(pool.array_of_tables);
    ASSERT_EQ(pool.items.size(), 2U);
    // The span of the array is the text of one header, not the whole stretch of the document that
    // its elements occupy.
    EXPECT_EQ(slice(src, pool.span), "[[pool]]");
    EXPECT_EQ(keys_of(pool.items[0]), (std::vector<std::string>{"url", "auth"}));
    EXPECT_EQ(child(*child(pool.items[0], "auth"), "user")->text, "u");
    EXPECT_EQ(child(pool.items[1], "url")->text, "b");
    // Both headers read the same, so the text alone could not tell the elements apart; the start
    // offset ties the second element to the last header.
    EXPECT_EQ(pool.items[1].span->start, src.rfind("[[pool]]"));

    const Node& x = *child(*doc, "x");
    const Node& point = *child(x, "point");
    EXPECT_TRUE(point.inline_table);
    EXPECT_EQ(slice(src, point.span), "{ y = 2, x.z = 1 }");
    EXPECT_EQ(keys_of(point), (std::vector<std::string>{"y", "x"}));
    // A table made by a dotted key inside an inline table is marked inline as well, unlike `alpha`
    // in the previous test, which was made by a dotted key outside one.
    EXPECT_TRUE(child(point, "x")->inline_table);

    const Node& list = *child(x, "list");
    // The flag is reserved for arrays opened by `[[...]]` headers; a literal array holding a table
    // does not get it.
    EXPECT_FALSE(list.array_of_tables);
    // The trailing comma adds no fourth item.
    ASSERT_EQ(list.items.size(), 3U);
    EXPECT_EQ(slice(src, list.items[1].span), "[2, 3]");
    EXPECT_TRUE(list.items[2].inline_table);
    EXPECT_TRUE(child(x, "empty")->items.empty());
    EXPECT_EQ(child(x, "multi")->items.size(), 2U);
}

TEST(TomlTree, ScalarValues) {
    // Holds one expected value per kind; the kind decides which field is compared. Booleans reuse
    // `integer` as 1 or 0.
    struct Case {
        std::string literal;
        Kind kind;
        std::int64_t integer;
        double number;
        std::string text;
    };
    auto integer = [](std::string lit, std::int64_t v) { return Case{std::move(lit), Kind::Integer, v, 0, {}}; };
    auto floating = [](std::string lit, double v) { return Case{std::move(lit), Kind::Float, 0, v, {}}; };
    auto boolean = [](std::string lit, bool v) { return Case{std::move(lit), Kind::Bool, v ? 1 : 0, 0, {}}; };
    auto textual = [](std::string lit, Kind kind, std::string text) { return Case{std::move(lit), kind, 0, 0, std::move(text)}; };
    const double inf = std::numeric_limits<double>::infinity();
    // Date and time values keep their text as written. In multi-line strings, a newline right
    // after the opening quotes is dropped, CRLF becomes a single newline, and a backslash at the
    // end of a line removes the break and the indentation after it. Five quotes at the end are two
    // of content followed by the closing three.
    const Case cases[] = {
        integer("42", 42),
        integer("+7", 7),
        integer("-0", 0),
        integer("1_000_000", 1000000),
        integer("-9223372036854775808", std::numeric_limits<std::int64_t>::min()),
        integer("9223372036854775807", std::numeric_limits<std::int64_t>::max()),
        integer("0xDEAD_beef", 0xDEADBEEF),
        integer("0o755", 0755),
        integer("0b1101", 13),
        integer("0x7FFFFFFFFFFFFFFF", std::numeric_limits<std::int64_t>::max()),
        floating("80.0", 80.0),
        floating("-3.5e-2", -0.035),
        floating("6.626e+34", 6.626e34),
        floating("1E3", 1000.0),
        floating("1_0.0_5", 10.05),
        floating("0.1", 0.1),
        floating("1e400", inf),
        floating("-1e400", -inf),
        floating("+inf", inf),
        floating("-inf", -inf),
        boolean("true", true),
        boolean("false", false),
        textual(R"("a\tb\"c\\d\u00e9\U0001F600")", Kind::String, "a\tb\"c\\d\xC3\xA9\xF0\x9F\x98\x80"),
        textual(R"('C:\path\no escapes')", Kind::String, R"(C:\path\no escapes)"),
        textual("\"\"", Kind::String, ""),
        textual("\"\"\"\nline1\r\nline2 \\\n    joined\"\"\"", Kind::String, "line1\nline2 joined"),
        textual("\"\"\"ends with quotes\"\"\"\"\"", Kind::String, "ends with quotes\"\""),
        textual("'''\nraw \\n ''text'''''", Kind::String, "raw \\n ''text''"),
        textual("1979-05-27T07:32:00Z", Kind::DateTime, "1979-05-27T07:32:00Z"),
        textual("1979-05-27 07:32:00.999-07:00", Kind::DateTime, "1979-05-27 07:32:00.999-07:00"),
        textual("1979-05-27T07:32:00", Kind::DateTime, "1979-05-27T07:32:00"),
        textual("2024-02-29", Kind::DateTime, "2024-02-29"),
        textual("07:32:00.5", Kind::DateTime, "07:32:00.5"),
    };
    for (const auto& c : cases) {
        // The blank and comment after the literal check that the value's span stops at its last
        // character.
        const std::string src = "v = " + c.literal + " # comment\n";
        SCOPED_TRACE(src);
        auto doc = toml::parse(src);
        ASSERT_TRUE(doc.has_value()) << doc.error().report();
        const Node& v = doc->entries.at(0).value;
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(slice(src, v.span), c.literal);
        switch (c.kind) {
        case Kind::Integer: EXPECT_EQ(v.integer, c.integer); break;
        // Tolerates a few units in the last place, and still matches infinities of the same sign.
        case Kind::Float: EXPECT_DOUBLE_EQ(v.number, c.number); break;
        case Kind::Bool: EXPECT_EQ(v.boolean, c.integer != 0); break;
        // Strings and dates both land here, as both are stored in `text`.
        default: EXPECT_EQ(v.text, c.text); break;
        }
    }

    // NaN compares unequal even to itself, so it cannot be a row in the table above; its sign is
    // read from the sign bit.
    auto nan = toml::parse("a = nan\nb = -nan\n");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(nan->entries[0].value.number));
    EXPECT_FALSE(std::signbit(nan->entries[0].value.number));
    EXPECT_TRUE(std::signbit(nan->entries[1].value.number));
}

TEST(TomlTree, FloatsPastTheDoubleRangeSaturate) {
    struct Case {
        std::string literal;
        double value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Several exponents sit at or beyond the ends of the 64-bit range, yet each literal must
    // parse. The long rows show that the exponent alone does not decide: 400 zeros after the point
    // and then `1e5` is 1e-396, which becomes zero, while 1 followed by 400 zeros and `e-5` is
    // 1e395, which becomes infinity. A zero mantissa stays zero under any exponent.
    const Case cases[] = {
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"1e9223372036854775807", inf},
        {"-1e9223372036854775807", -inf},
        {"1e-9223372036854775808", 0.0},
        {"1e99999999999999999999", inf},
        {"1e-99999999999999999999", 0.0},
        {"9_999.5e9223372036854775807", inf},
        // Too small despite a positive exponent, too large despite a negative one.
        {"0." + std::string(400, '0') + "1e5", 0.0},
        {"1" + std::string(400, '0') + ".0e-5", inf},
        {"0.0e99999999999999999999", 0.0},
    };
    for (const auto& c : cases) {
        const std::string src = "a = " + c.literal;
        // Some literals have over 400 digits, so the trace is shortened.
        SCOPED_TRACE(src.substr(0, 60));
        auto doc = toml::parse(src);
        ASSERT_TRUE(doc.has_value()) << doc.error().report();
        const Node& v = doc->entries.at(0).value;
        ASSERT_EQ(v.kind, Kind::Float);
        EXPECT_EQ(v.number, c.value);
        // Zero and negative zero compare equal, so the sign needs its own check.
        EXPECT_EQ(std::signbit(v.number), std::signbit(c.value));
    }
}

// Keys are found through each table's index; order, duplicates and their
// positions are what a scan would give.
TEST(TomlTree, ManyKeysKeepOrderAndDuplicateReports) {
    std::string src = "[t]\n";
    std::vector<std::string> keys;
    // Counting down makes document order differ from sorted order, so an index that reordered the
    // entries would be noticed.
    for (int i = 4999; i >= 0; --i) {
        keys.push_back("k" + std::to_string(i));
        src += keys.back() + " = " + std::to_string(i) + "\n";
    }
    auto doc = toml::parse(src);
    ASSERT_TRUE(doc.has_value()) << doc.error().report();
    const Node& t = *child(*doc, "t");
    EXPECT_EQ(keys_of(t), keys);
    EXPECT_EQ(child(t, "k1234")->integer, 1234);

    const std::string dup = src + "k2500 = 1\n";
    auto refused = toml::parse(dup);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "duplicate key `k2500` in table `t`");
    // `k2500` now occurs twice, and `rfind` gives the appended one, which is where the error must
    // point.
    EXPECT_EQ(refused.error().span.start, dup.rfind("k2500"));
}

TEST(TomlTree, EmptyCommentsBomAndCrlf) {
    // An empty text, one with only comments and blanks, and a lone byte order mark all yield an
    // empty root table, not an error.
    for (const std::string src : {"", "# only a comment\n\n   \n", "\xEF\xBB\xBF"}) {
        SCOPED_TRACE(src);
        auto doc = toml::parse(src);
        ASSERT_TRUE(doc.has_value());
        EXPECT_EQ(doc->kind, Kind::Table);
        EXPECT_TRUE(doc->entries.empty());
    }
    // The mark takes 3 bytes and the bracket one more, so the key `a` starts at offset 4. The CRLF
    // inside the string must come out as a single newline.
    const std::string crlf = "\xEF\xBB\xBF[a]\r\nk = \"\"\"x\r\ny\"\"\"\r\n";
    auto doc = toml::parse(crlf);
    ASSERT_TRUE(doc.has_value()) << doc.error().report();
    const Node& k = *child(*child(*doc, "a"), "k");
    EXPECT_EQ(k.text, "x\ny");
    // Spans stay byte offsets into the text as given, mark included.
    EXPECT_EQ(doc->entries[0].key_span->start, 4U);
}
