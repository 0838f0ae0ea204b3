#include "platform/desktop.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "gtk_dialogs.hpp"

extern char** environ;

namespace platform {
namespace {

class UnsupportedPickers final : public Pickers {
  public:
    PickResult pick_folder() override { return std::optional<std::filesystem::path>(); }
    PickResult pick_file(std::span<const FileFilter>) override {
        return std::optional<std::filesystem::path>();
    }
};

class GtkPickers final : public Pickers {
  public:
    PickResult pick_folder() override {
        return pick_result_of(gtk::choose(gtk::Chooser::Folder, {}));
    }
    PickResult pick_file(std::span<const FileFilter> filters) override {
        return pick_result_of(gtk::choose(gtk::Chooser::File, filters));
    }
};

// How long a launcher has to answer. Outside a desktop it knows, xdg-open
// runs the application in the foreground and exits only when the user
// closes it; one still running by then has taken the request.
constexpr std::chrono::seconds kLauncherAnswer{3};

// Runs `argv` (argv[0] looked up in PATH) with no shell and tells whether it
// exited with 0, or was still running after kLauncherAnswer. Its output goes
// to /dev/null.
bool run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + kLauncherAnswer;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (ended < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reaped whenever the application ends, so it leaves no zombie.
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
    return true;
}

class DesktopOpener final : public Opener {
  public:
    DesktopOpener(std::string xdg_open, std::string gdbus)
        : xdg_open_(std::move(xdg_open)), gdbus_(std::move(gdbus)) {}

    bool open_path(const std::filesystem::path& path) override {
        if (!path.is_absolute()) return false;
        return run_program({xdg_open_, file_url(path)});
    }

    bool reveal_path(const std::filesystem::path& path) override {
        if (!path.is_absolute()) return false;
        // A GVariant string array of one quoted address; file_url leaves no
        // quote or backslash unencoded.
        const std::string items = "['" + file_url(path) + "']";
        if (run_program({gdbus_, "call", "--session", "--dest", "org.freedesktop.FileManager1",
                         "--object-path", "/org/freedesktop/FileManager1", "--method",
                         "org.freedesktop.FileManager1.ShowItems", items, ""}))
            return true;
        // Many desktops have no file manager on that interface: the folder
        // is then opened without the entry selected.
        return run_program({xdg_open_, file_url(path.parent_path())});
    }

    bool open_url(std::string_view url) override {
        if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
        return run_program({xdg_open_, std::string(url)});
    }

    bool open_link(std::string_view uri) override {
        if (!uri.starts_with("mailto:") && !uri.starts_with("tel:")) return open_url(uri);
        return run_program({xdg_open_, std::string(uri)});
    }

  private:
    std::string xdg_open_;
    std::string gdbus_;
};

}  // namespace

std::shared_ptr<Pickers> unsupported_pickers() { return std::make_shared<UnsupportedPickers>(); }

void close_pickers() { gtk::stop_loop(); }

std::shared_ptr<Pickers> system_pickers() { return std::make_shared<GtkPickers>(); }

std::shared_ptr<Opener> desktop_opener(std::string xdg_open, std::string gdbus) {
    return std::make_shared<DesktopOpener>(std::move(xdg_open), std::move(gdbus));
}

std::string file_url(const std::filesystem::path& absolute) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : absolute.native()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                           c == '/';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace platform
