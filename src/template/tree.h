// The parsed form of a template text and what the lexer, the parser and the
// execution of template.cpp share. Private to this package.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "template/template.h"
#include "template/value.h"

namespace merrow::templating {

// ---- Parsed form -------------------------------------------------------------

struct Pipeline;

// One term of a command: the data, a variable, a literal, a parenthesised
// pipeline or a function, followed by a chain of member names.
struct Operand {
  enum class Kind { Dot, Variable, Literal, Pipeline, Function };
  Kind kind = Kind::Dot;
  std::string name;  // variable ("$", "$x") or function
  Value literal;
  std::shared_ptr<const Pipeline> inner;
  std::vector<std::string> fields;
  std::string source;  // the term as written, for error texts
  size_t pos = 0;
};

// A function and its arguments, or a single operand.
struct Command {
  std::vector<Operand> operands;
  std::string source;
  size_t pos = 0;
};

struct Pipeline {
  std::vector<std::string> vars;  // declared or assigned variables
  bool declare = false;           // ":=" rather than "="
  std::vector<Command> cmds;
};

struct Node {
  enum class Kind { Text, Action, If, Range, With, Template };
  Kind kind = Kind::Text;
  std::string text;  // Text: the text; Template: the name of the template called
  Pipeline pipe;     // Template: no commands when the call passes no data
  std::vector<Node> body, orElse;
  size_t pos = 0;
};

struct Tree {
  std::string name;
  std::string source;
  std::vector<Node> root;
  bool empty = true;
  // The text this tree was parsed from: itself for a text, the text holding
  // the definition for a named template.
  const Tree* file = nullptr;
  // On a text's tree: the templates it names with define or block.
  std::map<std::string, std::unique_ptr<Tree>> defines;
};

namespace internal {

// Bounds on nesting, so that no text can exhaust the stack: blocks and
// parenthesised pipelines within one text, and blocks plus template calls
// while rendering.
constexpr int kMaxNesting = 1000;
constexpr int kMaxExecDepth = 4000;

// A parse failure: where in the text and why.
struct Failure {
  size_t pos = 0;
  std::string msg;
};

// Line (from 1) and column (from 1) of a byte offset.
std::pair<int, int> LineCol(std::string_view text, size_t pos);

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---- Lexer (lexer.cpp) ----------------------------------------------------------

enum class Tok { Text, Open, Close, Space, Ident, Field, Dot, Var, String, Number, Pipe, LParen, RParen, Declare,
                 Assign, Comma, End };

struct Token {
  Tok kind;
  std::string text;  // Text and String: the value; Field: the name; else as written
  size_t pos;
  size_t end;
};

// Splits `in` into tokens; the last token is End.
std::optional<Failure> Lex(std::string_view in, std::vector<Token>& tokens);

// ---- Parser (parser.cpp) --------------------------------------------------------

// Parses the tokens of `file`'s source into `root`, adding the text's
// definitions to `file.defines`.
std::optional<Failure> Parse(Tree& file, const std::vector<Token>& tokens, std::vector<Node>& root);

// True when the nodes hold nothing but blank text.
bool IsEmptyList(const std::vector<Node>& nodes);

// ---- Functions (functions.cpp) ------------------------------------------------------

struct FunctionInfo {
  std::string_view name;
  size_t min_args;
  size_t max_args;  // SIZE_MAX: no limit
};

// The built-in function of that name, or null.
const FunctionInfo* FindFunction(std::string_view name);

// Equality of two basic values; nullopt with `why` set when they cannot be compared.
std::optional<bool> Equal(const Value& a, const Value& b, std::string& why);
// -1, 0 or 1; nullopt with `why` set when the two cannot be ordered.
std::optional<int> Order(const Value& a, const Value& b, std::string& why);
// print and println.
std::string PrintText(const std::vector<Value>& args, bool line);
// The arguments as print joins them, for the escaping functions.
std::string EscapeInput(const std::vector<Value>& args);
std::string QueryEscape(std::string_view in);
std::string HtmlEscape(std::string_view in);
std::string JsEscape(std::string_view in);
// printf's text.
std::string FormatText(std::string_view format, const std::vector<Value>& args);

// ---- Execution (exec.cpp) -----------------------------------------------------------

// Renders `tree` with `data` to `out`; {{template}} finds its templates in
// `set` when given, else among the definitions of the tree's text.
base::Status Execute(const Tree& tree, std::ostream& out, const Value& data,
                     const std::map<std::string, Template>* set);

}  // namespace internal
}  // namespace merrow::templating
