#include "template/template.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace merrow::templating {
namespace {

struct Host {
  std::string Ip;
  MERROW_FIELDS(Host, Ip)
};

struct Data {
  Host HeadNode{"10.0.0.1"};
  std::string ApiKey = "k";
  std::string SearchDomain;
  std::vector<std::string> Hosts{"a", "b", "c"};
  std::vector<Host> Nodes{{"10.0.0.2"}, {"10.0.0.3"}};
  std::vector<std::string> None;
  uint32_t Slots = 2;
  bool Flag = true;
  std::optional<Host> Missing;
  double Ratio = 0.25;
  MERROW_FIELDS(Data, HeadNode, ApiKey, SearchDomain, Hosts, Nodes, None, Slots, Flag, Missing, Ratio)
};

std::string Render(std::string_view text) {
  auto t = Template::Parse("t", text);
  if (!t.ok()) return "parse error: " + t.error().Text();
  auto out = t->ExecuteToString(ToValue(Data{}));
  return out.ok() ? *out : "exec error: " + out.error().Text();
}

TEST(Template, Constructs) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"plain text, no action\n", "plain text, no action\n"},
      // Member chains, the whole data, printing of each kind.
      {"{{.HeadNode.Ip}} {{.Slots}} {{.Flag}} {{.Ratio}}", "10.0.0.1 2 true 0.25"},
      {"{{.Hosts}} {{.HeadNode}} {{.Missing}} {{.SearchDomain}}|", "[a b c] {10.0.0.1} <nil> |"},
      {"{{with .HeadNode}}{{.Ip}} {{$.ApiKey}}{{end}}", "10.0.0.1 k"},
      // Conditions with else branches; what counts as false.
      {"{{if eq .Slots 1}}one{{else if eq .Slots 2}}two{{else}}many{{end}}", "two"},
      {"{{if eq .Slots 7}}one{{else if eq .Slots 8}}two{{else}}many{{end}}", "many"},
      {"{{if .SearchDomain}}x{{else}}empty text{{end}}", "empty text"},
      {"{{if .None}}x{{else}}empty list{{end}} {{if .Missing}}x{{else}}nil{{end}}", "empty list nil"},
      {"{{if 0}}x{{else}}zero{{end}} {{if .HeadNode}}record{{end}}", "zero record"},
      // Loops.
      {"{{range .Hosts}}[{{.}}]{{end}}", "[a][b][c]"},
      {"{{range $i, $h := .Hosts}}{{$i}}={{$h}}{{$.Slots}};{{end}}", "0=a2;1=b2;2=c2;"},
      {"{{range $n := .Nodes}}{{$n.Ip}} {{end}}", "10.0.0.2 10.0.0.3 "},
      {"{{range .None}}x{{else}}none{{end}}{{range .Missing}}x{{else}}, nil{{end}}", "none, nil"},
      // Scoped blocks.
      {"{{with .Missing}}x{{else}}absent{{end}} {{with $h := .HeadNode}}{{$h.Ip}}{{end}}", "absent 10.0.0.1"},
      // Equality and logic.
      {"{{eq .ApiKey \"k\"}} {{ne .Slots 3}} {{eq .Slots -1}} {{eq .Slots 1 5 2}}", "true true false true"},
      {"{{eq .Missing .Missing}} {{eq .Flag true}} {{eq .Ratio 0.25}}", "true true true"},
      {"{{and .Flag .ApiKey}} {{or .SearchDomain \"default\"}} {{not .Flag}} {{and .SearchDomain .X}}",
       "k default false "},  // and stops at the first false argument: .X is never evaluated
      {"{{.Slots | eq 2}} {{if and (eq .Slots 2) (ne .ApiKey \"\")}}yes{{end}}", "true yes"},
      // Variables.
      {"{{$x := .HeadNode.Ip}}{{$x}} {{$x = \"y\"}}{{$x}}", "10.0.0.1 y"},
      {"{{$n := 0}}{{range .Hosts}}{{$n = .}}{{end}}{{$n}}", "c"},
      {"{{if true}}{{$in := 1}}{{$in}}{{end}}", "1"},
      // Literals.
      {"{{\"q\\\"\\n\"}}{{`r\\n`}}{{1.5}} {{-3}} {{+4}} {{18446744073709551615}}", "q\"\nr\\n1.5 -3 4 18446744073709551615"},
      // Blank trimming and comments.
      {"a  \n{{- .ApiKey -}}\n\t b", "akb"},
      {"a {{- /* gone */ -}} b{{/* a\nlonger\ncomment */}}c", "abc"},
      {"#!/bin/sh\n{{- if .Flag}}\nset -e\n{{- end}}\n", "#!/bin/sh\nset -e\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.text), c.want) << c.text;
  }
}

