// The messages and enumerations of the follower protocol (generated from
// proto/fa_v1.proto into namespace ::fa_v1) under the names that the code of
// this system uses, and the text forms of the enumerations.
//
// Text forms: an enumeration value prints as its schema name ("Started",
// "NeverRegistered"); a number that the schema does not list, as sent by a
// newer peer, prints as its decimal digits ("7"). The formatter's %v and %s
// use these forms, %d the number.
#pragma once

#include <string>

#include "proto/fa_v1.pb.h"

namespace fa_v1 {

// Found by the formatter through argument-dependent lookup.
std::string ToString(slotStatus v);
std::string ToString(consulStatus v);
std::string ToString(ChangeNodeParams_commandKind v);
std::string ToString(CheckMysqldStatusReply_serviceStatus v);

}  // namespace fa_v1

namespace merrow::fa_v1 {

using SlotStatus = ::fa_v1::slotStatus;
using ConsulStatus = ::fa_v1::consulStatus;
using ChangeNodeParamsCommand = ::fa_v1::ChangeNodeParams_commandKind;
using CheckMysqldStatusReplyServiceStatus = ::fa_v1::CheckMysqldStatusReply_serviceStatus;
using SlotLiveInfo = ::fa_v1::slotLiveInfo;

using ::fa_v1::ToString;

}  // namespace merrow::fa_v1
