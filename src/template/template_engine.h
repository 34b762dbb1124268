// TemplateEngine: the templates that the platform installs in one directory,
// loaded once and rendered by name.
//
// Every entry of the directory is a template named after its file (the name
// without the directory); the named templates that the files define are
// shared by all of them and can be rendered by name as well. The language is
// described in template/template.h.
// The object being rendered is also the template's data: the template refers
// to its members by their names. An object is renderable when it says which
// template renders it (GetTemplateName) and lists its members with
// MERROW_FIELDS; deriving from TemplateConfiguration gives it the member
// TemplateName and GetTemplateName:
//
//   struct JoinScript : templating::TemplateConfiguration {
//     BrimlakeNode HeadNode;
//     std::string ApiKey;
//     MERROW_FIELDS(JoinScript, TemplateName, HeadNode, ApiKey)
//   };
//   engine->TemplateFile(JoinScript{{"join.sh"}, {"10.0.0.1"}, key}, out);
//
// Ownership and threads: the factories return an engine that is never
// changed afterwards; share it (TemplateEnginePtr) among the services that
// render, from any number of threads at once, each into its own output.
// Later changes to the directory are not seen.
//
// The package is called "template" after the system's layout; its namespace
// is merrow::templating because "template" is a C++ keyword.
#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/fields.h"
#include "base/logger.h"
#include "base/result.h"
#include "template/template.h"
#include "template/value.h"

namespace merrow::templating {

// An object that can be rendered: it names the template that renders it.
template <class T>
concept TemplateConfigurationIntf = requires(const T& t) {
  { t.GetTemplateName() } -> std::convertible_to<std::string>;
};

// The name of the template that renders an object; renderable records derive
// from it and list TemplateName among their members.
struct TemplateConfiguration {
  std::string TemplateName;
  std::string GetTemplateName() const { return TemplateName; }
};

class TemplateEngine;
using TemplateEnginePtr = std::shared_ptr<const TemplateEngine>;

class TemplateEngine {
 public:
  // Renders the template that content.GetTemplateName() names, with `content`
  // as its data, into `output`. A name that no loaded template has fails and
  // writes nothing; a failure while rendering returns the template's error,
  // and what was written before it stays in `output`.
  template <TemplateConfigurationIntf T>
  base::Status TemplateFile(const T& content, std::ostream& output) const {
    return Render(content.GetTemplateName(), ToValue(content), output);
  }
  // The same, with the template's name and data given apart.
  base::Status Render(const std::string& name, const Value& data, std::ostream& output) const;

  // The names of the loaded templates that define something (a file holding
  // only blanks, comments and definitions defines nothing itself), files and
  // named templates together, sorted.
  std::vector<std::string> DefinedTemplates() const;

 private:
  friend base::Result<TemplateEnginePtr> NewTemplateEngineForDirectory(const base::LoggerPtr& log,
                                                                       const std::string& templatesDir);
  TemplateEngine() = default;
  base::LoggerPtr log_;
  std::map<std::string, Template> templates_;
};

// The engine over templates.source-dir; fails with "templates directory
// configuration property is not set" when that setting is empty.
base::Result<TemplateEnginePtr> NewStandardTemplateEngine(const base::LoggerPtr& log);

// The engine over every entry of `templatesDir` (not the entries of its
// subdirectories). Fails with "failed to parse template pattern" when the
// directory has no entry or cannot be listed, when an entry cannot be read (a
// subdirectory included) and when a template does not parse; the reason
// stays in the error's cause chain, not in its text.
base::Result<TemplateEnginePtr> NewTemplateEngineForDirectory(const base::LoggerPtr& log,
                                                             const std::string& templatesDir);

}  // namespace merrow::templating
