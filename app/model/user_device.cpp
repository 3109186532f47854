/*
 * Converts the device record to and from JSON through its visit() list.
 */
#include "model/user_device.h"

namespace veltra {

UserDevice UserDevice::fromJson(const Json& obj) { return jsonio::readWithVisit<UserDevice>(obj); }

Json UserDevice::toJson() const { return jsonio::writeWithVisit(*this); }

}  // namespace veltra
