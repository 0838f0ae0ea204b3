// The desktop's own facilities: the folder and file pickers, and the opener
// that hands a file, a folder entry or a web address to the user's default
// application. Each call blocks until the desktop has answered: call them
// off the event loop.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct FileFilter {
    std::string name;                     // "Text file"
    std::vector<std::string> extensions;  // without the dot: "txt"
};

// The dialog ended without delivering an answer.
struct PickerClosed {};

// A picked path; nothing when the user cancelled.
using PickResult = std::expected<std::optional<std::filesystem::path>, PickerClosed>;

class Pickers {
  public:
    virtual ~Pickers() = default;
    virtual PickResult pick_folder() = 0;
    virtual PickResult pick_file(std::span<const FileFilter> filters) = 0;
};

// Pickers for a build without a dialog toolkit: every pick reads as a
// cancel, so the commands answer null and change nothing.
std::shared_ptr<Pickers> unsupported_pickers();

// The GTK file choosers. Where no dialog can be shown (no display) every
// pick answers PickerClosed. A picked path that is not valid UTF-8 reads as
// no choice.
std::shared_ptr<Pickers> system_pickers();

// Ends the thread the GTK choosers run on; a later pick starts it again.
// Called before the process ends, while no chooser is open.
void close_pickers();

// Each call says whether the desktop accepted the request: its program
// exited with 0, or was still running after a few seconds (xdg-open can
// stay until the application it started is closed). A file is only ever
// handed to its default handler, never run.
class Opener {
  public:
    virtual ~Opener() = default;
    virtual bool open_path(const std::filesystem::path& path) = 0;
    // Shows the entry selected in its folder.
    virtual bool reveal_path(const std::filesystem::path& path) = 0;
    // Only http:// and https:// addresses are opened.
    virtual bool open_url(std::string_view url) = 0;
    // A link the person sent out of the window: http, https, mailto or tel.
    virtual bool open_link(std::string_view uri) = 0;
};

// The freedesktop opener: `xdg-open` for paths (as file:// addresses, so a
// name can never read as an option) and addresses, the FileManager1
// ShowItems call through `gdbus` to reveal an entry. Programs run from an
// argument vector, never through a shell. `xdg_open` and `gdbus` name the
// programs (looked up in PATH), replaceable for tests.
std::shared_ptr<Opener> desktop_opener(std::string xdg_open = "xdg-open",
                                       std::string gdbus = "gdbus");

// "file://" and the absolute path with every byte outside the unreserved
// set and "/" percent-encoded.
std::string file_url(const std::filesystem::path& absolute);

}  // namespace platform
