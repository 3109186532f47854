#pragma once

// Building a Windows command line from an argument vector. The child's C runtime splits the line
// back with the Microsoft argv rules; quoting by those rules gives each argument back exactly.
// Plain functions with no Windows dependency, so both builds can test them.

#include <cstddef>
#include <string>
#include <vector>

namespace veltra::platform {

// One argument quoted for the Microsoft argv rules: left bare when it holds no blank, tab,
// line break or quote and is not empty; otherwise put in quotes, with backslashes doubled
// where they precede a quote or the closing quote, and each quote escaped.
inline std::string quoteWindowsArgument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    return argument;
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
      out.push_back('"');
    } else {
      out.append(backslashes, '\\');
      out.push_back(c);
    }
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

// The whole line: the program path first (always quoted: argv[0] is read without backslash
// escapes, and a path holds no quote), then each argument quoted, separated by one blank.
inline std::string buildWindowsCommandLine(const std::string& program,
                                           const std::vector<std::string>& arguments) {
  std::string line = "\"" + program + "\"";
  for (const std::string& argument : arguments) {
    line.push_back(' ');
    line += quoteWindowsArgument(argument);
  }
  return line;
}

}  // namespace veltra::platform
