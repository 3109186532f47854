/*
 * Opens and replaces files only when they belong to the current user's side, and judges whether a
 * folder is private. Each path is opened without following reparse points. The open handle itself
 * is checked for kind, link count and owner, so the checks and the use apply to the same object.
 * openOwnFile hands the checked handle on as a C runtime descriptor. replaceOwnFile writes a
 * uniquely named sibling and moves it over the target. Ownership is compared against the SID from
 * currentUserSid and the token's default owner.
 */
#include "veltra/platform/own_file.h"

#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "user_sid.h"
#include "win32_failure.h"
#include "veltra/platform/utf16.h"

namespace veltra::platform {

namespace {

using win32::fail;
using win32::LocalFreer;

bool refuse(std::string* error, const std::string& what) {
  if (error) *error = what;
  return false;
}

// The owner that files made by this process get: the user, or (elevated) the Administrators group.
std::vector<BYTE> tokenOwnerSid() {
  std::vector<BYTE> out;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
  DWORD size = 0;
  // The first call only reports the needed size; a failure leaves size zero and the result empty.
  GetTokenInformation(token, TokenOwner, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size > 0 && GetTokenInformation(token, TokenOwner, buffer.data(), size, &size)) {
    PSID owner = reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    if (IsValidSid(owner)) {
      out.assign(static_cast<BYTE*>(owner), static_cast<BYTE*>(owner) + GetLengthSid(owner));
    }
  }
  CloseHandle(token);
  return out;
}

bool sameSid(PSID sid, const std::vector<BYTE>& other) {
  // An empty SID buffer, as left by a failed lookup, never matches.
  return !other.empty() && EqualSid(sid, const_cast<BYTE*>(other.data()));
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(buffer);
  return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

// The user, the owner it gives its files, SYSTEM and the administrators count as this user's side.
bool isOwnSide(PSID sid) {
  std::vector<BYTE> user;
  currentUserSid(&user, nullptr);
  return sameSid(sid, user) || sameSid(sid, tokenOwnerSid()) || isWellKnown(sid, WinLocalSystemSid) ||
         isWellKnown(sid, WinBuiltinAdministratorsSid);
}

bool ownedByUser(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &sd) != ERROR_SUCCESS) {
    return false;
  }
  // owner points into sd, so the descriptor is freed only when this function returns.
  std::unique_ptr<void, LocalFreer> keep(sd);
  if (owner == nullptr) return true;  // a file system without owners (FAT)
  std::vector<BYTE> user;
  currentUserSid(&user, nullptr);
  return sameSid(owner, user) || sameSid(owner, tokenOwnerSid());
}

bool checkOpened(HANDLE handle, const std::string& path, std::string* error) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info))
    return fail(error, "cannot inspect " + path, GetLastError());
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    return refuse(error, "a link or folder stands at " + path);
  }
  // A file with more than one hard link is refused, because its contents are shared with another
  // name.
  if (info.nNumberOfLinks > 1) return refuse(error, "the file has other links: " + path);
  if (!ownedByUser(handle)) return refuse(error, "the file belongs to another user: " + path);
  return true;
}

bool writeAll(HANDLE handle, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Writes go in pieces of at most 1 MiB so each count fits a DWORD; a write that moves nothing
    // is reported as a full disk instead of looping forever.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data() + done, chunk, &written, nullptr)) return false;
    if (written == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    done += written;
  }
  return true;
}

constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

