#include "veltra/platform/single_instance.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "user_sid.h"
#include "veltra/platform/utf16.h"

namespace veltra::platform {

namespace {

// True when the object's owner is someone else than `user` (false when it cannot be told).
bool ownedByAnother(HANDLE object, const std::vector<BYTE>& user) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool another = owner != nullptr && !EqualSid(owner, const_cast<BYTE*>(user.data()));
  LocalFree(descriptor);
  return another;
}

}  // namespace

SingleInstance SingleInstance::claim(const std::string& name, const std::string& /*folder*/,
                                     std::string* error) {
  SingleInstance instance;
  auto admit = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    instance.first_ = true;
    return std::move(instance);
  };
  std::vector<BYTE> user;
  std::string why;
  if (!currentUserSid(&user, &why)) return admit("cannot tell the user for the instance mutex: " + why);
  const std::string sid = sidText(user);
  // The session's namespace, and the user's SID in the name: another user of the session has
  // a name of their own.
  instance.where_ = "Local\\" + name + "." + sid;
  // Owned by this user (not the token's default owner, which may be the Administrators group),
  // full access for this user and SYSTEM, nobody else.
  const std::wstring sddl = L"O:" + toWide(sid) + L"D:P(A;;GA;;;" + toWide(sid) + L")(A;;GA;;;SY)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return admit("cannot make the instance mutex's access list: " + win32ErrorText(GetLastError()));
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  // Existence of the name is the answer, so a second claim in this very process is refused too
  // (a wait on a mutex this thread owns would succeed).
  HANDLE mutex = ::CreateMutexW(&attributes, FALSE, toWide(instance.where_).c_str());
  const DWORD code = ::GetLastError();
  LocalFree(descriptor);
  if (mutex == nullptr) {
    if (code == ERROR_ACCESS_DENIED) {
      // This user's own instance made its mutex for this user: one this user may not open is
      // someone else's, and it does not keep this user out.
      return admit("the instance mutex " + instance.where_ + " belongs to another user; starting without it");
    }
    return admit("cannot create the instance mutex: " + win32ErrorText(code));
  }
  if (code == ERROR_ALREADY_EXISTS) {
    const bool foreign = ownedByAnother(mutex, user);
    ::CloseHandle(mutex);
    if (foreign)
      return admit("the instance mutex " + instance.where_ +
                   " is owned by another user; starting without it");
    return instance;
  }
  instance.native_ = reinterpret_cast<std::intptr_t>(mutex);
  instance.first_ = true;
  return instance;
}

SingleInstance SingleInstance::claimForUser(const std::string& name, std::string* error) {
  return claim(name, std::string(), error);
}

void SingleInstance::release() {
  if (native_ != -1) {
    ::CloseHandle(reinterpret_cast<HANDLE>(native_));
  }
  native_ = -1;
  first_ = false;
}

}  // namespace veltra::platform
