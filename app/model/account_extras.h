/*
 * Declares six answer types that follow one pattern: fields with defaults or as optionals,
 * fromJson and toJson, a defaulted equality, and a static visit template. visit calls a visitor
 * with each JSON key and its matching field. It takes Self as a template parameter so that one
 * list serves both reading into a mutable object and writing from a const one.
 */
#pragma once

// Smaller backend answers: a free-time grant, the update check, the web links and the
// purchase records.

#include "model/json_read.h"

namespace veltra {

struct FreeTime {
  std::int64_t quantity = 0;  // 1: a grant was made
  std::int64_t time = 0;      // milliseconds

  static FreeTime fromJson(const Json& obj);
  Json toJson() const;
  // Defaulted equality compares every field in declaration order, optionals included.
  bool operator==(const FreeTime&) const = default;

  // The key texts here, not the field names, decide the JSON; a field left out of this list takes
  // no part in the JSON, yet equality still compares it.
  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("quantity", s.quantity);
    v("time", s.time);
  }
};

// Every field is optional, so a missing value can be told apart from false, zero or an empty text.
struct UpdateModel {
  std::optional<std::string> newAppVersion;
  std::optional<std::int64_t> newAppBuild;
  std::optional<std::string> updateTitle;
  std::optional<std::string> updateContent;
  std::optional<bool> isForce;
  std::optional<bool> hasNewVersion;
  std::optional<bool> showDialog;
  std::optional<std::string> appId;
  std::optional<std::string> appUrl;

  static UpdateModel fromJson(const Json& obj);
  Json toJson() const;
  bool operator==(const UpdateModel&) const = default;

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("newAppVersion", s.newAppVersion);
    v("newAppBuild", s.newAppBuild);
    v("updateTitle", s.updateTitle);
    v("updateContent", s.updateContent);
    v("isForce", s.isForce);
    v("hasNewVersion", s.hasNewVersion);
    v("showDialog", s.showDialog);
    v("appId", s.appId);
    v("appUrl", s.appUrl);
  }
};

// All three are optional texts and are kept exactly as given.
struct WebTokenData {
  std::optional<std::string> token;
  std::optional<std::string> recharge;  // the purchase page
  std::optional<std::string> help;      // the help page

  static WebTokenData fromJson(const Json& obj);
  Json toJson() const;
  bool operator==(const WebTokenData&) const = default;

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("token", s.token);
    v("recharge", s.recharge);
    v("help", s.help);
  }
};

struct Plan {
  std::optional<std::int64_t> id;
  std::optional<std::string> sku;
  std::optional<std::string> title;
  std::optional<double> priceAccount;
  std::optional<std::string> unit;
  std::optional<std::string> duration;
  std::optional<std::string> price;
  std::optional<std::string> comment;
  std::optional<std::string> desc;
  std::optional<std::string> discount;
  std::optional<std::int64_t> status;
  std::optional<std::string> smallDesc;
  std::optional<std::int64_t> nearCost;
  std::optional<std::int64_t> level;

  static Plan fromJson(const Json& obj);
  Json toJson() const;
  bool operator==(const Plan&) const = default;

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("id", s.id);
    v("sku", s.sku);
    v("title", s.title);
    v("priceAccount", s.priceAccount);
    v("unit", s.unit);
    v("duration", s.duration);
    v("price", s.price);
    v("comment", s.comment);
    v("desc", s.desc);
    v("discount", s.discount);
    v("status", s.status);
    v("smallDesc", s.smallDesc);
    v("nearCost", s.nearCost);
    v("level", s.level);
  }
};

struct PlanData {
  // The list as a whole is optional, so an absent list differs from an empty one; each element
  // goes through Plan's own visit.
  std::optional<std::vector<Plan>> list;

  static PlanData fromJson(const Json& obj);
  Json toJson() const;
  bool operator==(const PlanData&) const = default;

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("list", s.list);
  }
};

struct OrderData {
  std::optional<std::int64_t> orderId;

  static OrderData fromJson(const Json& obj);
  Json toJson() const;
  bool operator==(const OrderData&) const = default;

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("orderId", s.orderId);
  }
};

}  // namespace veltra
