/*
 * Converts the brova.v1 messages to and from the Protobuf wire format by hand. Replies go through
 * a Writer, which leaves out default values except where an entry must keep its place. Requests go
 * through a Reader driven by read_fields, which looks up keys in a table of field specs and passes
 * known fields to a callback that fills the message; nested messages re-enter it through
 * read_nested. The Reader's position and limit are shared by all nesting levels, so a callback for
 * a message field must consume that message before returning. Errors gather their field path on
 * the way out.
 */
#include <brovand_api_grpc/codec.hpp>

#include <brovand_common/text.hpp>

#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace brovand_api_grpc::codec {

namespace {

std::unexpected<DecodeError> fail(std::string description) {
    return std::unexpected(DecodeError{std::move(description), {}});
}

}  // namespace

std::string_view wire_type_name(WireType type) {
    switch (type) {
        case WireType::Varint: return "Varint";
        case WireType::SixtyFourBit: return "SixtyFourBit";
        case WireType::LengthDelimited: return "LengthDelimited";
        case WireType::StartGroup: return "StartGroup";
        case WireType::EndGroup: return "EndGroup";
        case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "Varint";
}

// The path was filled from the inside out, so the innermost field is printed first. Bad text in a
// pool's url reads "failed to decode Protobuf message: Pool.url: SetPoolsRequest.pools: invalid
// string value: data is not UTF-8 encoded".
std::string DecodeError::text() const {
    std::string out = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : path) {
        out.append(message).append(".").append(field).append(": ");
    }
    out += description;
    return out;
}

// ---- writer -----------------------------------------------------------------

void Writer::varint(std::uint64_t value) {
    // Seven bits go into each byte, lowest group first, and the high bit says that more follow.
    // 300 becomes 0xAC 0x02, and 0 is a single zero byte.
    while (value >= 0x80) {
        m_out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    m_out.push_back(static_cast<char>(value));
}

// The wire type fills the low three bits and the field number the rest: field 12 as
// LengthDelimited is 12 * 8 + 2 = 98, or 0x62.
void Writer::key(std::uint32_t field, WireType type) {
    varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(type));
}

// Zero is the proto3 default and is not written; a reader takes the missing field as 0.
void Writer::uint_field(std::uint32_t field, std::uint64_t value) {
    if (value == 0) return;
    key(field, WireType::Varint);
    varint(value);
}

void Writer::bool_field(std::uint32_t field, bool value) {
    if (!value) return;
    key(field, WireType::Varint);
    varint(1);
}

void Writer::enum_field(std::uint32_t field, std::int32_t value) {
    if (value == 0) return;
    key(field, WireType::Varint);
    // Widened through int64 so that a negative value is sign-extended, as Protobuf requires; -1
    // then takes ten bytes.
    varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

void Writer::double_field(std::uint32_t field, double value) {
    // -0.0 compares equal to zero and stays out; a NaN does not.
    if (value == 0.0) return;
    key(field, WireType::SixtyFourBit);
    auto bits = std::bit_cast<std::uint64_t>(value);
    // Lowest byte first by shifting, so the result does not depend on the byte order of the host.
    for (int i = 0; i < 8; ++i) m_out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

void Writer::string_field(std::uint32_t field, std::string_view value) {
    if (value.empty()) return;
    bytes_field(field, value);
}

// Unlike string_field this writes an empty value too, as a key and a zero length. Repeated entries
// and nested messages rely on that, since dropping one would change the count or lose its
// presence.
void Writer::bytes_field(std::uint32_t field, std::string_view bytes) {
    key(field, WireType::LengthDelimited);
    varint(bytes.size());
    m_out.append(bytes);
}

// ---- reader -----------------------------------------------------------------

std::expected<std::uint64_t, std::string> Reader::varint() {
    std::uint64_t value = 0;
    // m_pos must not exceed the data size, or this unsigned difference wraps. The bound is the
    // whole buffer and not the current limit; read_nested checks for an overrun of the limit
    // afterwards.
    const std::size_t available = m_data.size() - m_pos;
    const std::size_t most = available < 10 ? available : 10;
    for (std::size_t count = 0; count < most; ++count) {
        const auto byte = static_cast<std::uint8_t>(m_data[m_pos++]);
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (count * 7);
        if (byte <= 0x7F) {
            // Nine bytes carry 63 bits, so the tenth may add only the top one. From 0x02 on the
            // value would not fit in 64 bits.
            if (count == 9 && byte >= 0x02) return std::unexpected(std::string("invalid varint"));
            return value;
        }
    }
    // Reached when the data ends in mid-value or when ten bytes all ask for another.
    return std::unexpected(std::string("invalid varint"));
}

// Reads a little-endian number of width bytes, at most 8. On underflow the position does not move.
std::expected<std::uint64_t, std::string> Reader::fixed(std::size_t width) {
    if (m_data.size() - m_pos < width) return std::unexpected(std::string("buffer underflow"));
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(m_data[m_pos + i])) << (8 * i);
    }
    m_pos += width;
    return value;
}

