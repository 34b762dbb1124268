// One parsed template and its rendering.
//
// The language, between "{{" and "}}" in otherwise literal text:
//   {{.}}  {{.A.B}}           the data, a member chain of the data
//   {{$}}  {{$x.A}}           the whole data; a variable and its members
//   {{"text"}} {{`raw`}} {{42}} {{-1.5}} {{true}}   literals
//   {{if P}}..{{else if Q}}..{{else}}..{{end}}       conditions
//   {{range P}}..{{else}}..{{end}}                    loop over a list (dot is
//   {{range $i, $e := P}}..{{end}}                    the element; else: empty)
//   {{with P}}..{{else}}..{{end}}                     scoped block: dot is P's
//                                                     value when it is true
//   {{$x := P}}  {{$x = P}}                           variables (no output)
//   {{eq A B}} {{ne A B}} {{not A}} {{and A B}} {{or A B}}   functions
//   {{A | f B}}                                       pipe: A is f's last argument
//   ( P )                                             a pipeline as an argument
//   {{/* comment */}}                                 no output
//   {{- and -}}                                       trim the blanks (spaces, tabs,
//                                                     line breaks) before / after
// A pipeline is true unless it is false, 0, empty text, an empty list or nil.
// eq compares booleans, texts and numbers (integers of either sign with each
// other, floating point with floating point); and/or stop at the first
// argument that decides and yield it. A member that the data lacks is an
// error, not an empty text.
//
// Errors: parsing fails with "template: <name>:<line>: <what>"; rendering
// with "template: <name>:<line>:<column>: executing "<name>" at <<term>>:
// <what>".
//
// A Template is immutable once parsed and cheap to copy; several threads may
// render the same template at once, each into its own output.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"
#include "template/value.h"

namespace merrow::templating {

struct Tree;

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
  // Renders into a text.
  base::Result<std::string> ExecuteToString(const Value& data) const;

 private:
  explicit Template(std::shared_ptr<const Tree> tree) : tree_(std::move(tree)) {}
  std::shared_ptr<const Tree> tree_;
};

}  // namespace merrow::templating
