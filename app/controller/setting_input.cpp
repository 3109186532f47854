#include "controller/setting_input.h"

#include <algorithm>

#include "services/config_transformer_core.h"

namespace veltra {

std::optional<QString> acceptProxyPortText(const QString& text) {
  if (text.isEmpty() || text.size() > 5) {
    return std::nullopt;
  }
  int value = 0;
  for (const QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
      return std::nullopt;
    }
    value = value * 10 + (c.unicode() - '0');
  }
  if (value < 1 || value > 65535) {
    return std::nullopt;
  }
  return text;
}

namespace {

bool hasBlankOrControl(const QString& text) {
  for (const QChar c : text) {
    const auto category = c.category();
    if (c.isSpace() || category == QChar::Other_Control || category == QChar::Other_Format ||
        category == QChar::Separator_Line || category == QChar::Separator_Paragraph) {
      return true;
    }
  }
  return false;
}

}  // namespace

WebsiteRefusal checkWebsiteEntry(const std::vector<std::string>& list, const QString& text) {
  const std::string utf8 = text.toStdString();
  if (std::find(list.begin(), list.end(), utf8) != list.end()) {
    return WebsiteRefusal::duplicate;
  }
  if (text.trimmed().isEmpty()) {
    return WebsiteRefusal::empty;
  }
  if (text.contains(QLatin1Char(',')) || hasBlankOrControl(text) || !isSafeSiteEntry(utf8)) {
    return WebsiteRefusal::unsafe;
  }
  if (text.size() > kMaxWebsiteLength) {
    return WebsiteRefusal::tooLong;
  }
  return WebsiteRefusal::none;
}

QString websiteRefusalText(WebsiteRefusal refusal) {
  switch (refusal) {
    case WebsiteRefusal::none:
      return {};
    case WebsiteRefusal::duplicate:
      return QStringLiteral("The record already exists.");
    case WebsiteRefusal::empty:
      return QStringLiteral("The website cannot be empty.");
    case WebsiteRefusal::unsafe:
      return QStringLiteral("A website cannot contain commas, spaces or control characters.");
    case WebsiteRefusal::tooLong:
      return QStringLiteral("The website is too long (at most 253 characters).");
  }
  return {};
}

}  // namespace veltra
