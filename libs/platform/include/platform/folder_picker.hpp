// The desktop's folder picker behind a narrow seam: one question, one
// answer. The commands never see the dialog toolkit.
#pragma once

#include <memory>
#include <string>

namespace platform {

struct FolderChoice {
    enum class Kind {
        Closed,     // the picker ended without answering
        Cancelled,  // the user chose no folder
        Path,       // `location` is a path
        Url,        // `location` is a URL the picker gave instead of a path
    };
    Kind kind = Kind::Cancelled;
    std::string location;
};

class FolderPicker {
  public:
    virtual ~FolderPicker() = default;
    // Shows the picker (no title, no starting folder, no filters) and waits
    // for its answer.
    virtual FolderChoice pick_folder() = 0;
};

// The system's picker: a GTK file chooser. Where no dialog can be shown (no
// display) it answers Closed.
std::shared_ptr<FolderPicker> system_folder_picker();

}  // namespace platform
