// The result of one actor's action and the text the user is shown for it.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace merrow::base_actor {

struct ActionOutput {
  std::string UserMessage;                    // may be empty
  std::optional<base::Error> DeveloperError;  // set exactly when the action failed

  // A set UserMessage as it is; else empty without an error; else the
  // outermost failed step of the error: the cause's text and the "; reason: "
  // connector before it are taken off, so "failed polling current VMs;
  // reason: <cause>" shows as "failed polling current VMs". The developer
  // message keeps the whole chain.
  std::string GetUserMessage() const;
};

}  // namespace merrow::base_actor
