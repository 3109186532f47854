#pragma once

// The accessor of the application's own user-facing texts and its locale delegate.
//
// Every getter answers its key's text in the current locale's catalogue, or its English
// default (the English catalogue's text) wherever no catalogue text is available. The
// getters of the keys "or" and "auto" are or_() and auto_().

#include <QLocale>
#include <QString>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltra {

// A locale as the toolkit hands it over: a language code, and optional script and country codes.
struct LocaleTag {
  std::string languageCode;
  std::optional<std::string> scriptCode;
  std::optional<std::string> countryCode;

  // The language code with a deprecated subtag replaced by its preferred value ("in" -> "id").
  std::string canonicalLanguageCode() const;
  // The country code with a deprecated code replaced ("ZR" -> "CD"); none stays none.
  std::optional<std::string> canonicalCountryCode() const;
  // The name S::load registers: "ru", "pt_BR", "zh_Hant_TW".
  std::string localeName() const;

  static LocaleTag fromQLocale(const QLocale& locale);
  bool operator==(const LocaleTag&) const = default;
};

class S {
 public:
  // Registers the locale's catalogue (when one fits), makes its canonical name the default
  // locale and returns a new accessor. Completes before it returns; never fails.
  static S load(const LocaleTag& locale);
  // An accessor of the current texts; every accessor answers the same at the same moment.
  static S of() { return S(); }

  // The text of a key in the current locale, or the given English default.
  static QString text(std::string_view key, std::string_view englishDefault);
  // The locale in which dates and numbers are shown: the default locale (en_US when unset).
  static QLocale currentLocale();

