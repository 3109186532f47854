#include "utils/website_host.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <algorithm>

namespace veltra {

namespace {

WebsiteHost refused(WebsiteHostError error) { return WebsiteHost{QString(), error}; }

// A lone surrogate would reach the saved state as "?" and match nothing.
bool hasLoneSurrogate(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c.isHighSurrogate()) {
      if (i + 1 >= text.size() || !text[i + 1].isLowSurrogate()) return true;
      ++i;
    } else if (c.isLowSurrogate()) {
      return true;
    }
  }
  return false;
}

bool isHostLabel(const QString& label) {
  if (label.isEmpty() || label.size() > 63 || label.front() == QLatin1Char('-') ||
      label.back() == QLatin1Char('-')) {
    return false;
  }
  return std::all_of(label.begin(), label.end(), [](QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') || c == QLatin1Char('_');
  });
}

bool allDigits(const QString& text) {
  return std::all_of(text.begin(), text.end(),
                     [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

}  // namespace

WebsiteHost normaliseWebsiteHost(const QString& typed) {
  if (typed.size() > kMaxWebsiteInput) return refused(WebsiteHostError::tooLong);
  if (hasLoneSurrogate(typed)) return refused(WebsiteHostError::notAHost);
  QString text = typed.trimmed();

  static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.\\-]*://"));
  const QRegularExpressionMatch match = scheme.match(text);
  if (match.hasMatch()) {
    text = text.mid(match.capturedLength());
  } else if (text.startsWith(QLatin1String("//"))) {
    text = text.mid(2);
  }
  // The authority ends where a path, a query or a fragment starts.
  qsizetype end = text.size();
  for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#'), QLatin1Char('\\')}) {
    const qsizetype at = text.indexOf(stop);
    if (at >= 0) end = std::min(end, at);
  }
  text.truncate(end);
  const qsizetype at = text.lastIndexOf(QLatin1Char('@'));
  if (at >= 0) text = text.mid(at + 1);
  // An IPv6 literal is no host name; a port is dropped.
  if (text.startsWith(QLatin1Char('['))) return refused(WebsiteHostError::notAHost);
  const qsizetype colon = text.indexOf(QLatin1Char(':'));
  if (colon >= 0) {
    if (!allDigits(text.mid(colon + 1))) return refused(WebsiteHostError::notAHost);
    text.truncate(colon);
  }

  const bool wildcard = text.startsWith(QLatin1String("*.")) || text.startsWith(QLatin1String("+."));
  if (wildcard) text = text.mid(2);
  if (text.endsWith(QLatin1Char('.'))) text.chop(1);
  if (text.isEmpty()) return refused(WebsiteHostError::notAHost);
  if (text.size() > kMaxWebsiteHost) return refused(WebsiteHostError::tooLong);

  // Lower case, with international labels in their xn-- form; empty when Qt cannot convert it.
  const QString host = QString::fromLatin1(QUrl::toAce(text)).toLower();
  if (host.isEmpty()) return refused(WebsiteHostError::notAHost);
  if (host.size() > kMaxWebsiteHost) return refused(WebsiteHostError::tooLong);
  const QStringList labels = host.split(QLatin1Char('.'));
  // A single label is no website, and an all-digit last label is an IP address.
  if (labels.size() < 2 || allDigits(labels.back()) ||
      !std::all_of(labels.begin(), labels.end(), isHostLabel)) {
    return refused(WebsiteHostError::notAHost);
  }
  return WebsiteHost{wildcard ? QLatin1String(kWebsiteWildcardPrefix) + host : host, std::nullopt};
}

}  // namespace veltra
