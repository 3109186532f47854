/*
 * Bridges the Qt user interface to the Qt-free message registry. LocaleTag splits a QLocale into
 * language, script and country and builds the registry's locale name from them, replacing
 * deprecated language and region subtags through sorted alias tables. S::load registers the
 * catalogue for a tag and makes it the default locale; each text getter of S then asks
 * lookupMessage for its key with the English text as fallback, and the formatted getters insert
 * their values afterwards on the Qt side. AppLocalizationDelegate lists the languages the
 * catalogues cover and answers whether a tag's language is one of them.
 */
#include "generated/l10n.h"

#include "generated/intl/english_texts.h"
#include "generated/intl/messages_all.h"
#include "generated/locale_subtags.h"

#include <QStringList>

#include <algorithm>

namespace veltra {

namespace {

// Binary search over the alias table, so the table must be sorted ascending by from, or matches go
// missing. A code with no row comes back unchanged: were there a row mapping "xx" to "yy", "xx"
// would give "yy" while "xz" would give "xz". The result may view the caller's own code, so
// callers copy it into a std::string at once.
std::string_view preferredValue(std::span<const intl::SubtagAlias> table, std::string_view code) {
  const auto it = std::lower_bound(table.begin(), table.end(), code,
                                   [](const intl::SubtagAlias& a, std::string_view c) { return a.from < c; });
  // lower_bound lands on the first row whose from is not less than code; only an exactly equal
  // from counts, so a row for a longer code that shares the prefix is never taken.
  if (it != table.end() && it->from == code) {
    return it->to;
  }
  return code;
}

}  // namespace

// Both canonical accessors copy the looked-up view into a new string and leave the tag's own
// fields untouched; each call repeats the search.
std::string LocaleTag::canonicalLanguageCode() const {
  return std::string(preferredValue(intl::deprecatedLanguageSubtags(), languageCode));
}

std::optional<std::string> LocaleTag::canonicalCountryCode() const {
  // No country stays none rather than becoming an empty string, which localeName treats
  // differently.
  if (!countryCode) {
    return std::nullopt;
  }
  // A present country is looked up in the region table by exact, case-sensitive match; its
  // spelling is otherwise kept.
  return std::string(preferredValue(intl::deprecatedRegionSubtags(), *countryCode));
}

// Joins language, script and country with underscores, with language and country taken after
// replacement; the script is never replaced. Trace: language "zh", script "Hant", country "TW"
// gives "zh_Hant_TW"; "pt" with only country "BR" gives "pt_BR"; a tag with neither gives just the
// language.
std::string LocaleTag::localeName() const {
  const auto country = canonicalCountryCode();
  std::string name = canonicalLanguageCode();
  // A country that is present but empty, as given or after replacement, returns the bare language
  // and drops the script too; an absent country still keeps the script.
  if (country && country->empty()) {
    return name;
  }
  // An empty script is skipped, so no doubled underscore appears.
  if (scriptCode && !scriptCode->empty()) {
    name += "_" + *scriptCode;
  }
  if (country && !country->empty()) {
    name += "_" + *country;
  }
  return name;
}

// Reads only the BCP 47 name. Trace: "zh-Hant-TW" gives zh, Hant and TW; "es-419" gives es with
// country "419"; "sr-Latn" gives a script and no country.
LocaleTag LocaleTag::fromQLocale(const QLocale& locale) {
  // Qt fills in the likely script and territory of every locale (ru is ru_Cyrl_RU); its BCP 47
  // name leaves out the ones that are only the likely values, so only a chosen one is kept.
  const QStringList parts = locale.bcp47Name().split(QLatin1Char('-'), Qt::SkipEmptyParts);
  LocaleTag tag;
  // An empty BCP 47 name yields no parts and thus the English default; otherwise the language part
  // is kept as Qt spells it, with no case change.
  tag.languageCode = parts.isEmpty() ? std::string("en") : parts.front().toStdString();
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QString& part = parts[i];
    // A part counts as letters or digits only when every character is one; an empty part would
    // pass both, but split has already dropped empty parts.
    const bool letters = std::all_of(part.begin(), part.end(), [](QChar c) { return c.isLetter(); });
    const bool digits = std::all_of(part.begin(), part.end(), [](QChar c) { return c.isDigit(); });
    // A script is taken only from the part right after the language; a four-letter part further on
    // is neither script nor country and is passed over.
    if (i == 1 && part.size() == 4 && letters && !tag.scriptCode) {
      tag.scriptCode = part.toStdString();
    } else if (!tag.countryCode && ((part.size() == 2 && letters) || (part.size() == 3 && digits))) {
      tag.countryCode = part.toUpper().toStdString();
      break;
    }
  }
  return tag;
}

