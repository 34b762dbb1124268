// The methods of the five follower services, in schema order, as lists that
// the server bases, the service adapters and the clients expand:
//   X(Method, Request, Reply)
// with Request and Reply the message names of proto/fa_v1.proto. Every
// method is unary. Keep each list in step with the schema; the tests compare
// them with the linked service descriptors.
#pragma once

#define MERROW_FA_V1_CLUSTER_METHODS(X)                  \
  X(Ping, Empty, GenericReply)                           \
  X(GetAgentInfo, Empty, GetAgentInfoReply)              \
  X(StopAgent, StopAgentParams, GenericReply)            \
  X(InstallNewVirelo, InstallNewSoftwareParams, GenericReply) \
  X(InstallNewAgent, InstallNewSoftwareParams, GenericReply)  \
  X(GetVireloVersionInstalled, Empty, GetSoftwareVersionReply) \
  X(PostInit, PostInitParams, GenericReply)              \
  X(GetVmData, Empty, GetVmDataReply)

#define MERROW_FA_V1_API_METHODS(X) X(BenchmarkConfiguration, ApiBenchmarkConfigParams, GenericReply)

#define MERROW_FA_V1_MGMD_METHODS(X)                     \
  X(Start, StartMgmdParams, GenericReply)                \
  X(Stop, Empty, GenericReply)                           \
  X(GetNodeStatus, GetNodeStatusParams, GetNodeStatusReply) \
  X(GetAllNodesStatus, Empty, GetAllNodesStatusReply)    \
  X(SaveConfigIni, ConfigIni, GenericReply)              \
  X(ParseConfigIni, Empty, ConfigIniReply)               \
  X(CreateBackup, CreateBackupParams, GenericReply)      \
  X(ChangeNode, ChangeNodeParams, GenericReply)          \
  X(ShutdownCluster, ShutdownClusterParams, GenericReply)

#define MERROW_FA_V1_NDBD_METHODS(X)                     \
  X(DeleteBackup, BackupParams, GenericReply)            \
  X(Start, StartNdbdParams, GenericReply)                \
  X(Stop, Empty, GenericReply)                           \
  X(UploadBackup, UploadBackupParams, GenericReply)      \
  X(RestoreMetadata, RestoreBackupParams, GenericReply)  \
  X(PrepareRestoreData, PrepareRestoreParams, GenericReply) \
  X(RestoreData, RestoreBackupParams, GenericReply)      \
  X(RebuildIndexes, RestoreBackupParams, GenericReply)

#define MERROW_FA_V1_MYSQLD_METHODS(X)                   \
  X(CreateUser, CreateMysqlUserParams, GenericReply)     \
  X(BackupMetadata, MySQLBackupParams, BackupReply)      \
  X(PrepareRestoreBackupMetadata, MySQLdPrepareBackupRestoreParams, GenericReply) \
  X(RestoreMetadata, MySQLRestoreBackupParams, GenericReply) \
  X(RestoreBackedUpUsers, BackupParams, GenericReply)    \
  X(Start, MySQLdStartParams, GenericReply)              \
  X(CheckStatus, Empty, CheckMysqldStatusReply)          \
  X(Stop, StopMySQLdParams, GenericReply)                \
  X(CheckAllTablesInSchema, Empty, GenericReply)         \
  X(ReregisterMySQLdConsul, Empty, ReregisterMySQLdConsulReply) \
  X(DeregisterMySQLdConsul, Empty, DeregisterMySQLdConsulReply)

// Every service: X(Service, METHOD_LIST) with Service the schema's name.
#define MERROW_FA_V1_SERVICES(X)         \
  X(Cluster, MERROW_FA_V1_CLUSTER_METHODS) \
  X(Api, MERROW_FA_V1_API_METHODS)       \
  X(Mgmd, MERROW_FA_V1_MGMD_METHODS)     \
  X(Ndbd, MERROW_FA_V1_NDBD_METHODS)     \
  X(Mysqld, MERROW_FA_V1_MYSQLD_METHODS)
