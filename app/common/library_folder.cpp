/*
 * Finds the folder of the binary that holds this code. It asks the system which loaded module
 * contains the address of applicationLibraryFolder itself, takes that module's file name and drops
 * the last component.
 */
#include "common/library_folder.h"

#include <QFileInfo>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace veltra {

QString applicationLibraryFolder() {
#ifdef _WIN32
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&applicationLibraryFolder), &module))
    return {};
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  // Zero means the call failed, and a length of MAX_PATH means the name was cut short; either way
  // no partial path is returned.
  if (n == 0 || n >= MAX_PATH) return {};
  return QFileInfo(QString::fromWCharArray(path, static_cast<int>(n))).absolutePath();
#else
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&applicationLibraryFolder), &info) == 0 || info.dli_fname == nullptr)
    return {};
  return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
#endif
}

}  // namespace veltra