std::expected<std::string_view, std::string> Reader::length_delimited() {
    auto length = varint();
    if (!length) return std::unexpected(length.error());
    // Compared with what is left rather than added to m_pos, so a huge length cannot overflow the
    // sum.
    if (*length > m_data.size() - m_pos) return std::unexpected(std::string("buffer underflow"));
    // The view points into the input buffer and is valid only as long as that buffer; string_value
    // makes the copy that messages keep.
    std::string_view bytes = m_data.substr(m_pos, static_cast<std::size_t>(*length));
    m_pos += static_cast<std::size_t>(*length);
    return bytes;
}

namespace {

struct Key {
    std::uint32_t number;
    WireType type;
};

// Splits a key into its number and type and refuses keys wider than 32 bits, types 6 and 7, and
// field number 0. The byte 0x0A is 10, so it gives number 1 and type 2, LengthDelimited.
std::expected<Key, std::string> read_key(Reader& reader) {
    auto key = reader.varint();
    if (!key) return std::unexpected(key.error());
    if (*key > 0xFFFFFFFFULL) return std::unexpected("invalid key value: " + std::to_string(*key));
    const std::uint64_t type = *key & 7;
    if (type > 5) return std::unexpected("invalid wire type value: " + std::to_string(type));
    const auto number = static_cast<std::uint32_t>(*key >> 3);
    if (number == 0) return std::unexpected(std::string("invalid tag value: 0"));
    return Key{number, static_cast<WireType>(type)};
}

// Consumes the value of a field that the spec table does not list, so that newer clients can send
// more than is known here. The check on depth comes first, so even a scalar needs a depth of at
// least 1.
std::expected<void, std::string> skip_field(Reader& reader, Key key, int depth) {
    if (depth <= 0) return std::unexpected(std::string("recursion limit reached"));
    switch (key.type) {
        case WireType::Varint: {
            auto value = reader.varint();
            if (!value) return std::unexpected(value.error());
            return {};
        }
        case WireType::SixtyFourBit: {
            auto value = reader.fixed(8);
            if (!value) return std::unexpected(value.error());
            return {};
        }
        case WireType::ThirtyTwoBit: {
            auto value = reader.fixed(4);
            if (!value) return std::unexpected(value.error());
            return {};
        }
        case WireType::LengthDelimited: {
            auto value = reader.length_delimited();
            if (!value) return std::unexpected(value.error());
            return {};
        }
        case WireType::StartGroup:
            // A group has no length, so its fields are skipped one by one until the end key with
            // the same number. Each inner field costs one level of depth, which bounds the
            // recursion for groups within groups.
            for (;;) {
                auto inner = read_key(reader);
                if (!inner) return std::unexpected(inner.error());
                if (inner->type == WireType::EndGroup) {
                    if (inner->number != key.number) return std::unexpected(std::string("unexpected end group tag"));
                    return {};
                }
                auto skipped = skip_field(reader, *inner, depth - 1);
                if (!skipped) return skipped;
            }
        case WireType::EndGroup: return std::unexpected(std::string("unexpected end group tag"));
    }
    return {};
}

}  // namespace

