#pragma once

// Runs a program through the platform's process runner on a worker thread and resumes the
// awaiting coroutine on the thread that awaits it, so the main thread never blocks on a child.

#include <QCoroTask>

#include <functional>
#include <string>
#include <vector>

#include "veltra/platform/process_runner.h"

namespace veltra {

QCoro::Task<platform::ProcessResult> runProcessAsync(std::string program, std::vector<std::string> arguments,
                                                     platform::ProcessOptions options = {});

// The same shape, for services that let tests put a fake in its place.
using AsyncProcessRunner = std::function<QCoro::Task<platform::ProcessResult>(
    std::string program, std::vector<std::string> arguments, platform::ProcessOptions options)>;

}  // namespace veltra
