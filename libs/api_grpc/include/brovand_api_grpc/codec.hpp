#pragma once
// The protocol-buffer wire form of the brova.v1 messages: an encoder per
// reply, a decoder per request, and the low-level reader and writer that the
// reflection service shares. Replies are written in field order with every
// scalar at its default left out (a negative-zero double counts as zero, a
// NaN does not); present sub-messages are written even when empty.

#include <brovand_api_grpc/messages.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand_api_grpc::codec {

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

[[nodiscard]] std::string_view wire_type_name(WireType type);

// Why a request did not decode: the description and, innermost first, the
// message and field it happened in.
struct DecodeError {
    std::string description;
    std::vector<std::pair<std::string_view, std::string_view>> path;
    // A well-formed message that asks for more than the daemon can hold (the
    // call answers INVALID_ARGUMENT rather than INTERNAL).
    bool over_limit = false;

    // "failed to decode Protobuf message: TunerMode.power_target_watts: "
    // "SetTunerModeRequest.mode: invalid wire type: ..."
    [[nodiscard]] std::string text() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// ---- writer -----------------------------------------------------------------

class Writer {
public:
    void varint(std::uint64_t value);
    void key(std::uint32_t field, WireType type);
    // Written only when not at the default.
    void uint_field(std::uint32_t field, std::uint64_t value);
    void bool_field(std::uint32_t field, bool value);
    void enum_field(std::uint32_t field, std::int32_t value);
    void double_field(std::uint32_t field, double value);
    void string_field(std::uint32_t field, std::string_view value);
    // Always written (a present message, a repeated element, an element of
    // a repeated bytes field).
    void bytes_field(std::uint32_t field, std::string_view bytes);

    [[nodiscard]] std::string take() { return std::move(m_out); }
    [[nodiscard]] const std::string& bytes() const { return m_out; }

private:
    std::string m_out;
};

// ---- reader -----------------------------------------------------------------

// One field value as the reader met it; a sub-message field carries no value
// (its handler reads it with read_nested).
struct FieldValue {
    std::uint32_t number = 0;
    WireType type = WireType::Varint;
    std::uint64_t scalar = 0;  // Varint, SixtyFourBit (raw bits), ThirtyTwoBit
    std::string_view bytes;    // LengthDelimited
};

// A field the message declares.
struct FieldSpec {
    std::uint32_t number;
    WireType type;
    std::string_view name;
    // A sub-message: read in place so its bounds and depth are checked.
    bool message = false;
};

// The input of one top-level decode.
class Reader {
public:
    explicit Reader(std::string_view data) : m_data(data), m_limit(data.size()) {}

    [[nodiscard]] bool at_limit() const { return m_pos >= m_limit; }
    [[nodiscard]] std::expected<std::uint64_t, std::string> varint();
    [[nodiscard]] std::expected<std::uint64_t, std::string> fixed(std::size_t width);
    [[nodiscard]] std::expected<std::string_view, std::string> length_delimited();
    [[nodiscard]] std::size_t position() const { return m_pos; }
    [[nodiscard]] std::size_t limit() const { return m_limit; }
    void set_limit(std::size_t limit) { m_limit = limit; }
    [[nodiscard]] std::size_t size() const { return m_data.size(); }

private:
    std::string_view m_data;
    std::size_t m_pos = 0;
    std::size_t m_limit = 0;
};

// The handler of declared fields: the index of the field's spec, its value.
// A failure is the description (and the inner path, for a sub-message).
using OnField = std::function<std::expected<void, DecodeError>(std::size_t, const FieldValue&, Reader&, int depth)>;

// The nesting budget of one top-level decode.
inline constexpr int RECURSION_LIMIT = 100;

// Reads fields up to the reader's limit: declared ones go to `on_field`
// (which gets a sub-message's reader at its length prefix), a declared field
// with another wire type fails, undeclared ones are skipped.
[[nodiscard]] std::expected<void, DecodeError> read_fields(Reader& reader, std::string_view message_name,
                                                           std::span<const FieldSpec> fields, const OnField& on_field,
                                                           int depth);
// Reads one length-prefixed sub-message at the reader's position.
[[nodiscard]] std::expected<void, DecodeError> read_nested(Reader& reader, std::string_view message_name,
                                                           std::span<const FieldSpec> fields, const OnField& on_field,
                                                           int depth);
// The text of a string field; fails when it is not UTF-8.
[[nodiscard]] std::expected<std::string, DecodeError> string_value(const FieldValue& value);

// ---- brova.v1 ---------------------------------------------------------------

[[nodiscard]] std::string encode(const MinerStatus& message);
[[nodiscard]] std::string encode(const RebootResult& message);
[[nodiscard]] std::string encode(const TunerMode& message);
[[nodiscard]] std::string encode(const SetTunerModeResult& message);
[[nodiscard]] std::string encode(const TunerConstraints& message);
[[nodiscard]] std::string encode(const PoolList& message);
[[nodiscard]] std::string encode(const FanState& message);
[[nodiscard]] std::string encode(const SetFanModeResult& message);
[[nodiscard]] std::string encode(const LocateResult& message);

[[nodiscard]] Decoded<Empty> decode_empty(std::string_view data);
[[nodiscard]] Decoded<SetTunerModeRequest> decode_set_tuner_mode_request(std::string_view data);
// The pools a configuration holds (the pool save refuses more); a request
// with more is refused while decoding, as over_limit.
inline constexpr std::size_t MAX_SET_POOLS = 3;
[[nodiscard]] Decoded<SetPoolsRequest> decode_set_pools_request(std::string_view data);
[[nodiscard]] Decoded<SetFanModeRequest> decode_set_fan_mode_request(std::string_view data);
[[nodiscard]] Decoded<LocateRequest> decode_locate_request(std::string_view data);

// The frame one message travels in: flag 0, big-endian length, the bytes.
[[nodiscard]] std::string frame(std::string_view message);

}  // namespace brovand_api_grpc::codec
