#pragma once

#include <QString>

#include <optional>

namespace veltra {

// Declared in this order; the text form is "ClashStartResultKind." + name.
enum class ClashStartResultKind { success, configError, panic, startFailure };

QString toString(ClashStartResultKind kind);

// The classified end of an in-process core run.
struct ClashStartResult {
  ClashStartResultKind kind;
  QString message;  // empty for a clean end

  static inline const QString kPanicMessage =
      QStringLiteral("clash core panic (caught by catch_unwind, FFI returned null)");
  static inline const QString kConfigErrorMarker = QStringLiteral("null pointer");

  // null -> panic; blank -> success; contains "null pointer" -> configError; else startFailure.
  static ClashStartResult fromFfiReturn(const std::optional<QString>& returned);

  bool operator==(const ClashStartResult&) const = default;
};

}  // namespace veltra
