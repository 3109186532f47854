#pragma once

// The two split-tunnelling list controllers: the rule-set tags and the websites of one mode.
// Every edit copies the saved list, edits the copy, stores it back into AppData, asks for the
// debounced save, notifies and fires AppUpdate, so nothing iterating the saved list sees it change.

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <string>
#include <vector>

#include "common/global_data.h"
#include "model/json_read.h"

namespace veltra {

// Reads the "type" of a route's arguments: an integer, else 0 (which edits the mode-2 lists).
std::int64_t splitListTypeOf(const QVariantMap& routeArguments);

class SplitListController : public QObject {
  Q_OBJECT

 public:
  std::int64_t type() const { return type_; }
  // The list being edited, newest first (a copy of the saved one after each edit).
  const std::vector<std::string>& websites() const { return websites_; }
  void setWebsites(std::vector<std::string> websites);

  // Binds the controller to the list of the mode named by the route's "type" (1, else mode 2).
  void initData(const QVariantMap& routeArguments);

 Q_SIGNALS:
  void changed();

 protected:
  explicit SplitListController(QObject* parent) : QObject(parent) {}
  // The saved list this controller edits for its type.
  const std::vector<std::string>& savedList() const;
  // Which of the saved lists that is.
  virtual std::vector<std::string>& pickList(const GlobalData::SplitListFields& lists) const = 0;
  // Stores the edited copy and announces it (the lists' one writer).
  void store(std::vector<std::string> edited);

 private:
  std::int64_t type_ = 0;
  std::vector<std::string> websites_;
};

class AddRuleController : public SplitListController {
  Q_OBJECT

 public:
  explicit AddRuleController(QObject* parent = nullptr) : SplitListController(parent) {}

  // A row of the built-in rule-set table: {"icon", "name", "data": {"tag", ...}}; its tag is put
  // first. A row without a text tag, or one already listed, changes nothing.
  void addRule(const Json& row);
  // Removes the first entry equal to the row's tag; a tag not listed changes nothing.
  void remove(const Json& row);
  bool contains(const Json& row) const;

  static std::string tagOf(const Json& row);

 protected:
  std::vector<std::string>& pickList(const GlobalData::SplitListFields& lists) const override;
};

class AddWebsiteController : public SplitListController {
  Q_OBJECT

 public:
  explicit AddWebsiteController(QObject* parent = nullptr) : SplitListController(parent) {}

  // Adds the typed website's host (see checkWebsiteEntry) at the front; a blank text, one that
  // holds no host name, or a host already listed is refused with a toast. True when added.
  bool addWeb(const QString& text);
  // Removes the first entry equal to the text; an absent text changes nothing.
  void remove(const QString& text);
  void onInit() {}

 protected:
  std::vector<std::string>& pickList(const GlobalData::SplitListFields& lists) const override;
};

}  // namespace veltra