// Loops over the fields up to the reader's limit. Fields may come in any order and may repeat;
// on_field is called once for each known occurrence and decides whether a repeat replaces, merges
// or appends. It receives the position in the spec table, not the field number.
std::expected<void, DecodeError> read_fields(Reader& reader, std::string_view message_name,
                                             std::span<const FieldSpec> fields, const OnField& on_field, int depth) {
    while (!reader.at_limit()) {
        auto key = read_key(reader);
        if (!key) return fail(key.error());
        std::size_t index = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].number == key->number) {
                index = i;
                break;
            }
        }
        if (index == fields.size()) {
            auto skipped = skip_field(reader, *key, depth);
            // No path entry is added here or for a bad key, since there is no known field to name.
            if (!skipped) return fail(skipped.error());
            continue;
        }
        const FieldSpec& spec = fields[index];
        // Adds this level's message and field to an error. An error from a nested message already
        // holds the inner entries, so the outer one lands behind them.
        auto failed = [&](DecodeError error) -> std::expected<void, DecodeError> {
            error.path.emplace_back(message_name, spec.name);
            return std::unexpected(std::move(error));
        };
        // A known number with another wire type is an error, not an unknown field to skip.
        if (key->type != spec.type) {
            return failed(DecodeError{std::string("invalid wire type: ") + std::string(wire_type_name(key->type)) +
                                          " (expected " + std::string(wire_type_name(spec.type)) + ")",
                                      {}});
        }
        FieldValue value;
        value.number = key->number;
        value.type = key->type;
        // For a nested message nothing is read here: the reader still stands at the length prefix,
        // and on_field must go through read_nested. Otherwise the next turn of the loop would take
        // the payload for keys.
        if (!spec.message) {
            std::expected<void, std::string> read;
            switch (spec.type) {
                case WireType::Varint: {
                    auto v = reader.varint();
                    if (v) value.scalar = *v;
                    else read = std::unexpected(v.error());
                    break;
                }
                case WireType::SixtyFourBit: {
                    auto v = reader.fixed(8);
                    if (v) value.scalar = *v;
                    else read = std::unexpected(v.error());
                    break;
                }
                case WireType::ThirtyTwoBit: {
                    auto v = reader.fixed(4);
                    if (v) value.scalar = *v;
                    else read = std::unexpected(v.error());
                    break;
                }
                case WireType::LengthDelimited: {
                    auto v = reader.length_delimited();
                    if (v) value.bytes = *v;
                    else read = std::unexpected(v.error());
                    break;
                }
                case WireType::StartGroup:
                case WireType::EndGroup: break;
            }
            if (!read) return failed(DecodeError{read.error(), {}});
        }
        auto handled = on_field(index, value, reader, depth);
        if (!handled) return failed(std::move(handled.error()));
    }
    return {};
}

// Reads a length-prefixed message by narrowing the reader's limit to its end while read_fields
// runs. Each level passes on one less depth, so nesting stops with an error instead of exhausting
// the stack.
std::expected<void, DecodeError> read_nested(Reader& reader, std::string_view message_name,
                                             std::span<const FieldSpec> fields, const OnField& on_field, int depth) {
    if (depth <= 0) return fail("recursion limit reached");
    auto length = reader.varint();
    if (!length) return fail(length.error());
    if (*length > reader.size() - reader.position()) return fail("buffer underflow");
    const std::size_t outer = reader.limit();
    const std::size_t end = reader.position() + static_cast<std::size_t>(*length);
    reader.set_limit(end);
    auto read = read_fields(reader, message_name, fields, on_field, depth - 1);
    // Restored before the result is looked at, so the limit is right again on the error path as
    // well.
    reader.set_limit(outer);
    if (!read) return read;
    // The single reads are bounded by the whole buffer, so a field can run past the end of its
    // message. If a message of length 3 holds a string that claims 10 bytes, the position ends up
    // beyond end and is caught here.
    if (reader.position() != end) return fail("delimited length exceeded");
    return {};
}

// Protobuf strings must be UTF-8, and the check comes before the copy.
std::expected<std::string, DecodeError> string_value(const FieldValue& value) {
    if (!brovand_common::text::is_valid_utf8(value.bytes)) {
        return fail("invalid string value: data is not UTF-8 encoded");
    }
    return std::string(value.bytes);
}

// ---- brova.v1 replies -------------------------------------------------------