TEST(Template, Errors) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"{{.A", "parse error: template: t:1: unclosed action"},
      {"x\n{{if .Flag}}x", "parse error: template: t:2: unexpected EOF: {{if}} without {{end}}"},
      {"{{range .Hosts}}{{else}}", "parse error: template: t:1: unexpected EOF: {{range}} without {{end}}"},
      {"{{end}}", "parse error: template: t:1: unexpected {{end}}"},
      {"{{else}}", "parse error: template: t:1: unexpected {{else}}"},
      {"{{if .Flag}}{{else}}{{else}}{{end}}", "parse error: template: t:1: expected {{end}}; found {{else}}"},
      {"{{foo 1}}", "parse error: template: t:1: function \"foo\" not defined"},
      {"{{$x}}", "parse error: template: t:1: undefined variable \"$x\""},
      {"{{if true}}{{$x := 1}}{{end}}{{$x}}", "parse error: template: t:1: undefined variable \"$x\""},
      {"{{$x = 1}}", "parse error: template: t:1: undefined variable \"$x\""},
      {"{{eq 1}}", "parse error: template: t:1: wrong number of args for eq: want at least 2 got 1"},
      {"{{not}}", "parse error: template: t:1: wrong number of args for not: want 1 got 0"},
      {"{{.A .B}}", "parse error: template: t:1: can't give argument to non-function .A"},
      {"{{.A | .B}}", "parse error: template: t:1: can't give argument to non-function .B"},
      {"{{\"a\".B}}", "parse error: template: t:1: unexpected . after term"},
      {"a\n{{/* x", "parse error: template: t:2: unclosed comment"},
      {"{{\"abc}}", "parse error: template: t:1: unterminated quoted string"},
      {"{{}}", "parse error: template: t:1: missing value for command"},
      {"{{3x}}", "parse error: template: t:1: bad number syntax: \"3x\""},
      {"{{.A # }}", "parse error: template: t:1: unexpected \"#\" in command"},
      {"{{(eq 1 1}}", "parse error: template: t:1: unexpected \"}}\" in parenthesized pipeline"},
      // Rendering.
      {"x\n ok {{.HeadNode.Nope}}",
       "exec error: template: t:2:7: executing \"t\" at <.HeadNode.Nope>: can't evaluate field Nope"},
      {"{{.Missing.Ip}}", "exec error: template: t:1:3: executing \"t\" at <.Missing.Ip>: "
                          "can't evaluate field Ip of a nil value"},
      {"{{.ApiKey.X}}", "exec error: template: t:1:3: executing \"t\" at <.ApiKey.X>: can't evaluate field X in a string"},
      {"{{range .Slots}}{{end}}",
       "exec error: template: t:1:9: executing \"t\" at <.Slots>: range can't iterate over a uint"},
      {"{{eq .Hosts 1}}", "exec error: template: t:1:3: executing \"t\" at <eq .Hosts 1>: "
                          "error calling eq: can't compare a list"},
      {"{{eq 1.5 1}}", "exec error: template: t:1:3: executing \"t\" at <eq 1.5 1>: "
                       "error calling eq: incompatible types for comparison: float and int"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.text), c.want) << c.text;
  }
}

