#include "template/template.h"

#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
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

const Tree& TemplateAccess::TreeOf(const Template& t) { return *t.tree_; }

namespace {
// Bounds on nesting, so that no text can exhaust the stack: blocks and
// parenthesised pipelines within one text, and blocks plus template calls
// while rendering.
constexpr int kMaxNesting = 1000;
constexpr int kMaxExecDepth = 4000;
}  // namespace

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
    {"eq", 2, SIZE_MAX},    {"ne", 2, 2},           {"lt", 2, 2},         {"le", 2, 2},
    {"gt", 2, 2},           {"ge", 2, 2},           {"not", 1, 1},        {"and", 1, SIZE_MAX},
    {"or", 1, SIZE_MAX},    {"len", 1, 1},          {"index", 1, SIZE_MAX}, {"print", 0, SIZE_MAX},
    {"println", 0, SIZE_MAX}, {"printf", 1, SIZE_MAX}, {"urlquery", 0, SIZE_MAX}, {"html", 0, SIZE_MAX},
    {"js", 0, SIZE_MAX},
};

const FunctionInfo* FindFunction(std::string_view name) {
  for (const auto& f : kFunctions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool IsEmptyList(const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    if (n.kind != Node::Kind::Text) return false;
    for (char c : n.text) {
      if (!IsBlank(c)) return false;
    }
  }
  return true;
}

// ---- Parser ------------------------------------------------------------------

class Parser {
 public:
  Parser(Tree& file, const std::vector<Token>& tokens) : file_(file), in_(file.source), t_(tokens) {}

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

  // Counts one more level of nesting for as long as it lives.
  struct Level {
    explicit Level(int& depth) : depth_(depth) { ++depth_; }
    ~Level() { --depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    int& depth_;
  };
  bool TooDeep(size_t pos) {
    if (depth_ <= kMaxNesting) return false;
    Fail(pos, base::Sprintf("nesting too deep: more than %d levels", kMaxNesting));
    return true;
  }

  // The quoted name after define, block or template.
  bool TemplateName(std::string& name, std::string_view context) {
    SkipSpace();
    if (Peek().kind != Tok::String) {
      return Fail(Peek().pos, base::Sprintf("unexpected %s in %s", Describe(Peek()), context));
    }
    name = Next().text;
    return true;
  }

  // The body of a named template through its {{end}}; it sees only its own
  // variables.
  bool NamedBody(size_t open, const std::string& word, std::vector<Node>& body) {
    std::vector<std::string> outer{"$"};
    outer.swap(vars_);
    std::string term;
    size_t term_pos = 0;
    const bool ok = List(body, term, term_pos);
    outer.swap(vars_);
    if (!ok) return false;
    if (term.empty()) return Fail(open, base::Sprintf("unexpected EOF: {{%s}} without {{end}}", word));
    if (term == "else") return Fail(term_pos, base::Sprintf("unexpected {{else}} in %s", word));
    return true;
  }

  // Records a named template. A later definition replaces an earlier one,
  // unless it is empty and the earlier one is not.
  void Define(const std::string& name, std::vector<Node> body) {
    auto tree = std::make_unique<Tree>();
    tree->name = name;
    tree->source = file_.source;
    tree->root = std::move(body);
    tree->empty = IsEmptyList(tree->root);
    tree->file = &file_;
    auto& slot = file_.defines[name];
    if (slot && !slot->empty && tree->empty) return;
    slot = std::move(tree);
  }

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
      if (IsKeyword("define")) {
        // {{define "name"}}body{{end}}: only at the top level; renders nothing here.
        if (blocks_ > 0) return Fail(Peek().pos, "unexpected {{define}} inside a block");
        Next();
        std::string name;
        if (!TemplateName(name, "define clause") || !ExpectClose("define clause")) return false;
        Level level(depth_);
        if (TooDeep(open)) return false;
        std::vector<Node> body;
        if (!NamedBody(open, "define", body)) return false;
        Define(name, std::move(body));
        continue;
      }
      if (IsKeyword("template") || IsKeyword("block")) {
        // {{template "name" P}}: renders the named template with P (or no
        // data); {{block "name" P}}body{{end}} defines it and renders it here.
        const bool block = Next().text == "block";
        const std::string context = block ? "block clause" : "template clause";
        node.kind = Node::Kind::Template;
        if (!TemplateName(node.text, context)) return false;
        SkipSpace();
        if (block || Peek().kind != Tok::Close) {
          if (!ParsePipeline(node.pipe, 0, context)) return false;
        }
        if (!ExpectClose(context)) return false;
        if (block) {
          Level level(depth_);
          if (TooDeep(open)) return false;
          ++blocks_;
          std::vector<Node> body;
          const bool ok = NamedBody(open, "block", body);
          --blocks_;
          if (!ok) return false;
          Define(node.text, std::move(body));
        }
        out.push_back(std::move(node));
        continue;
      }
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
    Level level(depth_);
    if (TooDeep(node.pos)) return false;
    ++blocks_;
    const bool ok = ControlBody(node, word);
    --blocks_;
    return ok;
  }

  bool ControlBody(Node& node, const std::string& word) {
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
        Level level(depth_);
        if (TooDeep(tok.pos)) return false;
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
            tok.text == "with" || tok.text == "define" || tok.text == "template" || tok.text == "block") {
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

  Tree& file_;
  std::string_view in_;
  const std::vector<Token>& t_;
  size_t i_ = 0;
  std::vector<std::string> vars_{"$"};
  std::optional<Failure> fail_;
  int depth_ = 0;   // open blocks, definitions and parentheses
  int blocks_ = 0;  // open if, range, with and block bodies
};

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

// The order of two basic values (-1, 0, 1); nullopt with `why` set when
// they have none.
std::optional<int> Order(const Value& a, const Value& b, std::string& why) {
  using K = Value::Kind;
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  for (const Value* v : {&a, &b}) {
    if (v->kind() != K::Int && v->kind() != K::Uint && v->kind() != K::Float && v->kind() != K::String) {
      why = base::Sprintf("invalid type for comparison: %s", v->KindName());
      return std::nullopt;
    }
  }
  const bool a_int = a.kind() == K::Int || a.kind() == K::Uint;
  const bool b_int = b.kind() == K::Int || b.kind() == K::Uint;
  if (a_int && b_int) {
    if (a.kind() == b.kind()) return a.kind() == K::Int ? sign(a.AsInt(), b.AsInt()) : sign(a.AsUint(), b.AsUint());
    if (a.kind() == K::Int) return a.AsInt() < 0 ? -1 : sign(static_cast<uint64_t>(a.AsInt()), b.AsUint());
    return b.AsInt() < 0 ? 1 : sign(a.AsUint(), static_cast<uint64_t>(b.AsInt()));
  }
  if (a.kind() != b.kind()) {
    why = base::Sprintf("incompatible types for comparison: %s and %s", a.KindName(), b.KindName());
    return std::nullopt;
  }
  if (a.kind() == K::Float) return sign(a.AsFloat(), b.AsFloat());
  return sign(a.AsString(), b.AsString());
}

// print's text: the values' texts, with a blank between two values when
// neither is a text; println puts a blank between every two and a line break
// at the end.
std::string PrintText(const std::vector<Value>& args, bool line) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0 && (line || (args[k - 1].kind() != Value::Kind::String && args[k].kind() != Value::Kind::String))) {
      out += ' ';
    }
    out += args[k].Text();
  }
  if (line) out += '\n';
  return out;
}

