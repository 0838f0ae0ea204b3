// Choosing a free destination for a new download: the set of destinations
// other downloads already record, compared as paths, and the free-name
// search shared by download creation and the browser hand-over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "persistence/creation.hpp"

namespace service {

// Recorded destinations compared component by component: "/" and "\" both
// separate; repeated separators, a trailing one and "." components are
// ignored; a drive letter's case is ignored; everything else is compared
// exactly.
class RecordedDestinations {
  public:
    RecordedDestinations() = default;
    explicit RecordedDestinations(const std::vector<std::string>& destinations);

    void insert(std::string_view destination);
    bool contains(std::string_view destination) const;
    std::size_t size() const { return keys_.size(); }

    // The form two equal paths share.
    static std::string key(std::string_view destination);

    // Where the numbered search for `destination`'s name may start: every
    // variant below it was found taken when last searched. A batch creating
    // many downloads of one name then looks at each variant once, not once
    // per download.
    std::uint64_t first_untried(std::string_view destination) const;
    void searched_up_to(std::string_view destination, std::uint64_t number);

  private:
    std::unordered_set<std::string> keys_;
    std::unordered_map<std::string, std::uint64_t> searched_;
};

// The first name, from the sanitized display name and then its numbered
// variants, whose path clashes with no recorded one (itself, its partial
// file, or the one it is the partial file of) and neither whose final nor whose
// partial file is on disk (links not followed). One candidate, or none when
// the file system could not be asked. Blocks on the disk; the caller holds
// runner::destination_lock() across this search and its own insert.
std::vector<persistence::DestinationCandidate> allocate_destination(std::string_view folder,
                                                                    std::string_view display_name,
                                                                    RecordedDestinations& recorded);

}  // namespace service