TEST(Template, FunctionsAndNamedTemplates) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      // Printing.
      {"{{print .Slots .Flag}}|{{print \"a\" 1 2 \"b\"}}|{{println .ApiKey 3}}|", "2 true|a1 2b|k 3\n|"},
      {"{{printf \"%s-%d-%v-%q-%t\" .ApiKey .Slots .Hosts .HeadNode.Ip .Flag}}", "k-2-[a b c]-\"10.0.0.1\"-true"},
      {"{{printf \"[%5d|%-4s|%05.1f|%x|%X|%#o|%+d|%.2s|%c|%%]\" -42 \"ab\" 3.14159 255 \"hi\" 8 7 \"xyz\" 65}}",
       "[  -42|ab  |003.1|ff|6869|010|+7|xy|A|%]"},
      {"{{printf \"%d %s\" \"x\"}} {{printf \"%d\" 1 \"y\"}} {{printf \"%g %e\" .Ratio 1500.0}}",
       "%!d(string=x) %!s(MISSING) 1%!(EXTRA string=y) 0.25 1.500000e+03"},
      {"{{.HeadNode.Ip | printf \"ip=%s:%d\" | printf \"%s;\" }}", "ip=10.0.0.1:%!d(MISSING);"},
      {"{{.Slots | printf \"%s=%d\" \"slots\"}}", "slots=2"},
      // Lengths, indexes and order.
      {"{{len .Hosts}} {{len .ApiKey}} {{len .HeadNode}} {{len .None}}", "3 1 1 0"},
      {"{{index .Hosts 1}} {{index .Nodes 0 \"Ip\"}} {{index .HeadNode \"Nope\"}} {{index .Hosts}}",
       "b 10.0.0.2 <nil> [a b c]"},
      {"{{lt 1 2}} {{le 2 2}} {{gt .Slots 3}} {{ge -1 .Slots}} {{lt \"a\" \"b\"}} {{gt 1.5 0.5}}",
       "true true false false true true"},
      {"{{if and (gt (len .Hosts) 2) (lt .Slots 5)}}yes{{end}}", "yes"},
      // Escapes.
      {"{{urlquery \"a b&c=d/é\"}} {{html \"<a href='x'>&\\\"</a>\"}} {{js \"it's <b>\\\"=\\n\"}}",
       "a+b%26c%3Dd%2F%C3%A9 &lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt; it\\'s \\u003Cb\\u003E\\\"\\u003D\\u000A"},
      {"{{.ApiKey | html}} {{html 1 2}}", "k 1 2"},
      // Named templates.
      {"{{define \"ip\"}}<{{.Ip}}>{{end}}{{template \"ip\" .HeadNode}}{{range .Nodes}}{{template \"ip\" .}}{{end}}",
       "<10.0.0.1><10.0.0.2><10.0.0.3>"},
      {"{{define \"x\"}}X{{$}}{{end}}{{template \"x\"}}|{{block \"b\" .Slots}}[{{.}}]{{end}}|{{template \"b\" 7}}",
       "X<nil>|[2]|[7]"},
      {"{{define \"a\"}}1{{end}}{{define \"a\"}}2{{end}}{{define \"a\"}} {{end}}{{template \"a\"}}", "2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.text), c.want) << c.text;
  }

  const Case errors[] = {
      {"{{template \"nope\"}}", "exec error: template: t:1:1: executing \"t\" at <{{template \"nope\"}}>: "
                                  "template \"nope\" not defined"},
      {"{{if true}}{{define \"x\"}}{{end}}{{end}}", "parse error: template: t:1: unexpected {{define}} inside a block"},
      {"{{define \"x\"}}", "parse error: template: t:1: unexpected EOF: {{define}} without {{end}}"},
      {"{{define x}}{{end}}", "parse error: template: t:1: unexpected \"x\" in define clause"},
      {"{{block \"b\"}}{{end}}", "parse error: template: t:1: missing value for block clause"},
      {"{{len 3}}", "exec error: template: t:1:3: executing \"t\" at <len 3>: error calling len: len of type int"},
      {"{{index .Hosts 3}}",
       "exec error: template: t:1:3: executing \"t\" at <index .Hosts 3>: error calling index: index out of range: 3"},
      {"{{lt .Flag true}}", "exec error: template: t:1:3: executing \"t\" at <lt .Flag true>: "
                            "error calling lt: invalid type for comparison: bool"},
      {"{{lt 1 \"a\"}}", "exec error: template: t:1:3: executing \"t\" at <lt 1 \"a\">: "
                          "error calling lt: incompatible types for comparison: int and string"},
      {"{{printf}}", "parse error: template: t:1: wrong number of args for printf: want at least 1 got 0"},
  };
  for (const auto& c : errors) {
    EXPECT_EQ(Render(c.text), c.want) << c.text;
  }
}

