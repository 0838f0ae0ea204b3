// What a file dialog handed back, and the one place it becomes a picker's
// answer. A path that is not valid UTF-8 is refused as a whole (read as no
// choice), never altered: an altered path would name another entry.
#pragma once

#include <optional>
#include <string>

#include "platform/desktop.hpp"
#include "platform/folder_picker.hpp"

namespace platform {

struct DialogAnswer {
    enum class End {
        NotShown,   // no dialog could be shown (no display, toolkit gone)
        Cancelled,  // closed without a choice
        Accepted,
    };
    End end = End::NotShown;
    std::optional<std::string> path;  // the chosen entry's local path, as bytes
    std::optional<std::string> uri;   // its address when it has no local path
};

FolderChoice folder_choice_of(const DialogAnswer& answer);
PickResult pick_result_of(const DialogAnswer& answer);

}  // namespace platform
