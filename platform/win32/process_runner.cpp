#include "veltra/platform/process_runner.h"

#include <windows.h>

#include <mutex>
#include <vector>

#include "veltra/platform/dynamic_library.h"
#include "veltra/platform/utf16.h"
#include "veltra/platform/windows_command_line.h"

namespace veltra::platform {

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
    }
    h = nullptr;
  }
};

// Inheritable pipe ends exist only while one CreateProcessW runs, so a child started from
// another thread never inherits the ends meant for this one.
std::mutex& spawnMutex() {
  static std::mutex m;
  return m;
}

// The list of handles a child may inherit. Without one, a child gets every inheritable handle of
// the process, sockets too (Winsock makes them inheritable): a core's listening socket would stay
// open in a reg.exe or ping, and in what they start, after the client has ended.
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (size == 0 || !::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return;
    }
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  ~InheritOnly() {
    if (list_ != nullptr) {
      ::DeleteProcThreadAttributeList(list_);
    }
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  // The attribute points into this vector, so it lives as long as the list.
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Reads what the pipe holds now without blocking; false once the writer side is gone.
bool drain(HANDLE pipe, std::string& into, std::size_t limit) {
  while (true) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      return false;
    }
    if (available == 0) {
      return true;
    }
    char buffer[8192];
    DWORD want = available < sizeof buffer ? available : static_cast<DWORD>(sizeof buffer);
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer, want, &got, nullptr) || got == 0) {
      return false;
    }
    std::size_t room = into.size() < limit ? limit - into.size() : 0;
    into.append(buffer, got < room ? got : room);
  }
}

// A job that ends its processes when its last handle closes; null when the system has none.
HANDLE killOnCloseJob() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) {
    return nullptr;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    ::CloseHandle(job);
    return nullptr;
  }
  return job;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
  ProcessResult result;
  if (!isAbsolutePath(program)) {
    result.error = "refusing to start a program by relative path";
    return result;
  }
  std::wstring application = toWide(program);
  std::wstring commandLine = toWide(buildWindowsCommandLine(program, arguments));

  Handle outRead, outWrite, errRead, errWrite, nullInput;
  PROCESS_INFORMATION process{};
  {
    std::lock_guard<std::mutex> lock(spawnMutex());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(&outRead.h, &outWrite.h, &inherit, 65536) ||
        !::CreatePipe(&errRead.h, &errWrite.h, &inherit, 65536)) {
      result.error = "CreatePipe: " + win32ErrorText(::GetLastError());
      return result;
    }
    ::SetHandleInformation(outRead.h, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead.h, HANDLE_FLAG_INHERIT, 0);
    nullInput.h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nullInput.h != INVALID_HANDLE_VALUE ? nullInput.h : nullptr;
    startup.StartupInfo.hStdOutput = outWrite.h;
    startup.StartupInfo.hStdError = errWrite.h;
    std::vector<HANDLE> given{outWrite.h, errWrite.h};
    if (startup.StartupInfo.hStdInput != nullptr) {
      given.push_back(startup.StartupInfo.hStdInput);
    }
    InheritOnly inheritOnly(std::move(given));
    if (inheritOnly.list() == nullptr) {
      result.error = "cannot limit what the program inherits: " + win32ErrorText(::GetLastError());
      return result;
    }
    startup.lpAttributeList = inheritOnly.list();
    // The application name is the absolute path, so the line's first word is never searched for.
    // Started suspended so it runs only once it is in the job.
    BOOL ok = FALSE;
    DWORD startError = 0;
    // Wine now and then fails a start with an internal error on a loaded machine: tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      ok = ::CreateProcessW(
          application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
          nullptr, nullptr, &startup.StartupInfo, &process);
      startError = ok ? 0 : ::GetLastError();
      if (ok || startError != ERROR_INTERNAL_ERROR) break;
      ::Sleep(50);
    }
    outWrite.reset();
    errWrite.reset();
    nullInput.reset();
    if (!ok) {
      result.error = "cannot start program: " + win32ErrorText(startError);
      return result;
    }
  }
  result.started = true;
  Handle processHandle;
  processHandle.h = process.hProcess;
  // The job's only handle is this one, which no child inherits: when the client ends, killed or
  // not, the system closes it and ends the child with everything it started (a crash dialog
  // among them). A system that refuses the job still runs the child, bounded by the time-out.
  Handle job;
  job.h = killOnCloseJob();
  if (job.h != nullptr && !::AssignProcessToJobObject(job.h, processHandle.h)) {
    job.reset();
  }
  ::ResumeThread(process.hThread);
  ::CloseHandle(process.hThread);

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool outOpen = true;
  bool errOpen = true;
  std::size_t seen = 0;
  while (true) {
    if (outOpen) {
      outOpen = drain(outRead.h, result.standardOutput, options.maxOutputBytes);
    }
    if (errOpen) {
      errOpen = drain(errRead.h, result.standardError, options.maxOutputBytes);
    }
    // Wait a little only when nothing came in, so a busy child is not slowed down.
    std::size_t now = result.standardOutput.size() + result.standardError.size();
    DWORD wait = ::WaitForSingleObject(processHandle.h, now != seen ? 0 : 5);
    seen = now;
    if (wait == WAIT_OBJECT_0) {
      // What the child wrote before it ended is in the pipes; take it, then stop.
      if (outOpen) {
        drain(outRead.h, result.standardOutput, options.maxOutputBytes);
      }
      if (errOpen) {
        drain(errRead.h, result.standardError, options.maxOutputBytes);
      }
      DWORD code = 0;
      ::GetExitCodeProcess(processHandle.h, &code);
      result.exitCode = static_cast<int>(code);
      return result;
    }
    if (wait == WAIT_FAILED || std::chrono::steady_clock::now() >= deadline) {
      break;
    }
  }
  if (job.h != nullptr) {
    ::TerminateJobObject(job.h, 1);
  }
  ::TerminateProcess(processHandle.h, 1);
  ::WaitForSingleObject(processHandle.h, 5000);
  result.timedOut = true;
  result.error = "program ran past its time-out and was killed";
  return result;
}

std::optional<std::string> systemProgramPath(const std::string& name) {
  if (name.empty() || name.find_first_of("\\/:") != std::string::npos || name == "." || name == "..") {
    return std::nullopt;
  }
  wchar_t folder[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    return std::nullopt;
  }
  std::string path = fromWide(folder, n) + "\\" + name;
  if (name.find('.') == std::string::npos) {
    path += ".exe";
  }
  return path;
}

}  // namespace veltra::platform