// Texts nested or recursing without end fail with an error rather than
// exhausting the stack; the bounds leave room for any real template.
TEST(Template, NestingIsBounded) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string ifs = repeat("{{if true}}", 20000) + "x" + repeat("{{end}}", 20000);
  const std::string parens = "{{" + repeat("(", 20000) + "1" + repeat(")", 20000) + "}}";
  const std::string defines = "{{define \"d\"}}" + repeat("{{block \"b\" .}}", 20000) + repeat("{{end}}", 20001);
  for (const std::string& text : {ifs, parens, defines}) {
    auto t = Template::Parse("deep", text);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Text(), "template: deep:1: nesting too deep: more than 1000 levels");
  }

  // Just inside the parse bound, rendering works.
  auto inside = Template::Parse("t", repeat("{{if true}}", 1000) + "x" + repeat("{{end}}", 1000));
  ASSERT_TRUE(inside.ok()) << inside.error().Text();
  EXPECT_EQ(*inside->ExecuteToString(Value()), "x");

  // A template that calls itself for ever, from deep inside, on a thread of
  // the usual stack size.
  auto loop = Template::Parse("loop", "{{define \"r\"}}" + repeat("{{if true}}", 900) + "{{template \"r\" .}}" +
                                          repeat("{{end}}", 900) + "{{end}}{{template \"r\" .}}");
  ASSERT_TRUE(loop.ok()) << loop.error().Text();
  auto tight = Template::Parse("tight", "{{define \"r\"}}{{(print (print .))}}{{template \"r\" .}}{{end}}{{template \"r\" .}}");
  ASSERT_TRUE(tight.ok()) << tight.error().Text();
  for (const Template* t : {&*loop, &*tight}) {
    std::string result;
    std::thread([&] {
      auto out = t->ExecuteToString(Value());
      result = out.ok() ? *out : out.error().Text();
    }).join();
    EXPECT_NE(result.find("exceeded maximum template depth (4000)"), std::string::npos) << result.substr(0, 300);
  }
}

TEST(Template, FailureKeepsWhatWasWritten) {
  auto t = Template::Parse("t", "before {{.HeadNode.Ip}} {{.Nope}} after");
  ASSERT_TRUE(t.ok());
  std::ostringstream out;
  EXPECT_FALSE(t->Execute(out, ToValue(Data{})).ok());
  EXPECT_EQ(out.str(), "before 10.0.0.1 ");
}

TEST(Template, EmptyWhenOnlyBlanksAndComments) {
  EXPECT_TRUE(Template::Parse("t", "")->Empty());
  EXPECT_TRUE(Template::Parse("t", " \n{{/* note */}}\t\n")->Empty());
  EXPECT_FALSE(Template::Parse("t", "x")->Empty());
  EXPECT_FALSE(Template::Parse("t", "{{if true}}{{end}}")->Empty());
}

TEST(Template, ConcurrentRenders) {
  auto t = Template::Parse("t", "{{range $i, $n := .Nodes}}{{$i}}:{{$n.Ip}}@{{$.HeadNode.Ip}} {{end}}");
  ASSERT_TRUE(t.ok());
  const std::string want = "0:10.0.0.2@10.0.0.1 1:10.0.0.3@10.0.0.1 ";
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      Data data;
      data.HeadNode.Ip = "10.0.0." + std::to_string(100 + k);  // each thread its own data
      const std::string mine = "0:10.0.0.2@" + data.HeadNode.Ip + " 1:10.0.0.3@" + data.HeadNode.Ip + " ";
      for (int i = 0; i < 300; ++i) {
        auto out = t->ExecuteToString(ToValue(data));
        if (!out.ok() || *out != mine) ++bad[k];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(8, 0));
  EXPECT_EQ(*t->ExecuteToString(ToValue(Data{})), want);
}

}  // namespace
}  // namespace merrow::templating
