#include "work_folder.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <mutex>
#include <set>
#include <string>

#include "veltra/platform/utf16.h"

namespace veltra::service {

namespace {

// LocalSystem and Administrators full control, nobody else any access (the core's log and cache
// tell which hosts a user visited); not inherited from above.
constexpr const wchar_t* kFolderSddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Files the service makes in W: the same, for the file alone.
constexpr const wchar_t* kFileSddl = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
// A rule set larger than this is no shipped file.
constexpr LONGLONG kMaxRuleSetBytes = 64LL * 1024 * 1024;

Error systemError(DWORD code, const std::wstring& what) {
  return Error(platform::win32ErrorText(code)).context(platform::fromWide(what));
}

// The access list in its text form, as the system writes it back.
std::wstring daclText(PSECURITY_DESCRIPTOR descriptor) {
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return {};
  }
  std::wstring out(text);
  ::LocalFree(text);
  // The system may add the auto-inherit flags to a list it stores; they change no access.
  std::size_t aces = out.find(L'(');
  std::wstring head = out.substr(0, aces);
  for (const wchar_t* flag : {L"AI", L"AR"}) {
    for (std::size_t at = head.find(flag, 2); at != std::wstring::npos; at = head.find(flag, 2)) {
      head.erase(at, 2);
    }
  }
  return aces == std::wstring::npos ? head : head + out.substr(aces);
}

bool ownedByAdmins(PSID owner) {
  return owner != nullptr &&
         (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

// Folders this process made or took over. Once secured only LocalSystem and the
// administrators can change them, so they stay the service's for its whole run (also where the
// system does not keep access lists to tell so later, as under Wine).
std::mutex securedMutex;
std::set<std::wstring> securedThisRun;

std::wstring folded(const std::wstring& path) {
  std::wstring out = path;
  ::CharUpperBuffW(out.data(), static_cast<DWORD>(out.size()));
  return out;
}

bool securedBefore(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(securedMutex);
  return securedThisRun.count(folded(path)) != 0;
}

void rememberSecured(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(securedMutex);
  securedThisRun.insert(folded(path));
}

// Removes everything inside a folder that only the service can change now. A junction or a
// link inside is removed itself, never followed.
Status emptyFolder(const std::wstring& path) {
  WIN32_FIND_DATAW found{};
  HANDLE find =
      ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    return err == ERROR_FILE_NOT_FOUND ? Status() : Status(systemError(err, L"empty " + path));
  }
  Status result;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring child = path + L"\\" + name;
    const DWORD attributes = found.dwFileAttributes;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      ::SetFileAttributesW(child.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    BOOL removed = FALSE;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        result = emptyFolder(child);
        if (!result) break;
      }
      removed = ::RemoveDirectoryW(child.c_str());
    } else {
      removed = ::DeleteFileW(child.c_str());
    }
    if (!removed) {
      result = systemError(::GetLastError(), L"empty " + path);
      break;
    }
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  return result;
}

// Makes the folder or takes over the one that is there: a reparse point (a junction planted in
// its place) is refused; a folder that the service did not make or secure is secured through
// its handle, not its path, and then emptied.
Status secureOne(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor, const std::wstring& wanted) {
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  bool made = ::CreateDirectoryW(path.c_str(), &attributes) != FALSE;
  if (!made && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return systemError(::GetLastError(), L"create " + path);
  }
  HANDLE folder =
      ::CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    return systemError(::GetLastError(), L"open " + path);
  }
  Status result;
  BY_HANDLE_FILE_INFORMATION info{};
  PSECURITY_DESCRIPTOR current = nullptr;
  PSID currentOwner = nullptr;
  if (!::GetFileInformationByHandle(folder, &info)) {
    result = systemError(::GetLastError(), L"open " + path);
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    result = Error("a reparse point stands where the folder belongs: " + platform::fromWide(path));
  } else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    result = Error("not a folder: " + platform::fromWide(path));
  } else if (DWORD rc = ::GetSecurityInfo(folder, SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          &currentOwner, nullptr, nullptr, nullptr, &current);
             rc != ERROR_SUCCESS) {
    result = systemError(rc, L"read the access list of " + path);
  } else {
    const bool ours =
        made || securedBefore(path) || (ownedByAdmins(currentOwner) && daclText(current) == wanted);
    if (!ours) {
      BOOL present = FALSE;
      BOOL defaulted = FALSE;
      PACL dacl = nullptr;
      PSID owner = nullptr;
      ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
      ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
      rc = ::SetSecurityInfo(
          folder, SE_FILE_OBJECT,
          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner,
          nullptr, dacl, nullptr);
      if (rc != ERROR_SUCCESS) {
        result = systemError(rc, L"restrict " + path);
      } else {
        // Taken over: what another user put there is not the service's.
        result = emptyFolder(path);
      }
    }
  }
  if (current != nullptr) {
    ::LocalFree(current);
  }
  ::CloseHandle(folder);
  if (result) {
    rememberSecured(path);
  }
  return result;
}

