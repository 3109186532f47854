#include "work_folder.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "veltra/platform/utf16.h"

namespace veltra::service {

namespace {

// LocalSystem and Administrators full control, Users read and execute; not inherited from above.
constexpr const wchar_t* kFolderSddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

Status secureOne(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  if (::CreateDirectoryW(path.c_str(), &attributes)) {
    return {};
  }
  DWORD err = ::GetLastError();
  if (err != ERROR_ALREADY_EXISTS) {
    return Error(platform::win32ErrorText(err)).context("create " + platform::fromWide(path));
  }
  // The folder was there already (maybe made by someone else): take it over.
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
  std::wstring mutablePath = path;
  DWORD rc = ::SetNamedSecurityInfoW(
      mutablePath.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner,
      nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) {
    return Error(platform::win32ErrorText(rc)).context("restrict " + platform::fromWide(path));
  }
  return {};
}

}  // namespace

Status secure_folder(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    return Error(platform::win32ErrorText(::GetLastError())).context("folder security descriptor");
  }
  // Every missing parent is created (and the folder's own parent secured) with the same list.
  std::wstring wide = platform::toWide(path);
  Status result;
  std::size_t start = 0;
  if (wide.size() >= 3 && wide[1] == L':') {
    start = 3;
  }
  for (std::size_t pos = wide.find_first_of(L"\\/", start); pos != std::wstring::npos;
       pos = wide.find_first_of(L"\\/", pos + 1)) {
    std::wstring prefix = wide.substr(0, pos);
    if (::GetFileAttributesW(prefix.c_str()) == INVALID_FILE_ATTRIBUTES) {
      result = secureOne(prefix, descriptor);
      if (!result) {
        break;
      }
    }
  }
  if (result) {
    auto last = wide.find_last_of(L"\\/");
    if (last != std::wstring::npos && last > start) {
      // The product folder above W: whoever may replace it may replace W.
      std::wstring parent = wide.substr(0, last);
      std::wstring parentName = parent.substr(parent.find_last_of(L"\\/") + 1);
      if (::CompareStringOrdinal(parentName.c_str(), -1, L"Veltra", -1, TRUE) == CSTR_EQUAL) {
        result = secureOne(parent, descriptor);
      }
    }
  }
  if (result) {
    result = secureOne(wide, descriptor);
  }
  ::LocalFree(descriptor);
  return result;
}

}  // namespace veltra::service
