#include "template/template.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "base/format.h"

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
  enum class Kind { Text, Action, If, Range, With };
  Kind kind = Kind::Text;
  std::string text;
  Pipeline pipe;
  std::vector<Node> body, orElse;
  size_t pos = 0;
};

struct Tree {
  std::string name;
  std::string source;
  std::vector<Node> root;
  bool empty = true;
};

namespace {

struct Failure {
  size_t pos = 0;
  std::string msg;
};

// Line (from 1) and column (from 1) of a byte offset.
std::pair<int, int> LineCol(std::string_view text, size_t pos) {
  int line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, static_cast<int>(pos - line_start) + 1};
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---- Lexer -------------------------------------------------------------------

enum class Tok { Text, Open, Close, Space, Ident, Field, Dot, Var, String, Number, Pipe, LParen, RParen, Declare,
                 Assign, Comma, End };

struct Token {
  Tok kind;
  std::string text;  // Text and String: the value; Field: the name; else as written
  size_t pos;
  size_t end;
};

class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  std::optional<Failure> Run() {
    size_t pos = 0;
    bool trim_next = false;
    for (;;) {
      const size_t open = in_.find("{{", pos);
      size_t text_start = pos;
      size_t text_end = open == std::string_view::npos ? in_.size() : open;
      if (trim_next) {
        while (text_start < text_end && IsBlank(in_[text_start])) ++text_start;
      }
      size_t p = open + 2;
      const bool trim_left = open != std::string_view::npos && p + 1 < in_.size() && in_[p] == '-' &&
                             IsBlank(in_[p + 1]);
      if (trim_left) {
        while (text_end > text_start && IsBlank(in_[text_end - 1])) --text_end;
        p += 2;
      }
      if (text_end > text_start) {
        Emit(Tok::Text, std::string(in_.substr(text_start, text_end - text_start)), text_start, text_end);
      }
      if (open == std::string_view::npos) break;

      if (in_.compare(p, 2, "/*") == 0) {
        const size_t close = in_.find("*/", p + 2);
        if (close == std::string_view::npos) return Failure{open, "unclosed comment"};
        size_t q = close + 2;
        if (q < in_.size() && IsBlank(in_[q]) && in_.compare(q + 1, 3, "-}}") == 0) {
          trim_next = true;
          pos = q + 4;
        } else if (in_.compare(q, 2, "}}") == 0) {
          trim_next = false;
          pos = q + 2;
        } else {
          return Failure{open, "comment ends before closing delimiter"};
        }
        continue;
      }

      Emit(Tok::Open, "{{", open, p);
      auto failed = Action(open, p, pos, trim_next);
      if (failed) return failed;
    }
    Emit(Tok::End, "", in_.size(), in_.size());
    return std::nullopt;
  }

  std::vector<Token>& tokens() { return tokens_; }

 private:
  void Emit(Tok kind, std::string text, size_t pos, size_t end) {
    tokens_.push_back(Token{kind, std::move(text), pos, end});
  }

