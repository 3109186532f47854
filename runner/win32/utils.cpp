/*
 * Windows helpers for the runner: a debug console, the command line as UTF-8 arguments,
 * wide-to-UTF-8 conversion, and DPI scaling.
 */
#include "utils.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <iostream>

#include "engine.h"

namespace veltra::runner {

void AttachDebugConsole() {
  if (::AllocConsole() == 0) return;
  FILE* unused = nullptr;
  if (freopen_s(&unused, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
  if (freopen_s(&unused, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
  // Keeps the C++ streams in step with the reopened C streams.
  std::ios::sync_with_stdio(true);
  ResyncOutputStreams();
}

std::vector<std::string> CollectAppArguments() {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** split = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (split == nullptr) return arguments;
  // Index 0 is the program path.
  for (int i = 1; i < count; ++i) arguments.push_back(WideToUtf8(split[i]));
  ::LocalFree(split);
  return arguments;
}

std::string WideToUtf8(const wchar_t* text) {
  if (text == nullptr) return std::string();
  // The length includes the terminator, hence the minus one: "abc" gives 4 - 1 = 3.
  int length =
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr) - 1;
  if (length <= 0) return std::string();
  std::string utf8(static_cast<size_t>(length), '\0');
  int converted =
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(std::wcslen(text)),
                            utf8.data(), length, nullptr, nullptr);
  // Unpaired surrogates fail under WC_ERR_INVALID_CHARS and give an empty result.
  if (converted == 0) return std::string();
  return utf8;
}

int ScaleForDpi(int logical, unsigned dpi) {
  // 1280 at 144 DPI gives 1920.
  return static_cast<int>(logical * (static_cast<double>(dpi) / 96.0));
}

}  // namespace veltra::runner
