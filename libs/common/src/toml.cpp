// TOML 1.0 reader. Hand-written rather than built on a library because the
// record readers need what general-purpose parsers do not give together: byte
// spans for every key and value, tables in the order their keys first appear,
// and the operator-facing texts for keys defined twice or extended through a
// non-table, each positioned on the offending key.

#include <brovand_common/toml.hpp>
#include <brovand_common/text.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brovand_common::toml {

namespace {

using decode::Entry;
using decode::Kind;
using decode::Node;
using decode::Span;

// Levels of tables and arrays below the root. Deep enough for any real
// document, shallow enough that a hostile one ("[[[[[[...", "a.a.a.a...",
// "x = {a.a.a = {a.a.a = ...") cannot exhaust the stack when it is read,
// closed or freed. Tables that keys and headers create count as much as
// nested values do.
constexpr int MAX_NESTING = 128;
// Shared text for the nesting checks in `parse_key`, `parse_header` and `parse_value`, so the
// limit reads the same whichever construct reaches it.
constexpr std::string_view TOO_DEEP = "document is nested too deeply";

// A failed step returns this up to `parse`, which adds a copy of the source and turns it into the
// public `ParseError`. The span holds byte offsets into the source, end exclusive.
struct Failure {
    std::string message;
    Span span;
};

// Errors travel as return values, so each caller has to test the result and pass the failure on.
// State changed before a call, such as `m_depth`, is restored by plain statements after it rather
// than by unwinding.
template <class T>
using Parsed = std::expected<T, Failure>;

// Returning `std::unexpected` instead of a `Parsed` lets one helper serve functions with different
// result types, since it converts to each of them.
std::unexpected<Failure> failure(std::string message, Span span) {
    return std::unexpected<Failure>(Failure{std::move(message), span});
}

// ---------------------------------------------------------------------------
// Tables that may still grow while the document is read. Values that can never
// be extended (scalars, arrays, inline tables) are kept as finished nodes.

struct OpenTable;

// The origin decides who may reopen a table. The one transition is Implicit to Header, made in
// `parse_header`: `[a.b]` creates `a` as Implicit, a later `[a]` turns it into Header, and a
// second `[a]` is then reported as a duplicate.
enum class Origin : std::uint8_t {
    Implicit,  // parent of a header, may still be defined by its own header once
    Header,    // defined by [x]
    Dotted,    // created by a dotted key, may be extended by further dotted keys
};

// `tag` says which of the members below is meaningful: `value` for Value, `table` for Table,
// `elements` and `array_span` for ArrayOfTables. Tables are held through `unique_ptr`, so an
// `OpenTable*` stays valid while the entry vectors around it grow and move.
struct Slot {
    enum class Tag : std::uint8_t { Value, Table, ArrayOfTables } tag = Tag::Value;
    Node value;
    std::unique_ptr<OpenTable> table;
    std::vector<std::unique_ptr<OpenTable>> elements;
    // Set from the header of the first `[[x]]` and left alone when further elements are appended.
    std::optional<Span> array_span;
};

// `key` is the decoded text and decides equality, while `key_span` covers the key as written,
// quotes included. `"a"` and `a` are therefore the same key with spans of different length.
struct OpenEntry {
    std::string key;
    Span key_span;
    Slot slot;
};

// Together with `std::equal_to<>`, the `is_transparent` marker allows a lookup by `string_view`
// without building a temporary `std::string`.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// Entries are appended and not removed until the table is closed, which keeps document order and
// lets `index` store plain positions in the vector.
struct OpenTable {
    Origin origin = Origin::Implicit;
    bool is_inline = false;
    // Tables and arrays from the root down to this table, itself included:
    // the root is 0, and an element of `[[x]]` sits one below its array.
    int level = 0;
    std::optional<Span> span;
    std::vector<OpenEntry> entries;
    // Where each key sits in `entries`, so that a table of many keys is
    // filled in linear time. Small tables, the most common kind, are scanned
    // and get no index.
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index;
    // `find` and `add` must agree on this threshold: with 7 entries `find` scans, and the eighth
    // `add` fills the index that `find` uses from then on.
    static constexpr std::size_t INDEX_FROM = 8;

    // Returns null when the key is absent. The pointer refers into `entries` and is invalidated by
    // the next `add` on this table, so callers finish with it before adding, or keep the
    // `OpenTable*` from the slot instead.
    OpenEntry* find(std::string_view key) {
        if (entries.size() < INDEX_FROM) {
            for (auto& e : entries) {
                if (e.key == key) return &e;
            }
            return nullptr;
        }
        const auto it = index.find(key);
        return it == index.end() ? nullptr : &entries[it->second];
    }

    // The caller must have established with `find` that the key is new. A repeated key would be
    // appended to `entries` all the same, while `emplace` would leave the index pointing at the
    // first one.
    void add(OpenEntry entry) {
        entries.push_back(std::move(entry));
        if (entries.size() == INDEX_FROM) {
            // Reaching the threshold indexes the entries gathered so far in one pass; after that
            // each `add` contributes just its own entry.
            for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].key, i);
        } else if (entries.size() > INDEX_FROM) {
            index.emplace(entries.back().key, entries.size() - 1);
        }
    }
};

// One segment of a dotted key: `a."b c"` gives the two parts `a` and `b c`, each with its own span
// so that an error can point at the segment at fault.
struct KeyPart {
    std::string text;
    Span span;
};

// Joins the first `count` parts, which lets a message stop at the offending segment. `count` must
// not exceed the number of parts. The decoded texts are joined without quoting, so the result is
// for display and cannot be split back reliably.
std::string join_keys(const std::vector<KeyPart>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out.push_back('.');
        out += parts[i].text;
    }
    return out;
}

std::string join_path(const std::vector<std::string>& path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i != 0) out.push_back('.');
        out += path[i];
    }
    return out;
}

// `table_path` names the table that holds the key, without the key itself. For `b` repeated under
// `[x.a]` the text is "duplicate key `b` in table `x.a`"; an empty path stands for the root.
Failure duplicate_key(const KeyPart& key, const std::vector<std::string>& table_path) {
    if (table_path.empty()) {
        return {fmt::format("duplicate key `{}` in document root", key.text), key.span};
    }
    return {fmt::format("duplicate key `{}` in table `{}`", key.text, join_path(table_path)), key.span};
}

