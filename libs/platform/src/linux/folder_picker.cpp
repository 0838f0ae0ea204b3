#include "platform/folder_picker.hpp"

namespace platform {
namespace {

class UnavailablePicker final : public FolderPicker {
  public:
    FolderChoice pick_folder() override { return FolderChoice{FolderChoice::Kind::Closed, {}}; }
};

}  // namespace

std::shared_ptr<FolderPicker> system_folder_picker() {
    return std::make_shared<UnavailablePicker>();
}

}  // namespace platform
