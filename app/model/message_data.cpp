/*
 * Reads and writes the message records by walking each struct's visit() field list with the shared
 * strict reader and writer.
 */
#include "model/message_data.h"

namespace veltra {

MessageItem MessageItem::fromJson(const Json& obj) { return jsonio::readWithVisit<MessageItem>(obj); }
Json MessageItem::toJson() const { return jsonio::writeWithVisit(*this); }

MessageData MessageData::fromJson(const Json& obj) { return jsonio::readWithVisit<MessageData>(obj); }
Json MessageData::toJson() const { return jsonio::writeWithVisit(*this); }

}  // namespace veltra