// Supplies the parenthesised type in the `extend_non_table` message. The fallback after the switch
// is reached when `kind` holds none of the listed enumerators.
const char* kind_name(const Node& n) {
    switch (n.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Integer: return "integer";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Table: return n.inline_table ? "inline table" : "table";
    case Kind::DateTime: return "datetime";
    }
    return "value";
}

// `index` is the part that names the existing non-table, and the message shows the key up to and
// including it. With `a.b = 1` already read, `a.b.c = 2` fails at index 1 and reports `a.b` as an
// integer. Headers use the same wording.
Failure extend_non_table(const std::vector<KeyPart>& parts, std::size_t index, const char* kind) {
    return {fmt::format("dotted key `{}` attempted to extend non-table type ({})", join_keys(parts, index + 1), kind),
            parts[index].span};
}

// Appends an empty child table and returns a pointer to it. The key must be absent from `parent`.
// `is_inline` is inherited, so the tables that `x = {a.b = 1}` creates through its dotted key are
// marked inline as well.
OpenTable* add_table(OpenTable& parent, const KeyPart& key, Origin origin, std::optional<Span> span) {
    auto table = std::make_unique<OpenTable>();
    table->origin = origin;
    table->is_inline = parent.is_inline;
    table->level = parent.level + 1;
    table->span = span;
    // The raw pointer is taken before ownership moves into the entry; the table stays at the same
    // heap address afterwards.
    OpenTable* raw = table.get();
    OpenEntry entry{key.text, key.span, {}};
    entry.slot.tag = Slot::Tag::Table;
    entry.slot.table = std::move(table);
    parent.add(std::move(entry));
    return raw;
}

// `key = value` inside `table` (whose own path is `table_path`).
Parsed<void> insert_keyval(OpenTable& table, std::vector<std::string> table_path,
                           const std::vector<KeyPart>& key, Node value) {
    // Walks the leading parts of the key, creating or entering a table for each, then adds the
    // value under the last part. For `a.b.c = 1` the tables `a` and `b` are entered and `c`
    // receives the value. `key` must hold at least one part. On failure, tables already created
    // stay in the tree, which does no harm because the whole parse is abandoned.
    OpenTable* current = &table;
    for (std::size_t i = 0; i + 1 < key.size(); ++i) {
        OpenEntry* existing = current->find(key[i].text);
        if (existing == nullptr) {
            current = add_table(*current, key[i], Origin::Dotted, key[i].span);
        } else if (existing->slot.tag == Slot::Tag::Table) {
            // Tables opened by headers are closed to dotted keys; only tables
            // that dotted keys created themselves can be extended this way.
            if (existing->slot.table->origin != Origin::Dotted) return std::unexpected(duplicate_key(key[i], table_path));
            current = existing->slot.table.get();
        } else if (existing->slot.tag == Slot::Tag::ArrayOfTables) {
            // An array of tables is not extended through its latest element here, unlike in
            // `parse_header`: after `[[a]]` in some table, a dotted key in that table going
            // through `a` is an error.
            return std::unexpected(extend_non_table(key, i, "array of tables"));
        } else {
            return std::unexpected(extend_non_table(key, i, kind_name(existing->slot.value)));
        }
        // `table_path` is taken by value so it can grow along with `current`; a duplicate found
        // deeper down is then reported against the table it really sits in.
        table_path.push_back(key[i].text);
    }
    const KeyPart& last = key.back();
    // Whatever already holds the name counts as a duplicate, including a table that was merely
    // implied by a header.
    if (current->find(last.text) != nullptr) return std::unexpected(duplicate_key(last, table_path));
    OpenEntry entry{last.text, last.span, {}};
    entry.slot.value = std::move(value);
    current->add(std::move(entry));
    return {};
}

// `close_slot` and `close_table` call each other to turn the growing tree into finished nodes, so
// one of them has to be declared ahead.
Node close_table(OpenTable& table);

// Moves the content out of the slot, which must not be read again afterwards. The recursion
// through `close_table` is bounded because the parser refuses tables beyond `MAX_NESTING`.
Node close_slot(Slot& slot) {
    switch (slot.tag) {
    case Slot::Tag::Value: return std::move(slot.value);
    case Slot::Tag::Table: return close_table(*slot.table);
    case Slot::Tag::ArrayOfTables: {
        Node array;
        array.kind = Kind::Array;
        // Distinguishes an array built from `[[x]]` headers from one written as a value, which
        // `parse_array` leaves without this flag.
        array.array_of_tables = true;
        array.span = slot.array_span;
        array.items.reserve(slot.elements.size());
        for (auto& element : slot.elements) array.items.push_back(close_table(*element));
        return array;
    }
    }
    return {};
}

// Empties `table` into a node while keeping the entry order. It runs once the table can no longer
// grow: at the closing brace of an inline table, and at the end of the document for the root and
// what hangs below it.
Node close_table(OpenTable& table) {
    Node node;
    node.kind = Kind::Table;
    node.inline_table = table.is_inline;
    node.span = table.span;
    node.entries.reserve(table.entries.size());
    for (auto& e : table.entries) {
        node.entries.push_back(Entry{std::move(e.key), e.key_span, close_slot(e.slot)});
    }
    return node;
}

// ---------------------------------------------------------------------------
// Character classes and small helpers.

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Besides reading keys, this class marks where an unquoted value ends, so `true_` or `2024-01-01x`
// is refused as a whole instead of being cut after its valid start.
bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}
bool is_ws(char c) { return c == ' ' || c == '\t'; }
// Control characters a comment or string may not hold (tab is allowed).
bool is_forbidden_control(char c) {
    // The cast matters where `char` is signed: bytes from 0x80 up would be negative, compare below
    // 0x20 and make non-ASCII text look like control characters.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
}

