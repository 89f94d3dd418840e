#pragma once
// Text that must never reach a log, a console or a test report in the clear:
// pool and API passwords, tokens, API keys. It compares and reads like a
// string, but every printed form shows "***" (empty text prints as empty).

#include <brovand_common/decode.hpp>

#include <brovand_common/fmt.hpp>

#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace brovand_common {

class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string value) : m_value(std::move(value)) {}
    explicit SecretString(std::string_view value) : m_value(value) {}
    explicit SecretString(const char* value) : m_value(value) {}

    // The secret itself, for the one place that must send it.
    [[nodiscard]] const std::string& expose() const { return m_value; }
    [[nodiscard]] bool empty() const { return m_value.empty(); }
    // What every printed form shows.
    [[nodiscard]] std::string_view redacted() const { return m_value.empty() ? std::string_view() : "***"; }

    friend bool operator==(const SecretString&, const SecretString&) = default;
    friend bool operator==(const SecretString& a, std::string_view b) { return a.m_value == b; }

    // Streams and GoogleTest printers.
    friend std::ostream& operator<<(std::ostream& os, const SecretString& s) { return os << s.redacted(); }

private:
    std::string m_value;
};

// Read from configuration and JSON exactly like a string.
[[nodiscard]] decode::ReadResult<SecretString> decode_value(std::type_identity<SecretString>, const decode::Context& ctx,
                                                            const decode::Node& node);

}  // namespace brovand_common

template <>
struct fmt::formatter<brovand_common::SecretString> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const brovand_common::SecretString& s, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(s.redacted(), ctx);
    }
};
