/*
 * Loads shared libraries with dlopen by absolute path only, and looks up their symbols with dlsym.
 * openFromSystem turns a bare file name into an absolute path by trying a fixed list of library
 * folders, then hands the first regular file it finds to openAbsolute. symbol and close work on
 * the handle that results, and failures fill the optional error string with dlerror's text.
 */
#include "veltra/platform/dynamic_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <array>

namespace veltra::platform {

namespace {

std::string lastDlError() {
  const char* text = ::dlerror();
  // dlerror returns null when no error is pending, hence the fallback text.
  return text != nullptr ? std::string(text) : std::string("unknown dynamic loader error");
}

}  // namespace

bool isAbsolutePath(const std::string& path) { return !path.empty() && path.front() == '/'; }

DynamicLibrary DynamicLibrary::openAbsolute(const std::string& path, std::string* error, Binding binding) {
  if (!isAbsolutePath(path)) {
    if (error != nullptr) {
      *error = "refusing to load a library by relative path";
    }
    return DynamicLibrary();
  }
  ::dlerror();
  // The dlerror call just before clears any stale error, so a failure here reports its own text.
  // atLoad resolves every symbol now (RTLD_NOW), otherwise lazily. RTLD_LOCAL keeps the library's
  // symbols out of the lookup for later loads.
  void* handle = ::dlopen(path.c_str(), (binding == Binding::atLoad ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL);
  if (handle == nullptr && error != nullptr) {
    *error = lastDlError();
  }
  return DynamicLibrary(handle);
}

DynamicLibrary DynamicLibrary::openFromSystem(const std::string& fileName, std::string* error) {
  if (fileName.empty() || fileName.find('/') != std::string::npos) {
    if (error != nullptr) {
      *error = "a system library is named by its file name alone";
    }
    return DynamicLibrary();
  }
  // The standard folders by absolute path: LD_LIBRARY_PATH and the current folder play no part.
  static constexpr std::array<const char*, 6> kFolders = {"/usr/local/lib",
                                                          "/usr/lib/x86_64-linux-gnu",
                                                          "/lib/x86_64-linux-gnu",
                                                          "/usr/lib64",
                                                          "/usr/lib",
                                                          "/lib"};
  for (const char* folder : kFolders) {
    std::string candidate = std::string(folder) + "/" + fileName;
    struct stat info {};
    // Only a regular file counts: a folder or device at that name is skipped and the search goes
    // on. stat follows links, so a link to a regular file is accepted. That file is opened with
    // the default binding.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      return openAbsolute(candidate, error);
    }
  }
  if (error != nullptr) {
    *error = fileName + ": not found in the system library folders";
  }
  return DynamicLibrary();
}

void* DynamicLibrary::symbol(const char* name, std::string* error) const {
  // A handle that was never opened, or was closed, fails here without calling dlsym.
  if (handle_ == nullptr) {
    if (error != nullptr) {
      *error = "library is not loaded";
    }
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr && error != nullptr) {
    *error = lastDlError();
  }
  return address;
}

void DynamicLibrary::close() {
  if (handle_ != nullptr) {
    ::dlclose(handle_);
    // The reset makes a second close do nothing and makes symbol report "not loaded" afterwards.
    handle_ = nullptr;
  }
}

}  // namespace veltra::platform