namespace {

// Shared by the plain TunerMode reply and the one nested in SetTunerModeResult, so both keep the
// same field numbers.
void write_tuner_mode(Writer& out, const TunerMode& message) {
    out.string_field(1, message.mode);
    out.uint_field(2, message.power_target_watts);
    out.double_field(3, message.hashrate_target_ths);
    out.uint_field(4, message.manual_freq_mhz);
    out.uint_field(5, message.manual_voltage_mv);
}

template <class F>
void nested(Writer& out, std::uint32_t field, F&& write) {
    Writer inner;
    write(inner);
    out.bytes_field(field, inner.bytes());
}

}  // namespace

std::string encode(const MinerStatus& message) {
    Writer out;
    out.string_field(1, message.firmware_version);
    out.string_field(2, message.platform_marker);
    out.string_field(3, message.chip_family);
    out.double_field(4, message.hashrate_ths);
    out.uint_field(5, message.chain_count);
    out.uint_field(6, message.chain_alive_count);
    out.uint_field(7, message.uptime_seconds);
    out.string_field(8, message.mining_state);
    out.double_field(9, message.wall_power_watts);
    out.string_field(10, message.power_source);
    // Packed form: one field holds all the values back to back, without keys. Zeros stay in, so
    // positions are kept; {500, 0} gives the payload 0xF4 0x03 0x00.
    if (!message.chain_frequency_mhz.empty()) {
        Writer packed;
        for (const std::uint32_t mhz : message.chain_frequency_mhz) packed.varint(mhz);
        out.bytes_field(11, packed.bytes());
    }
    // Every entry, the empty ones too: the list lines up with the chains.
    for (const std::string& failure : message.chain_failure) out.bytes_field(12, failure);
    return out.take();
}

std::string encode(const RebootResult& message) {
    Writer out;
    out.bool_field(1, message.acknowledged);
    out.string_field(2, message.detail);
    return out.take();
}

std::string encode(const TunerMode& message) {
    Writer out;
    write_tuner_mode(out, message);
    return out.take();
}

std::string encode(const SetTunerModeResult& message) {
    Writer out;
    out.bool_field(1, message.acknowledged);
    out.string_field(2, message.detail);
    // Written whenever the mode is present, even if its fields are all defaults, so the client can
    // tell a default mode from a missing one.
    if (message.active_mode) nested(out, 3, [&](Writer& w) { write_tuner_mode(w, *message.active_mode); });
    return out.take();
}

std::string encode(const TunerConstraints& message) {
    Writer out;
    out.string_field(1, message.chip_family);
    if (const auto& band = message.frequency_band) {
        nested(out, 2, [&](Writer& w) {
            // Zeros are omitted inside nested messages too. A fan envelope of 0 to 100 carries
            // only its maximum on the wire.
            w.uint_field(1, band->min_mhz);
            w.uint_field(2, band->max_mhz);
            w.uint_field(3, band->step_mhz);
        });
    }
    if (const auto& volts = message.voltage_envelope) {
        nested(out, 3, [&](Writer& w) {
            w.uint_field(1, volts->min_mv);
            w.uint_field(2, volts->max_mv);
        });
    }
    if (const auto& fans = message.fan_envelope) {
        nested(out, 4, [&](Writer& w) {
            w.uint_field(1, fans->min_pwm);
            w.uint_field(2, fans->max_pwm);
        });
    }
    out.enum_field(5, static_cast<std::int32_t>(message.mode));
    out.string_field(6, message.source);
    return out.take();
}

std::string encode(const PoolList& message) {
    Writer out;
    for (const Pool& pool : message.pools) {
        nested(out, 1, [&](Writer& w) {
            w.string_field(1, pool.url);
            w.string_field(2, pool.worker);
            w.string_field(3, pool.password.expose());
            w.uint_field(4, pool.priority);
        });
    }
    return out.take();
}

std::string encode(const FanState& message) {
    Writer out;
    // One field 1 entry per fan, in list order; a fan with only default values still yields an
    // empty entry.
    for (const Fan& fan : message.fans) {
        nested(out, 1, [&](Writer& w) {
            w.uint_field(1, fan.index);
            w.uint_field(2, fan.rpm);
            w.uint_field(3, fan.pwm);
            w.bool_field(4, fan.failed);
        });
    }
    out.string_field(2, message.control_mode);
    out.uint_field(3, message.home_cap_pwm);
    return out.take();
}

