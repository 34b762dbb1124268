/*
 * Checks the JSON encoder, decoder, node view and diff against exact texts, so a change in
 * spacing, field order or error wording fails here. The record types at the top cover the kinds of
 * field the codec handles: optionals, maps, lists, nested records, an enumeration, raw JSON and a
 * type with its own text form. Tests encode a record and compare the text, decode a text and
 * compare members or the error, or do both in a round trip. They share these types but no state,
 * so they can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"

namespace merrow::base::json_test {
namespace {

namespace json = merrow::base::json;

enum class SlotStatus : uint8_t { kStarted = 1, kNotFound = 2 };
std::string ToString(SlotStatus s) {
  switch (s) {
    case SlotStatus::kStarted: return "STARTED";
    case SlotStatus::kNotFound: return "NOT_FOUND";
  }
  return "unkown integer; itoa: " + std::to_string(static_cast<int>(s));
}
// Matching ignores case, so "not_found" is accepted. The error quotes the text as given, not the
// upper-case copy, and out stays untouched on failure. The decoding tests below expect this
// message unchanged, with no prefix from the codec.
Status ParseEnum(std::string_view text, SlotStatus& out) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "STARTED") out = SlotStatus::kStarted;
  else if (upper == "NOT_FOUND") out = SlotStatus::kNotFound;
  else return Error(Sprintf("slot status %s does not exist", text));
  return Ok();
}

struct Sub {
  std::string Name;
  uint16_t Port = 0;
  MERROW_FIELDS(Sub, Name, Port)
};

// The order of names in MERROW_FIELDS is the order in which the members are written, so reordering
// that list changes the expected texts below.
struct Doc {
  std::string Name;
  int64_t Count = 0;
  std::optional<int32_t> Opt;
  std::optional<std::vector<int64_t>> OptList;
  std::optional<std::map<std::string, bool>> OptMap;
  std::vector<std::string> List;
  std::map<int64_t, Sub> ById;
  SlotStatus Status = SlotStatus::kStarted;
  std::optional<Sub> Child;
  double Ratio = 0;
  MERROW_FIELDS(Doc, Name, Count, Opt, OptList, OptMap, List, ById, Status, Child, Ratio)
};

struct Numbers {
  int64_t I64 = 0;
  int32_t I32 = 0;
  uint32_t U32 = 0;
  uint16_t Port = 0;
  uint64_t U64 = 0;
  double F = 0;
  MERROW_FIELDS(Numbers, I64, I32, U32, Port, U64, F)
};

// A value with a text form of its own.
struct HostPort {
  std::string host;
  int port = 0;
  void WriteJson(json::Writer& w) const { w.String(host + ":" + std::to_string(port)); }
  Status ReadJson(const json::Node& n) {
    if (!n.IsString()) return Error("host:port must be text");
    const std::string& s = n.GetString();
    // The last colon splits the text, so a host may hold colons itself: "::1:80" gives host "::1"
    // and port 80.
    auto colon = s.rfind(':');
    if (colon == std::string::npos) return Error(Sprintf("no port in %q", s));
    host = s.substr(0, colon);
    port = std::stoi(s.substr(colon + 1));
    return Ok();
  }
};

struct Envelope {
  std::string Kind;
  json::RawJson Payload;
  HostPort Addr;
  std::vector<HostPort> Peers;
  MERROW_FIELDS(Envelope, Kind, Payload, Addr, Peers)
};

TEST(JsonTest, WritesFieldsInOrderWithNullForAbsent) {
  Doc d;
  d.Name = "n";
  // An absent optional is written as null, while an empty plain list or map is written as [] or
  // {}.
  EXPECT_EQ(json::Encode(d),
            R"({"Name":"n","Count":0,"Opt":null,"OptList":null,"OptMap":null,"List":[],"ById":{},)"
            R"("Status":"STARTED","Child":null,"Ratio":0})");
  d.Opt = -3;
  // An optional that holds an empty list or map must be written as [] or {}, distinct from the
  // null of an absent one.
  d.OptList.emplace();
  d.OptMap.emplace();
  // The map holds these as 2, 10, but the expected text has "10" before "2": keys are written in
  // text order, not numeric order.
  d.ById[2] = {"b", 2};
  d.ById[10] = {"a", 1};
  d.Child = Sub{"c", 3};
  d.Ratio = 0.25;
  d.Status = SlotStatus::kNotFound;
  EXPECT_EQ(json::Encode(d),
            R"({"Name":"n","Count":0,"Opt":-3,"OptList":[],"OptMap":{},"List":[],)"
            R"("ById":{"10":{"Name":"a","Port":1},"2":{"Name":"b","Port":2}},)"
            R"("Status":"NOT_FOUND","Child":{"Name":"c","Port":3},"Ratio":0.25})");
}

TEST(JsonTest, RoundTripOfNestedRecord) {
  Doc d;
  d.Name = "<a & b>";
  // The lowest int64_t has no positive counterpart, so this catches a reader that parses the
  // digits first and negates afterwards.
  d.Count = std::numeric_limits<int64_t>::min();
  d.OptList = std::vector<int64_t>{1, -2};
  d.OptMap = std::map<std::string, bool>{{"x", true}};
  d.List = {"é", "\n"};
  d.ById = {{2, {"b", 65535}}, {10, {"a", 1}}, {-1, {"m", 0}}};
  d.Status = SlotStatus::kNotFound;
  d.Child = Sub{"c", 3};
  d.Ratio = 1e-7;
  const std::string text = json::Encode(d);
  auto back = json::Decode<Doc>(text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // Comparing the two encodings covers each listed field at once; the checks after it make sure
  // the values were really read and not lost on both sides.
  EXPECT_EQ(json::Encode(*back), text);
  EXPECT_EQ(back->ById.size(), 3u);
  EXPECT_EQ(back->ById.at(10).Name, "a");
  EXPECT_EQ(back->Count, d.Count);
}

TEST(JsonTest, EscapesTextAsGo) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"é😀", "\"é😀\""},
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    json::Writer w;
    w.String(c.in);
    EXPECT_EQ(w.str(), c.want) << c.in;
  }
  // Keys are escaped the same way.
  EXPECT_EQ(json::Encode(std::map<std::string, int>{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JsonTest, WritesDoublesAsGo) {
  struct Case {
    double in;
    std::string want;
  };
  // The pairs around each limit fix where the notation changes: 1e20 is written in full but 1e21
  // with an exponent, and 0.000001 in full but 1e-7 with an exponent. Exponents carry no padding
  // zero, negative zero keeps its sign, and NaN, which JSON cannot express, becomes null.
  const std::vector<Case> cases = {
      {1.0, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    json::Writer w;
    w.Double(c.in);
    EXPECT_EQ(w.str(), c.want) << c.in;
  }
}

TEST(JsonTest, IntegerFieldsRejectFloatsAndOutOfRange) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The first case sits exactly on the limits of each type, and later ones step just past them,
  // such as 65536 for Port. Integer fields judge the spelling, not the value: 1.0 and 1e2 are
  // refused although whole, while F takes 1e2. The number 1e400 fails earlier, in parsing, so its
  // error names no field.
  const std::vector<Case> cases = {
      {R"({"I64":-9223372036854775808,"I32":2147483647,"U32":4294967295,"Port":65535,)"
       R"("U64":18446744073709551615,"F":1e2})",
       ""},
      {R"({"I64":-0})", ""},
      {R"({"I64":1.0})", "json: cannot unmarshal number 1.0 into Go struct field I64 of type int64"},
      {R"({"I64":1e2})", "json: cannot unmarshal number 1e2 into Go struct field I64 of type int64"},
      {R"({"I64":9223372036854775808})", "json: cannot unmarshal number 9223372036854775808 into Go struct field I64 of type int64"},
      {R"({"I32":2147483648})", "json: cannot unmarshal number 2147483648 into Go struct field I32 of type int32"},
      {R"({"U32":-1})", "json: cannot unmarshal number -1 into Go struct field U32 of type uint32"},
      {R"({"U32":4294967296})", "json: cannot unmarshal number 4294967296 into Go struct field U32 of type uint32"},
      {R"({"Port":65536})", "json: cannot unmarshal number 65536 into Go struct field Port of type uint16"},
      {R"({"U64":18446744073709551616})", "json: cannot unmarshal number 18446744073709551616 into Go struct field U64 of type uint64"},
      {R"({"I64":"1"})", "json: cannot unmarshal string into Go struct field I64 of type int64"},
      {R"({"F":"1"})", "json: cannot unmarshal string into Go struct field F of type float64"},
      {R"({"F":1e400})", "json: invalid JSON: number overflow parsing '1e400'"},
      {R"([1])", "json: cannot unmarshal array into Go value of type object"},
  };
  for (const auto& c : cases) {
    auto r = json::Decode<Numbers>(c.text);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    } else {
      // ASSERT leaves the test here, because the next line reads an error that a success would not
      // have.
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // The limits case must stay first in the list, as this picks it by index.
  auto r = json::Decode<Numbers>(cases[0].text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->I64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r->U64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r->F, 100.0);
}

TEST(JsonTest, ReadsKeysWithoutRegardToCase) {
  Doc d;
  d.Count = 42;  // a missing key leaves the member as it was
  // Besides the lower-case keys, this covers an unknown key, which is skipped without error, and a
  // lower-case enumeration value.
  ASSERT_TRUE(json::DecodeInto(R"({"name":"lower","UNKNOWN":1,"list":["x"],"status":"not_found"})", d).ok());
  EXPECT_EQ(d.Name, "lower");
  EXPECT_EQ(d.Count, 42);
  EXPECT_EQ(d.List, std::vector<std::string>{"x"});
  EXPECT_EQ(d.Status, SlotStatus::kNotFound);

  // The exact key wins over a key that differs in case, wherever it stands.
  for (const char* text : {R"({"NAME":"x","Name":"exact"})", R"({"Name":"exact","name":"x"})"}) {
    auto r = json::Decode<Doc>(text);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Name, "exact") << text;
  }
}

TEST(JsonTest, NullsAndEnumerations) {
  Doc d;
  d.Opt = 1;
  d.OptList = std::vector<int64_t>{1};
  d.List = {"a"};
  d.Name = "kept";
  // What null does depends on the member: an optional is reset, a list is emptied, and a string
  // keeps its old value.
  ASSERT_TRUE(json::DecodeInto(R"({"Opt":null,"OptList":null,"List":null,"Name":null,"Child":null})", d).ok());
  EXPECT_FALSE(d.Opt.has_value());
  EXPECT_FALSE(d.OptList.has_value());
  EXPECT_TRUE(d.List.empty());
  EXPECT_EQ(d.Name, "kept");

  auto bad = json::Decode<Doc>(R"({"Status":"NOT-FOUND"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "slot status NOT-FOUND does not exist");
  // For an enumeration null reaches ParseEnum as empty text, which matches no name; hence the two
  // spaces in the message.
  auto null_enum = json::Decode<Doc>(R"({"Status":null})");
  ASSERT_FALSE(null_enum.ok());
  EXPECT_EQ(null_enum.error().Text(), "slot status  does not exist");
  // Enumerations are read from text only, so a number is refused by type and even 1, the value of
  // kStarted, is not accepted.
  auto num_enum = json::Decode<Doc>(R"({"Status":1})");
  ASSERT_FALSE(num_enum.ok());
  EXPECT_EQ(num_enum.error().Text(), "json: cannot unmarshal number 1 into Go struct field Status of type string");

  // Enumerations as map keys.
  auto m = json::Decode<std::map<SlotStatus, int>>(R"({"started":1,"NOT_FOUND":2})");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  // The map orders by value, kStarted (1) first, but output follows the key text, where
  // "NOT_FOUND" sorts before "STARTED".
  EXPECT_EQ(json::Encode(*m), R"({"NOT_FOUND":2,"STARTED":1})");
}

TEST(JsonTest, MapKeys) {
  auto m = json::Decode<std::map<int64_t, std::string>>(R"({"2":"b","10":"a","-3":"c"})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size(), 3u);
  // Text order again: "-" sorts before the digits, and "10" before "2".
  EXPECT_EQ(json::Encode(*m), R"({"-3":"c","10":"a","2":"b"})");
  // Integer keys must be whole numbers within range: letters, a fraction, an empty key and a
  // 20-digit number all fail.
  for (const char* text : {R"({"x":"b"})", R"({"1.5":"b"})", R"({"":"b"})", R"({"99999999999999999999":"b"})"}) {
    EXPECT_FALSE((json::Decode<std::map<int64_t, std::string>>(text).ok())) << text;
  }
  // Of a repeated key the later value counts, whole.
  auto dup = json::Decode<std::map<int64_t, Sub>>(R"({"1":{"Name":"a","Port":1},"1":{"Name":"b"}})");
  ASSERT_TRUE(dup.ok());
  // Port is 0, not 1, which shows that the second object replaces the first and is not merged into
  // it.
  EXPECT_EQ(json::Encode(*dup), R"({"1":{"Name":"b","Port":0}})");
  // std::vector<bool> hands out proxy objects instead of bool references, so code that decodes in
  // place into an element needs a separate path for it.
  auto bools = json::Decode<std::vector<bool>>("[true,false]");
  ASSERT_TRUE(bools.ok());
  EXPECT_EQ(json::Encode(*bools), "[true,false]");
  // Keys are checked against the range of the key type, here 0 to 65535.
  EXPECT_FALSE((json::Decode<std::map<uint16_t, int>>(R"({"-1":1})").ok()));
  EXPECT_FALSE((json::Decode<std::map<uint16_t, int>>(R"({"65536":1})").ok()));
}

TEST(JsonTest, CustomHooksAndRawJson) {
  auto e = json::Decode<Envelope>(
      R"({"Kind":"k","Payload":{"b": [1, 2.50, "<"], "a" : null},"Addr":"h:1","Peers":["p:2"]})");
  ASSERT_TRUE(e.ok()) << e.error().Text();
  // Raw JSON loses its spacing and has "<" escaped, but keeps its key order and the spelling 2.50,
  // which passing through a double would turn into 2.5.
  EXPECT_EQ(e->Payload.text, R"({"b":[1,2.50,"\u003c"],"a":null})");
  EXPECT_EQ(e->Addr.host, "h");
  EXPECT_EQ(e->Addr.port, 1);
  ASSERT_EQ(e->Peers.size(), 1u);
  EXPECT_EQ(e->Peers[0].port, 2);
  EXPECT_EQ(json::Encode(*e), R"({"Kind":"k","Payload":{"b":[1,2.50,"\u003c"],"a":null},"Addr":"h:1","Peers":["p:2"]})");

  auto bad = json::Decode<Envelope>(R"({"Addr":"nohost"})");
  ASSERT_FALSE(bad.ok());
  // The error from ReadJson comes through as it is; %q supplies the quotes.
  EXPECT_EQ(bad.error().Text(), "no port in \"nohost\"");
  // An unset payload must still give valid JSON, so it is written as null.
  EXPECT_EQ(json::Encode(Envelope{}), R"({"Kind":"","Payload":null,"Addr":":0","Peers":[]})");
}

TEST(JsonTest, InvalidTextIsAnError) {
  // Among these are a trailing comma, extra text after a value, single quotes, a raw byte that is
  // not UTF-8 and an escaped lone surrogate. The last is nested 100000 deep, to show that depth
  // gives an error and does not exhaust the stack.
  const std::vector<std::string> cases = {
      "", "{", "[1,]", R"({"a":})", "nul", "1 2", "{'a':1}", "NaN", "[1e]", "\"\xff\"", "\"\\ud800\"",
      std::string(100000, '['),
  };
  for (const auto& text : cases) {
    auto d = json::Document::Parse(text);
    // Only 20 bytes are printed, so the deeply nested case cannot flood the log.
    EXPECT_FALSE(d.ok()) << text.substr(0, 20);
  }
  EXPECT_EQ(json::Document::Parse("{\"a\":").error().Text(), "unexpected end of JSON input");
  // This text is unterminated too, but the depth limit is reached before its end and decides the
  // error.
  EXPECT_EQ(json::Document::Parse(std::string(100000, '[')).error().Text(), "json: exceeded max depth");
  EXPECT_FALSE(json::Decode<Doc>("{\"Name\":\"x\"").ok());
}

TEST(JsonTest, NodeView) {
  auto doc = json::Document::Parse(R"({"i":1,"f":1.0,"e":1e2,"n":-0,"s":"x","a":[true,null],"o":{}})");
  ASSERT_TRUE(doc.ok());
  json::Node root = doc->Root();
  EXPECT_STREQ(root.Kind(), "object");
  EXPECT_EQ(root.Size(), 7u);
  EXPECT_TRUE(root.Find("i")->IsInteger());
  EXPECT_TRUE(root.Find("n")->IsInteger());
  EXPECT_FALSE(root.Find("f")->IsInteger());
  EXPECT_FALSE(root.Find("e")->IsInteger());
  EXPECT_EQ(root.Find("e")->GetDouble(), 100.0);
  // Find falls back to a key that differs only in case, so "S" finds "s".
  EXPECT_TRUE(root.Find("S")->IsString());
  EXPECT_FALSE(root.Find("missing").has_value());
  json::Node a = *root.Find("a");
  EXPECT_STREQ(a.At(0).Kind(), "bool");
  EXPECT_TRUE(a.At(1).IsNull());
  EXPECT_EQ(root.MemberKey(6), "o");
  // Members keep their order in the text. 1.0 and 1e2 are dumped as spelled, but the integer -0
  // comes out as 0.
  EXPECT_EQ(root.Dump(), R"({"i":1,"f":1.0,"e":1e2,"n":0,"s":"x","a":[true,null],"o":{}})");
}

TEST(JsonDiffTest, ListsDifferingPaths) {
  // The two texts also differ in member order, which must not show up: G stands first in one and
  // last in the other.
  const std::string a = R"({"A":1,"B":[1,2],"C":{"D":"x","F":1.0},"G":[3]})";
  const std::string b = R"({"G":[3],"A":2,"B":[1],"C":{"D":"x","E":null,"F":1}})";
  EXPECT_EQ(json::Diff(a, b), ".A: 1 != 2\n.B[1]: 2 != <missing>\n.C.E: <missing> != null\n.C.F: 1.0 != 1");
  EXPECT_EQ(json::Diff(a, a), "");
  EXPECT_EQ(json::Diff(R"({"x":1,"y":2})", R"({"y":2,"x":1})"), "");
  EXPECT_EQ(json::Diff("1", "[1]"), ".: 1 != [1]");
  const std::string capped = json::Diff(a, b, 12);
  // Of the 12 bytes, 3 go to the dots, leaving the first 9: ".A: 1 != ".
  EXPECT_EQ(capped, ".A: 1 != ...");
}

}  // namespace
}  // namespace merrow::base::json_test
