/*
 * Makes a folder private to the current user by replacing its access list with full-control
 * entries for the user and SYSTEM, passed down to everything inside. prepareOwnFolder creates the
 * folder if needed, refuses a file or link at the path, then applies restrictFolderToUser. The new
 * list is written twice, through SetNamedSecurityInfoW and then through SetFileSecurityW, and both
 * writes must succeed.
 */
#include "veltra/platform/owner_only_folder.h"

#include <windows.h>
#include <aclapi.h>

#include <memory>
#include <vector>

#include "user_sid.h"
#include "win32_failure.h"
#include "veltra/platform/utf16.h"

namespace veltra::platform {

bool restrictFolderToUser(const std::string& folder, std::string* error) {
  const std::wstring path = toWide(folder);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // Only the directory attribute is checked here; prepareOwnFolder also refuses reparse points
  // before calling.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    if (error) *error = "not a folder: " + folder;
    return false;
  }
  std::vector<BYTE> user;
  if (!currentUserSid(&user, error)) {
    return false;
  }
  BYTE systemSid[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof(systemSid);
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize)) {
    return win32::fail(error, "CreateWellKnownSid failed", GetLastError());
  }
  EXPLICIT_ACCESSW entries[2] = {};
  // Entry 0 is the user and entry 1 is SYSTEM; the user buffer must stay alive until the list is
  // built from these pointers.
  PSID sids[2] = {user.data(), systemSid};
  for (int i = 0; i < 2; ++i) {
    entries[i].grfAccessPermissions = FILE_ALL_ACCESS;
    entries[i].grfAccessMode = SET_ACCESS;
    // Both entries pass on to subfolders and files made later.
    entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = i == 0 ? TRUSTEE_IS_USER : TRUSTEE_IS_WELL_KNOWN_GROUP;
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL acl = nullptr;
  if (const DWORD code = SetEntriesInAclW(2, entries, nullptr, &acl); code != ERROR_SUCCESS) {
    return win32::fail(error, "SetEntriesInAcl failed", code);
  }
  // The list is freed only at return, after both calls that use it.
  std::unique_ptr<ACL, win32::LocalFreer> owned(acl);
  // Protected: the entries inherited from the parent (Users, Everyone, ...) no longer apply.
  SECURITY_DESCRIPTOR sd;
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return win32::fail(error, "cannot build the security descriptor", GetLastError());
  }
  // This call also carries the inheritable entries to the files already inside.
  std::vector<wchar_t> name(path.begin(), path.end());
  // SetNamedSecurityInfoW takes a writable name, so the path is copied into a NUL-terminated
  // buffer.
  name.push_back(L'\0');
  const DWORD code = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, acl, nullptr);
  if (code != ERROR_SUCCESS) {
    return win32::fail(error, "SetNamedSecurityInfo failed", code);
  }
  // And the folder's own list once more through the file system's call: Wine derives the
  // folder's Unix mode from this one only.
  if (!SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, &sd)) {
    return win32::fail(error, "SetFileSecurity failed", GetLastError());
  }
  return true;
}

bool prepareOwnFolder(const std::string& folder, std::string* error) {
  const std::wstring path = toWide(folder);
  // An existing entry at the path is accepted here, even a file; the attribute check next sorts
  // that out.
  if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return win32::fail(error, "cannot create " + folder, GetLastError());
  }
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (error) *error = "not a folder (a link or a file): " + folder;
    return false;
  }
  return restrictFolderToUser(folder, error);
}

}  // namespace veltra::platform
