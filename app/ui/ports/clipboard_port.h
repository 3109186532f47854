#pragma once

// The system clipboard.

#include <QString>

#include <memory>

namespace veltra {

class ClipboardPort {
 public:
  virtual ~ClipboardPort() = default;
  // False when the clipboard did not take the text.
  virtual bool setText(const QString& text) = 0;

  // Through QGuiApplication::clipboard().
  static std::shared_ptr<ClipboardPort> system();
};

}  // namespace veltra
