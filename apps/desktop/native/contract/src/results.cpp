/*
 * Turns download, verification, rename, collection and import records into JSON objects. Constant
 * tables pair enum values with their wire text, small lookup functions read those tables, and a
 * write overload per record emits its members into the JsonWriter passed in. Records nest by
 * calling write again through write_member, so a download inside a batch outcome has the same
 * shape as a download on its own. The writer is the state these calls share, which makes order
 * matter: begin_object, then each key followed by its value, then end_object. Member order is part
 * of the output, because the golden test compares the text exactly.
 */
#include "contract/results.hpp"

#include "enum_text/enum_text.hpp"

namespace contract {

namespace {

// These strings are what readers of the JSON match on, so changing one changes the protocol and
// the committed golden files. The enumerator can be renamed freely, as Network already differs
// from its text "networkOrTransport".
constexpr enum_text::Table<FailureCause, 7> kCauseWireNames = {{
    {FailureCause::Network, "networkOrTransport"},
    {FailureCause::HttpStatus, "httpStatus"},
    {FailureCause::DestinationOrDisk, "destinationOrDisk"},
    {FailureCause::UnsafeResume, "unsafeResume"},
    {FailureCause::ResponseIsPage, "responseIsPage"},
    {FailureCause::CaptureIdentityMismatch, "captureIdentityMismatch"},
    {FailureCause::Unknown, "unknown"},
}};
constexpr enum_text::Table<RecoveryDisposition, 6> kDispositions = {{
    {RecoveryDisposition::RetryAsIs, "retryAsIs"},
    {RecoveryDisposition::TryAgainFromBrowser, "tryAgainFromBrowser"},
    {RecoveryDisposition::UserActionRequired, "userActionRequired"},
    {RecoveryDisposition::IntegrityBlocked, "integrityBlocked"},
    {RecoveryDisposition::Unknown, "unknown"},
    {RecoveryDisposition::LegacyUnclassified, "legacyUnclassified"},
}};
constexpr enum_text::Table<SizeVerification, 4> kVerifications = {{
    {SizeVerification::SizeVerified, "Size verified"},
    {SizeVerification::SizeNotProvided, "Transfer completed \u2014 size not provided by server"},
    {SizeVerification::Failed, "Verification failed"},
    {SizeVerification::NotVerified, "Not verified"},
}};
// Display wording only. The machine-readable form of the same verdict comes from
// download_core::as_str and is written separately as integrityCode.
constexpr enum_text::Table<IntegrityVerdict, 3> kIntegrityTexts = {{
    {IntegrityVerdict::Verified, "Verified"},
    {IntegrityVerdict::Mismatch, "Mismatch"},
    {IntegrityVerdict::NotVerified, "Not verified"},
}};
constexpr enum_text::Table<Provenance, 5> kProvenances = {{
    {Provenance::Link, "link"},
    {Provenance::Image, "image"},
    {Provenance::Video, "video"},
    {Provenance::Audio, "audio"},
    {Provenance::SourceMedia, "sourceMedia"},
}};
constexpr enum_text::Table<ClassifiedBy, 2> kClassifiedBy = {{
    {ClassifiedBy::Declared, "declared"},
    {ClassifiedBy::InferredFromExtension, "inferredFromExtension"},
}};
constexpr enum_text::Table<Candidacy, 3> kCandidacies = {{
    {Candidacy::LikelyDownload, "likelyDownload"},
    {Candidacy::Unknown, "unknown"},
    {Candidacy::PageNavigation, "pageNavigation"},
}};
constexpr enum_text::Table<CandidateExclusion::Reason, 4> kExclusionReasons = {{
    {CandidateExclusion::Reason::UnsupportedScheme, "unsupportedScheme"},
    {CandidateExclusion::Reason::RelativeWithoutBase, "relativeWithoutBase"},
    {CandidateExclusion::Reason::Malformed, "malformed"},
    {CandidateExclusion::Reason::MissingHost, "missingHost"},
}};
// Checked at compile time, so a table that breaks the ordering or repeats an entry stops the build
// instead of giving a wrong text at run time. A new table needs its own line here.
static_assert(enum_text::is_ordered_and_distinct(kCauseWireNames));
static_assert(enum_text::is_ordered_and_distinct(kDispositions));
static_assert(enum_text::is_ordered_and_distinct(kVerifications));
static_assert(enum_text::is_ordered_and_distinct(kIntegrityTexts));
static_assert(enum_text::is_ordered_and_distinct(kProvenances));
static_assert(enum_text::is_ordered_and_distinct(kClassifiedBy));
static_assert(enum_text::is_ordered_and_distinct(kCandidacies));
static_assert(enum_text::is_ordered_and_distinct(kExclusionReasons));

// For members whose value is a record, a list or an optional record, where the matching write
// overload has to produce the value. An empty optional still gets its key and then null, so the
// member is not dropped from the object.
template <class T>
void write_member(JsonWriter& out, std::string_view name, const T& value) {
    out.key(name);
    write(out, value);
}

}  // namespace

// Passes "unknown" explicitly, the same text as the Unknown row, whereas the as_str lookups below
// pass no text of their own.
std::string_view wire_name(FailureCause cause) {
    return enum_text::name(kCauseWireNames, cause, "unknown");
}
std::string_view as_str(RecoveryDisposition d) { return enum_text::name(kDispositions, d); }
std::string_view as_str(SizeVerification v) { return enum_text::name(kVerifications, v); }
std::string_view display_text(IntegrityVerdict v) {
    return enum_text::name(kIntegrityTexts, v, "Not verified");
}
std::string_view as_str(Provenance p) { return enum_text::name(kProvenances, p); }
std::string_view as_str(ClassifiedBy c) { return enum_text::name(kClassifiedBy, c); }
std::string_view as_str(Candidacy c) { return enum_text::name(kCandidacies, c); }
std::string_view as_str(CandidateExclusion::Reason r) {
    return enum_text::name(kExclusionReasons, r);
}

// Gives plain text the same write form as a record, so lists of strings such as
// VerifyReport::provisional can go through write_member like lists of rows.
void write(JsonWriter& out, const std::string& value) { out.string(value); }

void write(JsonWriter& out, std::int64_t value) { out.integer(value); }

void write(JsonWriter& out, const commands::CommandError& value) {
    out.begin_object();
    out.member("code", value.code);
    out.member("message", value.message);
    out.end_object();
}

// A retry that is still waiting carries nextAt and category. A spent one, such as attempt 5 with
// no next time, writes null for both and keeps all five keys.
void write(JsonWriter& out, const RetryDto& value) {
    out.begin_object();
    out.member("attempt", value.attempt);
    out.member("maxAttempts", value.max_attempts);
    out.member("nextAt", value.next_at);
    out.member("category", value.category);
    out.member("autoAllowed", value.auto_allowed);
    out.end_object();
}

void write(JsonWriter& out, const Recovery& value) {
    out.begin_object();
    // Written by hand because the optional enum must be unwrapped before wire_name can translate
    // it. Null means no cause was recorded, which stays distinct from a recorded
    // FailureCause::Unknown, written as "unknown".
    out.key("failureCause");
    if (value.failure_cause) {
        out.string(wire_name(*value.failure_cause));
    } else {
        out.null();
    }
    out.member("disposition", as_str(value.disposition));
    out.member("safeDetail", value.safe_detail);
    out.member("failureRecordedAt", value.failure_recorded_at);
    out.end_object();
}

// Absent values come out as null, not zero and not a missing key; the golden tests check this for
// expectedSize, queueRank, retry and recovery. A new member also needs its place in the test's
// kMemberOrders list.
void write(JsonWriter& out, const DownloadDto& value) {
    out.begin_object();
    out.member("id", value.id);
    out.member("displayName", value.display_name);
    out.member("host", value.host);
    out.member("displayUrl", value.display_url);
    out.member("status", download_core::as_str(value.status));
    out.member("createdAt", value.created_at);
    out.member("updatedAt", value.updated_at);
    out.member("expectedSize", value.expected_size);
    out.member("downloadedBytes", value.downloaded_bytes);
    out.member("lastError", value.last_error);
    out.member("queuePriority", download_core::as_str(value.queue_priority));
    out.member("queueRank", value.queue_rank);
    out.member("presentationKind",
               download_core::presentation_kind::as_str(value.presentation_kind));
    out.member("scheduledStartAt", value.scheduled_start_at);
    write_member(out, "retry", value.retry);
    write_member(out, "recovery", value.recovery);
    out.end_object();
}

void write(JsonWriter& out, const DownloadDetailsDto& value) {
    out.begin_object();
    out.member("id", value.id);
    out.member("fileName", value.file_name);
    out.member("host", value.host);
    out.member("displayUrl", value.display_url);
    out.member("downloadedBytes", value.downloaded_bytes);
    out.member("expectedSize", value.expected_size);
    out.member("transferDurationMs", value.transfer_duration_ms);
    out.member("averageSpeedBps", value.average_speed_bps);
    out.member("peakSpeedBps", value.peak_speed_bps);
    out.member("verification", as_str(value.verification));
    // One verdict is written twice: integrity is wording to show, integrityCode is the value to
    // branch on. Logic tied to the wording would break when the text is edited.
    out.member("integrity", display_text(value.integrity));
    out.member("integrityCode", download_core::as_str(value.integrity));
    out.member("expectedSha256", value.expected_sha256);
    out.member("status", download_core::as_str(value.status));
    out.member("lastError", value.last_error);
    out.member("createdAt", value.created_at);
    out.member("completedAt", value.completed_at);
    write_member(out, "retry", value.retry);
    write_member(out, "recovery", value.recovery);
    out.end_object();
}

// A tagged record: outcome comes first and tells the reader whether to expect download or error.
// An accepted "r1" gives outcome, id, download; a rejected "r2" gives outcome, id, error.
void write(JsonWriter& out, const BatchIntakeOutcome& value) {
    out.begin_object();
    if (const auto* accepted = std::get_if<BatchIntakeOutcome::Accepted>(&value.arm)) {
        out.member("outcome", "accepted");
        out.member("id", accepted->id);
        write_member(out, "download", accepted->download);
    } else {
        // Reached once get_if has ruled out Accepted. std::get throws std::bad_variant_access if
        // the variant holds something other than Rejected, so a third arm would need its own
        // branch above.
        const auto& rejected = std::get<BatchIntakeOutcome::Rejected>(value.arm);
        out.member("outcome", "rejected");
        out.member("id", rejected.id);
        write_member(out, "error", rejected.error);
    }
    out.end_object();
}

// All eleven keys are written for a rejected row too. Its probe members then just hold their
// defaults, so a reader should look at rejection and probed before using them.
void write(JsonWriter& out, const VerifyRow& value) {
    out.begin_object();
    out.member("id", value.id);
    out.member("url", value.url);
    write_member(out, "rejection", value.rejection);
    out.member("probed", value.probed);
    out.member("status", value.status);
    out.member("sizeBytes", value.size_bytes);
    out.member("filename", value.filename);
    out.member("filenameProvisional", value.filename_provisional);
    out.member("destinationOccupied", value.destination_occupied);
    out.member("renamePreview", value.rename_preview);
    write_member(out, "renameUnavailable", value.rename_unavailable);
    out.end_object();
}

void write(JsonWriter& out, const VerifyReport& value) {
    out.begin_object();
    write_member(out, "rows", value.rows);
    write_member(out, "provisional", value.provisional);
    out.end_object();
}

void write(JsonWriter& out, const RenamePreviewRow& value) {
    out.begin_object();
    out.member("id", value.id);
    out.member("name", value.name);
    write_member(out, "unavailable", value.unavailable);
    out.member("duplicate", value.duplicate);
    out.end_object();
}

void write(JsonWriter& out, const RenamePreview& value) {
    out.begin_object();
    write_member(out, "rows", value.rows);
    write_member(out, "provisional", value.provisional);
    out.end_object();
}

void write(JsonWriter& out, const CandidateExclusion& value) {
    out.begin_object();
    out.member("reason", as_str(value.reason));
    // The scheme key exists for this reason alone. An unsupported "ftp" gives reason and scheme,
    // while a malformed reference gives only reason, whatever the scheme field holds.
    if (value.reason == CandidateExclusion::Reason::UnsupportedScheme) {
        out.member("scheme", value.scheme);
    }
    out.end_object();
}

void write(JsonWriter& out, const CollectedCandidate& value) {
    out.begin_object();
    out.member("id", value.id);
    out.member("url", value.url);
    out.member("reference", value.reference);
    out.member("text", value.text);
    out.member("provenance", as_str(value.provenance));
    out.member("sizeBytes", value.size_bytes);
    out.member("kind", download_core::presentation_kind::as_str(value.kind));
    out.member("classifiedBy", as_str(value.classified_by));
    out.member("candidacy", as_str(value.candidacy));
    // Null for a candidate that was not excluded, otherwise the nested object with its reason.
    write_member(out, "exclusion", value.exclusion);
    out.end_object();
}

void write(JsonWriter& out, const CollectionResult& value) {
    out.begin_object();
    write_member(out, "candidates", value.candidates);
    out.member("beyondBound", value.beyond_bound);
    out.end_object();
}

void write(JsonWriter& out, const TextImport& value) {
    out.begin_object();
    out.member("fileName", value.file_name);
    out.member("text", value.text);
    out.member("bytes", value.bytes);
    out.end_object();
}

void write(JsonWriter& out, const PauseAllSummaryDto& value) {
    out.begin_object();
    out.member("requested", value.requested);
    out.member("skipped", value.skipped);
    out.end_object();
}

}  // namespace contract