// The text that urlquery, html and js escape: a single text as it is, else
// print's text of all arguments.
std::string EscapeInput(const std::vector<Value>& args) {
  if (args.size() == 1 && args[0].kind() == Value::Kind::String) return args[0].AsString();
  return PrintText(args, false);
}

std::string QueryEscape(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view in) {
  std::string out;
  for (char c : in) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "\uFFFD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JsEscape(std::string_view in) {
  std::string out;
  for (unsigned char c : in) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      case '=': out += "\\u003D"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += base::Sprintf("\\u%04X", static_cast<int>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// The name printf gives a value's type in its complaints.
std::string_view TypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return "int";
    case Value::Kind::Uint: return "uint";
    case Value::Kind::Float: return "float64";
    case Value::Kind::String: return "string";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::List: return "list";
    case Value::Kind::Record: return "record";
    case Value::Kind::Null: break;
  }
  return "<nil>";
}

std::string Complaint(char verb, const Value& v) {
  if (v.kind() == Value::Kind::Null) return base::Sprintf("%%!%c(<nil>)", verb);
  return base::Sprintf("%%!%c(%s=%s)", verb, TypeName(v), v.Text());
}

struct VerbFlags {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1, precision = -1;
};

std::string Pad(std::string text, const VerbFlags& flags, bool numeric) {
  const size_t w = flags.width < 0 ? 0 : static_cast<size_t>(flags.width);
  if (text.size() >= w) return text;
  const size_t fill = w - text.size();
  if (flags.minus) return text + std::string(fill, ' ');
  if (flags.zero && numeric) {
    const size_t at = !text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ') ? 1 : 0;
    return text.insert(at, fill, '0');
  }
  return std::string(fill, ' ') + text;
}

