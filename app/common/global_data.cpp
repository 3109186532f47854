/*
 * Holds the process's one AppData record in static state and ties it to the preference store.
 * init() opens the store, reads and unseals the record, fills the install day and hooks a final
 * flush at quit. Writers reach fields through key-typed accessors that return references into the
 * record, then call saveAppData(). That either writes at once or restarts a delay timer, so a
 * burst of changes gives one write. Writes seal tokens with the configured sealer and stop for the
 * process once an unreadable stored document could not be kept aside.
 */
#include "common/global_data.h"

#include "common/app_logger.h"
#include "common/error_text.h"
#include "common/token_seal.h"

#include <QCoreApplication>

namespace veltra {

namespace {

struct State {
  AppData appData;
  // Null means the system timer source.
  TimerSource* source = nullptr;
  std::unique_ptr<Timer> saveTimer;
  // Set when an unreadable document could not be kept aside: writing would lose it.
  bool writesBlocked = false;
  bool quitHooked = false;
  // Null means TokenSealer::platform(); tests substitute their own.
  const TokenSealer* sealer = nullptr;
};

State& state() {
  static State s;
  return s;
}

TimerSource& source() { return state().source ? *state().source : TimerSource::system(); }

const TokenSealer& sealer() { return state().sealer ? *state().sealer : TokenSealer::platform(); }

// Writes the whole record, tokens sealed, as one store value; a closed store skips the write
// without logging.
void writeNow() {
  auto& s = state();
  if (s.writesBlocked) {
    AppLogger::warn(
        QStringLiteral("saveAppData skipped: the unreadable state document could not be kept aside"));
    return;
  }
  auto& store = GlobalData::preferences();
  if (!store.isOpen()) {
    return;
  }
  try {
    // Failures are logged rather than thrown, since this also runs from the timer and the quit
    // hook.
    if (!store.setValueText(PreferenceStore::kAppData, tokenseal::sealedStateText(s.appData, sealer()))) {
      AppLogger::error(
          QStringLiteral("saveAppData failed"),
          QStringLiteral("could not write ") + store.filePath() + QStringLiteral(": ") + store.lastError());
    }
  } catch (const std::exception&) {
    AppLogger::error(QStringLiteral("saveAppData failed"), describeException(std::current_exception()));
  }
}

Timer& saveTimer() {
  auto& s = state();
  if (!s.saveTimer) {
    // Created on first use from whichever source is set; setTimerSource() discards it so the next
    // save builds one from the new source.
    s.saveTimer = source().createTimer([] { writeNow(); });
  }
  return *s.saveTimer;
}

// Reads the stored value, or keeps it aside and answers a new record.
AppData loadRecord(PreferenceStore& store) {
  try {
    std::optional<AppData> read;
    // Read in place: a copy of the stored tree cost as much as reading it.
    store.withValue(PreferenceStore::kAppData, [&](const Json& stored) {
      // Null or an empty string means nothing is stored yet, so a fresh AppData is returned
      // without logging.
      if (stored.is_null() || (stored.is_string() && stored.get_ref<const std::string&>().empty())) {
        return;
      }
      // An earlier form kept the document as JSON text.
      read = stored.is_string()
                 ? AppData::fromJson(PreferenceStore::parseDocument(stored.get_ref<const std::string&>()))
                 : AppData::fromJson(stored);
    });
    if (!read) {
      return AppData();
    }
    // Tokens that cannot be unsealed are counted and dropped; the rest of the record is kept.
    if (tokenseal::openTokens(*read, sealer()) > 0) {
      AppLogger::warn(
          QStringLiteral("a saved sign-in token could not be opened for this user; it is dropped"));
    }
    return std::move(*read);
  } catch (const std::exception&) {
    const QString error = describeException(std::current_exception());
    // The raw value is fetched again so the copy kept aside holds exactly what was stored.
    const std::optional<Json> original = store.value(PreferenceStore::kAppData);
    const std::string text = !original               ? std::string()
                             : original->is_string() ? original->get<std::string>()
                                                     : original->dump();
    const QString copy = store.keepAside("app_data", text);
    // An empty name means the copy failed; blocking writes stops the fresh record from overwriting
    // the unreadable value.
    if (copy.isEmpty()) {
      state().writesBlocked = true;
      AppLogger::error(
          QStringLiteral("saved state unreadable and could not be kept aside; it will not be overwritten"),
          error);
    } else {
      AppLogger::error(
          QStringLiteral("saved state unreadable, kept as ") + copy + QStringLiteral("; starting anew"),
          error);
    }
    return AppData();
  }
}

}  // namespace

const AppData& GlobalData::appData() { return state().appData; }

// The key argument is unused; only callers able to name an AccountKey can reach these references.
GlobalData::AccountFields GlobalData::account(AccountKey) {
  AppData& d = state().appData;
  return {d.token, d.userData, d.userDevice, d.userSession, d.readMsgIds};
}

GlobalData::SettingsFields GlobalData::settings(SettingsKey) {
  AppData& d = state().appData;
  return {d.currentLocale, d.autoConnect, d.startUp, d.background};
}

std::string& GlobalData::proxyPort(ProxyPortKey) { return state().appData.proxyPort; }

GlobalData::NodeFields GlobalData::nodes(NodesKey) {
  AppData& d = state().appData;
  return {d.selectNode, d.nodeList, d.protocol, d.bypasserType};
}

GlobalData::SplitListFields GlobalData::splitLists(SplitListsKey) {
  AppData& d = state().appData;
  return {d.bypassSiteList, d.bypassSubList, d.routeSiteList, d.routeSubList};
}

AppData& GlobalData::appDataForTesting() { return state().appData; }

EventBus& GlobalData::eventBus() {
  static EventBus* bus = new EventBus();  // lives for the process
  return *bus;
}

PreferenceStore& GlobalData::preferences() { return PreferenceStore::shared(); }

void GlobalData::init() {
  auto& s = state();
  auto& store = preferences();
  if (!store.isOpen()) {
    store.open();
  }
  s.appData = loadRecord(store);
  // Only a blank stored day is replaced, and the new day is saved at once rather than after the
  // delay.
  const std::string day = resolveInstallDay(s.appData.installDay, source().now());
  if (day != s.appData.installDay) {
    s.appData.installDay = day;
    saveAppData(true);
  }
  // The quit hook is added once even if init() runs again, and only when a QCoreApplication
  // exists.
  if (!s.quitHooked && QCoreApplication::instance() != nullptr) {
    s.quitHooked = true;
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                     [] { GlobalData::flush(); });
  }
}

