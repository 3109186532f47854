#include "model/user_data.h"

namespace veltra {

UserData UserData::fromJson(const Json& obj) { return jsonio::readWithVisit<UserData>(obj); }

Json UserData::toJson() const { return jsonio::writeWithVisit(*this); }

}  // namespace veltra
