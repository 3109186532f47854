#pragma once

#include <string>
#include <vector>

namespace veltra::runner {

// The arguments after the program path, in order; one that is not valid UTF-8 stays in its
// place as an empty string, as on Windows.
std::vector<std::string> CollectAppArguments(int argc, char** argv);

bool IsValidUtf8(const std::string& text);

// The absolute path of the running program.
std::string ProgramPath();

// The names the plugins registered under, in order.
class PluginRegistry {
 public:
  void Register(std::string name) { names_.push_back(std::move(name)); }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

}  // namespace veltra::runner
