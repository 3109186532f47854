/*
 * Copies a resource embedded in the running program into a string. It returns nullopt when the
 * resource is missing, empty, larger than maxBytes, or cannot be loaded.
 */
#include "veltra/platform/program_resource.h"

#include <windows.h>

#include "veltra/platform/utf16.h"

namespace veltra::platform {

std::optional<std::string> readProgramResource(const std::string& type, const std::string& name,
                                               std::size_t maxBytes) {
  const std::wstring wideType = toWide(type);
  const std::wstring wideName = toWide(name);
  HMODULE program = ::GetModuleHandleW(nullptr);
  HRSRC found = ::FindResourceW(program, wideName.c_str(), wideType.c_str());
  if (found == nullptr) {
    return std::nullopt;
  }
  const DWORD size = ::SizeofResource(program, found);
  // The size is checked before loading, so a resource of maxBytes + 1 bytes is never copied.
  if (size == 0 || size > maxBytes) {
    return std::nullopt;
  }
  HGLOBAL loaded = ::LoadResource(program, found);
  const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  if (data == nullptr) {
    return std::nullopt;
  }
  // The locked data belongs to the module image, so it is copied into an owned string of exactly
  // size bytes.
  return std::string(static_cast<const char*>(data), size);
}

}  // namespace veltra::platform
