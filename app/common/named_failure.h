#pragma once

// Qt-free, so the pipe exchange can derive from it.

#include <string>

namespace veltra {

// A failure whose text in log lines and notices is not its bare what(): it names its kind.
// describeException (common/error_text.h) asks it first.
class NamedFailure {
 public:
  virtual ~NamedFailure() = default;
  // UTF-8.
  virtual std::string failureText() const = 0;
};

}  // namespace veltra
