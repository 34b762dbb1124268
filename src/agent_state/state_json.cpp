// The JSON codec of the three state documents. Kept in one file so that the
// codec templates over these large records are instantiated once.
#include "agent_state/enum_check.h"
#include "agent_state/state.h"

namespace merrow::agent_state {

namespace {

template <class Rec>
void WriteRecord(base::json::Writer& w, const Rec& rec) {
  w.BeginObject();
  Rec::Fields(rec, [&](std::string_view key, const auto& member) {
    w.Key(key);
    base::json::WriteValue(w, member);
  });
  w.EndObject();
}

// Members whose key is missing keep their value; a failure leaves `out` as
// it was (the record is read into a copy).
template <class Rec>
base::Status ReadRecord(const base::json::Node& n, Rec& out, std::string_view what) {
  if (n.IsNull()) return base::Ok();
  if (!n.IsObject()) return base::json::detail::TypeError(n, "object", what);
  Rec rec = out;
  base::Status st;
  Rec::Fields(rec, [&](std::string_view key, auto& member) {
    if (!st.ok()) return;
    if (auto m = n.Find(key)) st = base::json::ReadValue(*m, member, key);
  });
  if (!st.ok()) return st;
  out = std::move(rec);
  return base::Ok();
}

}  // namespace

void InternalState::WriteJson(base::json::Writer& w) const { WriteRecord(w, *this); }
void DesiredState::WriteJson(base::json::Writer& w) const { WriteRecord(w, *this); }
void PublicState::WriteJson(base::json::Writer& w) const { WriteRecord(w, *this); }

base::Status InternalState::ReadJson(const base::json::Node& n) { return ReadRecord(n, *this, "InternalState"); }
base::Status DesiredState::ReadJson(const base::json::Node& n) { return ReadRecord(n, *this, "DesiredState"); }
base::Status PublicState::ReadJson(const base::json::Node& n) { return ReadRecord(n, *this, "PublicState"); }

base::Result<std::string> EncodePublicState(const PublicState& state) {
  MERROW_RETURN_IF_ERROR(CheckEnumerations(state, "PublicState"));
  base::json::Writer w;
  state.WriteJson(w);
  return w.Take();
}

base::Result<PublicState> DecodePublicState(std::string_view text, base::LoggerPtr log) {
  auto doc = base::json::Document::Parse(text);
  if (!doc.ok()) return doc.error();
  PublicState out;
  MERROW_RETURN_IF_ERROR(out.ReadJson(doc->Root()));
  // A left-out enumeration reads as 0, which is no value of its table; such
  // a state could not be written again.
  MERROW_RETURN_IF_ERROR(CheckEnumerations(out, "PublicState"));
  out.Log = log;
  if (out.InternalState) out.InternalState->Log = std::move(log);
  return out;
}

base::Result<PublicState> PublicState::DeepCopy() const {
  auto text = EncodePublicState(*this);
  if (!text.ok()) return text.error();
  auto out = DecodePublicState(*text, Log);
  if (out.ok()) out->Uuid = Uuid;
  return out;
}

}  // namespace merrow::agent_state