  // Lexes the inside of an action from `p`; sets `next` past its closing
  // delimiter and `trim_next` when that delimiter trims.
  std::optional<Failure> Action(size_t open, size_t p, size_t& next, bool& trim_next) {
    const size_t n = in_.size();
    for (;;) {
      if (p >= n) return Failure{open, "unclosed action"};
      const char c = in_[p];
      if (in_.compare(p, 2, "}}") == 0) {
        Emit(Tok::Close, "}}", p, p + 2);
        next = p + 2;
        trim_next = false;
        return std::nullopt;
      }
      if (IsBlank(c)) {
        const size_t s = p;
        while (p < n && IsBlank(in_[p])) ++p;
        if (in_.compare(p, 3, "-}}") == 0) {
          Emit(Tok::Close, "-}}", p, p + 3);
          next = p + 3;
          trim_next = true;
          return std::nullopt;
        }
        Emit(Tok::Space, " ", s, p);
        continue;
      }
      const size_t s = p;
      switch (c) {
        case '|': Emit(Tok::Pipe, "|", p, p + 1); ++p; continue;
        case '(': Emit(Tok::LParen, "(", p, p + 1); ++p; continue;
        case ')': Emit(Tok::RParen, ")", p, p + 1); ++p; continue;
        case ',': Emit(Tok::Comma, ",", p, p + 1); ++p; continue;
        case '=': Emit(Tok::Assign, "=", p, p + 1); ++p; continue;
        case ':':
          if (p + 1 < n && in_[p + 1] == '=') {
            Emit(Tok::Declare, ":=", p, p + 2);
            p += 2;
            continue;
          }
          return Failure{p, "expected :="};
        case '"': {
          std::string value;
          for (++p;; ++p) {
            if (p >= n || in_[p] == '\n') return Failure{s, "unterminated quoted string"};
            if (in_[p] == '"') break;
            if (in_[p] != '\\') {
              value += in_[p];
              continue;
            }
            if (++p >= n) return Failure{s, "unterminated quoted string"};
            switch (in_[p]) {
              case '\\': value += '\\'; break;
              case '"': value += '"'; break;
              case '\'': value += '\''; break;
              case 'n': value += '\n'; break;
              case 't': value += '\t'; break;
              case 'r': value += '\r'; break;
              case 'a': value += '\a'; break;
              case 'b': value += '\b'; break;
              case 'f': value += '\f'; break;
              case 'v': value += '\v'; break;
              default: return Failure{p, base::Sprintf("unknown escape sequence \\%c", in_[p])};
            }
          }
          ++p;
          Emit(Tok::String, std::move(value), s, p);
          continue;
        }
        case '`': {
          const size_t close = in_.find('`', p + 1);
          if (close == std::string_view::npos) return Failure{s, "unterminated raw quoted string"};
          p = close + 1;
          Emit(Tok::String, std::string(in_.substr(s + 1, close - s - 1)), s, p);
          continue;
        }
        case '$':
          for (++p; p < n && IsWordChar(in_[p]);) ++p;
          Emit(Tok::Var, std::string(in_.substr(s, p - s)), s, p);
          continue;
        default:
          break;
      }
      if (c == '.' && p + 1 < n && IsWordChar(in_[p + 1]) && !IsDigit(in_[p + 1])) {
        for (++p; p < n && IsWordChar(in_[p]);) ++p;
        Emit(Tok::Field, std::string(in_.substr(s + 1, p - s - 1)), s, p);
        continue;
      }
      if (IsDigit(c) || ((c == '-' || c == '+' || c == '.') && p + 1 < n && IsDigit(in_[p + 1]))) {
        if (c == '-' || c == '+') ++p;
        while (p < n && IsDigit(in_[p])) ++p;
        if (p < n && in_[p] == '.') {
          for (++p; p < n && IsDigit(in_[p]);) ++p;
        }
        if (p < n && (in_[p] == 'e' || in_[p] == 'E')) {
          ++p;
          if (p < n && (in_[p] == '-' || in_[p] == '+')) ++p;
          while (p < n && IsDigit(in_[p])) ++p;
        }
        if (p < n && (IsWordChar(in_[p]) || in_[p] == '.')) {
          return Failure{s, base::Sprintf("bad number syntax: %q", in_.substr(s, p + 1 - s))};
        }
        Emit(Tok::Number, std::string(in_.substr(s, p - s)), s, p);
        continue;
      }
      if (c == '.') {
        Emit(Tok::Dot, ".", p, p + 1);
        ++p;
        continue;
      }
      if (IsWordChar(c)) {
        while (p < n && IsWordChar(in_[p])) ++p;
        Emit(Tok::Ident, std::string(in_.substr(s, p - s)), s, p);
        continue;
      }
      return Failure{p, base::Sprintf("unexpected %q in command", std::string(1, c))};
    }
  }

  std::string_view in_;
  std::vector<Token> tokens_;
};

// ---- Functions ---------------------------------------------------------------

struct FunctionInfo {
  std::string_view name;
  size_t min_args;
  size_t max_args;  // SIZE_MAX: no limit
};

constexpr FunctionInfo kFunctions[] = {
    {"eq", 2, SIZE_MAX}, {"ne", 2, 2}, {"not", 1, 1}, {"and", 1, SIZE_MAX}, {"or", 1, SIZE_MAX},
};