// The catalogue is registered before the name becomes the default, so a lookup that sees the new
// default finds the catalogue already registered. A failed registration is not reported and the
// default is still set; texts then come from whichever registered name the new default resolves
// to, or the English defaults when none does. The getters read the process-wide registry, not the
// returned object, so an S made earlier also shows the texts of a later load.
S S::load(const LocaleTag& locale) {
  // Canonicalizing upper-cases a short lower-case region, so a hand-made tag "pt" with country
  // "br" becomes "pt_BR"; a plain "pt" stays as it is.
  const std::string name = intl::canonicalizedLocale(locale.localeName());
  intl::initializeMessages(name);
  intl::setDefaultLocale(name);
  return S();
}

// Asks for the entry with no arguments, so a key whose catalogue entry takes two arguments yields
// the English default here. fromStdString reads the result as UTF-8.
QString S::text(std::string_view key, std::string_view englishDefault) {
  return QString::fromStdString(intl::lookupMessage(key, englishDefault));
}

// Builds the QLocale from the registry's current name, which is "en_US" when no default was set;
// that fallback is then recorded in the registry as a side effect.
QLocale S::currentLocale() { return QLocale(QString::fromStdString(intl::currentLocale())); }

// Each getter passes its own key and its English text from the English catalogue.
#define VELTRA_S_GETTERS(X)                                                                                 \
  X(aboutUs, "aboutUs")                                                                                     \
  X(accountInformation, "accountInformation")                                                               \
  X(activatePremiumVipToEnjoyABetterServiceExperience, "activatePremiumVipToEnjoyABetterServiceExperience") \
  X(addWebsite, "addWebsite")                                                                               \
  X(advanced, "advanced")                                                                                   \
  X(afterYourFriend, "afterYourFriend")                                                                     \
  X(allWebsites, "allWebsites")                                                                             \
  X(areYouSureYouWantToDeleteYourAccount, "areYouSureYouWantToDeleteYourAccount")                           \
  X(areYouSureYouWantToExitOut, "areYouSureYouWantToExitOut")                                               \
  X(areYouSureYouWantToKickOutThisDevice, "areYouSureYouWantToKickOutThisDevice")                           \
  X(auto_, "auto")                                                                                          \
  X(autoConnect, "autoConnect")                                                                             \
  X(autoProtocolContinuouslyChoosesTheFastestAndMostStableOption,                                           \
    "autoProtocolContinuouslyChoosesTheFastestAndMostStableOption")                                         \
  X(autoSelect, "autoSelect")                                                                               \
  X(backToLogin, "backToLogin")                                                                             \
  X(backgroundService, "backgroundService")                                                                 \
  X(bonusObtained, "bonusObtained")                                                                         \
  X(bypassVpn, "bypassVpn")                                                                                 \
  X(bypasser, "bypasser")                                                                                   \
  X(cancel, "cancel")                                                                                       \
  X(changePassword, "changePassword")                                                                       \
  X(checkUpdate, "checkUpdate")                                                                             \
  X(close, "close")                                                                                         \
  X(confirm, "confirm")                                                                                     \
  X(confirmPassword, "confirmPassword")                                                                     \
  X(congratulationsYouHaveReceivedFreeVipTimeToday, "congratulationsYouHaveReceivedFreeVipTimeToday")       \
  X(connectFail, "connectFail")                                                                             \
  X(connecting, "connecting")                                                                               \
  X(continueWithApple, "continueWithApple")                                                                 \
  X(continueWithGoogle, "continueWithGoogle")                                                               \
  X(copy, "copy")                                                                                           \
  X(copySuccessful, "copySuccessful")                                                                       \
  X(currentServer, "currentServer")                                                                         \
  X(currents, "currents")                                                                                   \
  X(day, "day")                                                                                             \
  X(days, "days")                                                                                           \
  X(deleteAccount, "deleteAccount")                                                                         \
  X(device, "device")                                                                                       \
  X(deviceManage, "deviceManage")                                                                           \
  X(disconnectFailed, "disconnectFailed")                                                                   \
  X(dontHaveAnAccountYetRegisterNow, "dontHaveAnAccountYetRegisterNow")                                     \
  X(download, "download")                                                                                   \
  X(email, "email")                                                                                         \
  X(emailAddressContainsCharactersThatCannotBeUsed, "emailAddressContainsCharactersThatCannotBeUsed")       \
  X(emailAddressIsTooLong, "emailAddressIsTooLong")                                                         \
  X(enterPassword, "enterPassword")                                                                         \
  X(enterProxyPort, "enterProxyPort")                                                                       \
  X(enterVerificationCode, "enterVerificationCode")                                                         \
  X(enterWebsite, "enterWebsite")                                                                           \
  X(exit, "exit")                                                                                           \
  X(exitLogin, "exitLogin")                                                                                 \
  X(expireTime, "expireTime")                                                                               \
  X(expired, "expired")                                                                                     \
  X(forgotPassword, "forgotPassword")                                                                       \
  X(free, "free")                                                                                           \
  X(freeAccount, "freeAccount")                                                                             \
  X(freeVip, "freeVip")                                                                                     \
  X(general, "general")                                                                                     \
  X(getSupport, "getSupport")                                                                               \
  X(goPremium, "goPremium")                                                                                 \
  X(home, "home")                                                                                           \
  X(hour, "hour")                                                                                           \
  X(hours, "hours")                                                                                         \
  X(ignoreThisVersion, "ignoreThisVersion")                                                                 \
  X(installerNotFound, "installerNotFound")                                                                 \
  X(invalidPortNumberpleaseCheck, "invalidPortNumberpleaseCheck")                                           \
  X(itIsAlreadyTheLatestVersion, "itIsAlreadyTheLatestVersion")                                             \
  X(kickOut, "kickOut")                                                                                     \
  X(language, "language")                                                                                   \
  X(learnMore, "learnMore")                                                                                 \
  X(linkCouldNotBeOpened, "linkCouldNotBeOpened")                                                           \
  X(localDevice, "localDevice")                                                                             \
  X(messageCenter, "messageCenter")                                                                         \
  X(minute, "minute")                                                                                       \
  X(minutes, "minutes")                                                                                     \
  X(multipleDeviceOnlineSimultaneously, "multipleDeviceOnlineSimultaneously")                               \
  X(myAccount, "myAccount")                                                                                 \
  X(myInvitationCode, "myInvitationCode")                                                                   \
  X(myInvitationLink, "myInvitationLink")                                                                   \
  X(newPassword, "newPassword")                                                                             \
  X(newVersionAvailable, "newVersionAvailable")                                                             \
  X(noDevicePleaseRefreshAndTryAgain, "noDevicePleaseRefreshAndTryAgain")                                   \
  X(ok, "ok")                                                                                               \
  X(oldPassword, "oldPassword")                                                                             \
  X(open, "open")                                                                                           \
  X(or_, "or")                                                                                              \
  X(otherDevicesConnectToTheCurrentDevicesProxyPort, "otherDevicesConnectToTheCurrentDevicesProxyPort")     \
  X(passwordAndConfirmationPasswordDoNotMatch, "passwordAndConfirmationPasswordDoNotMatch")                 \
  X(passwordCanNotEmpty, "passwordCanNotEmpty")                                                             \
  X(passwordContainsCharactersThatCannotBeUsed, "passwordContainsCharactersThatCannotBeUsed")               \
  X(passwordIsTooLong, "passwordIsTooLong")                                                                 \
  X(passwordMustBeAtLeast8Characters, "passwordMustBeAtLeast8Characters")                                   \
  X(passwordRecoverySuccessful, "passwordRecoverySuccessful")                                               \
  X(pleaseEnterYourEmailAddress, "pleaseEnterYourEmailAddress")                                             \
  X(pleaseEnterYourFriendsInvitationCode, "pleaseEnterYourFriendsInvitationCode")                           \
  X(pleaseInput, "pleaseInput")                                                                             \
  X(premium, "premium")                                                                                     \
  X(premiumAccount, "premiumAccount")                                                                       \
  X(protocol, "protocol")                                                                                   \
  X(proxyPort, "proxyPort")                                                                                 \
  X(qrCodeLogin, "qrCodeLogin")                                                                             \
  X(recommended, "recommended")                                                                             \
  X(referFriendsEarn, "referFriendsEarn")                                                                   \
  X(refresh, "refresh")                                                                                     \
  X(reinstall, "reinstall")                                                                                 \
  X(renewal, "renewal")                                                                                     \
  X(repair, "repair")                                                                                       \
  X(requestAnswerUnreadable, "requestAnswerUnreadable")                                                     \
  X(requestBadCertificate, "requestBadCertificate")                                                         \
  X(requestConnectionFailed, "requestConnectionFailed")                                                     \
  X(requestFailed, "requestFailed")                                                                         \
  X(requestTimedOut, "requestTimedOut")                                                                     \
  X(routeViaVpn, "routeViaVpn")                                                                             \
  X(ruleList, "ruleList")                                                                                   \
  X(rulesSelected, "rulesSelected")                                                                         \
  X(runOnSystemStartup, "runOnSystemStartup")                                                               \
  X(scanQrCodeToLogIn, "scanQrCodeToLogIn")                                                                 \
  X(scanToLogIn, "scanToLogIn")                                                                             \
  X(selectAppsAndSiteThatWillConnectToTheInternet, "selectAppsAndSiteThatWillConnectToTheInternet")         \
  X(selectAppsAndSiteThatWillExclusivelyGoThroughThe, "selectAppsAndSiteThatWillExclusivelyGoThroughThe")   \
  X(selectWhichAppsWillGoThroughTheVpnConnection, "selectWhichAppsWillGoThroughTheVpnConnection")           \
  X(sendCode, "sendCode")                                                                                   \
  X(serverListUnreachable, "serverListUnreachable")                                                         \
  X(serviceMissing, "serviceMissing")                                                                       \
  X(serviceNormal, "serviceNormal")                                                                         \
  X(settingCouldNotBeChanged, "settingCouldNotBeChanged")                                                   \
  X(settings, "settings")                                                                                   \
  X(shareQrcode, "shareQrcode")                                                                             \
  X(show, "show")                                                                                           \
  X(signIn, "signIn")                                                                                       \
  X(signInFailedTheServerSentNoSession, "signInFailedTheServerSentNoSession")                               \
  X(signInSignUp, "signInSignUp")                                                                           \
  X(signUp, "signUp")                                                                                       \
  X(simpleAndFastmaybeUnstableUnderCertainNetworkConditions,                                                \
    "simpleAndFastmaybeUnstableUnderCertainNetworkConditions")                                              \
  X(startConnect, "startConnect")                                                                           \
  X(startInBackground, "startInBackground")                                                                 \
  X(stopConnect, "stopConnect")                                                                             \
  X(submit, "submit")                                                                                       \
  X(submitSuccessful, "submitSuccessful")                                                                   \
  X(successfullyReferred, "successfullyReferred")                                                           \
  X(support, "support")                                                                                     \
  X(systemService, "systemService")                                                                         \
  X(theBalanceOfSpeedAndStabilityuniversalForAllNetworks,                                                   \
    "theBalanceOfSpeedAndStabilityuniversalForAllNetworks")                                                 \
  X(theClipboardDidNotTakeTheText, "theClipboardDidNotTakeTheText")                                         \
  X(theInstallerCouldNotBeStarted, "theInstallerCouldNotBeStarted")                                         \
  X(theQrPictureCouldNotBeSaved, "theQrPictureCouldNotBeSaved")                                             \
  X(theQrPictureWasSavedTo, "theQrPictureWasSavedTo")                                                       \
  X(theRecordAlreadyExists, "theRecordAlreadyExists")                                                       \
  X(theSystemProxyCouldNotBeTurnedOn, "theSystemProxyCouldNotBeTurnedOn")                                   \
  X(theSystemProxyWasNotSet, "theSystemProxyWasNotSet")                                                     \
  X(theVpnConnectionHasEnded, "theVpnConnectionHasEnded")                                                   \
  X(theVpnCoreIsMissingOrDamaged, "theVpnCoreIsMissingOrDamaged")                                           \
  X(theWebsiteCannotBeEmpty, "theWebsiteCannotBeEmpty")                                                     \
  X(theWebsiteIsTooLong, "theWebsiteIsTooLong")                                                             \
  X(thisIsNotAWebsiteAddress, "thisIsNotAWebsiteAddress")                                                   \
  X(tips, "tips")                                                                                           \
  X(toConnectToThisNetworkYouNeedToUpgradeTo, "toConnectToThisNetworkYouNeedToUpgradeTo")                   \
  X(totalDevice, "totalDevice")                                                                             \
  X(tryAgain, "tryAgain")                                                                                   \
  X(tunFallbackNotice, "tunFallbackNotice")                                                                 \
  X(tunInUseByAnotherUser, "tunInUseByAnotherUser")                                                         \
  X(usernameCanNotEmpty, "usernameCanNotEmpty")                                                             \
  X(veltraApp, "veltraApp")                                                                                 \
  X(veltraWillSelectProtocolThatIsMostAppropriateForYour,                                                   \
    "veltraWillSelectProtocolThatIsMostAppropriateForYour")                                                 \
  X(update, "update")                                                                                       \
  X(updateCouldNotBeDownloaded, "updateCouldNotBeDownloaded")                                               \
  X(updateCouldNotBeInstalled, "updateCouldNotBeInstalled")                                                 \
  X(updateCouldNotBeVerified, "updateCouldNotBeVerified")                                                   \
  X(updateVersionUnknown, "updateVersionUnknown")                                                           \
  X(upgradeToThePremium, "upgradeToThePremium")                                                             \
  X(upgradeVip, "upgradeVip")                                                                               \
  X(upload, "upload")                                                                                       \
  X(websites, "websites")                                                                                   \
  X(websitesSelected, "websitesSelected")

