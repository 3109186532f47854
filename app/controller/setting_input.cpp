/*
 * Checks settings input before it is stored: the proxy port as typed, and a website entry reduced
 * to its host and checked against its list. It also supplies the toast text for each refusal.
 */
#include "controller/setting_input.h"

#include <algorithm>

#include "generated/l10n.h"
#include "utils/website_host.h"

namespace veltra {

std::optional<QString> acceptProxyPortText(const QString& text) {
  // Five characters at most keep the accumulated value at 99999 or less, so the int cannot
  // overflow. "70000" gets through the digit loop but fails the range check.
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

WebsiteCheck checkWebsiteEntry(const std::vector<std::string>& list, const QString& text) {
  if (text.trimmed().isEmpty()) {
    return {{}, WebsiteRefusal::empty};
  }
  const WebsiteHost host = normaliseWebsiteHost(text);
  if (host.error) {
    return {{},
            *host.error == WebsiteHostError::tooLong ? WebsiteRefusal::tooLong : WebsiteRefusal::notAHost};
  }
  std::string entry = host.entry.toStdString();
  // The duplicate check compares the normalised entry, so texts that normalise to the same entry
  // count as one. The entry is still returned alongside the refusal.
  if (std::find(list.begin(), list.end(), entry) != list.end()) {
    return {std::move(entry), WebsiteRefusal::duplicate};
  }
  return {std::move(entry), WebsiteRefusal::none};
}

QString websiteRefusalText(WebsiteRefusal refusal) {
  const S s = S::of();
  switch (refusal) {
    case WebsiteRefusal::none:
      return {};
    case WebsiteRefusal::duplicate:
      return s.theRecordAlreadyExists();
    case WebsiteRefusal::empty:
      return s.theWebsiteCannotBeEmpty();
    case WebsiteRefusal::notAHost:
      return s.thisIsNotAWebsiteAddress();
    case WebsiteRefusal::tooLong:
      return s.theWebsiteIsTooLong();
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}

}  // namespace veltra
