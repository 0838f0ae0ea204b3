// The answers of the download, intake and link-collection commands, and
// their writers. Every answer is compact JSON: members in the order of the
// structs below, every member always written, JSON null for an absent
// value, closed sets as their fixed texts, a tagged record's tag first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/command_error.hpp"
#include "contract/json_writer.hpp"
#include "download_core/integrity.hpp"
#include "download_core/presentation_kind.hpp"
#include "download_core/record.hpp"
#include "download_core/status.hpp"

namespace contract {

using download_core::DownloadStatus;
using download_core::FailureCause;
using download_core::IntegrityVerdict;
using download_core::PresentationKind;
using download_core::QueuePriority;

// What can help a failed download.
enum class RecoveryDisposition : std::uint8_t {
    // These values never go out as numbers: as_str turns each into its fixed text. A new
    // enumerator needs a text there, and the interface has to know it.
    RetryAsIs,
    TryAgainFromBrowser,
    UserActionRequired,  // never chosen today; part of the contract
    IntegrityBlocked,
    Unknown,
    LegacyUnclassified,
};

// The size verdict of the details view.
enum class SizeVerification : std::uint8_t {
    // The texts for these are whole English phrases rather than camelCase codes, so changing the
    // wording changes the contract as well.
    SizeVerified,
    SizeNotProvided,  // completed, the server gave no size
    Failed,
    NotVerified,
};

// Scoped enumerations do not convert to integers, so JsonWriter::member cannot take one by
// accident; a writer has to pass the text from as_str.
enum class Provenance : std::uint8_t { Link, Image, Video, Audio, SourceMedia };
enum class ClassifiedBy : std::uint8_t { Declared, InferredFromExtension };
enum class Candidacy : std::uint8_t { LikelyDownload, Unknown, PageNavigation };

// The wire form: "networkOrTransport", "httpStatus", ... "unknown".
std::string_view wire_name(FailureCause cause);
// "retryAsIs", ... "legacyUnclassified".
std::string_view as_str(RecoveryDisposition disposition);
// "Size verified", "Transfer completed — size not provided by server",
// "Verification failed", "Not verified".
std::string_view as_str(SizeVerification verification);
// "Verified", "Mismatch", "Not verified".
std::string_view display_text(IntegrityVerdict verdict);
// The overloads are told apart by the enumeration's type alone, so each closed set needs its own.
// IntegrityVerdict goes through display_text and FailureCause through wire_name instead.
std::string_view as_str(Provenance provenance);
std::string_view as_str(ClassifiedBy classified_by);
std::string_view as_str(Candidacy candidacy);

// The attempt limit of one automatic retry cycle.
inline constexpr std::uint32_t kMaxRetryAttempts = 5;

// A default record reads as attempt 0 of 5 with automatic retry allowed. The limit travels with
// the record, so a reader of the JSON need not know kMaxRetryAttempts.
struct RetryDto {
    std::uint32_t attempt = 0;
    std::uint32_t max_attempts = kMaxRetryAttempts;
    std::optional<std::int64_t> next_at;
    std::optional<std::string> category;
    bool auto_allowed = true;
    friend bool operator==(const RetryDto&, const RetryDto&) = default;
};

struct Recovery {
    std::optional<FailureCause> failure_cause;
    // The default stands for a failure with no recorded cause, so code that does know the cause
    // must set the disposition along with failure_cause; nothing here ties the two together.
    RecoveryDisposition disposition = RecoveryDisposition::LegacyUnclassified;
    std::optional<std::string> safe_detail;
    std::optional<std::int64_t> failure_recorded_at;
    friend bool operator==(const Recovery&, const Recovery&) = default;
};

// The order of the fields is the order of the JSON members. The defaulted comparison takes in a
// new field by itself, but the writer does not: a field added here stays out of the answer until
// write() names it too.
struct DownloadDto {
    std::string id;
    std::string display_name;
    std::string host;
    std::string display_url;
    DownloadStatus status = DownloadStatus::Queued;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> expected_size;
    std::int64_t downloaded_bytes = 0;
    std::optional<std::string> last_error;
    QueuePriority queue_priority = QueuePriority::Normal;
    std::optional<std::int64_t> queue_rank;
    PresentationKind presentation_kind = PresentationKind::Unknown;
    std::optional<std::int64_t> scheduled_start_at;
    // JsonWriter::member has no overload for a record, so an optional record like this one is
    // written with key() followed by write(), whose optional template supplies the null.
    std::optional<RetryDto> retry;
    std::optional<Recovery> recovery;
    friend bool operator==(const DownloadDto&, const DownloadDto&) = default;
};

using DownloadList = std::vector<DownloadDto>;

// Shares several fields with DownloadDto but is a separate record with its own names and order,
// for example file_name where the list has display_name. A change to one does not carry over to
// the other.
struct DownloadDetailsDto {
    std::string id;
    std::string file_name;
    std::string host;
    std::string display_url;
    std::int64_t downloaded_bytes = 0;
    std::optional<std::int64_t> expected_size;
    std::optional<std::int64_t> transfer_duration_ms;
    std::optional<std::int64_t> average_speed_bps;
    std::optional<std::int64_t> peak_speed_bps;
    // Size and digest are judged separately: verification holds the size verdict and integrity the
    // digest verdict, and both start as not verified.
    SizeVerification verification = SizeVerification::NotVerified;
    IntegrityVerdict integrity = IntegrityVerdict::NotVerified;  // integrity and integrityCode
    std::optional<std::string> expected_sha256;
    DownloadStatus status = DownloadStatus::Queued;
    std::optional<std::string> last_error;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> completed_at;
    std::optional<RetryDto> retry;
    std::optional<Recovery> recovery;
    friend bool operator==(const DownloadDetailsDto&, const DownloadDetailsDto&) = default;
};

// One row's fate in a batch intake, tagged by `outcome`.
struct BatchIntakeOutcome {
    // Carries two ids: this one is the candidate's, echoed from the request so the caller can
    // match the row, while the download has its own inside the record.
    struct Accepted {
        std::string id;
        DownloadDto download;
        friend bool operator==(const Accepted&, const Accepted&) = default;
    };
    struct Rejected {
        std::string id;
        commands::CommandError error;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    // No field holds the tag; the alternative held here decides it. A default-constructed outcome
    // holds Accepted with empty ids, so the arm has to be assigned before the record is written.
    std::variant<Accepted, Rejected> arm;
    friend bool operator==(const BatchIntakeOutcome&, const BatchIntakeOutcome&) = default;
};

// The defaults describe a row that was not probed: probed is false and status, size and filename
// are absent, which the JSON shows as null. An empty rename_unavailable is written as [] and not
// as null.
struct VerifyRow {
    std::string id;
    std::string url;
    std::optional<commands::CommandError> rejection;
    bool probed = false;
    std::optional<std::uint16_t> status;
    std::optional<std::int64_t> size_bytes;
    std::optional<std::string> filename;
    bool filename_provisional = false;
    bool destination_occupied = false;
    std::optional<std::string> rename_preview;
    std::vector<std::string> rename_unavailable;
    friend bool operator==(const VerifyRow&, const VerifyRow&) = default;
};

struct VerifyReport {
    std::vector<VerifyRow> rows;
    std::vector<std::string> provisional;
    friend bool operator==(const VerifyReport&, const VerifyReport&) = default;
};

// The rows are matched to the request by id, which the intake candidates also carry.
struct RenamePreviewRow {
    std::string id;
    std::string name;
    std::vector<std::string> unavailable;
    bool duplicate = false;
    friend bool operator==(const RenamePreviewRow&, const RenamePreviewRow&) = default;
};

struct RenamePreview {
    std::vector<RenamePreviewRow> rows;
    std::vector<std::string> provisional;
    friend bool operator==(const RenamePreview&, const RenamePreview&) = default;
};

// Why a collected reference cannot be admitted, tagged by `reason`.
struct CandidateExclusion {
    enum class Reason : std::uint8_t {
        UnsupportedScheme,
        RelativeWithoutBase,
        Malformed,
        MissingHost
    };
    Reason reason = Reason::Malformed;
    // The comparison still covers this text for the other reasons: two Malformed exclusions with
    // different schemes are unequal although their JSON is the same. Leave it empty unless the
    // reason is UnsupportedScheme.
    std::string scheme;  // written only for UnsupportedScheme
    friend bool operator==(const CandidateExclusion&, const CandidateExclusion&) = default;
};

// "unsupportedScheme", "relativeWithoutBase", "malformed", "missingHost".
std::string_view as_str(CandidateExclusion::Reason reason);

struct CollectedCandidate {
    std::string id;
    // May be absent while reference is always there, so a relative link without a base can still
    // be listed by its reference, with the exclusion giving the reason.
    std::optional<std::string> url;
    std::string reference;
    std::optional<std::string> text;
    Provenance provenance = Provenance::Link;
    std::optional<std::int64_t> size_bytes;
    PresentationKind kind = PresentationKind::Unknown;
    ClassifiedBy classified_by = ClassifiedBy::InferredFromExtension;
    Candidacy candidacy = Candidacy::Unknown;
    std::optional<CandidateExclusion> exclusion;
    friend bool operator==(const CollectedCandidate&, const CollectedCandidate&) = default;
};

// The comparison of two results depends on the order of the candidates, since vectors compare
// element by element.
struct CollectionResult {
    std::vector<CollectedCandidate> candidates;
    bool beyond_bound = false;
    friend bool operator==(const CollectionResult&, const CollectionResult&) = default;
};

struct TextImport {
    std::string file_name;
    std::string text;
    std::uint64_t bytes = 0;
    friend bool operator==(const TextImport&, const TextImport&) = default;
};

struct PauseAllSummaryDto {
    std::int64_t requested = 0;
    std::int64_t skipped = 0;
    friend bool operator==(const PauseAllSummaryDto&, const PauseAllSummaryDto&) = default;
};

// -- writers: each writes its record inline into `out` ------------------------

void write(JsonWriter& out, const commands::CommandError& value);
// Each writer adds one complete value at the current position, so within an object the caller must
// write the key first. Commas are left to the JsonWriter.
void write(JsonWriter& out, const RetryDto& value);
void write(JsonWriter& out, const Recovery& value);
void write(JsonWriter& out, const DownloadDto& value);
void write(JsonWriter& out, const DownloadDetailsDto& value);
void write(JsonWriter& out, const BatchIntakeOutcome& value);
void write(JsonWriter& out, const VerifyRow& value);
void write(JsonWriter& out, const VerifyReport& value);
void write(JsonWriter& out, const RenamePreviewRow& value);
void write(JsonWriter& out, const RenamePreview& value);
void write(JsonWriter& out, const CandidateExclusion& value);
void write(JsonWriter& out, const CollectedCandidate& value);
void write(JsonWriter& out, const CollectionResult& value);
void write(JsonWriter& out, const TextImport& value);
void write(JsonWriter& out, const PauseAllSummaryDto& value);
// Gives the vector and optional templates below a writer for text elements, as in a list of
// strings.
void write(JsonWriter& out, const std::string& value);
// A whole number answer (remove_downloads).
void write(JsonWriter& out, std::int64_t value);

// The call for each element is resolved when the template is instantiated. Because JsonWriter
// lives in this namespace, overloads declared after this point, such as those in
// settings_results.hpp, are found too. An empty vector gives [].
template <class T>
void write(JsonWriter& out, const std::vector<T>& values) {
    out.begin_array();
    for (const auto& value : values) write(out, value);
    out.end_array();
}

// Writes null itself, so the value of an absent member still follows its key and the object stays
// well formed.
template <class T>
void write(JsonWriter& out, const std::optional<T>& value) {
    if (value) {
        write(out, *value);
    } else {
        out.null();
    }
}

// The JSON text of one answer (a record, a list, or an optional one).
template <class T>
std::string serialize(const T& value) {
    // A fresh writer per answer; take() moves its text out, which is fine because the writer ends
    // here. An empty DownloadList gives [] and an empty optional gives null.
    JsonWriter out;
    write(out, value);
    return out.take();
}

}  // namespace contract