std::string Integer(bool negative, uint64_t magnitude, char verb, const VerbFlags& flags) {
  const int base = verb == 'x' || verb == 'X' ? 16 : verb == 'o' ? 8 : verb == 'b' ? 2 : 10;
  const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[magnitude % base]);
    magnitude /= base;
  } while (magnitude > 0);
  if (flags.precision >= 0 && out.size() < static_cast<size_t>(flags.precision)) {
    out.insert(0, static_cast<size_t>(flags.precision) - out.size(), '0');
  }
  if (flags.sharp) out.insert(0, base == 16 ? (verb == 'X' ? "0X" : "0x") : base == 8 ? "0" : base == 2 ? "0b" : "");
  if (negative) {
    out.insert(0, "-");
  } else if (flags.plus) {
    out.insert(0, "+");
  } else if (flags.space) {
    out.insert(0, " ");
  }
  return out;
}

// One verb applied to one value.
std::string FormatOne(char verb, const Value& v, const VerbFlags& flags) {
  using K = Value::Kind;
  const bool is_int = v.kind() == K::Int || v.kind() == K::Uint;
  auto magnitude = [&]() -> std::pair<bool, uint64_t> {
    if (v.kind() == K::Uint) return {false, v.AsUint()};
    const int64_t i = v.AsInt();
    return {i < 0, i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i)};
  };
  switch (verb) {
    case 'v':
      if (is_int) {
        auto [neg, mag] = magnitude();
        return Pad(Integer(neg, mag, 'd', flags), flags, true);
      }
      return Pad(v.Text(), flags, false);
    case 's':
      if (v.kind() == K::String || v.kind() == K::List || v.kind() == K::Record) {
        std::string text = v.Text();
        if (flags.precision >= 0 && text.size() > static_cast<size_t>(flags.precision)) text.resize(flags.precision);
        return Pad(text, flags, false);
      }
      break;
    case 'q':
      if (v.kind() == K::String) return Pad(base::Quote(v.AsString()), flags, false);
      break;
    case 't':
      if (v.kind() == K::Bool) return Pad(v.Text(), flags, false);
      break;
    case 'd':
    case 'o':
    case 'b':
      if (is_int) {
        auto [neg, mag] = magnitude();
        return Pad(Integer(neg, mag, verb, flags), flags, true);
      }
      break;
    case 'x':
    case 'X':
      if (is_int) {
        auto [neg, mag] = magnitude();
        return Pad(Integer(neg, mag, verb, flags), flags, true);
      }
      if (v.kind() == K::String) {
        const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string out;
        for (unsigned char c : v.AsString()) {
          out += digits[c >> 4];
          out += digits[c & 15];
        }
        return Pad(out, flags, false);
      }
      break;
    case 'c':
      if (is_int) {
        auto [neg, mag] = magnitude();
        if (neg || mag > 0x10FFFF) return Pad("\uFFFD", flags, false);
        std::string out;
        const auto cp = static_cast<uint32_t>(mag);
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | (cp >> 18));
          out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        return Pad(out, flags, false);
      }
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      if (v.kind() == K::Float) {
        const double d = v.AsFloat();
        if ((verb == 'g' || verb == 'G') && flags.precision < 0 && !flags.plus && !flags.space) {
          return Pad(v.Text(), flags, true);
        }
        std::string format = "%";
        if (flags.plus) format += '+';
        if (flags.space) format += ' ';
        if (flags.sharp) format += '#';
        format += '.';
        format += std::to_string(flags.precision >= 0 ? flags.precision : 6);
        format += verb;
        char buf[512];
        const int n = std::snprintf(buf, sizeof buf, format.c_str(), d);
        if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return Complaint(verb, v);
        return Pad(std::string(buf, static_cast<size_t>(n)), flags, std::isfinite(d));
      }
      break;
    default:
      return Complaint(verb, v);
  }
  return Complaint(verb, v);
}

