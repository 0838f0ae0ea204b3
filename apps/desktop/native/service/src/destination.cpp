/*
 * Picks the file name and path a new download will be stored under, so that it meets neither a
 * recorded download nor something on disk. Allocation builds numbered variants of the sanitized
 * name and tests each against the recorded set, then the disk. Recorded paths are compared through
 * a normalized key, not as raw text. The set also remembers where the search for a name last
 * stopped, so a later search for it resumes there.
 */
#include "service/destination.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "runner/destination.hpp"
#include "runner/file_name.hpp"

namespace service {

// Normalizes by text alone, without touching the disk: "C:\d\\a.zip" becomes "c:/d/a.zip". A ".."
// stays as it is, and letter case is kept except in a drive letter.
std::string RecordedDestinations::key(std::string_view destination) {
    const bool absolute =
        !destination.empty() && (destination.front() == '/' || destination.front() == '\\');
    std::string key = absolute ? "/" : "";
    bool first = true;
    std::size_t at = 0;
    while (at <= destination.size()) {
        const std::size_t end = std::min(destination.find_first_of("/\\", at), destination.size());
        std::string component(destination.substr(at, end - at));
        at = end + 1;
        if (component.empty() || component == ".") continue;
        if (first && !absolute && component.size() == 2 && component[1] == ':' &&
            std::isalpha(static_cast<unsigned char>(component[0])))
            component[0] =
                static_cast<char>(std::tolower(static_cast<unsigned char>(component[0])));
        if (!first) key.push_back('/');
        key.append(component);
        first = false;
    }
    return key;
}

void RecordedDestinations::insert(std::string_view destination) { keys_.insert(key(destination)); }

// The keys held in memory are tried first and the lookup is asked only when they miss. An empty
// result is neither yes nor no, and callers must stop on it.
std::optional<bool> RecordedDestinations::any_recorded(std::span<const std::string> paths) const {
    if (std::ranges::any_of(paths, [&](const std::string& p) { return keys_.contains(key(p)); }))
        return true;
    if (!lookup_) return false;
    return lookup_(paths);
}

// Splits on '/' alone and puts a slash before each component, so the input must already be
// absolute: "d/e" would come out as "/d/e".
std::string canonical_folder(std::string_view folder) {
    std::string out;
    std::size_t at = 0;
    while (at < folder.size()) {
        const std::size_t end = std::min(folder.find('/', at), folder.size());
        const std::string_view component = folder.substr(at, end - at);
        at = end + 1;
        if (component.empty() || component == ".") continue;
        out.push_back('/');
        out.append(component);
    }
    return out.empty() ? std::string("/") : out;
}

std::uint64_t RecordedDestinations::first_untried(std::string_view destination) const {
    const auto it = searched_.find(key(destination));
    return it == searched_.end() ? 0 : it->second;
}

void RecordedDestinations::searched_up_to(std::string_view destination, std::uint64_t number) {
    searched_[key(destination)] = number;
}

// Returns one candidate, or none when a check gave no answer. The choice is not inserted into the
// recorded set here.
std::vector<persistence::DestinationCandidate> allocate_destination(
    std::string_view folder, std::string_view display_name, RecordedDestinations& recorded,
    const platform::OpenFolder* opened) {
    const std::string name = runner::sanitize_file_name(display_name);
    const std::string first = runner::join_destination(folder, name);
    // No cap: every candidate is a different name, and the folder and the
    // recorded set are finite.
    for (std::uint64_t n = recorded.first_untried(first);; ++n) {
        std::string file_name = n == 0 ? name : runner::candidate_name(name, n);
        std::string destination = runner::join_destination(folder, file_name);
        auto taken = recorded.any_recorded(runner::clashing_destinations(destination));
        if (!taken) return {};
        if (*taken) continue;
        auto on_disk = opened ? runner::destination_on_disk(*opened, file_name)
                              : runner::destination_on_disk(destination);
        if (!on_disk) return {};
        if (!*on_disk) {
            // This one may still go unused; the ones before it are taken.
            recorded.searched_up_to(first, n);
            return {
                persistence::DestinationCandidate{std::move(file_name), std::move(destination)}};
        }
    }
}

}  // namespace service