// Encodes a code point in one to four bytes, with the length in the lead byte and six bits in each
// following byte. U+20AC takes the three-byte branch: 0xE0|0x2, 0x80|0x02, 0x80|0x2C, giving E2 82
// AC. `parse_escape` has already excluded surrogates and values above 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0U | (cp >> 6U)));
        out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0U | (cp >> 12U)));
        out.push_back(static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
    } else {
        out.push_back(static_cast<char>(0xF0U | (cp >> 18U)));
        out.push_back(static_cast<char>(0x80U | ((cp >> 12U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
    }
}

// `month` must be 1 to 12, as it indexes the table. The leap rule gives 29 days to February 2000,
// which is divisible by 400, and 28 to February 1900.
int days_in_month(int year, int month) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

// ---------------------------------------------------------------------------

class Parser {
public:
    // The parser keeps a view, so the source must outlive it. Strings placed in nodes and failures
    // are copies and do not depend on the view.
    explicit Parser(std::string_view src) : m_src(src) {}

    Parsed<Node> run();

private:
    std::string_view m_src;
    std::size_t m_pos = 0;
    // Level of the table or array whose value is being read.
    int m_depth = 0;
    // Keys from the root to the value being read; inline tables name their
    // own duplicate keys with it.
    std::vector<std::string> m_value_path;

    // `peek` yields '\0' both at the end and for a real NUL byte, so code that must tell the two
    // apart asks here.
    bool at_end() const { return m_pos >= m_src.size(); }
    // Reading past the end gives '\0', which matches no character the grammar looks for. Lookahead
    // such as `peek(4)` therefore needs no bounds check of its own.
    char peek(std::size_t ahead = 0) const {
        return m_pos + ahead < m_src.size() ? m_src[m_pos + ahead] : '\0';
    }
    // `m_pos` must not exceed the source size here, because `substr` throws beyond it.
    // `parse_escape` may step one past the end, but it then fails without another look at the
    // source.
    bool looking_at(std::string_view s) const { return m_src.substr(m_pos).starts_with(s); }
    // A one-byte span at the current position, which shrinks to an empty one at the end of the
    // source.
    Span here() const { return {m_pos, std::min(m_pos + 1, m_src.size())}; }

    // Builds the message from what stands at the current position. The end is tested first, since
    // `peek` would otherwise make it look like a NUL character.
    std::unexpected<Failure> unexpected_here(std::string_view expected) const;

    void skip_ws() {
        while (!at_end() && is_ws(peek())) ++m_pos;
    }
    Parsed<void> skip_comment();
    Parsed<bool> skip_newline();  // true when a newline was consumed
    Parsed<void> skip_ws_comments_newlines();
    Parsed<void> end_of_line();

    // A key whose parts open tables from `base_level` on: every part followed
    // by a dot does, and so does the last one when `last_is_table`.
    Parsed<std::vector<KeyPart>> parse_key(int base_level, bool last_is_table);
    Parsed<KeyPart> parse_simple_key();

    Parsed<void> parse_header(OpenTable& root, OpenTable*& current, std::vector<std::string>& current_path);
    Parsed<void> parse_keyval(OpenTable& table, const std::vector<std::string>& table_path);

    Parsed<Node> parse_value();
    Parsed<Node> parse_array();
    Parsed<Node> parse_inline_table();
    Parsed<std::string> parse_basic_string();
    Parsed<std::string> parse_ml_basic_string();
    Parsed<std::string> parse_literal_string();
    Parsed<std::string> parse_ml_literal_string();
    Parsed<std::string> parse_ml_string(char quote);
    Parsed<std::uint32_t> parse_escape();
    Parsed<Node> parse_keyword(std::string_view word, Node value);
    Parsed<Node> parse_number_or_datetime();
    Parsed<Node> parse_datetime();
    Parsed<Node> parse_number();
};

std::unexpected<Failure> Parser::unexpected_here(std::string_view expected) const {
    if (at_end()) return failure(fmt::format("unexpected end of document, expected {}", expected), here());
    const char c = peek();
    if (c == '\n' || c == '\r') return failure(fmt::format("unexpected newline, expected {}", expected), here());
    if (is_forbidden_control(c)) {
        return failure(fmt::format("unexpected control character U+{:04X}, expected {}",
                                   static_cast<unsigned>(static_cast<unsigned char>(c)), expected),
                       here());
    }
    return failure(fmt::format("unexpected character, expected {}", expected), here());
}

// Stops in front of the line break and leaves it to the caller, so `end_of_line` can still check
// that the line ended. A carriage return without a line feed is not a break and fails as a control
// character.
Parsed<void> Parser::skip_comment() {
    if (peek() != '#') return {};
    ++m_pos;
    while (!at_end() && peek() != '\n') {
        if (peek() == '\r' && peek(1) == '\n') break;
        if (is_forbidden_control(peek())) {
            return failure("control characters are not allowed in comments", here());
        }
        ++m_pos;
    }
    return {};
}

// Accepts LF and CRLF. The false result means that nothing was consumed, whereas a lone carriage
// return is a failure, so callers have to test the outer result before the flag.
Parsed<bool> Parser::skip_newline() {
    if (peek() == '\n') {
        ++m_pos;
        return true;
    }
    if (peek() == '\r') {
        if (peek(1) != '\n') return failure("carriage return must be followed by a line feed", here());
        m_pos += 2;
        return true;
    }
    return false;
}

// Each round handles one line's blanks, comment and break, and the loop ends when no break
// follows. Reaching the end of the source counts as success, so callers check for it themselves or
// through the next character they require.
Parsed<void> Parser::skip_ws_comments_newlines() {
    for (;;) {
        skip_ws();
        if (auto r = skip_comment(); !r) return r;
        auto nl = skip_newline();
        if (!nl) return std::unexpected(nl.error());
        if (!*nl) return {};
    }
}

// After a key/value pair or a header only a comment may follow on the line.
Parsed<void> Parser::end_of_line() {
    skip_ws();
    if (auto r = skip_comment(); !r) return r;
    // The last line may lack a line break; without this test a document ending right after a value
    // would be rejected.
    if (at_end()) return {};
    auto nl = skip_newline();
    if (!nl) return std::unexpected(nl.error());
    if (!*nl) return unexpected_here("a newline or `#`");
    return {};
}

// Reads one header or key/value pair per round. `parse_header` moves `current` and `current_path`
// together, and following pairs go into that table. The tree stays open until the end because a
// later header may still add to an earlier table.
Parsed<Node> Parser::run() {
    // Skips a leading byte order mark without cutting it from `m_src`, so spans keep counting from
    // the first byte of the source.
    if (looking_at("\xEF\xBB\xBF")) m_pos = 3;
    // The check covers the whole source before parsing starts; the string readers copy bytes from
    // 0x80 up unexamined and depend on it.
    if (const std::size_t bad = text::find_invalid_utf8(m_src); bad != std::string_view::npos) {
        return failure("invalid UTF-8", Span{bad, bad + 1});
    }

    OpenTable root;
    root.origin = Origin::Header;
    // Points into the tree that `root` owns. Tables live on the heap, so the pointer survives
    // growth of the vectors that lead to them.
    OpenTable* current = &root;
    std::vector<std::string> current_path;

    for (;;) {
        if (auto r = skip_ws_comments_newlines(); !r) return std::unexpected(r.error());
        if (at_end()) break;
        if (peek() == '[') {
            if (auto r = parse_header(root, current, current_path); !r) return std::unexpected(r.error());
        } else if (is_bare_key_char(peek()) || peek() == '"' || peek() == '\'') {
            if (auto r = parse_keyval(*current, current_path); !r) return std::unexpected(r.error());
        } else {
            return unexpected_here("a key, a table header, a comment or a newline");
        }
        if (auto r = end_of_line(); !r) return std::unexpected(r.error());
    }
    Node node = close_table(root);
    node.span.reset();
    return node;
}

// ---------------------------------------------------------------------------
// Keys and headers.

Parsed<KeyPart> Parser::parse_simple_key() {
    // The span starts at the opening quote for quoted keys. An empty quoted key is accepted,
    // whereas an empty bare key fails below because the position has not moved.
    const std::size_t start = m_pos;
    if (peek() == '"') {
        // Tested before the string reader, which would take the first two of three quotes as an
        // empty key and then complain about the third.
        if (looking_at("\"\"\"")) return failure("multi-line strings are not allowed as keys", here());
        auto s = parse_basic_string();
        if (!s) return std::unexpected(s.error());
        return KeyPart{std::move(*s), {start, m_pos}};
    }
    if (peek() == '\'') {
        if (looking_at("'''")) return failure("multi-line strings are not allowed as keys", here());
        auto s = parse_literal_string();
        if (!s) return std::unexpected(s.error());
        return KeyPart{std::move(*s), {start, m_pos}};
    }
    while (!at_end() && is_bare_key_char(peek())) ++m_pos;
    if (m_pos == start) return unexpected_here("a key");
    return KeyPart{std::string(m_src.substr(start, m_pos - start)), {start, m_pos}};
}

// Reads parts separated by dots, with blanks allowed around each dot, and stops at the first other
// character for the caller to check. It returns at least one part on success.
Parsed<std::vector<KeyPart>> Parser::parse_key(int base_level, bool last_is_table) {
    std::vector<KeyPart> parts;
    for (;;) {
        auto part = parse_simple_key();
        if (!part) return std::unexpected(part.error());
        parts.push_back(std::move(*part));
        skip_ws();
        const bool more = peek() == '.';
        // Counting while reading stops an overlong key early. From level 0, `a.b = 1` opens one
        // table, so the check runs for `a` alone; the header `[a.b]` opens two and is checked for
        // both parts.
        if ((more || last_is_table) && base_level + static_cast<int>(parts.size()) > MAX_NESTING) {
            return failure(std::string(TOO_DEEP), parts.back().span);
        }
        if (!more) return parts;
        ++m_pos;
        skip_ws();
    }
}

// Resolves the path from the root, creates or reopens the last table, and makes it current.
// `current` and `current_path` are assigned at the very end, so they change together and not at
// all on failure.
Parsed<void> Parser::parse_header(OpenTable& root, OpenTable*& current, std::vector<std::string>& current_path) {
    const std::size_t start = m_pos;
    const bool is_array = looking_at("[[");
    m_pos += is_array ? 2 : 1;
    skip_ws();
    auto key = parse_key(root.level, true);
    if (!key) return std::unexpected(key.error());
    // The two brackets of `]]` must be adjacent, as must those of `[[`. The key reader has already
    // skipped blanks before this point.
    if (is_array ? !looking_at("]]") : peek() != ']') {
        return unexpected_here(is_array ? "`.` or `]]`" : "`.` or `]`");
    }
    m_pos += is_array ? 2 : 1;
    const Span header{start, m_pos};
    const std::vector<KeyPart>& parts = *key;

    OpenTable* table = &root;
    std::vector<std::string> path;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        OpenEntry* existing = table->find(parts[i].text);
        if (existing == nullptr) {
            // `parse_key` counts parts alone, but a path through an array of tables costs an extra
            // level for each array passed, so the real level is checked again here.
            if (table->level >= MAX_NESTING) return failure(std::string(TOO_DEEP), parts[i].span);
            // The key's own span stands in until the table gets a header; if `[a]` follows
            // `[a.b]`, the branch for implicit tables below replaces it.
            table = add_table(*table, parts[i], Origin::Implicit, parts[i].span);
        } else if (existing->slot.tag == Slot::Tag::Table) {
            // Passing through is allowed whatever the origin: after the root pair `a.x = 1`, the
            // header `[a.b]` may add `b` to `a`, although `[a]` itself would be a duplicate.
            table = existing->slot.table.get();
        } else if (existing->slot.tag == Slot::Tag::ArrayOfTables) {
            // A header below an array of tables belongs to its latest element.
            table = existing->slot.elements.back().get();
        } else {
            return std::unexpected(extend_non_table(parts, i, kind_name(existing->slot.value)));
        }
        path.push_back(parts[i].text);
    }

    const KeyPart& last = parts.back();
    OpenEntry* existing = table->find(last.text);
    // A new table sits one level below its parent; an element of an array of
    // tables two, the array between them.
    const int new_level = table->level + (is_array ? 2 : 1);
    // Reopening an implicit table adds no level, so the depth check applies just when a table or
    // element is about to be made.
    const bool creates = is_array || existing == nullptr;
    if (creates && new_level > MAX_NESTING) return failure(std::string(TOO_DEEP), last.span);
    if (!is_array) {
        if (existing == nullptr) {
            table = add_table(*table, last, Origin::Header, header);
        } else if (existing->slot.tag == Slot::Tag::Table && existing->slot.table->origin == Origin::Implicit) {
            table = existing->slot.table.get();
            table->origin = Origin::Header;
            table->span = header;
        } else {
            return std::unexpected(duplicate_key(last, path));
        }
    } else {
        auto element = std::make_unique<OpenTable>();
        // An element counts as defined by its header from the start, so dotted keys cannot reopen
        // it.
        element->origin = Origin::Header;
        element->level = new_level;
        element->span = header;
        OpenTable* raw = element.get();
        if (existing == nullptr) {
            OpenEntry entry{last.text, last.span, {}};
            entry.slot.tag = Slot::Tag::ArrayOfTables;
            entry.slot.array_span = header;
            entry.slot.elements.push_back(std::move(element));
            table->add(std::move(entry));
        } else if (existing->slot.tag == Slot::Tag::ArrayOfTables) {
            // Appending makes this element the last one, and headers passing through the array
            // resolve to the last. After `[[x]]`, `[x.y]`, `[[x]]`, a second `[x.y]` thus belongs
            // to the second element and is no duplicate.
            existing->slot.elements.push_back(std::move(element));
        } else {
            // Reached for a table or a plain value under the same name, so `x = []` cannot be
            // continued with `[[x]]`.
            return std::unexpected(duplicate_key(last, path));
        }
        table = raw;
    }
    path.push_back(last.text);
    current = table;
    current_path = std::move(path);
    return {};
}

// Shared by the document level and inline tables. The value is read completely before insertion,
// so with a repeated key a syntax error in its value is reported ahead of the duplicate.
Parsed<void> Parser::parse_keyval(OpenTable& table, const std::vector<std::string>& table_path) {
    auto key = parse_key(table.level, false);
    if (!key) return std::unexpected(key.error());
    if (peek() != '=') return unexpected_here("`.` or `=`");
    ++m_pos;
    skip_ws();
    std::vector<std::string> value_path = table_path;
    for (const auto& part : *key) value_path.push_back(part.text);
    // Swapping saves the outer path and installs the new one without a copy; the second swap
    // restores it. Both the path and the depth are put back before the error test, so each exit
    // leaves them as they were.
    std::swap(m_value_path, value_path);
    // The value sits below the tables its key's leading parts open.
    const int outer_depth = m_depth;
    // For `a.b = [1]` at the root this is 0 + 2 - 1 = 1, the level of `a`. `parse_value` then
    // raises it to 2 for the array.
    m_depth = table.level + static_cast<int>(key->size()) - 1;
    auto value = parse_value();
    m_depth = outer_depth;
    std::swap(m_value_path, value_path);
    if (!value) return std::unexpected(value.error());
    return insert_keyval(table, table_path, *key, std::move(*value));
}

// ---------------------------------------------------------------------------
// Values.

Parsed<Node> Parser::parse_value() {
    const std::size_t start = m_pos;
    const char c = peek();
    if (c == '"' || c == '\'') {
        // Three quotes are looked for first, as the single-line reader would see the first two as
        // an empty string.
        Parsed<std::string> text = c == '"' ? (looking_at("\"\"\"") ? parse_ml_basic_string() : parse_basic_string())
                                            : (looking_at("'''") ? parse_ml_literal_string() : parse_literal_string());
        if (!text) return std::unexpected(text.error());
        Node node;
        node.kind = Kind::String;
        node.text = std::move(*text);
        node.span = Span{start, m_pos};
        return node;
    }
    if (c == '[' || c == '{') {
        // At 128 open levels another bracket is refused, which bounds the recursion through
        // `parse_array` and `parse_inline_table`. The counter goes back down after failures too,
        // since they arrive as ordinary results.
        if (m_depth >= MAX_NESTING) return failure(std::string(TOO_DEEP), here());
        ++m_depth;
        auto node = c == '[' ? parse_array() : parse_inline_table();
        --m_depth;
        return node;
    }
    if (c == 't' || c == 'f') {
        Node node;
        node.kind = Kind::Bool;
        node.boolean = c == 't';
        return parse_keyword(c == 't' ? "true" : "false", std::move(node));
    }
    // A leading '-' is covered by the bare key characters. Unquoted words, `inf` and `nan` come
    // this way as well, and `parse_number` separates them.
    if (is_bare_key_char(c) || c == '+') return parse_number_or_datetime();
    return unexpected_here("a value");
}

// `value` arrives filled in except for its span. The word must not run on into further key
// characters, so `truex` is refused, and the error then covers the whole word.
Parsed<Node> Parser::parse_keyword(std::string_view word, Node value) {
    const std::size_t start = m_pos;
    if (!looking_at(word) || is_bare_key_char(peek(word.size()))) {
        while (!at_end() && is_bare_key_char(peek())) ++m_pos;
        return failure("invalid value (strings must be quoted)", Span{start, std::max(m_pos, start + 1)});
    }
    m_pos += word.size();
    value.span = Span{start, m_pos};
    return value;
}

Parsed<Node> Parser::parse_array() {
    Node node;
    node.kind = Kind::Array;
    const std::size_t start = m_pos;
    ++m_pos;  // '['
    for (;;) {
        if (auto r = skip_ws_comments_newlines(); !r) return std::unexpected(r.error());
        // Tested at the top of each round, so both an empty array and a comma before the closing
        // bracket are accepted, while `[,]` fails because a value is expected.
        if (peek() == ']') break;
        auto item = parse_value();
        if (!item) return std::unexpected(item.error());
        node.items.push_back(std::move(*item));
        if (auto r = skip_ws_comments_newlines(); !r) return std::unexpected(r.error());
        if (peek() == ',') {
            ++m_pos;
            continue;
        }
        if (peek() == ']') break;
        return unexpected_here("`,` or `]`");
    }
    ++m_pos;  // ']'
    node.span = Span{start, m_pos};
    return node;
}

// Collects the pairs in a temporary `OpenTable` so dotted keys and duplicates follow the same code
// as at document level, then closes it at once. The finished node is stored as a value, which is
// why later keys and headers cannot extend it.
Parsed<Node> Parser::parse_inline_table() {
    const std::size_t start = m_pos;
    ++m_pos;  // '{'
    OpenTable table;
    table.origin = Origin::Dotted;
    table.is_inline = true;
    // `parse_value` has already counted this table, so `m_depth` is its own level.
    table.level = m_depth;
    // An array adds nothing to the path, so `a = [{b = 1, b = 2}]` reports the second `b` as a
    // duplicate in table `a`.
    const std::vector<std::string> path = m_value_path;
    skip_ws();
    // The empty table is handled apart from the loop, which insists on a key after each comma. `{a
    // = 1,}` therefore fails with "expected a key". Blanks are skipped but line breaks are not.
    if (peek() != '}') {
        for (;;) {
            skip_ws();
            if (auto r = parse_keyval(table, path); !r) return std::unexpected(r.error());
            skip_ws();
            if (peek() == ',') {
                ++m_pos;
                continue;
            }
            if (peek() == '}') break;
            return unexpected_here("`,` or `}` (an inline table must close on its line)");
        }
    }
    ++m_pos;  // '}'
    Node node = close_table(table);
    node.span = Span{start, m_pos};
    return node;
}

// Called with the position on the backslash and leaves it after the escape. It yields a code
// point, which the caller encodes with `append_utf8`.
Parsed<std::uint32_t> Parser::parse_escape() {
    const std::size_t start = m_pos;
    ++m_pos;  // backslash
    const char c = peek();
    ++m_pos;
    switch (c) {
    case 'b': return 0x08;
    case 't': return 0x09;
    case 'n': return 0x0A;
    case 'f': return 0x0C;
    case 'r': return 0x0D;
    case '"': return 0x22;
    case '\\': return 0x5C;
    case 'u':
    case 'U': {
        const std::size_t digits = c == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const char h = peek();
            if (!is_hex(h)) return failure(fmt::format("invalid unicode escape, expected {} hex digits", digits), here());
            // Setting bit 0x20 folds upper case onto lower case: 'B' becomes 'b', giving 1 + 10 =
            // 11. Eight digits fill exactly 32 bits, so `cp` cannot overflow before the range
            // check.
            cp = cp * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
            ++m_pos;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return failure("invalid unicode escape, not a Unicode scalar value", Span{start, m_pos});
        }
        return cp;
    }
    default:
        // After a backslash at the very end of the source, `m_pos` is one past the end, so the
        // span is cut back to the size.
        return failure("invalid escape sequence", Span{start, std::min(m_pos, m_src.size())});
    }
}

// Copies bytes until the closing quote and decodes escapes on the way. An escaped quote is
// consumed by `parse_escape` and so does not end the string.
Parsed<std::string> Parser::parse_basic_string() {
    const std::size_t start = m_pos;
    ++m_pos;  // '"'
    std::string out;
    for (;;) {
        // The string must close on its line. A carriage return with no line feed after it is left
        // to the control character test below, which gives the more fitting message.
        if (at_end() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n')) {
            return failure("unterminated string", Span{start, m_pos});
        }
        const char c = peek();
        if (c == '"') {
            ++m_pos;
            return out;
        }
        if (c == '\\') {
            auto cp = parse_escape();
            if (!cp) return std::unexpected(cp.error());
            append_utf8(out, *cp);
            continue;
        }
        if (is_forbidden_control(c)) return failure("control characters must be escaped in strings", here());
        out.push_back(c);
        ++m_pos;
    }
}

Parsed<std::string> Parser::parse_literal_string() {
    const std::size_t start = m_pos;
    ++m_pos;  // '\''
    const std::size_t body = m_pos;
    for (;;) {
        if (at_end() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n')) {
            return failure("unterminated string", Span{start, m_pos});
        }
        const char c = peek();
        if (c == '\'') {
            ++m_pos;
            // With no escapes to decode, the content is one slice of the source; the 1 subtracted
            // is the closing quote just passed.
            return std::string(m_src.substr(body, m_pos - 1 - body));
        }
        if (is_forbidden_control(c)) return failure("control characters are not allowed in literal strings", here());
        ++m_pos;
    }
}

Parsed<std::string> Parser::parse_ml_basic_string() { return parse_ml_string('"'); }

Parsed<std::string> Parser::parse_ml_literal_string() { return parse_ml_string('\''); }

// Both multi-line forms: '"' for basic strings (with escapes), '\'' for
// literal ones (taken as written).
Parsed<std::string> Parser::parse_ml_string(char quote) {
    const bool basic = quote == '"';
    const std::size_t start = m_pos;
    m_pos += 3;
    // A line break directly after the opening quotes is not part of the string. Later ones are
    // kept.
    if (auto nl = skip_newline(); !nl) return std::unexpected(nl.error());
    std::string out;
    for (;;) {
        // Points at the opening quotes, since the end of the document says little about where the
        // string was left open.
        if (at_end()) return failure("unterminated multi-line string", Span{start, start + 3});
        const char c = peek();
        if (c == quote) {
            std::size_t run = 0;
            while (peek(run) == quote) ++run;
            // One or two quotes in a row are content, so they are copied and reading goes on.
            if (run < 3) {
                out.append(run, quote);
                m_pos += run;
                continue;
            }
            // The last three quotes of a run close the string and up to two before them are
            // content. A run of 5 appends 2 quotes and closes; a run of 6 cannot be split that way
            // and is refused.
            if (run > 5) return failure("too many quotes at the end of a multi-line string", Span{m_pos, m_pos + run});
            out.append(run - 3, quote);
            m_pos += run;
            return out;
        }
        if (basic && c == '\\') {
            // A backslash ending a line swallows the line break and the
            // whitespace that follows it.
            std::size_t look = m_pos + 1;
            while (look < m_src.size() && is_ws(m_src[look])) ++look;
            // Blanks between the backslash and the line break are tolerated. If something else
            // follows them, the backslash is handed to `parse_escape`, which rejects a blank as an
            // escape.
            if (look < m_src.size() && (m_src[look] == '\n' || (m_src[look] == '\r' && look + 1 < m_src.size() && m_src[look + 1] == '\n'))) {
                m_pos = look;
                // Repeats over blank lines too, so the text resumes at the next character that is
                // neither blank nor a line break.
                for (;;) {
                    skip_ws();
                    auto nl = skip_newline();
                    if (!nl) return std::unexpected(nl.error());
                    if (!*nl) break;
                }
                continue;
            }
            auto cp = parse_escape();
            if (!cp) return std::unexpected(cp.error());
            append_utf8(out, *cp);
            continue;
        }
        // Stores CRLF as a single '\n', so the value does not depend on the line ending style of
        // the source. This comes before the control character test, which would refuse '\n'.
        if (c == '\n' || c == '\r') {
            auto nl = skip_newline();
            if (!nl) return std::unexpected(nl.error());
            out.push_back('\n');
            continue;
        }
        if (is_forbidden_control(c)) {
            return failure(basic ? "control characters must be escaped in strings"
                                 : "control characters are not allowed in literal strings",
                           here());
        }
        out.push_back(c);
        ++m_pos;
    }
}

Parsed<Node> Parser::parse_number_or_datetime() {
    // Dates start with four digits and a dash, times with two digits and a colon.
    const bool date = is_digit(peek()) && is_digit(peek(1)) && is_digit(peek(2)) && is_digit(peek(3)) && peek(4) == '-';
    // A two-digit start with a colon cannot be a number, so such input is committed to the
    // date-time reader and gets its messages.
    const bool time = is_digit(peek()) && is_digit(peek(1)) && peek(2) == ':';
    if (date || time) return parse_datetime();
    return parse_number();
}

// Checks the fields but stores the text as written, separator and fraction included; the numbers
// parsed here serve validation alone. Accepted forms are a date, a time, and a date with a time
// and an optional offset.
Parsed<Node> Parser::parse_datetime() {
    const std::size_t start = m_pos;
    // Stretches the span to the end of the glued-on characters, so the operator sees the whole
    // faulty value and not just the part read so far.
    auto invalid = [&](std::string_view what) {
        std::size_t end = m_pos;
        while (end < m_src.size() && (is_bare_key_char(m_src[end]) || m_src[end] == ':' || m_src[end] == '.' || m_src[end] == '+')) ++end;
        return failure(fmt::format("invalid {}", what), Span{start, std::max(end, start + 1)});
    };
    // Demands exactly `count` digits. On failure the position stays at the character that did not
    // fit.
    auto digits = [&](std::size_t count, int& value) {
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!is_digit(peek())) return false;
            value = value * 10 + (peek() - '0');
            ++m_pos;
        }
        return true;
    };
    auto expect = [&](char c) {
        if (peek() != c) return false;
        ++m_pos;
        return true;
    };

    bool has_date = false;
    if (peek(4) == '-') {
        int year = 0;
        int month = 0;
        int day = 0;
        if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day)) return invalid("date");
        // The order matters: the month is tested before `days_in_month` uses it as an index.
        if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return invalid("date");
        has_date = true;
        const bool t_sep = peek() == 'T' || peek() == 't';
        // A space separates date and time only if two digits and a colon follow. That keeps
        // `1979-05-27 # note` a plain date, with the blank and the comment left for the caller.
        const bool space_sep = peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':';
        if (!t_sep && !space_sep) {
            if (is_bare_key_char(peek()) || peek() == ':' || peek() == '.') return invalid("date");
            Node node;
            node.kind = Kind::DateTime;
            node.span = Span{start, m_pos};
            node.text = std::string(m_src.substr(start, m_pos - start));
            return node;
        }
        ++m_pos;
    }
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') || !digits(2, second)) return invalid("time");
    // Second 60 is allowed for leap seconds.
    if (hour > 23 || minute > 59 || second > 60) return invalid("time");
    if (peek() == '.') {
        ++m_pos;
        if (!is_digit(peek())) return invalid("time");
        while (is_digit(peek())) ++m_pos;
    }
    // Offsets belong to a full date-time. For a bare time such as `07:32:00Z` the block is
    // skipped, and the trailing `Z` is refused by the check after it.
    if (has_date) {
        if (peek() == 'Z' || peek() == 'z') {
            ++m_pos;
        } else if (peek() == '+' || peek() == '-') {
            ++m_pos;
            int off_hour = 0;
            int off_minute = 0;
            if (!digits(2, off_hour) || !expect(':') || !digits(2, off_minute) || off_hour > 23 || off_minute > 59) {
                return invalid("date-time offset");
            }
        }
    }
    if (is_bare_key_char(peek()) || peek() == ':' || peek() == '.' || peek() == '+') {
        return invalid(has_date ? "date-time" : "time");
    }
    Node node;
    node.kind = Kind::DateTime;
    node.span = Span{start, m_pos};
    node.text = std::string(m_src.substr(start, m_pos - start));
    return node;
}

