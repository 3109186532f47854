#pragma once

#include "common/named_failure.h"

#include <QString>

#include <exception>

namespace veltra {

// The text of a caught failure, as log lines and notices show it: a named failure's own text,
// else the message.
inline QString describeException(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const NamedFailure& e) {
    return QString::fromStdString(e.failureText());
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

}  // namespace veltra
