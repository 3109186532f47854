/*
 * Describes the message-centre answer and its entries as optional fields. Each field is read
 * strictly by its JSON type and written back as null when absent, and visit() gives the one key
 * order both directions use.
 */
#pragma once

// The message centre's answer and its messages.

#include "model/json_read.h"

namespace veltra {

struct MessageItem {
  // A value for the type field. Type itself stays optional, so a record with no type never equals
  // it.
  static constexpr std::int64_t kLinkType = 1;  // a message whose url may be opened

  std::optional<std::int64_t> id;
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> url;
  std::optional<std::int64_t> type;
  std::optional<std::int64_t> createTime;
  std::optional<bool> isRead;

  static MessageItem fromJson(const Json& obj);
  Json toJson() const;
  bool operator==(const MessageItem&) const = default;

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("id", s.id);
    v("title", s.title);
    v("content", s.content);
    v("url", s.url);
    v("type", s.type);
    v("createTime", s.createTime);
    v("isRead", s.isRead);
  }
};

struct MessageData {
  // A missing or null list reads as none rather than an empty vector, and every element must be a
  // JSON object.
  std::optional<std::vector<MessageItem>> list;

  static MessageData fromJson(const Json& obj);
  Json toJson() const;
  bool operator==(const MessageData&) const = default;

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("list", s.list);
  }
};

}  // namespace veltra
