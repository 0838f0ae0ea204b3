// The program file this process runs from: finding it, replacing it with a
// new build in one step, and starting the new build in this process.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace platform {

// The file this process was started from, links resolved; NotFound once
// that file has been removed or replaced while the process runs.
FileResult<std::filesystem::path> running_program();

// The arguments this process was started with, the program's name first.
FileResult<std::vector<std::string>> program_arguments();

// A new program written beside the one it replaces, not yet in place.
struct StagedProgram {
    std::filesystem::path temp;
    std::filesystem::path target;
};

// Writes `data` to a fresh file in the folder of `target` with the
// target's permission bits (0755 when the target is missing) and syncs
// it. Nothing replaces `target` yet.
FileResult<StagedProgram> stage_program(const std::filesystem::path& target,
                                        std::span<const std::byte> data);

// Renames the staged file over its target in one step and syncs the folder:
// whoever starts the program sees the old file or the new one, never a part.
FileResult<void> commit_program(const StagedProgram& staged);

// Removes a staged file that will not be used.
void discard_program(const StagedProgram& staged);

// Replaces this process with `program` run with `arguments` (execv). Only
// returns on failure. Every descriptor but standard input, output and
// error is closed on the way.
FileError restart_program(const std::filesystem::path& program,
                          const std::vector<std::string>& arguments);

}  // namespace platform
