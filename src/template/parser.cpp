// The parser: tokens into the parsed form.
#include "template/tree.h"

#include <charconv>

#include "base/format.h"

namespace merrow::templating::internal {

namespace {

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

}  // namespace

std::optional<Failure> Parse(Tree& file, const std::vector<Token>& tokens, std::vector<Node>& root) {
  return Parser(file, tokens).Run(root);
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

}  // namespace merrow::templating::internal