std::string encode(const SetFanModeResult& message) {
    Writer out;
    out.bool_field(1, message.acknowledged);
    out.string_field(2, message.detail);
    out.uint_field(3, message.applied_pwm);
    return out.take();
}

std::string encode(const LocateResult& message) {
    Writer out;
    out.bool_field(1, message.acknowledged);
    out.string_field(2, message.detail);
    out.string_field(3, message.led_state);
    return out.take();
}

// ---- brova.v1 requests ------------------------------------------------------

namespace {

using V = WireType;

// merge_tuner_mode switches on the position in this table, so the rows and its cases must change
// together.
constexpr std::array<FieldSpec, 5> TUNER_MODE_FIELDS{{
    {1, V::LengthDelimited, "mode"},
    {2, V::Varint, "power_target_watts"},
    {3, V::SixtyFourBit, "hashrate_target_ths"},
    {4, V::Varint, "manual_freq_mhz"},
    {5, V::Varint, "manual_voltage_mv"},
}};

// decode_set_pools_request tells the fields apart by position here: 0 is the url, 1 the worker, 3
// the priority, and the remaining one the password.
constexpr std::array<FieldSpec, 4> POOL_FIELDS{{
    {1, V::LengthDelimited, "url"},
    {2, V::LengthDelimited, "worker"},
    {3, V::LengthDelimited, "password"},
    {4, V::Varint, "priority"},
}};

// Protobuf cuts an overlong varint for a 32-bit field down to its low bits instead of refusing it:
// 0x100000001 is read as 1.
std::uint32_t low32(std::uint64_t value) { return static_cast<std::uint32_t>(value & 0xFFFFFFFFULL); }

// on_field fills message by reference while the fields are read. It is moved out only after the
// whole input was accepted, so a caller never gets a half-filled one.
template <class T>
Decoded<T> top_level(std::string_view data, std::string_view name, std::span<const FieldSpec> fields, T& message,
                     const OnField& on_field) {
    Reader reader(data);
    auto read = read_fields(reader, name, fields, on_field, RECURSION_LIMIT);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(message);
}

// Sets one field and leaves the others alone, which makes a repeated message merge: the last
// occurrence of each field wins.
std::expected<void, DecodeError> merge_tuner_mode(TunerMode& mode, std::size_t index, const FieldValue& value) {
    switch (index) {
        case 0: {
            auto text = string_value(value);
            if (!text) return std::unexpected(std::move(text.error()));
            mode.mode = std::move(*text);
            break;
        }
        case 1: mode.power_target_watts = low32(value.scalar); break;
        case 2: mode.hashrate_target_ths = std::bit_cast<double>(value.scalar); break;
        case 3: mode.manual_freq_mhz = low32(value.scalar); break;
        case 4: mode.manual_voltage_mv = low32(value.scalar); break;
        default: break;
    }
    return {};
}

}  // namespace

// With no specs every field is unknown and skipped, so the callback is never reached. Malformed
// input still fails.
Decoded<Empty> decode_empty(std::string_view data) {
    Empty message;
    OnField none = [](std::size_t, const FieldValue&, Reader&, int) -> std::expected<void, DecodeError> { return {}; };
    return top_level(data, "Empty", {}, message, none);
}

Decoded<SetTunerModeRequest> decode_set_tuner_mode_request(std::string_view data) {
    static constexpr std::array<FieldSpec, 1> FIELDS{{{1, V::LengthDelimited, "mode", true}}};
    SetTunerModeRequest message;
    OnField on_field = [&](std::size_t, const FieldValue&, Reader& reader, int depth) {
        // A second copy merges into the first.
        if (!message.mode) message.mode.emplace();
        OnField inner = [&](std::size_t index, const FieldValue& value, Reader&, int) {
            return merge_tuner_mode(*message.mode, index, value);
        };
        return read_nested(reader, "TunerMode", TUNER_MODE_FIELDS, inner, depth);
    };
    return top_level(data, "SetTunerModeRequest", FIELDS, message, on_field);
}

