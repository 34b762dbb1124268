#include "agent_state/backup_parameters/sink_parameters.h"

#include "base/format.h"

namespace merrow::agent_state::backup_parameters {

base::Status BackupDockerSinkParameters::Validate() const {
  if (TestParameter.empty()) return base::Error("TestParameter cannot be empty");
  return base::Ok();
}

base::Status SinkParameters::Validate() const {
  return std::visit(
      [](const auto& rec) -> base::Status {
        if constexpr (std::is_same_v<std::decay_t<decltype(rec)>, std::monostate>) {
          return base::Error("sink parameters are nil");
        } else {
          return rec.Validate();
        }
      },
      v_);
}

void SinkParameters::WriteJson(base::json::Writer& w) const {
  std::visit(
      [&](const auto& rec) {
        if constexpr (std::is_same_v<std::decay_t<decltype(rec)>, std::monostate>) {
          w.Null();
        } else {
          base::json::WriteValue(w, rec);
        }
      },
      v_);
}

std::string SinkParameters::Encode() const {
  base::json::Writer w;
  WriteJson(w);
  return w.Take();
}

std::string SinkParameters::String() const {
  return std::visit(
      [](const auto& rec) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(rec)>, std::monostate>) {
          return "<nil>";
        } else {
          return base::Sprintf("%v", rec);
        }
      },
      v_);
}

}  // namespace merrow::agent_state::backup_parameters
