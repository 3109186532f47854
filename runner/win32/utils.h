#pragma once

#include <string>
#include <vector>

namespace veltra::runner {

// A console for debugging: standard output and error point at it.
void AttachDebugConsole();

// The program's arguments after its path, in order, as UTF-8; one that cannot be converted
// stays in its place as an empty string.
std::vector<std::string> CollectAppArguments();

// The UTF-8 form of a wide text, or an empty string (no text, an empty text, or one that is
// not valid UTF-16).
std::string WideToUtf8(const wchar_t* text);

// A logical size at a DPI, truncated toward zero as the window's creation does.
int ScaleForDpi(int logical, unsigned dpi);

}  // namespace veltra::runner