int openOwnFile(const std::string& path, OwnFileMode mode, std::string* error) {
  const std::wstring wide = toWide(path);
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  if (mode == OwnFileMode::append) {
    // Append asks only for FILE_APPEND_DATA, not general write rights, so every write lands at the
    // end; READ_CONTROL in each mode lets the owner be read for the checks.
    access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
    disposition = OPEN_ALWAYS;
  } else if (mode == OwnFileMode::truncate) {
    access = GENERIC_WRITE | READ_CONTROL;
    // OPEN_ALWAYS rather than a truncating disposition keeps the contents until the checks below
    // pass.
    disposition = OPEN_ALWAYS;
  } else {
    access |= READ_CONTROL;
  }
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, so checkOpened sees the link and refuses it
  // instead of acting on its target.
  HANDLE handle = CreateFileW(wide.c_str(), access, kShare, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    fail(error, "cannot open " + path, GetLastError());
    return -1;
  }
  bool ok = checkOpened(handle, path, error);
  // Emptied only now, after the checks: a file that is not ours is never cut.
  if (ok && mode == OwnFileMode::truncate && !SetEndOfFile(handle)) {
    ok = fail(error, "cannot empty " + path, GetLastError());
  }
  if (!ok) {
    CloseHandle(handle);
    return -1;
  }
  int flags = _O_BINARY;
  if (mode == OwnFileMode::read) flags |= _O_RDONLY;
  if (mode == OwnFileMode::append) flags |= _O_APPEND | _O_WRONLY;
  if (mode == OwnFileMode::truncate) flags |= _O_WRONLY;
  // On success the descriptor owns the handle, so it is closed through the C runtime from then on,
  // not with CloseHandle.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    CloseHandle(handle);
    refuse(error, "cannot hand on " + path);
  }
  return fd;
}

bool replaceOwnFile(const std::string& path, const std::string& bytes, bool sync, std::string* error) {
  const std::wstring wide = toWide(path);
  // BACKUP_SEMANTICS lets a folder be opened too, so a folder at the path is recognised and
  // refused instead of failing the open.
  HANDLE existing =
      CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShare, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info{};
    const bool inspected = GetFileInformationByHandle(existing, &info);
    const bool owned = ownedByUser(existing);
    CloseHandle(existing);
    if (!inspected || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
      return refuse(error, "not a regular file: " + path);
    }
    if (!owned) return refuse(error, "the file belongs to another user: " + path);
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
    return fail(error, "cannot inspect " + path, GetLastError());
  }
  static std::atomic<unsigned> counter{0};
  std::wstring temp;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    // The name joins process id, a process-wide counter and the tick count, e.g.
    // data.json.tmp-4120-3-52811; an existing name makes CREATE_NEW fail and leads to another of
    // at most 16 tries, while any other error stops.
    temp = wide + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++) +
           L"-" + std::to_wstring(GetTickCount64() % 1000000007ULL);
    // Share mode 0 keeps others from opening the new file while it is written.
    handle = CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      return fail(error, "cannot create a new file beside " + path, GetLastError());
    }
  }
  if (handle == INVALID_HANDLE_VALUE) return refuse(error, "cannot create a new file beside " + path);
  bool ok = writeAll(handle, bytes) || fail(error, "cannot write a new file beside " + path, GetLastError());
  if (ok && sync && !FlushFileBuffers(handle))
    ok = fail(error, "cannot write " + path + " to the disk", GetLastError());
  CloseHandle(handle);
  // The move happens only after the handle is closed; on any failure the new file is deleted.
  if (ok && !MoveFileExW(temp.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ok = fail(error, "cannot replace " + path, GetLastError());
  }
  if (!ok) {
    DeleteFileW(temp.c_str());
    return false;
  }
  return true;
}

bool isPrivateFolder(const std::string& folder) {
  HANDLE handle =
      CreateFileW(toWide(folder).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShare, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool isFolder = GetFileInformationByHandle(handle, &info) &&
                        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                        !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const bool read = isFolder && GetSecurityInfo(handle, SE_FILE_OBJECT,
                                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                &owner, nullptr, &dacl, nullptr, &sd) == ERROR_SUCCESS;
  CloseHandle(handle);
  if (!read) return false;
  std::unique_ptr<void, LocalFreer> keep(sd);
  std::vector<BYTE> user;
  currentUserSid(&user, nullptr);
  if (owner == nullptr || dacl == nullptr) return false;  // no owner or no list: anyone may write
  if (!sameSid(owner, user) && !sameSid(owner, tokenOwnerSid())) return false;
  // Any right that could add, change or remove entries, or alter the folder's security, counts as
  // writing.
  constexpr DWORD kWrites = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                            FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                            GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return false;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    // Deny entries, other entry types and entries that apply only to children are skipped; only
    // allow entries on the folder itself are judged.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kWrites) == 0) continue;
    // Every write-granting entry must name the user's side as isOwnSide defines it; a single other
    // trustee makes the folder not private.
    if (!isOwnSide(const_cast<DWORD*>(&allowed->SidStart))) return false;
  }
  return true;
}

}  // namespace veltra::platform
