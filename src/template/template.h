// One parsed template and its rendering. This is the one description of the
// template language the agent accepts.
//
// Between "{{" and "}}" in otherwise literal text:
//   {{.}}  {{.A.B}}           the data, a member chain of the data
//   {{$}}  {{$x.A}}           the whole data; a variable and its members
//   {{"text"}} {{`raw`}} {{42}} {{-1.5}} {{true}}   literals
//   {{if P}}..{{else if Q}}..{{else}}..{{end}}       conditions
//   {{range P}}..{{else}}..{{end}}                    loop over a list (dot is
//   {{range $i, $e := P}}..{{end}}                    the element; else: empty)
//   {{with P}}..{{else}}..{{end}}                     scoped block: dot is P's
//                                                     value when it is true
//   {{$x := P}}  {{$x = P}}                           variables (no output)
//   {{define "name"}}..{{end}}                        a named template (top level
//                                                     only; writes nothing here)
//   {{template "name"}} {{template "name" P}}         renders a named template
//                                                     with no data, or with P
//   {{block "name" P}}..{{end}}                       defines "name" and renders
//                                                     it with P at once
//   {{A | f B}}                                       pipe: A is f's last argument
//   ( P )                                             a pipeline as an argument
//   {{/* comment */}}                                 no output
//   {{- and -}}                                       trim the blanks (spaces, tabs,
//                                                     line breaks) before / after
// Functions:
//   eq A B..   A equals any of B..; ne A B: A differs from B
//   lt le gt ge A B   order of two numbers (integers of either sign with each
//              other) or two texts
//   not A; and A B..; or A B..   and/or stop at the first argument that
//              decides and yield it
//   len A      bytes of a text, items of a list, members of a record
//   index A K..   A[K] for a list and an integer, the member K of a record
//              (nil when it has none); several keys go deeper
//   print A.., println A..   the values' texts (print: a blank between two
//              values when neither is a text; println: between all, and a
//              line break at the end)
//   printf F A..   F with its verbs replaced: %v %s %q %t %d %o %b %x %X %c
//              %e %E %f %F %g %G %%, flags "-+ 0#", width and precision;
//              a verb that does not fit its value writes %!verb(type=value)
//   urlquery A.., html A.., js A..   the text (one text as it is, else as
//              print writes the values) escaped for a URL query, HTML or
//              JavaScript
// A pipeline is true unless it is false, 0, empty text, an empty list or nil.
// eq compares booleans, texts and numbers (integers of either sign with each
// other, floating point with floating point). A member that the data lacks is
// an error, not an empty text.
//
// Named templates: a later definition of a name replaces an earlier one,
// unless it is empty and the earlier one is not. {{template}} finds names in
// the set given to Execute (the template engine passes every template of its
// directory), else among the definitions of the text itself.
//
// Limits: blocks, definitions and parentheses nest at most 1000 deep in one
// text (deeper fails to parse); a rendering goes at most 4000 levels deep,
// blocks and template calls together (deeper fails to render), so that no
// text can exhaust the stack.
//
// Errors: parsing fails with "template: <name>:<line>: <what>"; rendering
// with "template: <name>:<line>:<column>: executing "<name>" at <<term>>:
// <what>".
//
// A Template is immutable once parsed and cheap to copy; several threads may
// render the same template at once, each into its own output.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "template/value.h"

namespace merrow::templating {

struct Tree;
class Template;

// Reaches the parsed form of a template, for the renderer.
struct TemplateAccess {
  static const Tree& TreeOf(const Template& t);
};

class Template {
 public:
  // Parses `text` as the template called `name`.
  static base::Result<Template> Parse(std::string name, std::string_view text);

  const std::string& Name() const;
  // True when the text holds nothing but blanks and comments.
  bool Empty() const;

  // Renders the template with `data` into `out`. On failure, what was written
  // before it stays in `out`.
  base::Status Execute(std::ostream& out, const Value& data) const;
  // The same, with `set` (when not null) as where {{template}} finds the
  // templates it names; `set` must outlive the call.
  base::Status Execute(std::ostream& out, const Value& data, const std::map<std::string, Template>* set) const;
  // Renders into a text.
  base::Result<std::string> ExecuteToString(const Value& data) const;

  // The named templates that this text defines (define and block), by name;
  // each keeps the whole text alive.
  std::vector<Template> Definitions() const;

 private:
  friend struct TemplateAccess;
  explicit Template(std::shared_ptr<const Tree> tree) : tree_(std::move(tree)) {}
  std::shared_ptr<const Tree> tree_;
};

}  // namespace merrow::templating
