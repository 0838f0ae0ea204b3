// The fixed refusals of the commands that act on one download, the probe
// errors' translation and the identifier check every such command makes
// right after reading its request.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "commands/command_error.hpp"
#include "download_core/ids.hpp"
#include "download_core/rename_mask.hpp"
#include "download_core/status.hpp"
#include "download_probe/http_probe.hpp"

namespace commands {

// Why a download cannot be resumed.
enum class ResumeRefusal : std::uint8_t { NotResumable, PartialMissing, PartialMismatch };

// By the download's current status: not_startable, already_started,
// use_resume or use_retry.
CommandError start_refusal(download_core::DownloadStatus status);

// As start_refusal, except that a queued download is not_schedulable.
CommandError schedule_refusal(download_core::DownloadStatus status);

CommandError resume_refusal(ResumeRefusal reason);

// The probe and page-fetch errors; the data they carry is never sent.
CommandError probe_error_to_command_error(const download_probe::http_probe::ProbeError& error);

// A check that sent nothing because the proxy settings cannot be used:
// proxy_unusable, worded as a download refused for the same reason.
CommandError proxy_unusable_refusal();

// A rename mask as a command takes it: longer than
// rename_mask::kMaxMaskBytes, or one that does not parse, is
// invalid_rename_mask.
std::expected<download_core::RenameMask, CommandError> parse_rename_mask(std::string_view text);

// Every text form DownloadId::parse accepts; anything else is invalid_id.
std::expected<download_core::DownloadId, CommandError> parse_download_id(std::string_view text);

// The rejection value of a failed command: {"code":...,"message":...}.
inline std::string into_invoke_error(const CommandError& error) { return to_json(error); }

}  // namespace commands
