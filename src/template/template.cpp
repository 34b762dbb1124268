#include "template/template.h"

#include <sstream>
#include <utility>

#include "template/tree.h"

namespace merrow::templating {

const Tree& TemplateAccess::TreeOf(const Template& t) { return *t.tree_; }

base::Result<Template> Template::Parse(std::string name, std::string_view text) {
  auto tree = std::make_shared<Tree>();
  tree->name = std::move(name);
  tree->source = std::string(text);
  tree->file = tree.get();
  std::vector<internal::Token> tokens;
  std::optional<internal::Failure> failed = internal::Lex(tree->source, tokens);
  if (!failed) failed = internal::Parse(*tree, tokens, tree->root);
  if (failed) {
    return base::Errorf("template: %s:%d: %s", tree->name, internal::LineCol(tree->source, failed->pos).first,
                        failed->msg);
  }
  tree->empty = internal::IsEmptyList(tree->root);
  return Template(std::move(tree));
}

const std::string& Template::Name() const { return tree_->name; }

bool Template::Empty() const { return tree_->empty; }

base::Status Template::Execute(std::ostream& out, const Value& data) const { return Execute(out, data, nullptr); }

base::Status Template::Execute(std::ostream& out, const Value& data, const std::map<std::string, Template>* set) const {
  return internal::Execute(*tree_, out, data, set);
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
