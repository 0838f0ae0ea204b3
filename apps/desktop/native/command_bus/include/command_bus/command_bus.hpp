// Commands by name, independent of any window: `invoke(name, arguments)`
// answers with the command's JSON result, its CommandError, or the plain
// refusal text of a call that never reached a command (an unknown name,
// an argument that could not be read). Events go out through an EventSink
// as an event name and a JSON payload.
//
// Every command is registered before the first call; afterwards the bus is
// only read, so calls may run on several threads at once. A command body
// blocks on the store: run `invoke` off the event loop (the blocking pool).
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "commands/command_error.hpp"
#include "contract/json_value.hpp"
#include "contract/requests.hpp"
#include "contract/results.hpp"

namespace command_bus {

// The frame's own refusal: plain text, never a CommandError.
struct Refusal {
    std::string text;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

using Rejection = std::variant<commands::CommandError, Refusal>;

// A success is the answer's JSON text ("null" for nothing).
using Answer = std::expected<std::string, Rejection>;

// How a rejection travels: {"code":...,"message":...}, or a JSON string.
std::string rejection_json(const Rejection& rejection);

// Where pushed events go.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // Hands on what was emitted so far, for a sink that holds events back
    // for a moment: the process is about to end or be replaced. Waits a
    // bounded time.
    virtual void flush() {}
};

// Drops every event.
class NullSink final : public EventSink {
  public:
    void emit(std::string_view, std::string) override {}
};

// Sends one payload record under its event name.
template <class Payload>
void send(EventSink& sink, std::string_view event, const Payload& payload) {
    sink.emit(event, contract::serialize(payload));
}

// A command body's answer: a record, a list, an optional one, a text, or
// nullptr for JSON null; or a CommandError.
template <class T>
using Result = std::expected<T, commands::CommandError>;

class CommandBus {
  public:
    // The call's argument object (nullptr when the call carried none).
    using Handler = std::function<Answer(const contract::Value* arguments)>;

    explicit CommandBus(std::shared_ptr<EventSink> events = std::make_shared<NullSink>())
        : events_(std::move(events)) {}

    EventSink& events() const { return *events_; }

    // Registers `name` (exact, case-sensitive). A second registration of
    // one name is a programming error.
    void add(std::string name, Handler handler);

    // A command without input: every argument is ignored.
    template <class F>
    void add_plain(std::string name, F body) {
        add(std::move(name), [body = std::move(body)](const contract::Value*) -> Answer {
            return to_answer(body());
        });
    }

    // A command that reads its request record R under "request" (or the
    // page under "page" for contract::ExternalPage) before its body runs.
    template <class R, class F>
    void add_request(std::string name, F body) {
        const std::string key = std::is_same_v<R, contract::ExternalPage> ? "page" : "request";
        add(name, [name, key, body = std::move(body)](const contract::Value* arguments) -> Answer {
            auto request = contract::read_argument<R>(name, key, arguments);
            if (!request) return std::unexpected(Rejection{Refusal{std::move(request.error())}});
            return to_answer(body(std::move(*request)));
        });
    }

    // Unknown names, spelt in another case or with spaces included, are
    // refused as not found.
    Answer invoke(std::string_view name, const contract::Value* arguments) const;
    // The same with the arguments as JSON text: empty text is a call
    // without arguments, text that is no JSON is raw bytes (no object).
    Answer invoke(std::string_view name, std::string_view arguments_json) const;

    bool contains(std::string_view name) const;
    std::vector<std::string> names() const;

  private:
    template <class T>
    static Answer to_answer(Result<T> result) {
        if (!result) return std::unexpected(Rejection{std::move(result.error())});
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return std::string("null");
        } else {
            return contract::serialize(*result);
        }
    }

    std::shared_ptr<EventSink> events_;
    std::map<std::string, Handler, std::less<>> handlers_;
};

// The frame's text for a command that is not registered.
std::string unknown_command_text(std::string_view name);

}  // namespace command_bus
