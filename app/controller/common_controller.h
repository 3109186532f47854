#pragma once

// Application-wide interface state that belongs to no account or connection: the languages and
// the current locale (with the installer's one-time language choice), the top-level pages and the
// highlighted sidebar entry, and the three switches of the settings screen.

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace veltra {

struct LanguageEntry {
  QString value;  // English name, matched against the installer's file
  QString label;  // name shown in the language list
  QString type;   // language code of the locale and the catalogue
};

class CommonController : public QObject {
  Q_OBJECT

 public:
  // What the controller reaches outside itself; every member has a working default.
  struct Deps {
    // Fetch the node list again (NodeController.getData) / the account and messages
    // (UserController.getData). Default: nothing.
    std::function<void()> refreshNodes;
    std::function<void()> refreshAccount;
    // Makes a language code the interface's language. Default: the screens'.
    std::function<void(const QString& code)> applyLocale;
    // A short message for the user. Default: the screens' toast.
    std::function<void(const QString& text)> toast;
    // Registers (true) or removes (false) launch at start-up; false with a reason when the
    // system refused. Default: the screens'.
    std::function<bool(bool enable, QString* error)> setLaunchAtStartup;
    std::function<bool()> launchAtStartupEnabled;
    // Folder that holds the installer's "ServiceCfg.ini". Default: the current working folder.
    QString workingFolder;
  };

  static constexpr qint64 kMaxIniBytes = 1024 * 1024;

  // When a language is stored, calls initLocale().
  explicit CommonController(Deps deps = {}, QObject* parent = nullptr);
  ~CommonController() override;

  // The rows of the languages table (generated/intl/languages.json), in its order.
  static const std::vector<LanguageEntry>& languageList();
  // "home", "setting", "account", "share", "login", "msg": the main page's pages in order.
  static const QStringList& pageKeys();

  // The tab index of a page key (Home 0, My Account 1, Refer 2, Messages 3, Settings 4), none for
  // another key. Also starts the refresh that arriving at that page asks for.
  std::optional<int> getTabIndex(const QString& key);
  // Highlights the key's tab and shows its page (pageRequested). An unknown key changes nothing.
  void toPage(const QString& key);
  int pageIndex() const { return pageIndex_; }

  double itemIndex() const { return itemIndex_; }
  void setItemIndex(double index);

  // The language code of the interface: the saved one ("en" until set).
  QString locale() const;
  // Stores the canonical code ("in" -> "id") in the saved state, switches the interface live and notifies.
  void setLocale(const QString& code);
  // The stored language becomes the locale; then the installer's file may choose one once.
  void initLocale();
  // The installer's first-language rule on "<working folder>/ServiceCfg.ini".
  void readInitLang();

  // The saved switches themselves.
  bool autoConnect() const;
  void setAutoConnect(bool value);
  bool background() const;
  void setBackground(bool value);
  bool startUp() const;
  // Registers or removes launch at start-up. When the system refuses, the switch returns to what
  // the system has, the failure is logged and the user told.
  void setStartUp(bool value);

 Q_SIGNALS:
  void changed();
  void localeChanged(const QString& code);
  // The main page's stack shows this page index.
  void pageRequested(int pageIndex);

 private:
  Deps deps_;
  double itemIndex_ = 0.0;
  int pageIndex_ = 0;
};

}  // namespace veltra
