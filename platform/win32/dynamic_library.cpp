/*
 * Loads libraries only by an absolute path or by a bare file name searched in the system's set
 * folders, and looks up their exported symbols. A failed load returns an object holding a null
 * handle and puts the Windows error text in error when one is given. symbol and close treat that
 * null handle as not loaded.
 */
#include "veltra/platform/dynamic_library.h"

#include <windows.h>

#include <cctype>

#include "veltra/platform/utf16.h"

namespace veltra::platform {

bool isAbsolutePath(const std::string& path) {
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/')) {
    return true;
  }
  // Besides drive paths, any path starting with two separators counts as absolute, with either
  // slash.
  return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

// The Binding argument is not used here.
DynamicLibrary DynamicLibrary::openAbsolute(const std::string& path, std::string* error, Binding) {
  if (!isAbsolutePath(path)) {
    if (error != nullptr) {
      *error = "refusing to load a library by relative path";
    }
    return DynamicLibrary();
  }
  // Dependencies resolve from the library's own folder and the system folders, not the current folder.
  HMODULE module = ::LoadLibraryExW(toWide(path).c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr && error != nullptr) {
    *error = win32ErrorText(::GetLastError());
  }
  return DynamicLibrary(reinterpret_cast<void*>(module));
}

DynamicLibrary DynamicLibrary::openFromSystem(const std::string& fileName, std::string* error) {
  // Any separator or drive colon is refused, so the name cannot point outside the searched
  // folders.
  if (fileName.empty() || fileName.find_first_of("\\/:") != std::string::npos) {
    if (error != nullptr) {
      *error = "a system library is named by its file name alone";
    }
    return DynamicLibrary();
  }
  // The program's folder, System32 and AddDllDirectory folders; never the current folder or PATH.
  HMODULE module = ::LoadLibraryExW(toWide(fileName).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr && error != nullptr) {
    *error = win32ErrorText(::GetLastError());
  }
  return DynamicLibrary(reinterpret_cast<void*>(module));
}

void* DynamicLibrary::symbol(const char* name, std::string* error) const {
  if (handle_ == nullptr) {
    if (error != nullptr) {
      *error = "library is not loaded";
    }
    return nullptr;
  }
  FARPROC address = ::GetProcAddress(reinterpret_cast<HMODULE>(handle_), name);
  if (address == nullptr && error != nullptr) {
    *error = win32ErrorText(::GetLastError());
  }
  return reinterpret_cast<void*>(address);
}

void DynamicLibrary::close() {
  if (handle_ != nullptr) {
    ::FreeLibrary(reinterpret_cast<HMODULE>(handle_));
    // Resetting the handle makes a second close do nothing.
    handle_ = nullptr;
  }
}

}  // namespace veltra::platform