void GlobalData::saveAppData(bool immediate) {
  try {
    Timer& timer = saveTimer();
    // Each call restarts the delay, so with repeated calls the write happens kSaveDelay after the
    // last one.
    timer.stop();
    if (immediate) {
      writeNow();
    } else {
      timer.start(kSaveDelay);
    }
  } catch (const std::exception&) {
    AppLogger::error(QStringLiteral("saveAppData failed"), describeException(std::current_exception()));
  }
}

void GlobalData::flush() {
  auto& s = state();
  // Writes only when a delayed save is pending; otherwise nothing happens.
  if (s.saveTimer && s.saveTimer->isActive()) {
    s.saveTimer->stop();
    writeNow();
  }
}

bool GlobalData::hasPendingSave() {
  auto& s = state();
  return s.saveTimer && s.saveTimer->isActive();
}

std::string GlobalData::resolveInstallDay(const std::string& stored,
                                          std::chrono::system_clock::time_point now) {
  // Any non-whitespace character keeps the stored value as it is, even text that is not a date.
  const auto notBlank = stored.find_first_not_of(" \t\r\n\f\v");
  if (notBlank != std::string::npos) {
    return stored;
  }
  // Floored to whole days of system_clock, which gives the UTC calendar day, printed zero-padded,
  // e.g. month 3, day 7 gives "-03-07".
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

void GlobalData::setTimerSource(TimerSource* source) {
  auto& s = state();
  // The old timer is discarded; call flush() first if a pending save must be written.
  s.saveTimer.reset();
  s.source = source;
}

void GlobalData::release() {
  // A pending save is written before the timer is destroyed.
  flush();
  state().saveTimer.reset();
}

void GlobalData::setTokenSealerForTesting(const TokenSealer* sealer) { state().sealer = sealer; }

void GlobalData::resetForTesting() {
  auto& s = state();
  s.saveTimer.reset();
  s.appData = AppData();
  // The sealer and quitHooked are left as they are.
  s.writesBlocked = false;
}

}  // namespace veltra