Status secure_folder(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    return Error(platform::win32ErrorText(::GetLastError())).context("folder security descriptor");
  }
  const std::wstring wanted = daclText(descriptor);
  // Every missing parent is created with the same list, and the folder's own product folder
  // is secured before the folder: whoever may replace it may replace W.
  std::wstring wide = platform::toWide(path);
  Status result;
  std::size_t start = 0;
  if (wide.size() >= 3 && wide[1] == L':') {
    start = 3;
  }
  for (std::size_t pos = wide.find_first_of(L"\\/", start); pos != std::wstring::npos;
       pos = wide.find_first_of(L"\\/", pos + 1)) {
    std::wstring prefix = wide.substr(0, pos);
    std::wstring name = prefix.substr(prefix.find_last_of(L"\\/") + 1);
    const bool product = ::CompareStringOrdinal(name.c_str(), -1, L"Veltra", -1, TRUE) == CSTR_EQUAL;
    if (product || ::GetFileAttributesW(prefix.c_str()) == INVALID_FILE_ATTRIBUTES) {
      result = secureOne(prefix, descriptor, wanted);
      if (!result) {
        break;
      }
    }
  }
  if (result) {
    result = secureOne(wide, descriptor, wanted);
  }
  ::LocalFree(descriptor);
  return result;
}

// A handle of a regular file, never of a reparse point: a link planted at the name is refused.
HANDLE openPlainFile(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                     SECURITY_ATTRIBUTES* attributes, Status* failure) {
  HANDLE file = ::CreateFileW(path.c_str(), access, share, attributes, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *failure = systemError(::GetLastError(), L"open " + path);
    return file;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) {
    *failure = systemError(::GetLastError(), L"open " + path);
  } else if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    *failure = Error("not a plain file: " + platform::fromWide(path));
  } else {
    return file;
  }
  ::CloseHandle(file);
  return INVALID_HANDLE_VALUE;
}

// The core's log, made before the core opens it, for LocalSystem and the administrators alone.
Status ownLog(const std::wstring& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kFileSddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    return systemError(::GetLastError(), L"file security descriptor");
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  Status result;
  // A core still running (a start refused while it runs) holds the log open for appending.
  HANDLE file = openPlainFile(path, FILE_APPEND_DATA | READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS,
                              &attributes, &result);
  if (file != INVALID_HANDLE_VALUE) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    DWORD rc = ::SetSecurityInfo(
        file, SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner,
        nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) {
      result = systemError(rc, L"restrict " + path);
    }
    ::CloseHandle(file);
  }
  ::LocalFree(descriptor);
  return result;
}

Result<std::string> readWhole(const std::wstring& path) {
  Status failure;
  HANDLE file = openPlainFile(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, nullptr, &failure);
  if (file == INVALID_HANDLE_VALUE) {
    return failure.error();
  }
  LARGE_INTEGER size{};
  std::string bytes;
  Status result;
  if (!::GetFileSizeEx(file, &size) || size.QuadPart > kMaxRuleSetBytes) {
    result = Error("not a rule-set file: " + platform::fromWide(path));
  } else {
    bytes.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t done = 0;
    while (done < bytes.size()) {
      DWORD got = 0;
      if (!::ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got, nullptr) ||
          got == 0) {
        result = systemError(::GetLastError(), L"read " + path);
        break;
      }
      done += got;
    }
  }
  ::CloseHandle(file);
  if (!result) {
    return result.error();
  }
  return bytes;
}

// A copy already the same stays; else a new file takes its place whole.
Status copyRuleSet(const std::wstring& folder, const RuleSetCopy& copy) {
  auto bytes = readWhole(platform::toWide(copy.source));
  if (!bytes) {
    return bytes.error();
  }
  const std::wstring target = folder + L"\\" + platform::toWide(copy.name);
  if (::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
    auto have = readWhole(target);
    if (have && have.value() == bytes.value()) {
      return {};
    }
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kFileSddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    return systemError(::GetLastError(), L"file security descriptor");
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  const std::wstring temp = target + L".new";
  ::DeleteFileW(temp.c_str());
  Status result;
  HANDLE file =
      ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ::LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) {
    return systemError(::GetLastError(), L"create " + temp);
  }
  std::size_t done = 0;
  while (done < bytes.value().size()) {
    DWORD wrote = 0;
    if (!::WriteFile(file, bytes.value().data() + done, static_cast<DWORD>(bytes.value().size() - done),
                     &wrote, nullptr) ||
        wrote == 0) {
      result = systemError(::GetLastError(), L"write " + temp);
      break;
    }
    done += wrote;
  }
  ::CloseHandle(file);
  if (result && !::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    result = systemError(::GetLastError(), L"replace " + target);
  }
  if (!result) {
    ::DeleteFileW(temp.c_str());
  }
  return result;
}

}  // namespace

Status prepare_work_folder(const std::string& workDir, const std::vector<RuleSetCopy>& ruleSets) {
  std::wstring work = platform::toWide(workDir);
  while (work.size() > 3 && (work.back() == L'\\' || work.back() == L'/')) work.pop_back();
  for (const std::wstring& folder : {work, work + L"\\log"}) {
    if (Status secured = secure_folder(platform::fromWide(folder)); !secured) {
      return secured;
    }
  }
  if (Status made = ownLog(work + L"\\log\\clash.log"); !made) {
    return made;
  }
  if (!ruleSets.empty()) {
    const std::wstring sets = work + L"\\" + platform::toWide(kRuleSetFolder);
    if (Status secured = secure_folder(platform::fromWide(sets)); !secured) {
      return secured;
    }
    for (const RuleSetCopy& copy : ruleSets) {
      if (Status copied = copyRuleSet(sets, copy); !copied) {
        return copied.error().context("copy the built-in rule set " + copy.name);
      }
    }
  }
  return {};
}

}  // namespace veltra::service
