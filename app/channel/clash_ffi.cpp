/*
 * Binds the proxy core library by trying an ordered list of paths and keeping the first that opens
 * and resolves all three entry points. Each candidate's failure is collected, and when none
 * succeeds they are all thrown together as one ClashFfiLoadException. The bound object runs the
 * core on the caller's thread with UTF-8 copies of the configuration, log path and work folder. It
 * decodes the returned text strictly and hands the buffer back to the library's own release
 * function.
 */
#include "channel/clash_ffi.h"

#include <QByteArray>
#include <QStringDecoder>

#include "veltra/platform/dynamic_library.h"
#include "veltra/platform/process_info.h"

namespace veltra {

// For example, "/opt/app", '/' and "libx.so" give "/opt/app/libx.so", "/opt/app/lib/libx.so",
// "/opt/app/../Frameworks/libx.so" and "libx.so".
std::vector<std::string> VodedovavFfi::candidateLibraryPaths(const std::string& programFolder, char separator,
                                                             const std::string& fileName) {
  const std::string sep(1, separator);
  return {
      programFolder + sep + fileName,
      programFolder + sep + "lib" + sep + fileName,
      programFolder + sep + ".." + sep + "Frameworks" + sep + fileName,
      fileName,
  };
}

std::vector<std::string> VodedovavFfi::candidateLibraryPaths() {
  return candidateLibraryPaths(platform::executableDir(), platform::nativeSeparator(),
                               CLASH_FFI_LIBRARY_NAME);
}

VodedovavFfi VodedovavFfi::load() { return loadFrom(candidateLibraryPaths(), CLASH_FFI_LIBRARY_NAME); }

VodedovavFfi VodedovavFfi::loadFrom(const std::vector<std::string>& candidates, const std::string& fileName) {
  std::vector<std::string> failures;
  for (const auto& path : candidates) {
    std::string error;
    // A bare name goes to the system's safe search only: never the current folder or PATH.
    auto library = platform::isAbsolutePath(path) ? platform::DynamicLibrary::openAbsolute(path, &error)
                                                  : platform::DynamicLibrary::openFromSystem(path, &error);
    if (!library.isOpen()) {
      failures.push_back(path + ": " + error);
      continue;
    }
    // Each look-up runs only after the previous one succeeded. This way error holds the first
    // missing symbol's message, and a null release stands for any of the three failing.
    auto start = reinterpret_cast<clash_start_fn>(library.symbol(CLASH_FFI_SYMBOL_START, &error));
    auto shutdown =
        start ? reinterpret_cast<clash_shutdown_fn>(library.symbol(CLASH_FFI_SYMBOL_SHUTDOWN, &error))
              : nullptr;
    auto release = shutdown
                       ? reinterpret_cast<clash_free_string_fn>(library.symbol(CLASH_FFI_SYMBOL_FREE, &error))
                       : nullptr;
    if (release == nullptr) {
      failures.push_back(path + ": " + error);
      continue;
    }
    return VodedovavFfi(start, shutdown, release);
  }
  // Each failed candidate adds one "path: error" line below this heading.
  std::string message = "failed to load " + fileName + " from any candidate path:";
  for (const auto& line : failures) {
    message += "\n" + line;
  }
  throw ClashFfiLoadException(message);
}

std::optional<QString> VodedovavFfi::startBlocking(const QString& config, const QString& workDir,
                                                   const QString& logPath) const {
  // Owned copies for the call; QByteArray keeps a terminating NUL.
  const QByteArray configBytes = config.toUtf8();
  const QByteArray logBytes = logPath.toUtf8();
  const QByteArray workBytes = workDir.toUtf8();
  char* raw =
      start_(configBytes.constData(), logBytes.constData(), workBytes.constData(), CLASH_FFI_START_FLAG);
  if (raw == nullptr) {
    return std::nullopt;
  }
  // The text is decoded into its own QString before free_ runs, so nothing refers to the core's
  // buffer afterwards. The error check waits until after the release, so an invalid result does
  // not keep the buffer alive.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  QString text = decoder(QByteArrayView(raw, static_cast<qsizetype>(qstrlen(raw))));
  const bool invalid = decoder.hasError();
  free_(raw);
  if (invalid) {
    throw ClashFfiDecodeException("FormatException: the core returned text that is not valid UTF-8");
  }
  return text;
}

int32_t VodedovavFfi::shutdown() const { return shutdown_(); }

}  // namespace veltra
