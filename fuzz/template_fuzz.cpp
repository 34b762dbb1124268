// Template text as found in the templates directory: parsed and rendered with
// a small record, as the template engine renders the agent's files.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "template/template.h"
#include "template/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using merrow::templating::Template;
  using merrow::templating::Value;
  static const Value kData = Value::MakeRecord({
      {"Name", Value::String("ndb")},
      {"Port", Value::Int(1186)},
      {"Ratio", Value::Float(0.5)},
      {"On", Value::Bool(true)},
      {"Hosts", Value::MakeList({Value::String("10.0.0.1"), Value::String("10.0.0.2")})},
      {"Nested", Value::MakeRecord({{"Id", Value::Uint(7)}, {"Empty", Value()}})},
  });
  auto t = Template::Parse("fuzz", std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t.ok()) return 0;
  std::ostringstream out;
  (void)t->Execute(out, kData);
  return 0;
}
