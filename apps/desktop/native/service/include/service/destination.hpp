// Choosing a free destination for a new download: the set of destinations
// other downloads already record, compared as paths, and the free-name
// search shared by download creation and the browser hand-over.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "persistence/creation.hpp"
#include "platform/files.hpp"

namespace service {

// The destinations other downloads record, as a creation sees them: the
// store's own, looked up by exact text in its destination index (a long
// history costs no more than a short one), and the ones chosen since the
// last look, compared component by component ("/" and "\" both separate;
// repeated separators, a trailing one and "." components are ignored; a
// drive letter's case is ignored; everything else is compared exactly).
// Creation records every destination in the canonical form of its folder
// (`canonical_folder`), so two spellings of one folder meet in the store.
class RecordedDestinations {
  public:
    // Whether the store records one of these exact paths; nothing when it
    // could not be asked.
    using Lookup = std::function<std::optional<bool>(std::span<const std::string>)>;

    RecordedDestinations() = default;
    explicit RecordedDestinations(Lookup lookup) : lookup_(std::move(lookup)) {}
    // The store to ask from now on (a batch's next transaction, say).
    void set_lookup(Lookup lookup) { lookup_ = std::move(lookup); }

    // A destination chosen since: recorded whatever the store says.
    void insert(std::string_view destination);
    // Whether one of `paths` is recorded; nothing when the store could not
    // be asked.
    std::optional<bool> any_recorded(std::span<const std::string> paths) const;

    // The form two equal paths share.
    static std::string key(std::string_view destination);

    // Where the numbered search for `destination`'s name may start: every
    // variant below it was found taken when last searched. A batch creating
    // many downloads of one name then looks at each variant once, not once
    // per download.
    std::uint64_t first_untried(std::string_view destination) const;
    void searched_up_to(std::string_view destination, std::uint64_t number);

  private:
    Lookup lookup_;
    std::unordered_set<std::string> keys_;
    std::unordered_map<std::string, std::uint64_t> searched_;
};

// `folder` (absolute) with repeated separators and "." components dropped,
// and no trailing separator but the root's.
std::string canonical_folder(std::string_view folder);

// The first name, from the sanitized display name and then its numbered
// variants, whose path clashes with no recorded one (itself, its partial
// file, or the one it is the partial file of) and neither whose final nor whose
// partial file is on disk (links not followed). One candidate, or none when
// the file system or the store could not be asked. Blocks on the disk; the caller holds
// runner::destination_lock() across this search and its own insert.
// `opened`, when given, is `folder` open: its entries are asked about there.
std::vector<persistence::DestinationCandidate> allocate_destination(
    std::string_view folder, std::string_view display_name, RecordedDestinations& recorded,
    const platform::OpenFolder* opened = nullptr);

}  // namespace service
