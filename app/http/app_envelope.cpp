/*
 * Implements the one out-of-line helper that envelope unwrapping throws through.
 */
#include "http/app_envelope.h"

#include "http/app_http.h"

namespace veltra::envelope_detail {

void throwApiError(const QString& text) { throw ApiRefusal(text); }

}  // namespace veltra::envelope_detail
