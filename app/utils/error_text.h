#pragma once

#include <QString>

#include <exception>

namespace veltra {

// The message of a caught failure, for log lines.
inline QString describeException(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

}  // namespace veltra
