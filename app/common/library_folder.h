#pragma once

// The folder of the application library itself (app.dll / libapp.so), where the files shipped
// with it live: the web sign-in window's library, Qt's translations on Windows.

#include <QString>

namespace veltra {

// Absolute; empty when the system cannot say.
QString applicationLibraryFolder();

}  // namespace veltra
