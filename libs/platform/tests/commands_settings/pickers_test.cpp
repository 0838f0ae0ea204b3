/*
 * Checks how the end of a dialog becomes the answer its caller reads. A table of DialogAnswer
 * values goes through both folder_choice_of and pick_result_of, which report a dialog that was not
 * shown as closed, apart from a cancel. The system pickers are then asked without a display, in
 * sequence and from several threads, and must report that same closed state.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/dialog_answer.hpp"
#include "platform/folder_picker.hpp"

namespace {

using platform::DialogAnswer;
using platform::FolderChoice;
using End = DialogAnswer::End;

// "/home/u/caf\xE9": Latin-1, as an old archive may name a folder.
const std::string kLatin1 = "/home/u/caf\xE9";
const std::string kOverlong = "/tmp/\xC0\xAF";  // an overlong "/"
// Follows the three-byte pattern but yields a surrogate, which UTF-8 forbids; checking only lead
// and continuation bytes would let it through.
const std::string kSurrogate = "/tmp/\xED\xA0\x80";

// One dialog answer with the result expected from each conversion. `file` counts only when
// `file_closed` is false, and left empty it means that the dialog ended without a choice.
struct Case {
    const char* name;
    DialogAnswer answer;
    FolderChoice::Kind folder;
    std::string location;             // of the folder choice
    bool file_closed = false;         // pick_result is PickerClosed
    std::optional<std::string> file;  // the picked path, else no choice
};

TEST(DialogAnswers, BecomeTheAnswersTheCommandsRead) {
    using K = FolderChoice::Kind;
    // The remote entry separates the two conversions: a folder choice can carry its URL, while a
    // file pick holds only a path and so gives no choice. Text that is not valid UTF-8 becomes a
    // cancel with an empty location.
    const std::vector<Case> cases = {
        {"not shown", {End::NotShown, std::nullopt, std::nullopt}, K::Closed, "", true, {}},
        {"cancelled", {End::Cancelled, std::nullopt, std::nullopt}, K::Cancelled, "", false, {}},
        {"a path",
         {End::Accepted, "/home/u/Téléchargements", std::nullopt},
         K::Path,
         "/home/u/Téléchargements",
         false,
         "/home/u/Téléchargements"},
        {"a remote entry",
         {End::Accepted, std::nullopt, "sftp://host/share"},
         K::Url,
         "sftp://host/share",
         false,
         {}},
        {"Latin-1 path", {End::Accepted, kLatin1, std::nullopt}, K::Cancelled, "", false, {}},
        {"overlong form", {End::Accepted, kOverlong, std::nullopt}, K::Cancelled, "", false, {}},
        {"surrogate", {End::Accepted, kSurrogate, std::nullopt}, K::Cancelled, "", false, {}},
        {"nothing given", {End::Accepted, std::nullopt, std::nullopt}, K::Cancelled, "", false, {}},
        {"empty path", {End::Accepted, "", std::nullopt}, K::Cancelled, "", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = platform::folder_choice_of(c.answer);
        EXPECT_EQ(folder.kind, c.folder);
        EXPECT_EQ(folder.location, c.location);
        const auto file = platform::pick_result_of(c.answer);
        // Must be an assertion that stops the test, because the lines below dereference `file`.
        ASSERT_EQ(file.has_value(), !c.file_closed);
        if (!file) continue;
        if (c.file) {
            ASSERT_TRUE(file->has_value());
            // Compares the native string byte for byte, so accented names must arrive unaltered.
            EXPECT_EQ((*file)->native(), *c.file);
        } else {
            EXPECT_EQ(*file, std::nullopt);
        }
    }
}

// Without a display no dialog can be shown: every pick answers as a dialog
// that ended without an answer, and asking again (or from several threads
// at once) is answered the same way.
TEST(SystemPickers, WithoutADisplayAnswerThatTheDialogEnded) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("GDK_BACKEND");
    // Created after the variables are unset, so that no display can be found through them.
    auto folder_picker = platform::system_folder_picker();
    auto pickers = platform::system_pickers();
    const platform::FileFilter text{"Text file", {"txt"}};
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(folder_picker->pick_folder().kind, FolderChoice::Kind::Closed);
        auto folder = pickers->pick_folder();
        EXPECT_FALSE(folder.has_value());
        auto file = pickers->pick_file({&text, 1});
        EXPECT_FALSE(file.has_value());
    }
    std::vector<std::future<bool>> parallel;
    for (int i = 0; i < 4; ++i)
        parallel.push_back(std::async(std::launch::async, [&] {
            // Each thread returns its finding and the main thread checks it. The get() calls below
            // also wait for the threads, which use `pickers` and `text` by reference.
            return !pickers->pick_file({&text, 1}).has_value();
        }));
    for (auto& closed : parallel) EXPECT_TRUE(closed.get());
}

}  // namespace
