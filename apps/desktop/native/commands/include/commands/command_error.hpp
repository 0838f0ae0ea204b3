// The one form in which a failure reaches the interface: a stable machine
// code and a user-facing message, and the fixed translations of the lower
// layers' errors into it.
#pragma once

#include <string>
#include <string_view>

#include "download_core/errors.hpp"
#include "persistence/error.hpp"

namespace commands {

struct CommandError {
    std::string code;     // stable, never shown to the user
    std::string message;  // one sentence for the user

    static CommandError make(std::string_view code, std::string_view message) {
        return CommandError{std::string(code), std::string(message)};
    }

    friend bool operator==(const CommandError&, const CommandError&) = default;
};

// The wire form: {"code":...,"message":...}, in that order.
std::string to_json(const CommandError& error);

// The download rules' error: its code, and its own display text.
CommandError from_core_error(const download_core::DomainError& error);

// The store's error; a database text never reaches the interface.
CommandError from_store_error(const persistence::StoreError& error);

// "destination_unavailable": the folder could not be created, the recorded
// destinations not read, no free name found, or the row not stored.
CommandError destination_unavailable();

}  // namespace commands
