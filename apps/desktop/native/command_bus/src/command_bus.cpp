/*
 * Finds a command by its exact name in an ordered map and passes back its handler's answer, or a
 * refusal when there is none. The text form of invoke only prepares the arguments and then hands
 * over to the pointer form, which runs the handler on the caller's thread. No lock guards the map,
 * which is why registration has to be over before calls overlap.
 */
#include "command_bus/command_bus.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "contract/json_writer.hpp"

namespace command_bus {

std::string rejection_json(const Rejection& rejection) {
    if (const auto* error = std::get_if<commands::CommandError>(&rejection)) {
        return commands::to_json(*error);
    }
    return contract::quoted(std::get<Refusal>(rejection).text);
}

std::string unknown_command_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

void CommandBus::add(std::string name, Handler handler) {
    // emplace leaves the existing entry alone, so the first handler survives the throw.
    if (!handlers_.emplace(std::move(name), std::move(handler)).second) {
        throw std::logic_error("a command was registered twice");
    }
}

Answer CommandBus::invoke(std::string_view name, const contract::Value* arguments) const {
    const auto handler = handlers_.find(name);
    if (handler == handlers_.end()) {
        return std::unexpected(Rejection{Refusal{unknown_command_text(name)}});
    }
    return handler->second(arguments);
}

Answer CommandBus::invoke(std::string_view name, std::string_view arguments_json) const {
    // Blank text counts as empty: " \n" also arrives as nullptr.
    if (arguments_json.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return invoke(name, nullptr);
    }
    auto arguments = contract::parse_json(arguments_json);
    if (!arguments) {
        // Raw bytes: there is no argument object to take a key from.
        contract::Value raw;
        raw.kind = contract::Value::Kind::String;
        raw.text = std::string(arguments_json);
        return invoke(name, &raw);
    }
    // The parsed value lives only until this call returns, so a handler must not keep the pointer.
    return invoke(name, &*arguments);
}

bool CommandBus::contains(std::string_view name) const { return handlers_.contains(name); }

std::vector<std::string> CommandBus::names() const {
    std::vector<std::string> out;
    for (const auto& [name, handler] : handlers_) out.push_back(name);
    return out;
}

}  // namespace command_bus
