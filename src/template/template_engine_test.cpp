#include "template/template_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "configuration/configuration.h"
#include "testing/temp_dir.h"
#include "utils/testing/files.h"

namespace merrow::templating {
namespace {

using merrow::testing::TempDir;
using utils::testing::WriteFile;

// The shape of the join script's data: the template names its members.
struct BrimlakeNode {
  std::string Ip;
  MERROW_FIELDS(BrimlakeNode, Ip)
};
struct JoinScript : TemplateConfiguration {
  BrimlakeNode HeadNode;
  std::string ApiKey;
  std::string SearchDomain;
  MERROW_FIELDS(JoinScript, TemplateName, HeadNode, ApiKey, SearchDomain)
};

constexpr const char* kJoinTemplate = R"(#!/bin/bash
{{- /* Installed by the platform; rendered per host. */}}
set -euo pipefail
HEAD_NODE_IP="{{ .HeadNode.Ip }}"
API_KEY="{{.ApiKey}}"
{{ if .SearchDomain -}}
SEARCH_DOMAIN="{{ .SearchDomain }}"
{{- else -}}
SEARCH_DOMAIN="none"
{{- end }}
curl -fsS -H "x-api-key: ${API_KEY}" "https://${HEAD_NODE_IP}/join?domain=${SEARCH_DOMAIN}"
)";

class TemplateEngineTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  TempDir dir_;
  base::LogCapture cap_;
  base::LoggerPtr log_ = cap_.logger();
};

TEST_F(TemplateEngineTest, RendersTheJoinScript) {
  WriteFile(dir_ / "join_brimlake_cluster.sh", kJoinTemplate);
  auto engine = NewTemplateEngineForDirectory(log_, dir_.path());
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  JoinScript data;
  data.TemplateName = "join_brimlake_cluster.sh";
  data.HeadNode.Ip = "192.168.1.10";
  data.ApiKey = "secret-key";
  data.SearchDomain = "brimlake.internal";
  std::ostringstream out;
  ASSERT_TRUE((*engine)->TemplateFile(data, out).ok());
  EXPECT_EQ(out.str(), R"(#!/bin/bash
set -euo pipefail
HEAD_NODE_IP="192.168.1.10"
API_KEY="secret-key"
SEARCH_DOMAIN="brimlake.internal"
curl -fsS -H "x-api-key: ${API_KEY}" "https://${HEAD_NODE_IP}/join?domain=${SEARCH_DOMAIN}"
)");

  data.SearchDomain.clear();
  std::ostringstream other;
  ASSERT_TRUE((*engine)->TemplateFile(data, other).ok());
  EXPECT_NE(other.str().find("\nSEARCH_DOMAIN=\"none\"\ncurl"), std::string::npos) << other.str();
}

TEST_F(TemplateEngineTest, LoadsEveryFileAndLogsTheirNames) {
  WriteFile(dir_ / "a.sh", "A {{.ApiKey}}");
  WriteFile(dir_ / "b.sh", "B");
  auto engine = NewTemplateEngineForDirectory(log_, dir_.path() + "/");
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  EXPECT_TRUE(cap_.Contains("creating new templates engine with pattern: " + dir_.path() + "/*"));
  EXPECT_TRUE(cap_.Contains("loaded templates for template engine; defined templates are: \"a.sh\", \"b.sh\""));
  EXPECT_EQ((*engine)->DefinedTemplates(), (std::vector<std::string>{"a.sh", "b.sh"}));

  // Unknown names fail and write nothing.
  JoinScript data;
  data.TemplateName = "c.sh";
  std::ostringstream out;
  auto missing = (*engine)->TemplateFile(data, out);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "template: no template \"c.sh\" is loaded");
  EXPECT_EQ(out.str(), "");

  // A failure while rendering returns the template's error.
  std::ostringstream partial;
  auto failed = (*engine)->Render("a.sh", ToValue(BrimlakeNode{"x"}), partial);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "template: a.sh:1:5: executing \"a.sh\" at <.ApiKey>: can't evaluate field ApiKey");
  EXPECT_EQ(partial.str(), "A ");
}

