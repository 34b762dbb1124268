/*
 * Turns protocol enumeration values into text by looking the number up in the enumeration's
 * protobuf descriptor, so names added to the schema need no change here.
 */
#include "follower_actions/fa_v1/types.h"

#include <google/protobuf/descriptor.h>

namespace fa_v1 {

namespace {

std::string NameOrNumber(const google::protobuf::EnumDescriptor* type, int number) {
  // Returns null for a number without an entry; the check below then prints digits, 7 becoming
  // "7".
  const google::protobuf::EnumValueDescriptor* value = type->FindValueByNumber(number);
  return value != nullptr ? value->name() : std::to_string(number);
}

}  // namespace

std::string ToString(slotStatus v) { return NameOrNumber(slotStatus_descriptor(), v); }
std::string ToString(consulStatus v) { return NameOrNumber(consulStatus_descriptor(), v); }
std::string ToString(ChangeNodeParams_commandKind v) { return NameOrNumber(ChangeNodeParams_commandKind_descriptor(), v); }
std::string ToString(CheckMysqldStatusReply_serviceStatus v) {
  return NameOrNumber(CheckMysqldStatusReply_serviceStatus_descriptor(), v);
}

}  // namespace fa_v1