Decoded<SetPoolsRequest> decode_set_pools_request(std::string_view data) {
    static constexpr std::array<FieldSpec, 1> FIELDS{{{1, V::LengthDelimited, "pools", true}}};
    SetPoolsRequest message;
    OnField on_field = [&](std::size_t, const FieldValue&, Reader& reader,
                           int depth) -> std::expected<void, DecodeError> {
        // Counted before the element is built: a 4 MiB message of empty
        // pools would otherwise become two million of them.
        if (message.pools.size() == MAX_SET_POOLS) {
            // Exactly MAX_SET_POOLS entries are accepted; the next one ends the decoding.
            DecodeError refused{fmt::format("more than {} pools; a configuration holds at most {}", MAX_SET_POOLS,
                                            MAX_SET_POOLS),
                                {}};
            // Lets the caller tell a refusal for size from data that could not be parsed.
            refused.over_limit = true;
            return std::unexpected(std::move(refused));
        }
        // Each occurrence adds a new pool, unlike the tuner mode, where a repeat merges. The
        // reference stays valid because nothing else is added until read_nested returns.
        Pool& pool = message.pools.emplace_back();
        OnField inner = [&](std::size_t index, const FieldValue& value, Reader&,
                            int) -> std::expected<void, DecodeError> {
            if (index == 3) {
                pool.priority = low32(value.scalar);
                return {};
            }
            auto text = string_value(value);
            if (!text) return std::unexpected(std::move(text.error()));
            if (index == 0) pool.url = std::move(*text);
            else if (index == 1) pool.worker = std::move(*text);
            else pool.password = brovand_common::SecretString(std::move(*text));
            return {};
        };
        return read_nested(reader, "Pool", POOL_FIELDS, inner, depth);
    };
    return top_level(data, "SetPoolsRequest", FIELDS, message, on_field);
}

// Takes manual_pwm as sent, without a range check; the home cap is applied later, in
// calls::set_fan_mode.
Decoded<SetFanModeRequest> decode_set_fan_mode_request(std::string_view data) {
    static constexpr std::array<FieldSpec, 2> FIELDS{{{1, V::LengthDelimited, "mode"}, {2, V::Varint, "manual_pwm"}}};
    SetFanModeRequest message;
    OnField on_field = [&](std::size_t index, const FieldValue& value, Reader&,
                           int) -> std::expected<void, DecodeError> {
        if (index == 1) {
            message.manual_pwm = low32(value.scalar);
            return {};
        }
        auto text = string_value(value);
        if (!text) return std::unexpected(std::move(text.error()));
        message.mode = std::move(*text);
        return {};
    };
    return top_level(data, "SetFanModeRequest", FIELDS, message, on_field);
}

Decoded<LocateRequest> decode_locate_request(std::string_view data) {
    static constexpr std::array<FieldSpec, 2> FIELDS{{{1, V::Varint, "duration_seconds"}, {2, V::Varint, "off"}}};
    LocateRequest message;
    OnField on_field = [&](std::size_t index, const FieldValue& value, Reader&,
                           int) -> std::expected<void, DecodeError> {
        // For off, a bool on the wire, any varint other than zero counts as true.
        if (index == 0) message.duration_seconds = low32(value.scalar);
        else message.off = value.scalar != 0;
        return {};
    };
    return top_level(data, "LocateRequest", FIELDS, message, on_field);
}

// Puts the gRPC prefix in front of a message: a zero byte for "not compressed", then the length as
// four bytes, highest first. A message of 300 bytes starts with 00 00 00 01 2C. The size has to
// fit in 32 bits.
std::string frame(std::string_view message) {
    std::string out(5, '\0');
    const auto length = static_cast<std::uint32_t>(message.size());
    out[1] = static_cast<char>((length >> 24) & 0xFF);
    out[2] = static_cast<char>((length >> 16) & 0xFF);
    out[3] = static_cast<char>((length >> 8) & 0xFF);
    out[4] = static_cast<char>(length & 0xFF);
    out.append(message);
    return out;
}

}  // namespace brovand_api_grpc::codec
