// The parameters of the four backup sinks (S3, Google Cloud Storage, Azure
// Blob Storage and the local directory used in tests), with their JSON keys,
// checks and encryption predicates, and SinkParameters: one record of this
// closed set of kinds, or none.
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include "base/json.h"
#include "base/result.h"

namespace merrow::agent_state::backup_parameters {

using EncryptionMode = std::string;
using S3KMSType = std::string;

// Shared by the three encryption configurations, whose JSON holds its
// "encryptionMode" directly.
struct BucketEncryptionConfiguration {
  backup_parameters::EncryptionMode EncryptionMode;

  // True unless the mode is exactly "None" (case-sensitive; "" counts as enabled).
  bool IsEncryptionEnabled() const { return EncryptionMode != "None"; }

  bool operator==(const BucketEncryptionConfiguration&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("encryptionMode", self.EncryptionMode);
  }
};

// ---- S3 ----

struct S3BucketEncryptionConfiguration : BucketEncryptionConfiguration {
  S3KMSType KmsType;
  std::string UserKeyArn;  // the user's key for KMS encryption
  bool BucketKey = false;

  // The mode is exactly "SSE-KMS".
  bool IsKMSEnabled() const { return EncryptionMode == "SSE-KMS"; }
  // The KMS type is exactly "Managed".
  bool IsManagedKMS() const { return KmsType == "Managed"; }

  bool operator==(const S3BucketEncryptionConfiguration&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("encryptionMode", self.EncryptionMode);
    v("kmsType", self.KmsType);
    v("userKeyArn", self.UserKeyArn);
    v("bucketKey", self.BucketKey);
  }
};

struct S3AclConfiguration {
  bool BucketOwnerFullControl = false;
  bool operator==(const S3AclConfiguration&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("bucketOwnerFullControl", self.BucketOwnerFullControl);
  }
};

struct S3GeneralConfiguration {
  S3AclConfiguration Acl;
  bool operator==(const S3GeneralConfiguration&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("acl", self.Acl);
  }
};

struct S3BucketConfiguration {
  std::string Name;  // the bucket, optionally with scheme and key prefix
  S3BucketEncryptionConfiguration EncryptionConfiguration;
  S3GeneralConfiguration GeneralConfiguration;
  bool operator==(const S3BucketConfiguration&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("name", self.Name);
    v("encryptionConfiguration", self.EncryptionConfiguration);
    v("generalConfiguration", self.GeneralConfiguration);
  }
};

// Sink type "S3".
struct BackupS3SinkParameters {
  std::string Region;
  S3BucketConfiguration BucketConfiguration;

  base::Status Validate() const { return base::Ok(); }
  bool operator==(const BackupS3SinkParameters&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("region", self.Region);
    v("bucketConfiguration", self.BucketConfiguration);
  }
};

// ---- Google Cloud Storage ----

struct GCSBucketEncryptionConfiguration : BucketEncryptionConfiguration {
  bool operator==(const GCSBucketEncryptionConfiguration&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("encryptionMode", self.EncryptionMode);
  }
};

struct GCSBucketConfiguration {
  std::string Name;
  GCSBucketEncryptionConfiguration EncryptionConfiguration;
  bool operator==(const GCSBucketConfiguration&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("name", self.Name);
    v("encryptionConfiguration", self.EncryptionConfiguration);
  }
};

// Sink type "GCS".
struct BackupGCSSinkParameters {
  std::string ProjectId;
  std::string BackupPrefix;  // object-name prefix of the backups
  GCSBucketConfiguration BucketConfiguration;

  base::Status Validate() const { return base::Ok(); }
  bool operator==(const BackupGCSSinkParameters&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("projectId", self.ProjectId);
    v("backupPrefix", self.BackupPrefix);
    v("bucketConfiguration", self.BucketConfiguration);
  }
};

// ---- Azure Blob Storage ----

struct AzureBucketEncryptionConfiguration : BucketEncryptionConfiguration {
  bool operator==(const AzureBucketEncryptionConfiguration&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("encryptionMode", self.EncryptionMode);
  }
};

struct AzureStorageAccountConfiguration {
  std::string Name;
  bool operator==(const AzureStorageAccountConfiguration&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("name", self.Name);
  }
};

struct AzureBucketGeneralConfiguration {
  AzureStorageAccountConfiguration StorageAccount;
  bool operator==(const AzureBucketGeneralConfiguration&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("storageAccount", self.StorageAccount);
  }
};

struct AzureBucketConfiguration {
  std::string Name;  // the container
  AzureBucketEncryptionConfiguration EncryptionConfiguration;
  AzureBucketGeneralConfiguration GeneralConfiguration;
  bool operator==(const AzureBucketConfiguration&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("name", self.Name);
    v("encryptionConfiguration", self.EncryptionConfiguration);
    v("generalConfiguration", self.GeneralConfiguration);
  }
};

// Sink type "AZURE".
struct BackupAzureSinkParameters {
  std::string SubscriptionId;
  std::string ResourceGroup;
  AzureBucketConfiguration ContainerConfiguration;
  std::string BackupPrefix;

  base::Status Validate() const { return base::Ok(); }
  bool operator==(const BackupAzureSinkParameters&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("subscriptionId", self.SubscriptionId);
    v("resourceGroup", self.ResourceGroup);
    v("containerConfiguration", self.ContainerConfiguration);
    v("backupPrefix", self.BackupPrefix);
  }
};

// ---- local directory (tests) ----

// Sink type "DOCKER".
struct BackupDockerSinkParameters {
  std::string TestParameter;

  // Fails with "TestParameter cannot be empty".
  base::Status Validate() const;
  bool operator==(const BackupDockerSinkParameters&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("TestParameter", self.TestParameter);
  }
};

// One sink parameter record of the four kinds, or none (a backup that names
// no parameters). Held by value; copies are independent.
class SinkParameters {
 public:
  using Kinds = std::variant<std::monostate, BackupS3SinkParameters, BackupGCSSinkParameters,
                             BackupAzureSinkParameters, BackupDockerSinkParameters>;

  SinkParameters() = default;
  SinkParameters(BackupS3SinkParameters p) : v_(std::move(p)) {}      // NOLINT
  SinkParameters(BackupGCSSinkParameters p) : v_(std::move(p)) {}     // NOLINT
  SinkParameters(BackupAzureSinkParameters p) : v_(std::move(p)) {}   // NOLINT
  SinkParameters(BackupDockerSinkParameters p) : v_(std::move(p)) {}  // NOLINT

  // Whether a record is held.
  bool has_value() const { return v_.index() != 0; }
  explicit operator bool() const { return has_value(); }

  // The held record when it is of kind T, else null.
  template <class T>
  const T* As() const { return std::get_if<T>(&v_); }
  template <class T>
  T* As() { return std::get_if<T>(&v_); }
  const Kinds& kinds() const { return v_; }

  // The held record's own check. Holding none is an error ("sink parameters
  // are nil"); callers that accept none check has_value() first.
  base::Status Validate() const;

  // JSON: the held record's object with its own keys, or null.
  void WriteJson(base::json::Writer& w) const;
  // The JSON text of WriteJson.
  std::string Encode() const;

  // %v: the record's values in braces, or "<nil>".
  std::string String() const;

  bool operator==(const SinkParameters&) const = default;

 private:
  Kinds v_;
};

}  // namespace merrow::agent_state::backup_parameters
