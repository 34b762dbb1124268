#include "agent_state/uuid.h"

#include <uuid/uuid.h>

namespace merrow::agent_state {

std::string NewRandomUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace merrow::agent_state
