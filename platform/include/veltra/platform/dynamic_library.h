#pragma once

#include <string>

namespace veltra::platform {

// A loaded shared library. The handle is not closed on destruction: libraries that
// hand out function pointers stay loaded for the process unless close() is called.
class DynamicLibrary {
 public:
  DynamicLibrary() = default;

  // When the functions a library and the libraries it brings along call are bound (POSIX; a
  // Windows library binds at load). At load, a missing one refuses the load; on first call, each
  // is bound when first called, as for a program's own libraries, and loading costs a fraction.
  enum class Binding { atLoad, onFirstCall };

  // Loads by absolute path only; a relative path is refused without touching the loader,
  // so neither the current folder nor PATH can supply the library.
  static DynamicLibrary openAbsolute(const std::string& path, std::string* error,
                                     Binding binding = Binding::atLoad);

  // Loads a bare file name from the system's own library folders only (Windows: the
  // program's folder, System32 and added folders; POSIX: the standard library folders),
  // never from the current folder or a search-path variable.
  static DynamicLibrary openFromSystem(const std::string& fileName, std::string* error);

  bool isOpen() const { return handle_ != nullptr; }

  // Looks up an exported symbol; nullptr with the system's error text on failure.
  void* symbol(const char* name, std::string* error) const;

  void close();

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// True for "/x" on POSIX, and for "C:\x", "C:/x" or "\\server\x" on Windows.
bool isAbsolutePath(const std::string& path);

}  // namespace veltra::platform
