/*
 * Keeps the split-tunnelling lists of one mode in step with the saved app data. initData reads the
 * route's type. Each subclass's pickList then uses that type to choose the bypass lists (type 1)
 * or the route lists (any other value). Every edit copies savedList, changes the copy and passes
 * it to store. store writes the copy back, asks for a save, replaces websites_ with a changed()
 * signal and fires AppUpdate. Rule rows are reduced to their data.tag string, and typed websites
 * go through checkWebsiteEntry first.
 */
#include "controller/split_list_controllers.h"

#include <algorithm>

#include "bean/events.h"
#include "common/global_data.h"
#include "controller/setting_input.h"
#include "controller/screens.h"

namespace veltra {

// Only integer-typed variants count, so a string "1" or a double 1.0 yields 0, which pickList
// treats like any value other than 1.
std::int64_t splitListTypeOf(const QVariantMap& routeArguments) {
  const QVariant value = routeArguments.value(QStringLiteral("type"));
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return value.toLongLong();
    default:
      return 0;
  }
}

void SplitListController::setWebsites(std::vector<std::string> websites) {
  websites_ = std::move(websites);
  Q_EMIT changed();
}

void SplitListController::initData(const QVariantMap& routeArguments) {
  type_ = splitListTypeOf(routeArguments);
  setWebsites(savedList());
}

const std::vector<std::string>& SplitListController::savedList() const {
  return pickList(GlobalData::splitLists({}));
}

void SplitListController::store(std::vector<std::string> edited) {
  // The saved list takes a copy here, before setWebsites moves edited away, so both end up holding
  // the same entries.
  pickList(GlobalData::splitLists({})) = edited;
  GlobalData::saveAppData();
  setWebsites(std::move(edited));
  GlobalData::eventBus().fire(AppUpdate{});
}

// Yields an empty string for any row not shaped {"data": {"tag": <string>}}; callers treat empty
// as no tag.
std::string AddRuleController::tagOf(const Json& row) {
  if (!row.is_object()) {
    return {};
  }
  const auto data = row.find("data");
  if (data == row.end() || !data->is_object()) {
    return {};
  }
  const auto tag = data->find("tag");
  if (tag == data->end() || !tag->is_string()) {
    return {};
  }
  return tag->get<std::string>();
}

bool AddRuleController::contains(const Json& row) const {
  const std::string tag = tagOf(row);
  return !tag.empty() && std::find(websites().begin(), websites().end(), tag) != websites().end();
}

void AddRuleController::addRule(const Json& row) {
  const std::string tag = tagOf(row);
  std::vector<std::string> edited = savedList();
  // A double tap must not list a tag twice.
  if (tag.empty() || std::find(edited.begin(), edited.end(), tag) != edited.end()) {
    return;
  }
  // Newest first: the tag goes to the front of the list.
  edited.insert(edited.begin(), tag);
  store(std::move(edited));
}

void AddRuleController::remove(const Json& row) {
  const std::string tag = tagOf(row);
  std::vector<std::string> edited = savedList();
  const auto it = std::find(edited.begin(), edited.end(), tag);
  if (tag.empty() || it == edited.end()) {
    return;
  }
  edited.erase(it);
  store(std::move(edited));
}

std::vector<std::string>& AddRuleController::pickList(const GlobalData::SplitListFields& lists) const {
  // Type 1 selects the bypass rule list; 0 and every other value select the route rule list.
  return type() == 1 ? lists.bypassSubList : lists.routeSubList;
}

bool AddWebsiteController::addWeb(const QString& text) {
  std::vector<std::string> edited = savedList();
  WebsiteCheck check = checkWebsiteEntry(edited, text);
  if (check.refusal != WebsiteRefusal::none) {
    Screens::of().toast(websiteRefusalText(check.refusal));
    return false;
  }
  // The entry checkWebsiteEntry produced is stored, not the raw text.
  edited.insert(edited.begin(), std::move(check.entry));
  store(std::move(edited));
  return true;
}

void AddWebsiteController::remove(const QString& text) {
  std::vector<std::string> edited = savedList();
  // Compared with the raw text, so only an exact match with a stored entry is removed.
  const auto it = std::find(edited.begin(), edited.end(), text.toStdString());
  if (it == edited.end()) {
    return;
  }
  edited.erase(it);
  store(std::move(edited));
}

std::vector<std::string>& AddWebsiteController::pickList(const GlobalData::SplitListFields& lists) const {
  return type() == 1 ? lists.bypassSiteList : lists.routeSiteList;
}

}  // namespace veltra