// printf's text: the format with each verb replaced by the next argument.
// Verbs: %v %s %q %t %d %o %b %x %X %c %e %E %f %F %g %G and %%; flags
// "-+ 0#", a width and a precision. A verb that does not fit its value
// writes %!verb(type=value), a missing value %!verb(MISSING), and unused
// values are listed at the end as %!(EXTRA type=value, ...).
std::string FormatText(std::string_view format, const std::vector<Value>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    VerbFlags flags;
    size_t p = i + 1;
    for (; p < format.size(); ++p) {
      const char f = format[p];
      if (f == '-') {
        flags.minus = true;
      } else if (f == '+') {
        flags.plus = true;
      } else if (f == ' ') {
        flags.space = true;
      } else if (f == '0') {
        flags.zero = true;
      } else if (f == '#') {
        flags.sharp = true;
      } else {
        break;
      }
    }
    auto number = [&](int& into) {
      if (p >= format.size() || !IsDigit(format[p])) return;
      into = 0;
      while (p < format.size() && IsDigit(format[p])) {
        if (into < 100000) into = into * 10 + (format[p] - '0');
        ++p;
      }
    };
    number(flags.width);
    if (p < format.size() && format[p] == '.') {
      ++p;
      flags.precision = 0;
      number(flags.precision);
    }
    if (p >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[p];
    i = p;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += base::Sprintf("%%!%c(MISSING)", verb);
      continue;
    }
    out += FormatOne(verb, args[next++], flags);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].kind() == Value::Kind::Null ? "<nil>" : std::string(TypeName(args[k])) + "=" + args[k].Text();
    }
    out += ")";
  }
  return out;
}

// Where a rendering finds the templates that {{template}} names: in the set
// the caller gives, else among the definitions of the text being rendered.
struct Lookup {
  const std::map<std::string, Template>* set = nullptr;
  const Tree* file = nullptr;

  const Tree* Find(const std::string& name) const {
    if (set != nullptr) {
      auto it = set->find(name);
      return it == set->end() ? nullptr : &TemplateAccess::TreeOf(it->second);
    }
    auto it = file->defines.find(name);
    return it == file->defines.end() ? nullptr : it->second.get();
  }
};

