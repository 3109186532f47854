/*
 * Each type's JSON conversion is a single call to jsonio's readWithVisit or writeWithVisit for
 * that type. The keys and fields come from the type's static visit template in the header, so
 * nothing here lists fields.
 */
#include "model/account_extras.h"

namespace veltra {

FreeTime FreeTime::fromJson(const Json& obj) { return jsonio::readWithVisit<FreeTime>(obj); }
Json FreeTime::toJson() const { return jsonio::writeWithVisit(*this); }

UpdateModel UpdateModel::fromJson(const Json& obj) { return jsonio::readWithVisit<UpdateModel>(obj); }
Json UpdateModel::toJson() const { return jsonio::writeWithVisit(*this); }

WebTokenData WebTokenData::fromJson(const Json& obj) { return jsonio::readWithVisit<WebTokenData>(obj); }
Json WebTokenData::toJson() const { return jsonio::writeWithVisit(*this); }

Plan Plan::fromJson(const Json& obj) { return jsonio::readWithVisit<Plan>(obj); }
Json Plan::toJson() const { return jsonio::writeWithVisit(*this); }

PlanData PlanData::fromJson(const Json& obj) { return jsonio::readWithVisit<PlanData>(obj); }
Json PlanData::toJson() const { return jsonio::writeWithVisit(*this); }

OrderData OrderData::fromJson(const Json& obj) { return jsonio::readWithVisit<OrderData>(obj); }
Json OrderData::toJson() const { return jsonio::writeWithVisit(*this); }

}  // namespace veltra
