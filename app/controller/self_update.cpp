/*
 * Asks the backend whether a newer build exists and, when one does, shows the update offer. The
 * offer's button hands that build's feed to the updater. checkUpdate starts _checkUpdate under the
 * check_ single-flight, and the offer's action starts _runUpdate under the separate run_
 * single-flight. Overlapping calls share askedByUser_, so a check that was joined still answers
 * the user. dialog_ keeps the dismiss of the latest offer, so the next offer closes it first.
 */
#include "controller/self_update.h"

#include "controller/user_controller_support.h"

#include "common/global_data.h"
#include "generated/l10n.h"
#include "http/app_api.h"
#include "services/updater/updater_port.h"

#include <QPointer>
#include <QRegularExpression>

#include <utility>

namespace veltra {

using namespace account_support;

// Splits the locale on '_' or '-' and takes the language from the first part. The last part
// becomes the country only when it is two characters, or three starting with a digit. "pt-BR"
// takes pt and BR, "es_419" takes es and 419, and "sr_Latn" takes sr and keeps the default us. A
// blank locale keeps en and us.
Json SelfUpdate::updateBody(const UserDevice& device, const QString& currentLocale) {
  std::string language = "en";
  std::string country = "us";
  const QStringList parts =
      currentLocale.trimmed().split(QRegularExpression(QStringLiteral("[_-]")), Qt::SkipEmptyParts);
  if (!parts.isEmpty()) {
    LocaleTag tag;
    tag.languageCode = parts.front().toLower().toStdString();
    language = tag.canonicalLanguageCode();
    if (parts.size() >= 2) {
      const QString last = parts.back();
      if (last.size() == 2 || (last.size() == 3 && last.front().isDigit())) {
        tag.countryCode = last.toUpper().toStdString();
        country = *tag.canonicalCountryCode();
      }
    }
  }
  Json body = Json::object();
  // Device fields that are unknown are sent as JSON null rather than left out.
  body["appVersion"] = device.appVersionName ? Json(*device.appVersionName) : Json(nullptr);
  body["appBuild"] = device.appVersionCode ? Json(*device.appVersionCode) : Json(nullptr);
  body["flavor"] = device.flavor ? Json(*device.flavor) : Json(nullptr);
  body["osType"] = device.osType ? Json(*device.osType) : Json(nullptr);
  body["languageCode"] = language;
  body["countryCode"] = country;
  return body;
}

SelfUpdate::SelfUpdate(Delay delay, QObject* parent) : QObject(parent), delay_(std::move(delay)) {}

void SelfUpdate::checkUpdate(bool userAsked) {
  // A check while one runs joins it: the running one's answer also answers this caller.
  askedByUser_ = askedByUser_ || userAsked;
  // askedByUser_ is set before the lease is tried. A caller that only joins therefore still
  // reaches the running check, which reads and clears the flag once the answer is in.
  SingleFlight::Lease lease = check_.tryStart();
  if (!lease) {
    AppLogger::http(QStringLiteral("update check already running; joined it"));
    return;
  }
  startDetached(_checkUpdate(std::move(lease)), QStringLiteral("checkUpdate failed"));
}

QCoro::Task<> SelfUpdate::_checkUpdate(SingleFlight::Lease lease) {
  QPointer<SelfUpdate> self(this);
  try {
    Json body = updateBody(GlobalData::appData().userDevice,
                           QString::fromStdString(GlobalData::appData().currentLocale));
    const UpdateModel answer = co_await AppApi::updateVersion(std::move(body));
    // The controller may be destroyed while the request is pending; nothing of it is touched then.
    if (!self) co_return;
    // Read and cleared before the lease is released, so a check started after this point carries
    // only its own caller's wish.
    const bool userAsked = std::exchange(askedByUser_, false);
    // Released before the dialog opens, so a later check may already run while this offer is
    // shown.
    lease.release();
    if (answer.hasNewVersion.value_or(false)) {
      // One offer at a time: the one shown before is closed, never left without an owner.
      if (dialog_ && *dialog_) (*dialog_)();
      // The dismiss starts empty and is filled only after the dialog opens, because
      // openUpdateDialog returns it. The action reads it through the weak pointer, and only when
      // pressed.
      auto dismiss = std::make_shared<std::function<void()>>();
      QPointer<SelfUpdate> guard(this);
      // Weak: the dialog holds this action and the dismiss holds the dialog.
      std::weak_ptr<std::function<void()>> weakDismiss = dismiss;
      auto action = [guard, answer, weakDismiss]() {
        if (!guard) return;
        SingleFlight::Lease run = guard->run_.tryStart();
        if (!run) {
          // A second press while the update runs would download and hand on a second installer.
          AppLogger::http(QStringLiteral("update already running; the repeated press is dropped"));
          return;
        }
        // The lock yields null once a newer offer has replaced dialog_ and nothing else holds this
        // dismiss; _runUpdate then closes nothing.
        startDetached(guard->_runUpdate(answer, weakDismiss.lock(), std::move(run)),
                      QStringLiteral("update failed"));
      };
      const S s = S::of();
      UpdateOffer offer;
      offer.force = answer.isForce.value_or(false);
      offer.title = s.newVersionAvailable() + QStringLiteral(" v") +
                    QString::fromStdString(answer.newAppVersion.value_or(""));
      offer.topImage = QStringLiteral("assets/images/update_bg_app_top.png");
      offer.buttonText = s.update();
      offer.content = QString::fromStdString(answer.updateContent.value_or(""));
      *dismiss = screens().openUpdateDialog(offer, action);
      dialog_ = dismiss;
    } else if (userAsked) {
      screens().toast(S::of().itIsAlreadyTheLatestVersion());
    }
  } catch (...) {
    // A failed check shows nothing, whether or not the user asked.
    if (self) askedByUser_ = false;
    AppLogger::error(QStringLiteral("checkUpdate failed"), describeException(std::current_exception()));
  }
}

QCoro::Task<> SelfUpdate::_runUpdate(UpdateModel answer, std::shared_ptr<std::function<void()>> dismiss,
                                     SingleFlight::Lease lease) {
  QPointer<SelfUpdate> self(this);
  try {
    // Only an offer explicitly marked as not forced is closed when the update starts. A forced
    // offer, or one whose flag is missing, stays open.
    if (answer.isForce && !*answer.isForce && dismiss && *dismiss) (*dismiss)();
    std::shared_ptr<UpdaterPort> updater = screens().updater();
    if (!updater) {
      AppLogger::error(QStringLiteral("update failed"), QStringLiteral("no updater"));
      co_return;
    }
    const QUrl feed(QString::fromStdString(answer.appUrl.value_or("")));
    co_await updater->setFeedUrl(feed);
    if (!self) co_return;
    // The injected pause separates pointing the updater at the feed from its check, and the
    // controller is checked again after it.
    co_await delay_(std::chrono::milliseconds(100));
    if (!self) co_return;
    co_await updater->checkForUpdates();
  } catch (...) {
    AppLogger::error(QStringLiteral("update failed"), describeException(std::current_exception()));
  }
  lease.release();  // the next press may run the update again
}

}  // namespace veltra
