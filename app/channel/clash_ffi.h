#pragma once

// Binding of the proxy core library's three C functions.

#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/named_failure.h"
#include "veltra/core/clash_ffi.h"

namespace veltra {

// The library could not be bound from any candidate path.
class ClashFfiLoadException : public std::runtime_error, public NamedFailure {
 public:
  explicit ClashFfiLoadException(const std::string& message)
      : std::runtime_error(message), message_(message) {}
  const std::string& message() const { return message_; }
  std::string toString() const { return "ClashFfiLoadException: " + message_; }
  std::string failureText() const override { return toString(); }

 private:
  std::string message_;
};

// The core returned bytes that are not valid UTF-8.
class ClashFfiDecodeException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One immutable binding of the core library. The library is never unloaded.
class VodedovavFfi {
 public:
  // The paths tried, in order: beside the program, its "lib" folder, "../Frameworks", then the
  // bare file name for the system's safe library search. Pure, so both forms can be tested anywhere.
  static std::vector<std::string> candidateLibraryPaths(const std::string& programFolder, char separator,
                                                        const std::string& fileName);
  // The candidates for this program on this system.
  static std::vector<std::string> candidateLibraryPaths();

  // Binds from the first candidate whose open and three look-ups succeed.
  static VodedovavFfi load();
  static VodedovavFfi loadFrom(const std::vector<std::string>& candidates, const std::string& fileName);

  // Runs the core on the calling thread until it ends (workers only). nullopt: the core panicked.
  // Throws ClashFfiDecodeException for a result that is not UTF-8; native copies and the
  // result are released on both paths.
  std::optional<QString> startBlocking(const QString& config, const QString& workDir,
                                       const QString& logPath) const;

  int32_t shutdown() const;

 private:
  VodedovavFfi(clash_start_fn startFn, clash_shutdown_fn shutdownFn, clash_free_string_fn freeFn)
      : start_(startFn), shutdown_(shutdownFn), free_(freeFn) {}

  clash_start_fn start_;
  clash_shutdown_fn shutdown_;
  clash_free_string_fn free_;
};

}  // namespace veltra
