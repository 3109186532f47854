/*
 * Builds and inspects request options, decoded bodies and failures. Header names match without
 * regard to case, and fullUrl joins base and path with one slash unless the path is a whole
 * address. A failure's log text keeps to its kind, method, path, status and server message.
 */
#include "http/http_types.h"

namespace veltra {

DecodedBody DecodedBody::fromJson(nlohmann::ordered_json value) {
  DecodedBody body;
  body.kind = Kind::json;
  body.json = std::move(value);
  return body;
}

DecodedBody DecodedBody::fromText(QString value) {
  DecodedBody body;
  body.kind = Kind::text;
  body.text = std::move(value);
  return body;
}

bool HttpRequestOptions::isRelative() const {
  // A scheme starts with a letter, so a path that starts with a slash names none.
  if (path.isEmpty() || path.startsWith(QLatin1Char('/'))) return true;
  const QUrl pathUrl(path);
  return !pathUrl.isValid() || pathUrl.scheme().isEmpty();
}

QUrl HttpRequestOptions::fullUrl() const {
  if (!isRelative()) return QUrl(path);
  QString base = baseUrl;
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  // An empty path gives the base itself, its trailing slashes already removed.
  if (path.isEmpty()) return QUrl(base);
  return QUrl(path.startsWith(QLatin1Char('/')) ? base + path : base + QLatin1Char('/') + path);
}

void HttpRequestOptions::setHeader(const QByteArray& name, const QByteArray& value) {
  // The first pair whose name matches keeps its place and its spelling, and only its value
  // changes; with no match the pair goes to the end.
  for (auto& [key, existing] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) {
      existing = value;
      return;
    }
  }
  headers.append({name, value});
}

// Returns the value of the first matching pair.
std::optional<QByteArray> HttpRequestOptions::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return std::nullopt;
}

void HttpRequestOptions::removeHeader(const QByteArray& name) {
  // Removes every pair of that name, not only the first.
  headers.removeIf([&name](const QPair<QByteArray, QByteArray>& h) {
    return h.first.compare(name, Qt::CaseInsensitive) == 0;
  });
}

bool HttpRequestOptions::hasSafeMethod() const {
  const QByteArray upper = method.toUpper();
  return upper == "GET" || upper == "HEAD" || upper == "OPTIONS";
}

QString toString(HttpFailureKind kind) {
  switch (kind) {
    case HttpFailureKind::connectionTimeout:
      return QStringLiteral("connectionTimeout");
    case HttpFailureKind::sendTimeout:
      return QStringLiteral("sendTimeout");
    case HttpFailureKind::receiveTimeout:
      return QStringLiteral("receiveTimeout");
    case HttpFailureKind::badCertificate:
      return QStringLiteral("badCertificate");
    case HttpFailureKind::badStatus:
      return QStringLiteral("badStatus");
    case HttpFailureKind::cancelled:
      return QStringLiteral("cancelled");
    case HttpFailureKind::connectionError:
      return QStringLiteral("connectionError");
    case HttpFailureKind::unknown:
      return QStringLiteral("unknown");
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return QStringLiteral("unknown");
}

HttpFailure::HttpFailure(HttpFailureKind k, HttpRequestOptions r, std::optional<QString> m)
    : kind(k), request(std::move(r)), message(std::move(m)) {}

std::optional<QString> HttpFailure::serverMessage() const {
  // A text body, or JSON other than an object, has no message.
  if (!response || !response->body.isJsonObject()) return std::nullopt;
  const auto it = response->body.json.find("msg");
  if (it == response->body.json.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return QString::fromStdString(it->get<std::string>());
}

QString HttpFailure::describe() const {
  // Only what identifies the failure: the body may hold passwords and the headers the token.
  QString text = QStringLiteral("HttpFailure(%1) %2 %3")
                     .arg(toString(kind), QString::fromLatin1(request.method), request.fullUrl().path());
  if (const auto s = status()) text += QStringLiteral(" status %1").arg(*s);
  // The server's message and the local message are cut to 200 and 300 characters to keep log lines
  // bounded.
  if (const auto msg = serverMessage()) text += QStringLiteral(" msg \"%1\"").arg(msg->left(200));
  if (message && !message->isEmpty()) text += QStringLiteral(": ") + message->left(300);
  return text;
}

const char* HttpFailure::what() const noexcept {
  // The text lives in the mutable member so the pointer outlives the call; each call rebuilds it,
  // which may invalidate a pointer from an earlier call. If building throws, a fixed string is
  // returned, because an exception escaping noexcept would terminate.
  try {
    what_ = describe().toStdString();
  } catch (...) {
    return "HttpFailure";
  }
  return what_.c_str();
}

}  // namespace veltra