const FunctionInfo* FindFunction(std::string_view name) {
  for (const auto& f : kFunctions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// ---- Parser ------------------------------------------------------------------

class Parser {
 public:
  Parser(std::string_view in, const std::vector<Token>& tokens) : in_(in), t_(tokens) {}

  std::optional<Failure> Run(std::vector<Node>& root) {
    std::string term;
    size_t term_pos = 0;
    if (!List(root, term, term_pos)) return fail_;
    if (!term.empty()) return Failure{term_pos, base::Sprintf("unexpected {{%s}}", term)};
    return std::nullopt;
  }

 private:
  const Token& Peek() const { return t_[i_]; }
  const Token& Next() { return t_[i_ == t_.size() - 1 ? i_ : i_++]; }
  void SkipSpace() {
    while (Peek().kind == Tok::Space) ++i_;
  }
  bool Fail(size_t pos, std::string msg) {
    fail_ = Failure{pos, std::move(msg)};
    return false;
  }
  static std::string Describe(const Token& t) {
    if (t.kind == Tok::End) return "EOF";
    if (t.kind == Tok::Field) return base::Quote("." + t.text);
    return base::Quote(t.text);
  }
  bool ExpectClose(std::string_view context) {
    SkipSpace();
    if (Peek().kind != Tok::Close) {
      return Fail(Peek().pos, base::Sprintf("unexpected %s in %s", Describe(Peek()), context));
    }
    Next();
    return true;
  }
  bool IsKeyword(std::string_view word) const { return Peek().kind == Tok::Ident && Peek().text == word; }

  // Parses nodes until {{end}}, {{else}} or the end of the text; `term` names
  // what ended the list ("" for the end of the text).
  bool List(std::vector<Node>& out, std::string& term, size_t& term_pos) {
    for (;;) {
      const Token& tok = Next();
      if (tok.kind == Tok::End) {
        term.clear();
        term_pos = tok.pos;
        return true;
      }
      if (tok.kind == Tok::Text) {
        Node node;
        node.kind = Node::Kind::Text;
        node.text = tok.text;
        node.pos = tok.pos;
        out.push_back(std::move(node));
        continue;
      }
      // An action: tok is "{{".
      const size_t open = tok.pos;
      SkipSpace();
      if (IsKeyword("end") || IsKeyword("else")) {
        term = Next().text;
        term_pos = open;
        if (term == "end") return ExpectClose("end");
        return true;
      }
      Node node;
      node.pos = open;
      if (IsKeyword("if") || IsKeyword("range") || IsKeyword("with")) {
        const std::string word = Next().text;
        node.kind = word == "if" ? Node::Kind::If : word == "range" ? Node::Kind::Range : Node::Kind::With;
        if (!Control(node, word)) return false;
      } else {
        node.kind = Node::Kind::Action;
        if (!ParsePipeline(node.pipe, 1, "command")) return false;
        if (!ExpectClose("command")) return false;
      }
      out.push_back(std::move(node));
    }
  }

  // The rest of {{if}}, {{range}} or {{with}} after its keyword, through its {{end}}.
  bool Control(Node& node, const std::string& word) {
    const size_t outer = vars_.size();
    if (!ParsePipeline(node.pipe, word == "range" ? 2 : 1, word)) return false;
    if (!ExpectClose(word)) return false;
    const size_t declared = vars_.size();
    std::string term;
    size_t term_pos = 0;
    if (!List(node.body, term, term_pos)) return false;
    vars_.resize(declared);
    if (term.empty()) return Fail(node.pos, base::Sprintf("unexpected EOF: {{%s}} without {{end}}", word));
    if (term == "else") {
      SkipSpace();
      if (word == "if" && IsKeyword("if")) {
        // {{else if}}: a nested condition that shares this {{end}}.
        Node nested;
        nested.kind = Node::Kind::If;
        nested.pos = Next().pos;
        if (!Control(nested, "if")) return false;
        node.orElse.push_back(std::move(nested));
        vars_.resize(outer);
        return true;
      }
      if (!ExpectClose("else")) return false;
      if (!List(node.orElse, term, term_pos)) return false;
      if (term == "else") return Fail(term_pos, "expected {{end}}; found {{else}}");
      if (term.empty()) return Fail(node.pos, base::Sprintf("unexpected EOF: {{%s}} without {{end}}", word));
    }
    vars_.resize(outer);
    return true;
  }

  bool Defined(const std::string& var) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (*it == var) return true;
    }
    return false;
  }

  // A pipeline, optionally opened by the declaration of up to `max_vars`
  // variables ("$x :=", "$i, $e :=") or by the assignment "$x =".
  bool ParsePipeline(Pipeline& pipe, size_t max_vars, std::string_view context) {
    SkipSpace();
    if (max_vars > 0 && Peek().kind == Tok::Var) {
      const size_t save = i_;
      std::vector<std::string> names{Next().text};
      SkipSpace();
      if (Peek().kind == Tok::Comma && max_vars > 1) {
        Next();
        SkipSpace();
        if (Peek().kind != Tok::Var) return Fail(Peek().pos, "expected a variable after the comma");
        names.push_back(Next().text);
        SkipSpace();
        if (Peek().kind != Tok::Declare) return Fail(Peek().pos, "expected := after two variables");
      }
      if (Peek().kind == Tok::Declare || Peek().kind == Tok::Assign) {
        pipe.declare = Next().kind == Tok::Declare;
        if (!pipe.declare && !Defined(names[0])) {
          return Fail(t_[save].pos, base::Sprintf("undefined variable %q", names[0]));
        }
        pipe.vars = std::move(names);
      } else {
        i_ = save;
      }
    }
    for (;;) {
      Command cmd;
      if (!ParseCommand(cmd, context)) return false;
      pipe.cmds.push_back(std::move(cmd));
      SkipSpace();
      if (Peek().kind != Tok::Pipe) break;
      Next();
    }
    for (size_t k = 0; k < pipe.cmds.size(); ++k) {
      const Command& cmd = pipe.cmds[k];
      const size_t args = cmd.operands.size() - 1 + (k > 0 ? 1 : 0);
      if (cmd.operands[0].kind == Operand::Kind::Function) {
        if (!CheckArity(cmd.operands[0], args)) return false;
      } else if (args > 0) {
        return Fail(cmd.pos, base::Sprintf("can't give argument to non-function %s", cmd.operands[0].source));
      }
    }
    // A variable is visible after the pipeline that declares it.
    if (pipe.declare) vars_.insert(vars_.end(), pipe.vars.begin(), pipe.vars.end());
    return true;
  }

  bool CheckArity(const Operand& fn, size_t args) {
    const FunctionInfo* f = FindFunction(fn.name);
    if (args >= f->min_args && args <= f->max_args) return true;
    std::string want = f->max_args == f->min_args   ? std::to_string(f->min_args)
                       : f->max_args == SIZE_MAX ? "at least " + std::to_string(f->min_args)
                                                 : std::to_string(f->min_args) + " to " + std::to_string(f->max_args);
    return Fail(fn.pos, base::Sprintf("wrong number of args for %s: want %s got %d", fn.name, want, args));
  }

  bool ParseCommand(Command& cmd, std::string_view context) {
    SkipSpace();
    cmd.pos = Peek().pos;
    for (;;) {
      SkipSpace();
      const Tok k = Peek().kind;
      if (k == Tok::Close || k == Tok::Pipe || k == Tok::RParen || k == Tok::End) break;
      Operand op;
      if (!ParseOperand(op, cmd.operands.empty())) return false;
      cmd.operands.push_back(std::move(op));
      const Token& after = Peek();
      if (after.kind != Tok::Space && after.kind != Tok::Close && after.kind != Tok::Pipe &&
          after.kind != Tok::RParen && after.kind != Tok::End) {
        return Fail(after.pos, base::Sprintf("unexpected %s in operand", Describe(after)));
      }
    }
    if (cmd.operands.empty()) {
      if (Peek().kind == Tok::End) return Fail(cmd.pos, base::Sprintf("unclosed %s", context));
      return Fail(cmd.pos, base::Sprintf("missing value for %s", context));
    }
    cmd.source = std::string(in_.substr(cmd.pos, t_[i_ - 1].end - cmd.pos));
    return true;
  }

  bool ParseOperand(Operand& op, bool first) {
    const Token& tok = Next();
    op.pos = tok.pos;
    switch (tok.kind) {
      case Tok::Dot:
        op.kind = Operand::Kind::Dot;
        break;
      case Tok::Field:
        op.kind = Operand::Kind::Dot;
        op.fields.push_back(tok.text);
        break;
      case Tok::Var:
        if (!Defined(tok.text)) return Fail(tok.pos, base::Sprintf("undefined variable %q", tok.text));
        op.kind = Operand::Kind::Variable;
        op.name = tok.text;
        break;
      case Tok::String:
        op.kind = Operand::Kind::Literal;
        op.literal = Value::String(tok.text);
        break;
      case Tok::Number:
        op.kind = Operand::Kind::Literal;
        if (!Number(tok, op.literal)) return false;
        break;
      case Tok::LParen: {
        auto inner = std::make_shared<Pipeline>();
        if (!ParsePipeline(*inner, 0, "parenthesized pipeline")) return false;
        SkipSpace();
        if (Peek().kind != Tok::RParen) {
          return Fail(Peek().pos, base::Sprintf("unexpected %s in parenthesized pipeline", Describe(Peek())));
        }
        Next();
        op.kind = Operand::Kind::Pipeline;
        op.inner = std::move(inner);
        break;
      }
      case Tok::Ident:
        if (tok.text == "true" || tok.text == "false") {
          op.kind = Operand::Kind::Literal;
          op.literal = Value::Bool(tok.text == "true");
          break;
        }
        if (tok.text == "if" || tok.text == "else" || tok.text == "end" || tok.text == "range" ||
            tok.text == "with") {
          return Fail(tok.pos, base::Sprintf("unexpected %s in operand", Describe(tok)));
        }
        if (FindFunction(tok.text) == nullptr) return Fail(tok.pos, base::Sprintf("function %q not defined", tok.text));
        op.kind = Operand::Kind::Function;
        op.name = tok.text;
        // A function in the place of an argument is called without arguments.
        if (!first && !CheckArity(op, 0)) return false;
        break;
      default:
        return Fail(tok.pos, base::Sprintf("unexpected %s in operand", Describe(tok)));
    }
    while (Peek().kind == Tok::Field) {
      if (op.kind == Operand::Kind::Literal || op.kind == Operand::Kind::Function) {
        return Fail(Peek().pos, "unexpected . after term");
      }
      op.fields.push_back(Next().text);
    }
    op.source = std::string(in_.substr(tok.pos, t_[i_ - 1].end - tok.pos));
    return true;
  }

  bool Number(const Token& tok, Value& out) {
    const std::string& s = tok.text;
    const bool is_float = s.find_first_of(".eE") != std::string::npos;
    if (!is_float) {
      const char* b = s.data() + (s[0] == '+' ? 1 : 0);
      int64_t i = 0;
      auto [p, ec] = std::from_chars(b, s.data() + s.size(), i);
      if (ec == std::errc() && p == s.data() + s.size()) {
        out = Value::Int(i);
        return true;
      }
      uint64_t u = 0;
      auto [pu, ecu] = std::from_chars(b, s.data() + s.size(), u);
      if (ecu == std::errc() && pu == s.data() + s.size()) {
        out = Value::Uint(u);
        return true;
      }
      return Fail(tok.pos, base::Sprintf("number out of range: %s", s));
    }
    double d = 0;
    auto [p, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), d);
    if (ec != std::errc() || p != s.data() + s.size()) return Fail(tok.pos, base::Sprintf("bad number syntax: %q", s));
    out = Value::Float(d);
    return true;
  }

  std::string_view in_;
  const std::vector<Token>& t_;
  size_t i_ = 0;
  std::vector<std::string> vars_{"$"};
  std::optional<Failure> fail_;
};

