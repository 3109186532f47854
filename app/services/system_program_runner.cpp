/*
 * Looks up a system program's path and runs it with a time bound: 3 seconds for rundll32.exe and
 * 20 seconds for every other program.
 */
#include "services/system_program_runner.h"

#include <optional>

#include "veltra/platform/process_runner.h"

namespace veltra {

namespace {

constexpr std::chrono::milliseconds kRefreshBound{3000};
constexpr std::chrono::milliseconds kProgramBound{20000};

}  // namespace

std::chrono::milliseconds systemProgramBound(const std::string& program) {
  return program == "rundll32.exe" ? kRefreshBound : kProgramBound;
}

ProxyRunResult runSystemProgram(const std::string& program, const std::vector<std::string>& args) {
  ProxyRunResult out;
  std::optional<std::string> path = platform::systemProgramPath(program);
  // Without a path nothing runs and only the error is filled in.
  if (!path) {
    out.error = "the system has no program " + program;
    return out;
  }
  platform::ProcessResult r = platform::runProcess(*path, args, {systemProgramBound(program), 256 * 1024});
  out.started = r.started;
  // A run cut off by its bound reports exit code -1, so callers see it as failed.
  out.exitCode = r.timedOut ? -1 : r.exitCode;
  out.standardOutput = std::move(r.standardOutput);
  out.standardError = std::move(r.standardError);
  out.error = std::move(r.error);
  return out;
}

}  // namespace veltra
