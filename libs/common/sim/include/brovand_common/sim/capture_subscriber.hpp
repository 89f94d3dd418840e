#pragma once
// Records log events for assertions. While it lives it takes the place of the
// process-wide subscriber (nesting restores the outer one at scope end); the
// production install-once rule is untouched.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brovand_common/log.hpp>

namespace brovand_common::sim {

struct CapturedField {
    std::string name;
    log::FieldKind kind;
    std::string value;
    friend bool operator==(const CapturedField&, const CapturedField&) = default;
};

struct CapturedEvent {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<CapturedField> fields;
    std::string body;  // the line body, "target: message k=v"

    // The field's value as recorded (text unquoted), if present.
    [[nodiscard]] std::optional<std::string> field(std::string_view name) const;
};

class CaptureSubscriber final : public log::Subscriber {
public:
    // Records events at `min_level` and above, for every target.
    explicit CaptureSubscriber(log::Level min_level = log::Level::Trace);
    ~CaptureSubscriber() override;
    CaptureSubscriber(const CaptureSubscriber&) = delete;
    CaptureSubscriber& operator=(const CaptureSubscriber&) = delete;

    void set_level(log::Level min_level);

    [[nodiscard]] std::vector<CapturedEvent> events() const;
    // Events whose message equals `message`.
    [[nodiscard]] std::vector<CapturedEvent> with_message(std::string_view message) const;
    [[nodiscard]] bool contains(std::string_view message) const;
    void clear();

    [[nodiscard]] std::optional<log::Level> max_level() const noexcept override;
    [[nodiscard]] bool enabled(log::Level level, std::string_view target) const noexcept override;
    void on_event(const log::Event& event) noexcept override;

private:
    mutable std::mutex m_mutex;
    log::Level m_level;
    std::vector<CapturedEvent> m_events;
    log::Subscriber* m_previous = nullptr;
};

}  // namespace brovand_common::sim