bool IsEmptyList(const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    if (n.kind != Node::Kind::Text) return false;
    for (char c : n.text) {
      if (!IsBlank(c)) return false;
    }
  }
  return true;
}

// ---- Execution ---------------------------------------------------------------

// Equality of two basic values; nullopt with `why` set when they cannot be compared.
std::optional<bool> Equal(const Value& a, const Value& b, std::string& why) {
  using K = Value::Kind;
  for (const Value* v : {&a, &b}) {
    if (v->kind() == K::List || v->kind() == K::Record) {
      why = base::Sprintf("can't compare a %s", v->KindName());
      return std::nullopt;
    }
  }
  if (a.kind() == K::Null || b.kind() == K::Null) return a.kind() == b.kind();
  const bool a_int = a.kind() == K::Int || a.kind() == K::Uint;
  const bool b_int = b.kind() == K::Int || b.kind() == K::Uint;
  if (a_int && b_int) {
    if (a.kind() == b.kind()) return a.kind() == K::Int ? a.AsInt() == b.AsInt() : a.AsUint() == b.AsUint();
    const Value& s = a.kind() == K::Int ? a : b;
    const Value& u = a.kind() == K::Int ? b : a;
    return s.AsInt() >= 0 && static_cast<uint64_t>(s.AsInt()) == u.AsUint();
  }
  if (a.kind() != b.kind()) {
    why = base::Sprintf("incompatible types for comparison: %s and %s", a.KindName(), b.KindName());
    return std::nullopt;
  }
  switch (a.kind()) {
    case K::Bool: return a.AsBool() == b.AsBool();
    case K::Float: return a.AsFloat() == b.AsFloat();
    case K::String: return a.AsString() == b.AsString();
    default: return false;
  }
}