// Defines one const getter per row. The English text is taken from intl::en_text under the
// getter's own name, not under the key, so rows such as auto_ and or_ need constants spelled with
// the trailing underscore while their keys stay "auto" and "or". Adding a text therefore takes a
// row in the list, a matching member declaration in S and an en_text constant of the getter's
// name, or the build fails.
#define VELTRA_DEFINE_GETTER(name, key) \
  QString S::name() const { return text(key, intl::en_text::name); }
// Both macros are removed right after expansion, so their names do not leak into the rest of the
// file.
VELTRA_S_GETTERS(VELTRA_DEFINE_GETTER)
#undef VELTRA_DEFINE_GETTER
#undef VELTRA_S_GETTERS

namespace {
// A value inside a sentence of either direction keeps its own reading order (an e-mail or a
// version in an Arabic or Persian sentence does not carry the punctuation along).
QString isolated(const QString& value) { return QChar(0x2068) + value + QChar(0x2069); }
}  // namespace

// QString::replace swaps every occurrence of the placeholder in the looked-up text, and a text
// without it leaves the address out entirely. The entry is read as a fixed text, and the value is
// inserted here rather than through MessageArgs.
QString S::signInAsEmail(const QString& email) const {
  return text("signInAsEmail", intl::en_text::signInAsEmail)
      .replace(QStringLiteral("{email}"), isolated(email));
}

