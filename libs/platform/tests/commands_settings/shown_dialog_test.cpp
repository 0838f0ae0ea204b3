// The GTK choosers really shown. Needs a display: CTest runs these under
// xvfb-run where it is installed; elsewhere without a display they skip.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "platform/desktop.hpp"
#include "platform/folder_picker.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the user does once the chooser is up.
struct Act {
    int response = GTK_RESPONSE_CANCEL;
    std::optional<std::string> folder;  // entered before accepting
    bool entered = false;
};

// Checks GTK's loop every 20 ms (on the dialog thread, where GTK lives)
// until a chooser is on screen, then answers it; a folder to enter is
// entered first and the answer waits until the chooser shows it.
gboolean answer_chooser(gpointer data) {
    auto* act = static_cast<Act*>(data);
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* w = windows; w != nullptr; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            dialog = GTK_WIDGET(w->data);
    g_list_free(windows);
    if (dialog == nullptr) return G_SOURCE_CONTINUE;
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    if (act->folder) {
        if (!act->entered) {
            gtk_file_chooser_set_current_folder(chooser, act->folder->c_str());
            act->entered = true;
            return G_SOURCE_CONTINUE;
        }
        gchar* shown = gtk_file_chooser_get_filename(chooser);
        const bool there = shown != nullptr && *act->folder == shown;
        g_free(shown);
        if (!there) return G_SOURCE_CONTINUE;
    }
    gtk_dialog_response(GTK_DIALOG(dialog), act->response);
    delete act;
    return G_SOURCE_REMOVE;
}

class ShownDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
        // The chooser's own settings and recent files stay in the test.
        ::setenv("GTK_USE_PORTAL", "0", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("XDG_DATA_HOME", (temp_.path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (temp_.path() / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (temp_.path() / "cache").c_str(), 1);
    }
    void TearDown() override { platform::close_pickers(); }
    // Answers the next chooser as `act` says (from GTK's own loop).
    static void will(Act act) { g_timeout_add(20, answer_chooser, new Act(std::move(act))); }

    test_support::TempDir temp_;
};

TEST_F(ShownDialog, CancelAcceptAndARefusedName) {
    auto picker = platform::system_folder_picker();
    auto pick = [&] {
        auto answer = std::async(std::launch::async, [&] { return picker->pick_folder(); });
        EXPECT_EQ(answer.wait_for(20s), std::future_status::ready) << "the chooser never closed";
        return answer.get();
    };

    will({GTK_RESPONSE_CANCEL, std::nullopt, false});
    EXPECT_EQ(pick().kind, platform::FolderChoice::Kind::Cancelled);

    const fs::path plain = temp_.path() / "Téléchargements";
    fs::create_directory(plain);
    will({GTK_RESPONSE_ACCEPT, plain.string(), false});
    const auto chosen = pick();
    EXPECT_EQ(chosen.kind, platform::FolderChoice::Kind::Path);
    EXPECT_EQ(chosen.location, plain.string());

    // A Latin-1 name: refused, not passed on altered.
    const fs::path latin1 = temp_.path() / "caf\xE9";
    fs::create_directory(latin1);
    will({GTK_RESPONSE_ACCEPT, latin1.string(), false});
    const auto refused = pick();
    EXPECT_EQ(refused.kind, platform::FolderChoice::Kind::Cancelled);
    EXPECT_EQ(refused.location, "");

    // The file chooser of the import, on the same loop.
    auto pickers = platform::system_pickers();
    const platform::FileFilter text{"Text file", {"txt"}};
    will({GTK_RESPONSE_DELETE_EVENT, std::nullopt, false});
    auto file = std::async(std::launch::async, [&] { return pickers->pick_file({&text, 1}); });
    ASSERT_EQ(file.wait_for(20s), std::future_status::ready);
    auto picked = file.get();
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(*picked, std::nullopt);
}

}  // namespace
