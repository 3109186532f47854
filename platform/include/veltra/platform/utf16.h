#pragma once

#ifdef _WIN32
#include <string>

namespace veltra::platform {

// Conversions at the Win32 boundary. Invalid sequences become U+FFFD.
std::wstring toWide(const std::string& utf8);
std::string fromWide(const std::wstring& wide);
std::string fromWide(const wchar_t* wide, size_t length);

// The text of a Win32 error code, without the trailing line break.
std::string win32ErrorText(unsigned long code);

}  // namespace veltra::platform
#endif
