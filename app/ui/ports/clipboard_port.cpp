/*
 * Backs ClipboardPort::system() with the application's QClipboard, reporting success only when the
 * clipboard reads back the text it was given.
 */
#include "ui/ports/clipboard_port.h"

#include <QClipboard>
#include <QGuiApplication>

namespace veltra {

namespace {
class SystemClipboard : public ClipboardPort {
 public:
  bool setText(const QString& text) override {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
      return false;
    }
    clipboard->setText(text);
    // A differing read-back counts as failure.
    return clipboard->text() == text;
  }
};
}  // namespace

std::shared_ptr<ClipboardPort> ClipboardPort::system() { return std::make_shared<SystemClipboard>(); }

}  // namespace veltra