class Exec {
 public:
  Exec(const Tree& tree, std::ostream& out, const Value& data, const Lookup& lookup, int& depth)
      : tree_(tree), out_(out), lookup_(lookup), depth_(depth) {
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

  // One more level of rendering for as long as it lives; false when that is
  // one too many.
  struct Level {
    explicit Level(int& depth) : depth_(depth) { ++depth_; }
    ~Level() { --depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    bool TooDeep() const { return depth_ > kMaxExecDepth; }
    int& depth_;
  };

  bool CallTemplate(const Value& dot, const Node& node) {
    Value data;
    if (!node.pipe.cmds.empty() && !Pipe(dot, node.pipe, data, false)) return false;
    const std::string at = base::Sprintf("{{template %s}}", base::Quote(node.text));
    const Tree* target = lookup_.Find(node.text);
    if (target == nullptr) return Fail(node.pos, at, base::Sprintf("template %q not defined", node.text));
    Level level(depth_);
    if (level.TooDeep()) {
      return Fail(node.pos, at, base::Sprintf("exceeded maximum template depth (%d)", kMaxExecDepth));
    }
    base::Status done = Exec(*target, out_, data, lookup_, depth_).Run(data);
    if (!done.ok()) {
      err_ = done.error();
      return false;
    }
    return true;
  }

  bool Walk(const Value& dot, const std::vector<Node>& nodes) {
    Level level(depth_);
    if (level.TooDeep()) {
      return Fail(nodes.empty() ? 0 : nodes.front().pos, "{{...}}",
                  base::Sprintf("exceeded maximum template depth (%d)", kMaxExecDepth));
    }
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
        case Node::Kind::Template:
          ok = CallTemplate(dot, node);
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
    if (fn != "eq" && fn != "ne") {
      std::vector<Value> values(n);
      for (size_t k = 0; k < n; ++k) {
        if (!arg(k, values[k])) return false;
      }
      std::string why;
      if (!Builtin(fn, values, out, why)) {
        return Fail(cmd.pos, cmd.source, base::Sprintf("error calling %s: %s", fn, why));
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

  // The functions that take all their arguments evaluated.
  static bool Builtin(const std::string& fn, const std::vector<Value>& args, Value& out, std::string& why) {
    using K = Value::Kind;
    if (fn == "lt" || fn == "le" || fn == "gt" || fn == "ge") {
      auto order = Order(args[0], args[1], why);
      if (!order) return false;
      const int o = *order;
      out = Value::Bool(fn == "lt" ? o < 0 : fn == "le" ? o <= 0 : fn == "gt" ? o > 0 : o >= 0);
      return true;
    }
    if (fn == "len") {
      const Value& v = args[0];
      if (v.kind() == K::String) {
        out = Value::Int(static_cast<int64_t>(v.AsString().size()));
      } else if (v.kind() == K::List) {
        out = Value::Int(static_cast<int64_t>(v.AsList().size()));
      } else if (v.kind() == K::Record) {
        out = Value::Int(static_cast<int64_t>(v.AsRecord().size()));
      } else {
        why = base::Sprintf("len of type %s", v.KindName());
        return false;
      }
      return true;
    }
    if (fn == "index") {
      Value item = args[0];
      for (size_t k = 1; k < args.size(); ++k) {
        const Value& key = args[k];
        if (item.kind() == K::List) {
          const bool is_int = key.kind() == K::Int || key.kind() == K::Uint;
          if (!is_int) {
            why = base::Sprintf("cannot index a list with a %s", key.KindName());
            return false;
          }
          const auto& items = item.AsList();
          const bool negative = key.kind() == K::Int && key.AsInt() < 0;
          const uint64_t at = key.kind() == K::Int ? static_cast<uint64_t>(key.AsInt()) : key.AsUint();
          if (negative || at >= items.size()) {
            why = base::Sprintf("index out of range: %s", key.Text());
            return false;
          }
          Value next = items[at];
          item = std::move(next);
        } else if (item.kind() == K::Record) {
          if (key.kind() != K::String) {
            why = base::Sprintf("cannot index a record with a %s", key.KindName());
            return false;
          }
          const Value* member = item.Member(key.AsString());
          Value next = member == nullptr ? Value() : *member;
          item = std::move(next);
        } else {
          why = base::Sprintf("can't index item of type %s", item.KindName());
          return false;
        }
      }
      out = item;
      return true;
    }
    if (fn == "print" || fn == "println") {
      out = Value::String(PrintText(args, fn == "println"));
      return true;
    }
    if (fn == "printf") {
      if (args[0].kind() != K::String) {
        why = base::Sprintf("the format is a %s, not a string", args[0].KindName());
        return false;
      }
      out = Value::String(FormatText(args[0].AsString(), std::vector<Value>(args.begin() + 1, args.end())));
      return true;
    }
    if (fn == "urlquery") {
      out = Value::String(QueryEscape(EscapeInput(args)));
      return true;
    }
    if (fn == "html") {
      out = Value::String(HtmlEscape(EscapeInput(args)));
      return true;
    }
    out = Value::String(JsEscape(EscapeInput(args)));  // js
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
        // A function in the place of an argument, called without arguments.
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
  const Lookup& lookup_;
  int& depth_;  // shared by the renderings of one Execute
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
  tree->file = tree.get();
  if (!failed) failed = Parser(*tree, lexer.tokens()).Run(tree->root);
  if (failed) {
    return base::Errorf("template: %s:%d: %s", tree->name, LineCol(tree->source, failed->pos).first, failed->msg);
  }
  tree->empty = IsEmptyList(tree->root);
  return Template(std::move(tree));
}

const std::string& Template::Name() const { return tree_->name; }

bool Template::Empty() const { return tree_->empty; }

base::Status Template::Execute(std::ostream& out, const Value& data) const { return Execute(out, data, nullptr); }

base::Status Template::Execute(std::ostream& out, const Value& data, const std::map<std::string, Template>* set) const {
  Lookup lookup{set, tree_->file};
  int depth = 0;
  return Exec(*tree_, out, data, lookup, depth).Run(data);
}

std::vector<Template> Template::Definitions() const {
  std::vector<Template> out;
  if (tree_->file != tree_.get()) return out;
  for (const auto& [name, tree] : tree_->defines) {
    // Shares the ownership of the whole text, which holds the definition.
    out.push_back(Template(std::shared_ptr<const Tree>(tree_, tree.get())));
  }
  return out;
}

base::Result<std::string> Template::ExecuteToString(const Value& data) const {
  std::ostringstream out;
  MERROW_RETURN_IF_ERROR(Execute(out, data));
  return std::move(out).str();
}

}  // namespace merrow::templating
