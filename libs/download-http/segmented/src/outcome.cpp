/*
 * Sorts the result of a segmented download attempt and turns it into the code, wording and detail
 * that the caller acts on. A failed segment enters through attempt_failure, which files it as a
 * protocol, local, transient or transfer failure. A finished attempt goes through plan_outcome,
 * which picks the result code and, for a failure that is not retried, a plain sentence for the
 * user. The stop intent matters there for stopped and transient outcomes. Nothing is kept between
 * calls: the functions work on their arguments alone.
 */
#include "segmented/outcome.hpp"

#include <fmt/format.h>

namespace segmented {

using download_http::DownloadError;
using Kind = DownloadError::Kind;

// There is no default case, so a compiler that checks switches over enums can point out a newly
// added code. The return after the switch covers a number that matches no enumerator.
std::string_view as_str(LocalFailureCode code) {
    switch (code) {
        case LocalFailureCode::PartialMissing:
            return "PartialMissing";
        case LocalFailureCode::PartialShort:
            return "PartialShort";
        case LocalFailureCode::PartialLength:
            return "PartialLength";
        case LocalFailureCode::Inconsistent:
            return "Inconsistent";
        case LocalFailureCode::PartialWrite:
            return "PartialWrite";
        case LocalFailureCode::ProgressNotSaved:
            return "ProgressNotSaved";
        case LocalFailureCode::PlanStoreFailed:
            return "PlanStoreFailed";
        case LocalFailureCode::MetadataNotSaved:
            return "MetadataNotSaved";
        case LocalFailureCode::PlaceTaken:
            return "PlaceTaken";
    }
    return "Inconsistent";
}

// Ranks outcomes so that a worse one has a higher number, from a plain stop at 1 up to a local
// failure at 5. NotEligible and Completed share 0, so the rank alone cannot tell those two apart.
std::uint8_t SegmentedAttemptOutcome::severity() const {
    switch (kind()) {
        case Kind::NotEligible:
        case Kind::Completed:
            return 0;
        case Kind::Stopped:
            return 1;
        case Kind::TransientTransferFailure:
            return 2;
        case Kind::TransferFailure:
            return 3;
        case Kind::ProtocolFailure:
            return 4;
        case Kind::LocalFailure:
            return 5;
    }
    return 0;
}

// The visitor has one overload for each form the outcome can take. std::visit does not compile if
// a form is added without an overload, so this text cannot silently fall behind the variant.
std::string SegmentedAttemptOutcome::debug() const {
    struct Visitor {
        std::string operator()(const Ineligibility& v) const {
            return "NotEligible(" + v.debug() + ")";
        }
        std::string operator()(const Completion& c) const {
            // Doubled braces are how fmt writes a literal brace: generation 3 and total 100 print
            // as "Completed { generation: 3, total: 100 }".
            return fmt::format("Completed {{ generation: {}, total: {} }}", c.generation, c.total);
        }
        std::string operator()(const TransientTransferFailure& f) const {
            return "TransientTransferFailure(" + f.error.debug() + ")";
        }
        std::string operator()(const TransferFailure& f) const {
            return "TransferFailure(" + f.error.debug() + ")";
        }
        std::string operator()(const ProtocolViolation& v) const {
            return "ProtocolFailure(" + v.debug() + ")";
        }
        std::string operator()(const LocalFailure& f) const {
            // The separator appears only with a detail. PartialWrite with a full volume and the
            // detail "x" gives "LocalFailure(PartialWrite volume full: x)"; without either it is
            // "LocalFailure(PartialWrite)".
            return fmt::format("LocalFailure({}{}{}{})", as_str(f.code),
                               f.volume_full ? " volume full" : "", f.detail.empty() ? "" : ": ",
                               f.detail);
        }
        std::string operator()(const Stopped&) const { return "Stopped"; }
    };
    return std::visit(Visitor{}, value);
}

// Tries the three forms of a segment failure in turn. The transfer error is dereferenced without a
// test, so a failure that is neither an ineligibility nor a violation must hold one.
AttemptFailure attempt_failure(const SegmentFailure& failure) {
    // A segment found ineligible once the attempt is running is reported as a changed
    // representation. The particular reason for the ineligibility is dropped here.
    if (failure.ineligibility() != nullptr) {
        return AttemptFailure::protocol(
            ProtocolViolation::of(ProtocolViolation::Code::RepresentationChanged));
    }
    if (const auto* violation = failure.violation()) {
        // A bad range request is the fault of this side, not of the server, so it becomes a local
        // failure instead of a protocol one.
        if (violation->code == ProtocolViolation::Code::BadRangeRequest) {
            return AttemptFailure::local(LocalFailureCode::Inconsistent, "invalid range request");
        }
        return AttemptFailure::protocol(*violation);
    }
    const DownloadError& error = *failure.transfer_error();
    // The first four kinds are the ones plan_outcome offers for another try. HttpStatus is placed
    // there whatever the status number is.
    switch (error.kind) {
        case Kind::HttpStatus:
        case Kind::Network:
        case Kind::Timeout:
        case Kind::UnexpectedEof:
            return AttemptFailure::transient(error);
        // A full disk is kept apart from other write failures because plan_outcome gives it its
        // own wording.
        case Kind::DiskFull:
            return AttemptFailure::volume_full(error.debug());
        case Kind::DiskWrite:
            return AttemptFailure::local(LocalFailureCode::PartialWrite, error.debug());
        default:
            return AttemptFailure::transfer(error);
    }
}

namespace {

// Two codes share the sentence about saving progress. They stay distinguishable because
// plan_outcome also passes on the code itself.
std::string_view local_text(LocalFailureCode code) {
    switch (code) {
        case LocalFailureCode::PartialMissing:
            return "the partly downloaded file is missing";
        case LocalFailureCode::PartialShort:
            return "the partly downloaded file is incomplete";
        case LocalFailureCode::PartialLength:
            return "the partly downloaded file is invalid";
        case LocalFailureCode::Inconsistent:
            return "the download could not be resumed";
        case LocalFailureCode::PartialWrite:
            return "the file could not be written to disk";
        case LocalFailureCode::ProgressNotSaved:
        case LocalFailureCode::PlanStoreFailed:
            return "the download progress could not be saved";
        case LocalFailureCode::MetadataNotSaved:
            return "the download metadata could not be saved";
        case LocalFailureCode::PlaceTaken:
            return "another file already exists in this download's place";
    }
    return "the download could not be resumed";
}

std::string_view transfer_text(Kind kind) {
    switch (kind) {
        case Kind::UnexpectedEof:
            return "the download could not be completed";
        case Kind::RangeIgnored:
            return "the server does not support resuming this download";
        case Kind::InvalidContentRange:
        case Kind::RangeUnsatisfiable:
            return "the server sent an invalid content range";
        case Kind::RepresentationMismatch:
            return "the file on the server changed; retry from the beginning";
        default:
            return "the download failed";
    }
}

// transfer_text uses the same sentence for RepresentationMismatch. Change both together, or one
// event will be worded in two ways.
constexpr std::string_view kSourceChanged =
    "the file on the server changed; retry from the beginning";

// Used for states that earlier steps should have ruled out, such as an ineligible outcome reaching
// plan_outcome.
SegmentedTransferOutcome internal(std::string_view text) {
    SegmentedTransferOutcome out;
    out.code = SegmentedTransferOutcome::Internal;
    out.text = text;
    return out;
}

// The failure class tells transfer failures from protocol failures, which otherwise share the
// Failed code.
SegmentedTransferOutcome failed(std::uint8_t failure_class, std::string_view text) {
    SegmentedTransferOutcome out;
    out.code = SegmentedTransferOutcome::Failed;
    out.failure_class = failure_class;
    out.text = text;
    return out;
}

// Withdrawn ranges and a changed source get result codes of their own, so the caller can react to
// them without reading the text. The other server faults share Failed with the protocol class.
SegmentedTransferOutcome protocol_outcome(const ProtocolViolation& violation) {
    using C = ProtocolViolation::Code;
    constexpr auto cls = SegmentedTransferOutcome::kProtocolClass;
    switch (violation.code) {
        case C::FullBodyReturned: {
            // Nothing was being resumed: the server answered a range with the
            // whole file, so it no longer splits this one.
            SegmentedTransferOutcome out;
            out.code = SegmentedTransferOutcome::RangesWithdrawn;
            out.text = "the server stopped accepting byte ranges for this download";
            return out;
        }
        case C::Redirected:
            return failed(cls, "the file moved while it was downloading");
        case C::RepresentationChanged: {
            SegmentedTransferOutcome out;
            out.code = SegmentedTransferOutcome::SourceChanged;
            out.text = kSourceChanged;
            return out;
        }
        case C::RangeNotSatisfiable:
        case C::ContentRangeMismatch:
            return failed(cls, "the server sent an invalid content range");
        case C::LengthMismatch:
            return failed(cls, "the server sent an unexpected length");
        case C::EncodedBody:
            return failed(cls, "the server sent an unsupported encoding");
        case C::Overrun:
            return failed(cls, "the server sent more data than it promised");
        // attempt_failure already turns this code into a local failure, so meeting it here means
        // the violation came by another way and is treated as internal.
        case C::BadRangeRequest:
            return internal("the executor built an invalid range request");
    }
    return internal("the executor built an invalid range request");
}

}  // namespace

// Takes the outcome by value because two branches move out of it: a completed outcome is handed on
// whole, and a local failure gives up its detail string.
SegmentedTransferOutcome plan_outcome(SegmentedAttemptOutcome outcome,
                                      std::optional<download_http::StopReason> intent) {
    using R = download_http::StopReason;
    SegmentedTransferOutcome out;
    switch (outcome.kind()) {
        case SegmentedAttemptOutcome::Kind::NotEligible:
            return internal("an ineligible outcome reached segmented outcome planning");
        case SegmentedAttemptOutcome::Kind::Completed:
            out.code = SegmentedTransferOutcome::Completed;
            out.completed = std::make_unique<SegmentedAttemptOutcome>(std::move(outcome));
            return out;
        case SegmentedAttemptOutcome::Kind::TransientTransferFailure:
            // The same network fault means two things: with a stop already asked for, the caller
            // must not simply retry, so the latched intent selects a different code.
            out.code = intent ? SegmentedTransferOutcome::TransientWhileStopping
                              : SegmentedTransferOutcome::TransientRetry;
            out.error = std::get<TransientTransferFailure>(outcome.value).error;
            return out;
        case SegmentedAttemptOutcome::Kind::TransferFailure:
            return failed(SegmentedTransferOutcome::kTransferClass,
                          transfer_text(std::get<TransferFailure>(outcome.value).error.kind));
        case SegmentedAttemptOutcome::Kind::ProtocolFailure:
            return protocol_outcome(std::get<ProtocolViolation>(outcome.value));
        case SegmentedAttemptOutcome::Kind::LocalFailure: {
            auto& local = std::get<LocalFailure>(outcome.value);
            // The enum's number is used directly as the result code. Renumbering LocalFailureCode
            // therefore changes what callers see, and its values must stay distinct from the other
            // codes of SegmentedTransferOutcome.
            out.code = static_cast<std::uint64_t>(local.code);
            // The flag counts only for a failed write to the partial file. ProgressNotSaved with
            // volume_full set still gives false here and keeps the sentence about progress.
            out.volume_full = local.volume_full && local.code == LocalFailureCode::PartialWrite;
            // The single stream's words for the same fault.
            out.text = out.volume_full ? "the destination volume is full" : local_text(local.code);
            out.detail = std::move(local.detail);
            return out;
        }
        case SegmentedAttemptOutcome::Kind::Stopped:
            // A stop is expected to follow from an intent. Without one there is no telling pause
            // from cancel, so it is reported as internal.
            if (!intent) return internal("the executor stopped with no product intent latched");
            switch (*intent) {
                case R::Pause:
                    out.code = SegmentedTransferOutcome::StoppedForPause;
                    break;
                case R::Cancel:
                    out.code = SegmentedTransferOutcome::StoppedForCancel;
                    break;
                case R::ControlChannelClosed:
                    out.code = SegmentedTransferOutcome::StoppedChannelClosed;
                    break;
            }
            return out;
    }
    return internal("the executor stopped with no product intent latched");
}

}  // namespace segmented