// The status is written in decimal, so 404 becomes "404", wrapped in the isolate marks before it
// replaces "{status}".
QString S::requestFailedWithStatus(int status) const {
  return text("requestFailedWithStatus", intl::en_text::requestFailedWithStatus)
      .replace(QStringLiteral("{status}"), isolated(QString::number(status)));
}

// quint16 limits the number to 0 through 65535, written in decimal without grouping.
QString S::thePortIsInUse(quint16 port) const {
  return text("thePortIsInUse", intl::en_text::thePortIsInUse)
      .replace(QStringLiteral("{port}"), isolated(QString::number(port)));
}

// The placeholders are replaced one after the other, "{offered}" first; each value is isolated on
// its own, so both keep their reading order even when they stand next to each other.
QString S::updateVersionNotNewer(const QString& offered, const QString& running) const {
  return text("updateVersionNotNewer", intl::en_text::updateVersionNotNewer)
      .replace(QStringLiteral("{offered}"), isolated(offered))
      .replace(QStringLiteral("{running}"), isolated(running));
}

// One shared delegate, built on the first call; C++ runs that first construction once even with
// concurrent callers.
const AppLocalizationDelegate& AppLocalizationDelegate::instance() {
  static const AppLocalizationDelegate delegate;
  return delegate;
}