class Exec {
 public:
  Exec(const Tree& tree, std::ostream& out, const Value& data) : tree_(tree), out_(out) {
    vars_.emplace_back("$", data);
  }

  base::Status Run(const Value& data) {
    if (!Walk(data, tree_.root)) return *err_;
    return base::Ok();
  }

 private:
  bool Fail(size_t pos, std::string_view at, std::string_view msg) {
    auto [line, col] = LineCol(tree_.source, pos);
    err_ = base::Errorf("template: %s:%d:%d: executing %q at <%s>: %s", tree_.name, line, col, tree_.name, at, msg);
    return false;
  }
  bool Write(std::string_view text, size_t pos) {
    out_ << text;
    if (!out_) {
      err_ = base::Errorf("template: %s:%d: writing the output failed", tree_.name, LineCol(tree_.source, pos).first);
      return false;
    }
    return true;
  }

  bool Walk(const Value& dot, const std::vector<Node>& nodes) {
    for (const Node& node : nodes) {
      const size_t mark = vars_.size();
      bool ok = true;
      switch (node.kind) {
        case Node::Kind::Text:
          ok = Write(node.text, node.pos);
          break;
        case Node::Kind::Action: {
          Value v;
          if (!Pipe(dot, node.pipe, v, true)) return false;
          if (node.pipe.vars.empty() && !Write(v.Text(), node.pos)) return false;
          continue;  // a declaration lives on to the end of the enclosing block
        }
        case Node::Kind::If:
        case Node::Kind::With: {
          Value v;
          if (!Pipe(dot, node.pipe, v, true)) return false;
          const Value& inner_dot = node.kind == Node::Kind::With ? v : dot;
          ok = v.Truth() ? Walk(inner_dot, node.body) : Walk(dot, node.orElse);
          break;
        }
        case Node::Kind::Range:
          ok = Range(dot, node);
          break;
      }
      vars_.resize(mark);
      if (!ok) return false;
    }
    return true;
  }

