/*
 * Converts between UTF-8 and UTF-16 with the Win32 code-page functions, and turns Win32 error
 * codes into UTF-8 message text.
 */
#include "veltra/platform/utf16.h"

#include <windows.h>

namespace veltra::platform {

std::wstring toWide(const std::string& utf8) {
  if (utf8.empty()) {
    return {};
  }
  // Two passes: a call without an output buffer returns the length needed, and the second call
  // fills a string of exactly that size.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string fromWide(const wchar_t* wide, size_t length) {
  // An empty input returns early because the conversion call treats a zero length as an error.
  if (length == 0) {
    return {};
  }
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

std::string fromWide(const std::wstring& wide) { return fromWide(wide.data(), wide.size()); }

std::string win32ErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer in
  // buffer, hence the cast. It is freed with LocalFree.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) {
    text = fromWide(buffer, n);
  }
  if (buffer != nullptr) {
    ::LocalFree(buffer);
  }
  // Trailing line breaks, spaces and full stops are stripped, so "Access is denied.\r\n" for code
  // 5 becomes "Access is denied (os error 5)".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) {
    // When the system has no text, code 1234 gives "Windows error 1234 (os error 1234)".
    text = "Windows error " + std::to_string(code);
  }
  return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace veltra::platform