  QString aboutUs() const;
  QString accountInformation() const;
  QString activatePremiumVipToEnjoyABetterServiceExperience() const;
  QString addWebsite() const;
  QString advanced() const;
  QString afterYourFriend() const;
  QString allWebsites() const;
  QString areYouSureYouWantToDeleteYourAccount() const;
  QString areYouSureYouWantToExitOut() const;
  QString areYouSureYouWantToKickOutThisDevice() const;
  QString auto_() const;
  QString autoConnect() const;
  QString autoProtocolContinuouslyChoosesTheFastestAndMostStableOption() const;
  QString autoSelect() const;
  QString backToLogin() const;
  QString backgroundService() const;
  QString bonusObtained() const;
  QString bypassVpn() const;
  QString bypasser() const;
  QString cancel() const;
  QString changePassword() const;
  QString checkUpdate() const;
  QString close() const;
  QString confirm() const;
  QString confirmPassword() const;
  QString congratulationsYouHaveReceivedFreeVipTimeToday() const;
  QString connectFail() const;
  QString connecting() const;
  QString continueWithApple() const;
  QString continueWithGoogle() const;
  QString copy() const;
  QString copySuccessful() const;
  QString currentServer() const;
  QString currents() const;
  QString day() const;
  QString days() const;
  QString deleteAccount() const;
  QString device() const;
  QString deviceManage() const;
  QString disconnectFailed() const;
  QString dontHaveAnAccountYetRegisterNow() const;
  QString download() const;
  QString email() const;
  QString emailAddressContainsCharactersThatCannotBeUsed() const;
  QString emailAddressIsTooLong() const;
  QString enterPassword() const;
  QString enterProxyPort() const;
  QString enterVerificationCode() const;
  QString enterWebsite() const;
  QString exit() const;
  QString exitLogin() const;
  QString expireTime() const;
  QString expired() const;
  QString forgotPassword() const;
  QString free() const;
  QString freeAccount() const;
  QString freeVip() const;
  QString general() const;
  QString getSupport() const;
  QString goPremium() const;
  QString home() const;
  QString hour() const;
  QString hours() const;
  QString ignoreThisVersion() const;
  QString installerNotFound() const;
  QString invalidPortNumberpleaseCheck() const;
  QString itIsAlreadyTheLatestVersion() const;
  QString kickOut() const;
  QString language() const;
  QString learnMore() const;
  QString linkCouldNotBeOpened() const;
  QString localDevice() const;
  QString messageCenter() const;
  QString minute() const;
  QString minutes() const;
  QString multipleDeviceOnlineSimultaneously() const;
  QString myAccount() const;
  QString myInvitationCode() const;
  QString myInvitationLink() const;
  QString newPassword() const;
  QString newVersionAvailable() const;
  QString noDevicePleaseRefreshAndTryAgain() const;
  QString ok() const;
  QString oldPassword() const;
  QString open() const;
  QString or_() const;
  QString otherDevicesConnectToTheCurrentDevicesProxyPort() const;
  QString passwordAndConfirmationPasswordDoNotMatch() const;
  QString passwordCanNotEmpty() const;
  QString passwordContainsCharactersThatCannotBeUsed() const;
  QString passwordIsTooLong() const;
  QString passwordMustBeAtLeast8Characters() const;
  QString passwordRecoverySuccessful() const;
  QString pleaseEnterYourEmailAddress() const;
  QString pleaseEnterYourFriendsInvitationCode() const;
  QString pleaseInput() const;
  QString premium() const;
  QString premiumAccount() const;
  QString protocol() const;
  QString proxyPort() const;
  QString qrCodeLogin() const;
  QString recommended() const;
  QString referFriendsEarn() const;
  QString refresh() const;
  QString reinstall() const;
  QString renewal() const;
  QString repair() const;
  QString requestAnswerUnreadable() const;
  QString requestBadCertificate() const;
  QString requestConnectionFailed() const;
  QString requestFailed() const;
  // "The server could not handle the request (status <status>). ...", the status isolated.
  QString requestFailedWithStatus(int status) const;
  QString requestTimedOut() const;
  QString routeViaVpn() const;
  QString ruleList() const;
  QString rulesSelected() const;
  QString runOnSystemStartup() const;
  QString scanQrCodeToLogIn() const;
  QString scanToLogIn() const;
  QString selectAppsAndSiteThatWillConnectToTheInternet() const;
  QString selectAppsAndSiteThatWillExclusivelyGoThroughThe() const;
  QString selectWhichAppsWillGoThroughTheVpnConnection() const;
  QString sendCode() const;
  QString serverListUnreachable() const;
  QString serviceMissing() const;
  QString serviceNormal() const;
  QString settingCouldNotBeChanged() const;
  QString settings() const;
  QString shareQrcode() const;
  QString show() const;
  QString signIn() const;
  // "Sign in as <e-mail>?", the e-mail kept in its own reading order inside the sentence.
  QString signInAsEmail(const QString& email) const;
  QString signInFailedTheServerSentNoSession() const;
  QString signInSignUp() const;
  QString signUp() const;
  QString simpleAndFastmaybeUnstableUnderCertainNetworkConditions() const;
  QString startConnect() const;
  QString startInBackground() const;
  QString stopConnect() const;
  QString submit() const;
  QString submitSuccessful() const;
  QString successfullyReferred() const;
  QString support() const;
  QString systemService() const;
  QString theBalanceOfSpeedAndStabilityuniversalForAllNetworks() const;
  QString theClipboardDidNotTakeTheText() const;
  QString theInstallerCouldNotBeStarted() const;
  // "Port <port> is already in use by another program.", the port isolated.
  QString thePortIsInUse(quint16 port) const;
  QString theQrPictureCouldNotBeSaved() const;
  QString theQrPictureWasSavedTo() const;
  QString theRecordAlreadyExists() const;
  QString theSystemProxyCouldNotBeTurnedOn() const;
  QString theSystemProxyWasNotSet() const;
  QString theVpnConnectionHasEnded() const;
  QString theVpnCoreIsMissingOrDamaged() const;
  QString theWebsiteCannotBeEmpty() const;
  QString theWebsiteIsTooLong() const;
  QString thisIsNotAWebsiteAddress() const;
  QString tips() const;
  QString toConnectToThisNetworkYouNeedToUpgradeTo() const;
  QString totalDevice() const;
  QString tryAgain() const;
  QString tunFallbackNotice() const;
  QString tunInUseByAnotherUser() const;
  QString usernameCanNotEmpty() const;
  QString veltraApp() const;
  QString veltraWillSelectProtocolThatIsMostAppropriateForYour() const;
  QString update() const;
  // "Version <offered> is not newer than this version (<running>); ...", each version isolated.
  QString updateCouldNotBeDownloaded() const;
  QString updateCouldNotBeInstalled() const;
  QString updateCouldNotBeVerified() const;
  QString updateVersionNotNewer(const QString& offered, const QString& running) const;
  QString updateVersionUnknown() const;
  QString upgradeToThePremium() const;
  QString upgradeVip() const;
  QString upload() const;
  QString websites() const;
  QString websitesSelected() const;
};

class AppLocalizationDelegate {
 public:
  static const AppLocalizationDelegate& instance();

  // "en", then the other catalogue codes ascending; language codes only.
  static const std::vector<LocaleTag>& supportedLocales();

  // True when the locale's canonical language code is one of the supported ones.
  bool isSupported(const LocaleTag& locale) const;
  S load(const LocaleTag& locale) const { return S::load(locale); }
  bool shouldReload(const AppLocalizationDelegate& /*previous*/) const { return false; }
};

}  // namespace veltra
