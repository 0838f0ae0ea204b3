/*
 * Shows GTK's folder chooser without filters, blocks the calling thread until it is answered, and
 * reduces the answer to a FolderChoice.
 */
#include "platform/folder_picker.hpp"

#include "gtk_dialogs.hpp"

namespace platform {
namespace {

class GtkFolderPicker final : public FolderPicker {
  public:
    FolderChoice pick_folder() override {
        return folder_choice_of(gtk::choose(gtk::Chooser::Folder, {}));
    }
};

}  // namespace

std::shared_ptr<FolderPicker> system_folder_picker() { return std::make_shared<GtkFolderPicker>(); }

}  // namespace platform