  bool Range(const Value& dot, const Node& node) {
    Value v;
    if (!Pipe(dot, node.pipe, v, false)) return false;
    if (v.kind() == Value::Kind::Null || (v.kind() == Value::Kind::List && v.AsList().empty())) {
      return Walk(dot, node.orElse);
    }
    if (v.kind() != Value::Kind::List) {
      return Fail(node.pipe.cmds.back().pos, node.pipe.cmds.back().source, base::Sprintf("range can't iterate over a %s", v.KindName()));
    }
    const auto& items = v.AsList();
    for (size_t i = 0; i < items.size(); ++i) {
      const size_t mark = vars_.size();
      if (node.pipe.vars.size() == 1) vars_.emplace_back(node.pipe.vars[0], items[i]);
      if (node.pipe.vars.size() == 2) {
        vars_.emplace_back(node.pipe.vars[0], Value::Int(static_cast<int64_t>(i)));
        vars_.emplace_back(node.pipe.vars[1], items[i]);
      }
      const bool ok = Walk(items[i], node.body);
      vars_.resize(mark);
      if (!ok) return false;
    }
    return true;
  }

  // Evaluates a pipeline; with `bind`, declares or assigns its variables.
  bool Pipe(const Value& dot, const Pipeline& pipe, Value& out, bool bind) {
    std::optional<Value> prev;
    for (const Command& cmd : pipe.cmds) {
      Value v;
      if (!Cmd(dot, cmd, prev, v)) return false;
      prev = std::move(v);
    }
    out = *prev;
    if (bind && !pipe.vars.empty()) {
      if (pipe.declare) {
        vars_.emplace_back(pipe.vars[0], out);
      } else {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == pipe.vars[0]) {
            it->second = out;
            break;
          }
        }
      }
    }
    return true;
  }

  bool Cmd(const Value& dot, const Command& cmd, const std::optional<Value>& piped, Value& out) {
    const Operand& first = cmd.operands[0];
    if (first.kind != Operand::Kind::Function) return Term(dot, first, out);
    std::vector<const Operand*> args;
    for (size_t k = 1; k < cmd.operands.size(); ++k) args.push_back(&cmd.operands[k]);
    return Call(dot, first.name, cmd, args, piped, out);
  }

  bool Call(const Value& dot, const std::string& fn, const Command& cmd, const std::vector<const Operand*>& args,
            const std::optional<Value>& piped, Value& out) {
    const size_t n = args.size() + (piped ? 1 : 0);
    auto arg = [&](size_t k, Value& v) -> bool {
      if (k < args.size()) return Term(dot, *args[k], v);
      v = *piped;
      return true;
    };
    if (fn == "not") {
      Value v;
      if (!arg(0, v)) return false;
      out = Value::Bool(!v.Truth());
      return true;
    }
    if (fn == "and" || fn == "or") {
      // Stops at the first argument that decides and yields it.
      const bool want = fn == "or";
      for (size_t k = 0; k < n; ++k) {
        if (!arg(k, out)) return false;
        if (out.Truth() == want) return true;
      }
      return true;
    }
    // eq: the first argument equals any of the others; ne: it differs from the second.
    Value a;
    if (!arg(0, a)) return false;
    bool any = false;
    for (size_t k = 1; k < n; ++k) {
      Value b;
      if (!arg(k, b)) return false;
      std::string why;
      auto eq = Equal(a, b, why);
      if (!eq) return Fail(cmd.pos, cmd.source, base::Sprintf("error calling %s: %s", fn, why));
      any = any || *eq;
    }
    out = Value::Bool(fn == "eq" ? any : !any);
    return true;
  }

  bool Term(const Value& dot, const Operand& op, Value& out) {
    switch (op.kind) {
      case Operand::Kind::Dot: out = dot; break;
      case Operand::Kind::Literal: out = op.literal; break;
      case Operand::Kind::Variable:
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == op.name) {
            out = it->second;
            break;
          }
        }
        break;
      case Operand::Kind::Pipeline:
        if (!Pipe(dot, *op.inner, out, false)) return false;
        break;
      case Operand::Kind::Function: {
        // Never reached: the parser refuses every function without arguments.
        Command none;
        none.pos = op.pos;
        none.source = op.source;
        if (!Call(dot, op.name, none, {}, std::nullopt, out)) return false;
        break;
      }
    }
    for (const std::string& field : op.fields) {
      if (out.kind() == Value::Kind::Record) {
        const Value* member = out.Member(field);
        if (member == nullptr) return Fail(op.pos, op.source, base::Sprintf("can't evaluate field %s", field));
        Value next = *member;
        out = std::move(next);
      } else if (out.kind() == Value::Kind::Null) {
        return Fail(op.pos, op.source, base::Sprintf("can't evaluate field %s of a nil value", field));
      } else {
        return Fail(op.pos, op.source, base::Sprintf("can't evaluate field %s in a %s", field, out.KindName()));
      }
    }
    return true;
  }

  const Tree& tree_;
  std::ostream& out_;
  std::vector<std::pair<std::string, Value>> vars_;
  std::optional<base::Error> err_;
};

}  // namespace

base::Result<Template> Template::Parse(std::string name, std::string_view text) {
  auto tree = std::make_shared<Tree>();
  tree->name = std::move(name);
  tree->source = std::string(text);
  Lexer lexer(tree->source);
  std::optional<Failure> failed = lexer.Run();
  if (!failed) failed = Parser(tree->source, lexer.tokens()).Run(tree->root);
  if (failed) {
    return base::Errorf("template: %s:%d: %s", tree->name, LineCol(tree->source, failed->pos).first, failed->msg);
  }
  tree->empty = IsEmptyList(tree->root);
  return Template(std::move(tree));
}

const std::string& Template::Name() const { return tree_->name; }

bool Template::Empty() const { return tree_->empty; }

base::Status Template::Execute(std::ostream& out, const Value& data) const {
  return Exec(*tree_, out, data).Run(data);
}

base::Result<std::string> Template::ExecuteToString(const Value& data) const {
  std::ostringstream out;
  MERROW_RETURN_IF_ERROR(Execute(out, data));
  return std::move(out).str();
}

}  // namespace merrow::templating
