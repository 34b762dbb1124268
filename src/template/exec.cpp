// Execution: a parsed template rendered with its data.
#include "template/tree.h"

#include <sstream>

#include "base/format.h"

namespace merrow::templating::internal {

namespace {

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

base::Status Execute(const Tree& tree, std::ostream& out, const Value& data,
                     const std::map<std::string, Template>* set) {
  Lookup lookup{set, tree.file};
  int depth = 0;
  return Exec(tree, out, data, lookup, depth).Run(data);
}

}  // namespace merrow::templating::internal
