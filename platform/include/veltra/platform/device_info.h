#pragma once

// What this machine and the running program say about themselves: the device description the
// application sends to its backend.

#include <cstddef>
#include <string>

namespace veltra::platform {

struct DeviceInfo {
  std::string computerName;
  // Windows: ProductName and DisplayVersion of the 64-bit CurrentVersion key.
  // POSIX: PRETTY_NAME (else NAME) and VERSION_ID of os-release.
  std::string productName;
  std::string displayVersion;
  // Windows: SQMClient's MachineId in the 64-bit registry view. POSIX: /etc/machine-id.
  // Empty when absent or unreadable.
  std::string machineId;
};

// The running program's version block (empty texts when it has none); on POSIX, which has no
// such block, the build's version ("major.minor.patch+build") and the program's name.
struct PackageInfo {
  std::string productVersion;
  std::string internalName;
};

// Values longer than this are not taken: outside input stays bounded.
constexpr std::size_t kMaxDeviceValueLength = 256;

// Never throws; what cannot be read is left empty.
DeviceInfo readDeviceInfo();
PackageInfo readPackageInfo();
#ifdef _WIN32
// The version block of a program file, read as data (nothing of it runs); empty texts when the
// file has none or cannot be read.
PackageInfo readFilePackageInfo(const std::string& path);
#endif

#ifndef _WIN32
struct DeviceInfoFiles {
  std::string osRelease = "/etc/os-release";
  std::string osReleaseFallback = "/usr/lib/os-release";
  std::string machineId = "/etc/machine-id";
};
// The same, with the files read from other places (tests use fixtures).
DeviceInfo readDeviceInfo(const DeviceInfoFiles& files);
#endif

}  // namespace veltra::platform