// Digits with single underscores between them (never leading, trailing or
// doubled); returns the digits alone, or nothing when the form is wrong.
std::optional<std::string> strip_underscores(std::string_view s, bool (*digit)(char)) {
    // `1_000` gives "1000", while `_1`, `1_` and `1__0` give nothing. The caller supplies the
    // digit class, so the same rule serves each base. A missing part, such as the fraction in
    // `1.`, fails here as empty.
    if (s.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            if (i == 0 || i + 1 == s.size() || !digit(s[i - 1]) || !digit(s[i + 1])) return std::nullopt;
            continue;
        }
        if (!digit(s[i])) return std::nullopt;
        out.push_back(s[i]);
    }
    return out;
}

using brovand_common::num::saturating_add;

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_binary(char c) { return c == '0' || c == '1'; }

// Cuts out the token first, then classifies it in order: special floats, prefixed integers,
// decimal integers, floats. Judging the token as a whole lets its errors cover the complete text.
Parsed<Node> Parser::parse_number() {
    const std::size_t start = m_pos;
    while (!at_end()) {
        const char c = peek();
        // Signs are tested before the bare key characters because '-' is one of them. `1e-5` is
        // thus a single token, whereas `1-5` stops after `1` and the caller rejects the rest.
        if (c == '+' || c == '-') {
            // After the first character a sign only belongs to an exponent.
            if (m_pos != start && m_src[m_pos - 1] != 'e' && m_src[m_pos - 1] != 'E') break;
        } else if (!is_bare_key_char(c) && c != '.') {
            break;
        }
        ++m_pos;
    }
    const Span span{start, std::max(m_pos, start + 1)};
    const std::string_view token = m_src.substr(start, m_pos - start);
    auto invalid = [&] { return failure("invalid number", span); };
    auto out_of_range = [&] { return failure("integer out of range for a signed 64-bit integer", span); };

    Node node;
    node.span = Span{start, m_pos};

    std::string_view body = token;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // Tells a forgotten pair of quotes from a malformed number: `hello` gets the hint about
    // quoting, `12abc` the plain number error.
    if (!body.empty() && !is_digit(body[0]) && body != "inf" && body != "nan") {
        return failure("invalid value (strings must be quoted)", span);
    }
    if (body == "inf" || body == "nan") {
        node.kind = Kind::Float;
        const double magnitude = body == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
        // `copysign` also carries the sign over to NaN, so `-nan` keeps its sign bit.
        node.number = std::copysign(magnitude, negative ? -1.0 : 1.0);
        return node;
    }

    // Hexadecimal, octal and binary integers: no sign, no leading underscore.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
        // A shorter body means a sign was removed, and prefixed integers may not have one.
        if (body.size() != token.size()) return invalid();
        const int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
        const auto digits = strip_underscores(body.substr(2), base == 16 ? is_hex : base == 8 ? is_octal : is_binary);
        if (!digits) return invalid();
        std::uint64_t value = 0;
        const auto [ptr, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value, base);
        // Parsing is unsigned, so values from 2^63 up need the second comparison:
        // 0x7FFFFFFFFFFFFFFF passes and 0x8000000000000000 is out of range.
        if (ec == std::errc::result_out_of_range || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return out_of_range();
        }
        if (ec != std::errc{} || ptr != digits->data() + digits->size()) return invalid();
        node.kind = Kind::Integer;
        node.integer = static_cast<std::int64_t>(value);
        return node;
    }

    // Decimal: integer part, then an optional fraction and exponent.
    const std::size_t int_end = body.find_first_of(".eE");
    const std::string_view int_part = body.substr(0, int_end);
    const auto int_digits = strip_underscores(int_part, is_digit);
    // Leading zeros are judged after the underscores are gone, so `0_1` is refused just like `01`,
    // while a lone `0` is fine. The rule covers floats as well, since it looks at the integer
    // part.
    if (!int_digits || (int_digits->size() > 1 && (*int_digits)[0] == '0')) return invalid();

    if (int_end == std::string_view::npos) {
        // The minus goes in before conversion so that -9223372036854775808, whose magnitude does
        // not fit, is accepted. A plus is dropped because `from_chars` does not take one.
        const std::string text = (negative ? "-" : "") + *int_digits;
        std::int64_t value = 0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc::result_out_of_range) return out_of_range();
        if (ec != std::errc{} || ptr != text.data() + text.size()) return invalid();
        node.kind = Kind::Integer;
        node.integer = value;
        return node;
    }

    // The number is rebuilt without underscores and plus signs in the form `from_chars` reads;
    // `1_0.5e+3` becomes `10.5e3`.
    std::string text = (negative ? "-" : "") + *int_digits;
    std::string_view rest = body.substr(int_end);
    std::string frac_digits;
    if (rest[0] == '.') {
        rest.remove_prefix(1);
        const std::size_t frac_end = rest.find_first_of("eE");
        auto frac = strip_underscores(rest.substr(0, frac_end), is_digit);
        if (!frac) return invalid();
        text += '.';
        text += *frac;
        // Kept beside `text` for the range decision at the end, which needs the digits without the
        // point.
        frac_digits = std::move(*frac);
        rest = frac_end == std::string_view::npos ? std::string_view{} : rest.substr(frac_end);
    }
    std::int64_t exponent = 0;
    if (!rest.empty()) {
        rest.remove_prefix(1);  // 'e' or 'E'
        std::string exp_text;
        if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
            if (rest[0] == '-') exp_text.push_back('-');
            rest.remove_prefix(1);
        }
        const auto exp_digits = strip_underscores(rest, is_digit);
        if (!exp_digits) return invalid();
        exp_text += *exp_digits;
        text += 'e';
        text += exp_text;
        // Only the sign and rough size matter for out-of-range results, so
        // an exponent past 64 bits saturates.
        const auto [p, ec] = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
        // `from_chars` leaves `exponent` untouched when out of range, so without this it would
        // stay 0 and the sign of the exponent would be lost.
        if (ec == std::errc::result_out_of_range) {
            exponent = exp_text[0] == '-' ? std::numeric_limits<std::int64_t>::min()
                                          : std::numeric_limits<std::int64_t>::max();
        }
        (void)p;
    }
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // This result covers overflow and underflow alike and does not set `value`, so the two are
    // told apart from the digits.
    if (ec == std::errc::result_out_of_range) {
        // Past the double range a float becomes an infinity, below it a zero:
        // which one follows from the power of ten of its first non-zero digit.
        const std::string digits = *int_digits + frac_digits;
        // The position of the first non-zero digit gives its power of ten. `1e400` has 1 - 1 - 0 +
        // 400 = 400, so it becomes infinity; `0.001e-400` has 1 - 1 - 3 - 400 = -403, so it
        // becomes zero. If the digits are zeros throughout, the result is zero whatever the
        // exponent.
        const std::size_t first = digits.find_first_not_of('0');
        const bool huge = first != std::string::npos &&
                          saturating_add(static_cast<std::int64_t>(int_digits->size()) - 1 -
                                             static_cast<std::int64_t>(first),
                                         exponent) > 0;
        value = huge ? std::numeric_limits<double>::infinity() : 0.0;
        // Applies to zero as well, so a tiny negative number becomes -0.0.
        if (negative) value = -value;
    } else if (ec != std::errc{} || ptr != text.data() + text.size()) {
        return invalid();
    }
    node.kind = Kind::Float;
    node.number = value;
    return node;
}

}  // namespace

// Either the complete root table or the first error comes back; there is no partial result. The
// error holds its own copy of the source, so its span can still be resolved after the caller's
// text is gone.
std::expected<Node, ParseError> parse(std::string_view source) {
    Parser parser(source);
    auto result = parser.run();
    if (!result) {
        return std::unexpected(ParseError{std::move(result.error().message), result.error().span, std::string(source)});
    }
    return std::move(*result);
}

}  // namespace brovand_common::toml
