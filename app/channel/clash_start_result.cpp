/*
 * Classifies what the core's start call returned and names each kind. The order of the checks
 * decides the kind, so returned text that is only whitespace counts as a clean end, not as a
 * failure.
 */
#include "channel/clash_start_result.h"

namespace veltra {

QString toString(ClashStartResultKind kind) {
  switch (kind) {
    case ClashStartResultKind::success:
      return QStringLiteral("ClashStartResultKind.success");
    case ClashStartResultKind::configError:
      return QStringLiteral("ClashStartResultKind.configError");
    case ClashStartResultKind::panic:
      return QStringLiteral("ClashStartResultKind.panic");
    case ClashStartResultKind::startFailure:
      return QStringLiteral("ClashStartResultKind.startFailure");
  }
  // Reached only for a value outside the four enumerators, which reads as the startFailure text.
  return QStringLiteral("ClashStartResultKind.startFailure");
}

ClashStartResult ClashStartResult::fromFfiReturn(const std::optional<QString>& returned) {
  if (!returned.has_value()) {
    return {ClashStartResultKind::panic, kPanicMessage};
  }
  const QString trimmed = returned->trimmed();
  if (trimmed.isEmpty()) {
    return {ClashStartResultKind::success, QString()};
  }
  // The marker match is case-sensitive, so "Null Pointer" falls through to startFailure with the
  // trimmed text.
  if (trimmed.contains(kConfigErrorMarker, Qt::CaseSensitive)) {
    return {ClashStartResultKind::configError, trimmed};
  }
  return {ClashStartResultKind::startFailure, trimmed};
}

}  // namespace veltra
