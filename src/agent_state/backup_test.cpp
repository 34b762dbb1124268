/*
 * Checks how a Backup is read from JSON, written back and handled in lists. The reading test runs
 * a table of documents, old and new in form, through the decoder and compares either the record or
 * the error text. The writing test sends the same parameter texts through decode and encode and
 * expects them back unchanged, so the constants below serve both as input and as expected output.
 * The remaining tests build records directly and cover validation, the encryption predicates and
 * the list operations, where the order of the ids in a result is part of what is checked.
 */
#include "agent_state/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"

namespace merrow::agent_state {
namespace {

using backup_parameters::BackupAzureSinkParameters;
using backup_parameters::BackupDockerSinkParameters;
using backup_parameters::BackupGCSSinkParameters;
using backup_parameters::BackupS3SinkParameters;
using ::testing::ElementsAre;

// Written exactly as the encoder writes it, with its key order and no spaces, because the
// round-trip test compares the text byte for byte. FullS3() holds the same values as a struct, so
// a change here needs the same change there.
constexpr const char* kS3Params =
    R"({"region":"eu-north-1","bucketConfiguration":{"name":"s3://bucket/prefix",)"
    R"("encryptionConfiguration":{"encryptionMode":"SSE-KMS","kmsType":"Managed","userKeyArn":"arn:k","bucketKey":true},)"
    R"("generalConfiguration":{"acl":{"bucketOwnerFullControl":true}}}})";
constexpr const char* kGcsParams =
    R"({"projectId":"p","backupPrefix":"pre","bucketConfiguration":{"name":"b",)"
    R"("encryptionConfiguration":{"encryptionMode":"None"}}})";
// The empty encryptionMode has to survive the round trip as an empty string, and backupPrefix
// comes after the whole container configuration; moving it would break the text comparison.
constexpr const char* kAzureParams =
    R"({"subscriptionId":"s","resourceGroup":"g","containerConfiguration":{"name":"c",)"
    R"("encryptionConfiguration":{"encryptionMode":""},"generalConfiguration":{"storageAccount":{"name":"acc"}}},)"
    R"("backupPrefix":"pre"})";

// The struct form of kS3Params. The S3 case of the Reading test decodes that text and expects a
// record equal to this one, so a field left out here would show up as a mismatch.
BackupS3SinkParameters FullS3() {
  BackupS3SinkParameters p;
  p.Region = "eu-north-1";
  p.BucketConfiguration.Name = "s3://bucket/prefix";
  p.BucketConfiguration.EncryptionConfiguration.EncryptionMode = "SSE-KMS";
  p.BucketConfiguration.EncryptionConfiguration.KmsType = "Managed";
  p.BucketConfiguration.EncryptionConfiguration.UserKeyArn = "arn:k";
  p.BucketConfiguration.EncryptionConfiguration.BucketKey = true;
  p.BucketConfiguration.GeneralConfiguration.Acl.BucketOwnerFullControl = true;
  return p;
}

// Runs each document through the decoder and compares the whole record on success. On failure the
// exact error text is compared only where the case gives one, which leaves the wording of the JSON
// decoder's own type errors open.
TEST(BackupTest, Reading) {
  struct Case {
    std::string json;
    std::optional<Backup> want;  // nullopt: fails
    std::string error;           // "" when any error text will do
  };
  // Builds the expected record with the sink type in upper case, because the decoder turns
  // "docker" and "Docker" into "DOCKER". An empty test value stands for parameters that were
  // missing or null in the document.
  auto docker = [](uint32_t id, std::string test, std::string dbs = "") {
    return Backup{id, std::move(dbs), "DOCKER", BackupDockerSinkParameters{std::move(test)}};
  };
  // The id comes either from Id, a JSON number, or from BackupId, a decimal string. Both must fit
  // 32 bits: "4294967295" is accepted and "4294967296" is out of range. The cases also fix the
  // order of the checks: a document with null ids and sink type "Nope" reports the missing id, and
  // sink type "Ftp" with parameters 5 reports the unknown type, not the bad parameters.
  const Case cases[] = {
      {R"({"Id":7,"BackupId":"abc","SinkType":"DOCKER","SinkParameters":{"TestParameter":"x"}})", docker(7, "x"), ""},
      {R"({"BackupId":"42","SinkType":"docker","DatabasesWithMySQLMetadata":"a,b"})", docker(42, "", "a,b"), ""},
      {R"({"BackupId":"4294967295","SinkType":"Docker","SinkParameters":null})", docker(4294967295u, ""), ""},
      {R"({"Id":0,"SinkType":"DOCKER"})", docker(0, ""), ""},
      {R"({"BackupId":"4294967296","SinkType":"DOCKER"})", std::nullopt,
       R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
      {R"({"BackupId":"12a","SinkType":"DOCKER"})", std::nullopt, R"(strconv.ParseUint: parsing "12a": invalid syntax)"},
      {R"({"BackupId":"-1","SinkType":"DOCKER"})", std::nullopt, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {R"({"BackupId":"","SinkType":"DOCKER"})", std::nullopt, R"(strconv.ParseUint: parsing "": invalid syntax)"},
      {R"({"BackupId":42,"SinkType":"DOCKER"})", std::nullopt, ""},
      {R"({"Id":7,"BackupId":7,"SinkType":"DOCKER"})", std::nullopt, ""},
      {R"({"Id":-1,"SinkType":"DOCKER"})", std::nullopt, ""},
      {R"({"Id":4294967296,"SinkType":"DOCKER"})", std::nullopt, ""},
      {R"({"SinkType":"S3"})", std::nullopt, "backup id needs to be defined"},
      {R"({"Id":null,"BackupId":null,"SinkType":"Nope"})", std::nullopt, "backup id needs to be defined"},
      {R"({"Id":1,"SinkType":"Ftp"})", std::nullopt, "sink type 'Ftp' is unknown"},
      {R"({"Id":1,"SinkType":"Ftp","SinkParameters":5})", std::nullopt, "sink type 'Ftp' is unknown"},
      {R"({"Id":1})", std::nullopt, "sink type '' is unknown"},
      {R"({"Id":1,"SinkType":"GCS","SinkParameters":{"projectId":1}})", std::nullopt, ""},
      {R"({"Id":1,"SinkType":"S3","SinkParameters":[]})", std::nullopt, ""},
      {std::string(R"({"Id":3,"SinkType":"s3","SinkParameters":)") + kS3Params + "}",
       Backup{3, "", "S3", FullS3()}, ""},
      {R"({"id":3,"sinktype":"docker","sinkparameters":{"testparameter":"t"},"databaseswithmysqlmetadata":"*"})",
       docker(3, "t", "*"), ""},
  };
  for (const auto& c : cases) {
    auto r = base::json::Decode<Backup>(c.json);
    if (c.want) {
      // ASSERT leaves the test here on failure, so the next line does not dereference a result
      // that holds an error.
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().Text();
      EXPECT_EQ(*r, *c.want) << c.json;
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      if (!c.error.empty()) {
        EXPECT_EQ(r.error().Text(), c.error) << c.json;
      }
    }
  }
}

TEST(BackupTest, WritingAndRoundTripOfEveryKind) {
  // A document in the old form, with a string BackupId and a lower-case type, is written in the
  // new form: a numeric Id, the type in upper case, and the databases key present even though its
  // value is empty.
  auto old = base::json::Decode<Backup>(R"({"BackupId":"42","SinkType":"docker","SinkParameters":{"TestParameter":"x"}})");
  ASSERT_TRUE(old.ok()) << old.error().Text();
  EXPECT_EQ(base::json::Encode(*old),
            R"({"Id":42,"DatabasesWithMySQLMetadata":"","SinkType":"DOCKER","SinkParameters":{"TestParameter":"x"}})");
  EXPECT_EQ(base::json::Encode(Backup{5, "db<1>&", "S3", {}}),
            R"({"Id":5,"DatabasesWithMySQLMetadata":"db\u003c1\u003e\u0026","SinkType":"S3","SinkParameters":null})");

  const std::pair<std::string, const char*> kinds[] = {{"S3", kS3Params}, {"GCS", kGcsParams}, {"AZURE", kAzureParams}};
  for (const auto& [type, params] : kinds) {
    const std::string text =
        R"({"Id":9,"DatabasesWithMySQLMetadata":"*","SinkType":")" + type + R"(","SinkParameters":)" + params + "}";
    auto b = base::json::Decode<Backup>(text);
    ASSERT_TRUE(b.ok()) << type << ": " << b.error().Text();
    // Comparing with the input text, not with a second decoded record, also catches a changed key
    // order or a dropped key, which a comparison of two records would miss.
    EXPECT_EQ(base::json::Encode(*b), text) << type;
    EXPECT_EQ(b->SinkParameters.Encode(), params) << type;
  }
  auto gcs = base::json::Decode<Backup>(std::string(R"({"Id":1,"SinkType":"GCS","SinkParameters":)") + kGcsParams + "}");
  ASSERT_TRUE(gcs.ok());
  // As gives a pointer to the held parameters when the kind matches and null when it does not, as
  // the S3 request on this GCS backup shows below. Callers have to check it before use.
  const auto* g = gcs->SinkParameters.As<BackupGCSSinkParameters>();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->BucketConfiguration.EncryptionConfiguration.EncryptionMode, "None");
  EXPECT_EQ(gcs->SinkParameters.As<BackupS3SinkParameters>(), nullptr);

  // Lists and absent lists of backups; a null entry has no id.
  auto list = base::json::Decode<std::optional<Backups>>(R"([{"Id":2,"SinkType":"DOCKER"}])");
  ASSERT_TRUE(list.ok());
  ASSERT_TRUE(list->has_value());
  EXPECT_EQ((*list)->size(), 1u);
  // A JSON null becomes an absent list, which is different from a present list without entries;
  // ListOperations checks that the latter is written as "[]".
  auto absent = base::json::Decode<std::optional<Backups>>("null");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  auto nullEntry = base::json::Decode<Backups>("[null]");
  ASSERT_FALSE(nullEntry.ok());
  EXPECT_EQ(nullEntry.error().Text(), "backup id needs to be defined");
}

// Default S3, GCS and Azure parameters pass validation, while Docker parameters need a non-empty
// TestParameter. A SinkParameters that holds no kind at all fails too.
TEST(SinkParametersTest, ValidateAndEncryptionPredicates) {
  EXPECT_TRUE(backup_parameters::SinkParameters(BackupS3SinkParameters{}).Validate().ok());
  EXPECT_TRUE(backup_parameters::SinkParameters(BackupGCSSinkParameters{}).Validate().ok());
  EXPECT_TRUE(backup_parameters::SinkParameters(BackupAzureSinkParameters{}).Validate().ok());
  EXPECT_TRUE(backup_parameters::SinkParameters(BackupDockerSinkParameters{"x"}).Validate().ok());
  auto empty = backup_parameters::SinkParameters(BackupDockerSinkParameters{}).Validate();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "TestParameter cannot be empty");
  EXPECT_FALSE(backup_parameters::SinkParameters().Validate().ok());
  EXPECT_FALSE(backup_parameters::SinkParameters().has_value());

  struct Case {
    std::string mode, kms;
    bool enabled, kmsEnabled, managed;
  };
  // The comparisons are exact in letter case. Only "None" turns encryption off, so "none" and the
  // empty mode count as enabled. IsManagedKMS looks at KmsType alone: with mode "AES256" and type
  // "Managed" it is true although IsKMSEnabled is false, and "managed" in lower case does not
  // match.
  const Case cases[] = {
      {"None", "", false, false, false},  {"none", "", true, false, false},
      {"", "", true, false, false},       {"AES256", "Managed", true, false, true},
      {"SSE-KMS", "User", true, true, false}, {"sse-kms", "managed", true, false, false},
  };
  for (const auto& c : cases) {
    backup_parameters::S3BucketEncryptionConfiguration e;
    e.EncryptionMode = c.mode;
    e.KmsType = c.kms;
    EXPECT_EQ(e.IsEncryptionEnabled(), c.enabled) << c.mode;
    EXPECT_EQ(e.IsKMSEnabled(), c.kmsEnabled) << c.mode;
    EXPECT_EQ(e.IsManagedKMS(), c.managed) << c.kms;
    // The GCS configuration follows the same rule for "None", so it is checked against the same
    // column.
    backup_parameters::GCSBucketEncryptionConfiguration gcs;
    gcs.EncryptionMode = c.mode;
    EXPECT_EQ(gcs.IsEncryptionEnabled(), c.enabled) << c.mode;
  }
}

// Keeps list order and repeated ids, so the matchers below see both the order and the number of
// entries.
std::vector<uint32_t> BackupIds(const Backups& b) {
  std::vector<uint32_t> out;
  for (const auto& x : b) out.push_back(x.Id);
  return out;
}

Backup Docker(uint32_t id, std::string test = "t") { return Backup{id, "", "DOCKER", BackupDockerSinkParameters{test}}; }

TEST(BackupsTest, ListOperations) {
  // Id 3 occurs twice with different contents, to show that the operations compare ids and not
  // whole records.
  const Backups current{Docker(3), Docker(1), Docker(3, "other"), Docker(2)};
  const Backups desired{Docker(5), Docker(2), Docker(4)};

  // Creation keeps the entries of the argument whose id is missing from the list, in the
  // argument's order: from 5, 2, 4 an empty list needs all three, while a list that has id 2 needs
  // 5 and 4.
  EXPECT_THAT(BackupIds(Backups{}.GetBackupsToCreate(desired)), ElementsAre(5, 2, 4));
  EXPECT_THAT(BackupIds(current.GetBackupsToCreate(desired)), ElementsAre(5, 4));
  // Both entries with id 3 go together.
  EXPECT_THAT(BackupIds(current.GetBackupsToDelete(desired)), ElementsAre(3, 1, 3));
  EXPECT_THAT(BackupIds(current.GetBackupsToDelete(Backups{Docker(3)})), ElementsAre(1, 2));
  EXPECT_TRUE(current.GetBackupsToCreate(current).empty());
  EXPECT_TRUE(current.GetBackupsToDelete(current).empty());
  EXPECT_EQ(current.GetIdsMap(), (std::set<uint32_t>{1, 2, 3}));

  EXPECT_THAT(BackupIds(current.RemoveId(3)), ElementsAre(1, 2));
  EXPECT_THAT(BackupIds(current.RemoveId(9)), ElementsAre(3, 1, 3, 2));
  const Backups none = Backups{Docker(8)}.RemoveId(8);
  EXPECT_TRUE(none.empty());
  // Removing the last entry leaves a present, empty list, so it is written as "[]" and not as
  // null.
  EXPECT_EQ(base::json::Encode(std::optional<Backups>(none)), "[]");

  Backups sorted = current;
  sorted.Sort();
  EXPECT_THAT(BackupIds(sorted), ElementsAre(1, 2, 3, 3));
  // After sorting, index 2 is the first of the two entries with id 3. It must still be the one
  // with "t", which came first before the sort, so equal ids keep their relative order.
  EXPECT_EQ(sorted[2].SinkParameters.As<BackupDockerSinkParameters>()->TestParameter, "t");
  // The filters return new lists and the sort worked on a copy, so the source still has its first
  // order.
  EXPECT_EQ(BackupIds(current), (std::vector<uint32_t>{3, 1, 3, 2}));

  // Printed values name the record's contents.
  EXPECT_EQ(base::Sprintf("%v", Docker(4)), "{4  DOCKER {t}}");
}

}  // namespace
}  // namespace merrow::agent_state
