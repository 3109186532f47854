#pragma once

// Offering a saved picture to the user for sharing.
//
// The platform form has no share sheet: Windows' share UI (DataTransferManager) needs WinRT
// headers that MinGW lacks here, so on Windows and on Linux it opens the folder that holds the
// file in the file manager (ShellExecuteExW / xdg-open), from where the user shares it.

#include <QCoroTask>
#include <QRect>
#include <QStringList>

#include <memory>

namespace veltra {

class SharePort {
 public:
  virtual ~SharePort() = default;
  // Offers the files (absolute paths) with no text, anchored to a rectangle of the window.
  // True when they were handed to the system.
  virtual QCoro::Task<bool> shareFiles(QStringList files, QRect anchor) = 0;

  // Opens the folder of the first file through the platform layer.
  static std::shared_ptr<SharePort> system();
};

}  // namespace veltra
