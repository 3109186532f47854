/*
 * Gathers descriptive text about the machine and about executables' version resources, giving
 * empty fields rather than failing. Every raw wide value, whether from the registry, the
 * computer-name call or a version block, passes through bounded. Each field therefore ends up
 * empty or holds printable text of at most kMaxDeviceValueLength characters. The public readers
 * catch exceptions, so a failure part way keeps what was gathered or gives an empty result.
 */
#include "veltra/platform/device_info.h"

#include <windows.h>

#include <vector>

#include "veltra/platform/utf16.h"

namespace veltra::platform {

namespace {

// Trailing NULs are stripped first because the sources count their terminator; a value that is too
// long or holds any control character becomes empty rather than cut short.
std::string bounded(const std::wstring& wide) {
  std::wstring w = wide;
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  if (w.size() > kMaxDeviceValueLength) {
    return {};
  }
  for (wchar_t c : w) {
    if (c < 0x20 || c == 0x7f) {
      return {};
    }
  }
  return fromWide(w);
}

// A text value from the 64-bit view of HKEY_LOCAL_MACHINE, whatever the program's bitness.
std::string readMachineText(const wchar_t* subKey, const wchar_t* name) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS) {
    return {};
  }
  std::string result;
  DWORD type = 0;
  DWORD bytes = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && bytes <= (kMaxDeviceValueLength + 1) * sizeof(wchar_t)) {
    // One extra wide character stays zero, so the text ends even if the stored value lacks a NUL;
    // for example 10 bytes give a 6-character buffer, of which 10 bytes are offered to the second
    // query.
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got) ==
        ERROR_SUCCESS) {
      // got comes from the second query and may differ from the first if the value changed; a
      // larger value makes that query fail and leaves the result empty.
      result = bounded(std::wstring(buffer.data(), got / sizeof(wchar_t)));
    }
  }
  ::RegCloseKey(key);
  return result;
}

std::string computerName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  // The sizing call reports the length including the terminator; a zero or oversized length gives
  // an empty name.
  if (size == 0 || size > 1024) {
    return {};
  }
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
    return {};
  }
  // After success, size holds the character count without the terminator.
  name.resize(size);
  return bounded(name);
}

std::string versionString(const std::vector<unsigned char>& block, const std::wstring& table,
                          const wchar_t* name) {
  std::wstring path = L"\\StringFileInfo\\" + table + L"\\" + name;
  void* value = nullptr;
  UINT chars = 0;
  if (!::VerQueryValueW(block.data(), path.c_str(), &value, &chars) || value == nullptr || chars == 0) {
    return {};
  }
  return bounded(std::wstring(static_cast<const wchar_t*>(value), chars));
}

}  // namespace

DeviceInfo readDeviceInfo() {
  DeviceInfo info;
  try {
    info.computerName = computerName();
    const wchar_t* current = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    info.productName = readMachineText(current, L"ProductName");
    info.displayVersion = readMachineText(current, L"DisplayVersion");
    info.machineId = readMachineText(L"SOFTWARE\\Microsoft\\SQMClient", L"MachineId");
  } catch (...) {
    // What was read so far stands.
  }
  return info;
}

namespace {

PackageInfo versionBlockOf(const std::wstring& path) {
  PackageInfo info;
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0 || size > 1024 * 1024) {
    return info;
  }
  std::vector<unsigned char> block(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
    return info;
  }
  struct Translation {
    WORD language;
    WORD codePage;
  };
  std::vector<std::wstring> tables;
  void* value = nullptr;
  UINT bytes = 0;
  if (::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &bytes) && value != nullptr) {
    const auto* t = static_cast<const Translation*>(value);
    for (UINT i = 0; i < bytes / sizeof(Translation); ++i) {
      wchar_t name[16];
      ::swprintf(name, 16, L"%04x%04x", t[i].language, t[i].codePage);
      tables.emplace_back(name);
    }
  }
  // These two fixed names are tried after the file's own list; the first table yielding either
  // value ends the search.
  tables.emplace_back(L"040904b0");
  tables.emplace_back(L"040904e4");
  for (const auto& table : tables) {
    info.productVersion = versionString(block, table, L"ProductVersion");
    info.internalName = versionString(block, table, L"InternalName");
    if (!info.productVersion.empty() || !info.internalName.empty()) break;
  }
  return info;
}

}  // namespace

PackageInfo readPackageInfo() {
  try {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (n == 0) return {};
      if (n < path.size()) {
        path.resize(n);
        break;
      }
      // A full buffer means the path was cut, so the size doubles from MAX_PATH (260, 520, and so
      // on) until the path fits or the size passes 32768.
      if (path.size() > 32768) return {};
      path.resize(path.size() * 2);
    }
    return versionBlockOf(path);
  } catch (...) {
  }
  return {};
}

PackageInfo readFilePackageInfo(const std::string& path) {
  try {
    return versionBlockOf(toWide(path));
  } catch (...) {
  }
  return {};
}

}  // namespace veltra::platform
