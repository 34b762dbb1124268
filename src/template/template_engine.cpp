#include "template/template_engine.h"

#include "base/format.h"
#include "base/path.h"
#include "configuration/configuration.h"
#include "base/fs.h"

namespace merrow::templating {

base::Status TemplateEngine::Render(const std::string& name, const Value& data, std::ostream& output) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return base::Errorf("template: no template %q is loaded", name);
  if (it->second.Empty()) return base::Errorf("template: %q is an incomplete or empty template", name);
  return it->second.Execute(output, data, &templates_);
}

std::vector<std::string> TemplateEngine::DefinedTemplates() const {
  std::vector<std::string> names;
  for (const auto& [name, t] : templates_) {
    if (!t.Empty()) names.push_back(name);
  }
  return names;
}

base::Result<TemplateEnginePtr> NewStandardTemplateEngine(const base::LoggerPtr& log) {
  const std::string dir = configuration::GetString(configuration::TEMPLATES_DIRECTORY);
  if (dir.empty()) return base::Error("templates directory configuration property is not set");
  return NewTemplateEngineForDirectory(log, dir);
}

base::Result<TemplateEnginePtr> NewTemplateEngineForDirectory(const base::LoggerPtr& log,
                                                             const std::string& templatesDir) {
  const std::string pattern = base::path::Join(templatesDir, "*");
  log->Infof("creating new templates engine with pattern: %s", pattern);

  auto failed = [](const base::Error& cause) {
    return base::Error::WithCause("failed to parse template pattern", cause);
  };
  auto names = base::ReadDirNames(templatesDir);
  if (!names.ok()) return failed(names.error());
  if (names->empty()) return failed(base::Errorf("no entry in %s", templatesDir));

  std::shared_ptr<TemplateEngine> engine(new TemplateEngine());
  engine->log_ = log;
  for (const std::string& name : *names) {
    auto text = base::ReadWholeFile(base::path::Join(templatesDir, name));
    if (!text.ok()) return failed(text.error());
    auto parsed = Template::Parse(name, *text);
    if (!parsed.ok()) return failed(parsed.error());
    // The named templates of every file are shared by all: a later file's
    // definition replaces an earlier one unless it is empty.
    for (Template& def : parsed->Definitions()) {
      auto it = engine->templates_.find(def.Name());
      if (it != engine->templates_.end() && !it->second.Empty() && def.Empty()) continue;
      engine->templates_.insert_or_assign(def.Name(), std::move(def));
    }
    engine->templates_.insert_or_assign(name, std::move(parsed).value());
  }

  std::string defined;
  for (const std::string& name : engine->DefinedTemplates()) {
    defined += defined.empty() ? "; defined templates are: " : ", ";
    defined += base::Quote(name);
  }
  log->Infof("loaded templates for template engine%s", defined);
  return TemplateEnginePtr(std::move(engine));
}

}  // namespace merrow::templating