TEST_F(TemplateEngineTest, NamedTemplatesAreSharedAcrossFiles) {
  WriteFile(dir_ / "a.sh", "{{define \"header\"}}#!/bin/sh # {{.}}\n{{end}}");
  WriteFile(dir_ / "b.sh", "{{template \"header\" .ApiKey}}{{block \"body\" .}}key={{.ApiKey}}{{end}}\n");
  WriteFile(dir_ / "c.sh", "{{define \"body\"}}{{printf \"%s!\" .ApiKey}}{{end}}");
  auto engine = NewTemplateEngineForDirectory(log_, dir_.path());
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  EXPECT_EQ((*engine)->DefinedTemplates(), (std::vector<std::string>{"b.sh", "body", "header"}));
  JoinScript data;
  data.TemplateName = "b.sh";
  data.ApiKey = "k";
  std::ostringstream out;
  ASSERT_TRUE((*engine)->TemplateFile(data, out).ok());
  // c.sh comes after b.sh and its "body" replaces the block's.
  EXPECT_EQ(out.str(), "#!/bin/sh # k\nk!\n");
  std::ostringstream header;
  ASSERT_TRUE((*engine)->Render("header", Value::String("x"), header).ok());
  EXPECT_EQ(header.str(), "#!/bin/sh # x\n");
}

TEST_F(TemplateEngineTest, FilesThatDefineNothing) {
  WriteFile(dir_ / "empty.sh", "");
  WriteFile(dir_ / "note.sh", "{{/* nothing yet */}}\n");
  auto engine = NewTemplateEngineForDirectory(log_, dir_.path());
  ASSERT_TRUE(engine.ok());
  EXPECT_TRUE(cap_.Contains("\tloaded templates for template engine"));
  EXPECT_FALSE(cap_.Contains("defined templates are"));
  std::ostringstream out;
  auto r = (*engine)->Render("note.sh", Value(), out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "template: \"note.sh\" is an incomplete or empty template");
}

TEST_F(TemplateEngineTest, DirectoriesThatCannotBeLoaded) {
  TempDir empty, with_subdir, with_bad;
  ASSERT_EQ(::mkdir((with_subdir / "sub").c_str(), 0755), 0);
  WriteFile(with_subdir / "ok.sh", "fine");
  WriteFile(with_bad / "ok.sh", "fine");
  WriteFile(with_bad / "bad.sh", "{{if .X}}");
  for (const std::string& dir : {empty.path(), with_subdir.path(), with_bad.path(), empty / "missing"}) {
    SCOPED_TRACE(dir);
    auto engine = NewTemplateEngineForDirectory(log_, dir);
    ASSERT_FALSE(engine.ok());
    EXPECT_EQ(engine.error().Text(), "failed to parse template pattern");
    EXPECT_NE(engine.error().Cause(), nullptr);  // the reason stays in the chain
  }
}

TEST_F(TemplateEngineTest, StandardEngineReadsTheConfiguredDirectory) {
  config_.Set(configuration::TEMPLATES_DIRECTORY, "");
  auto unset = NewStandardTemplateEngine(log_);
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().Text(), "templates directory configuration property is not set");

  WriteFile(dir_ / "a.sh", "{{.TemplateName}}");
  config_.Set(configuration::TEMPLATES_DIRECTORY, dir_.path());
  auto engine = NewStandardTemplateEngine(log_);
  ASSERT_TRUE(engine.ok());
  JoinScript data;
  data.TemplateName = "a.sh";
  std::ostringstream out;
  ASSERT_TRUE((*engine)->TemplateFile(data, out).ok());
  EXPECT_EQ(out.str(), "a.sh");
}

}  // namespace
}  // namespace merrow::templating