const std::vector<LocaleTag>& AppLocalizationDelegate::supportedLocales() {
  // Built once and then reused, since the catalogue codes are fixed when the program is built.
  static const std::vector<LocaleTag> locales = [] {
    // English comes first whatever the catalogue codes hold, and the rest follow in ascending
    // order. Trace: codes "ar", "de", "en" give en, ar, de; the "en" code is skipped so English
    // appears once, and English is listed even without a catalogue of its own.
    std::vector<LocaleTag> out{LocaleTag{"en", std::nullopt, std::nullopt}};
    for (const auto& code : intl::catalogueCodes()) {
      if (code != "en") {
        out.push_back(LocaleTag{code, std::nullopt, std::nullopt});
      }
    }
    return out;
  }();
  return locales;
}

// Only the language matters: script and country are ignored, so a tag for pt with country BR
// counts as supported when pt is listed. Both sides pass through the deprecated-language table
// before comparing, so a deprecated code matches its preferred replacement. The search is linear
// over the list.
bool AppLocalizationDelegate::isSupported(const LocaleTag& locale) const {
  const std::string language = locale.canonicalLanguageCode();
  for (const auto& supported : supportedLocales()) {
    if (supported.canonicalLanguageCode() == language) {
      return true;
    }
  }
  return false;
}

}  // namespace veltra
