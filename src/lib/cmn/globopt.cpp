// Cell global options (see globopt.h): one process-wide variable per keyword of the
// options message, filled by GlobalDispatch.
//
// GLOBOPT_OPTIONS below is the one list of the options, in dispatch order, with each
// one's kind, default and range; it both defines the variables (holding their defaults
// before any message arrives) and builds the dispatch table. Add an option there only.
// The message comes from a peer: it is parsed through a local StrMsg context within its
// received size, and every value is checked before it reaches a variable.
#include "cmn/globopt.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/mediatab.h"
#include "cmn/nametext.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "cmn/version.h"

// CMN_SOURCE_ID comes from cmnsrc.h and takes this file's path as its argument.
CMN_SOURCE_ID("lib/cmn/globopt.cpp");

// Kinds: SECTION(title) starts a traced section. FLAG is a range of 0..1. RANGE_EXT and
// TEXT_EXT are options whose variable another module defines. WAIT is a pair "<kw>Sec"
// (seconds, 0 and above) then "<kw>" (minutes, overriding), whose default is another
// option's result when `from` names one. ALT takes the first keyword when present, else
// the second. RANGE_TO takes its maximum, and caps its default, at another option.
#define GLOBOPT_OPTIONS                                                                            \
  OPT_SECTION("Logging")                                                                           \
  OPT_FLAG("LogCrsEvents", glLogCrsEvents, 0)                                                      \
  OPT_FLAG("EventLogMessages", glEventLogMessages, 1)                                              \
  OPT_FLAG("SmLogStartStop", glSmLogStartStop, 0)                                                  \
  OPT_FLAG("EventLogAudit", glEventLogAudit, 0)                                                    \
  OPT_FLAG("AuditLogEnable", glAuditLogEnable, 0)                                                  \
  OPT_RANGE("AuditLogRetention", glAuditLogRetention, 90, 0, 3650)                                 \
  OPT_SECTION("Limits")                                                                            \
  OPT_RANGE("MaxSessions", glMaxSessions, 200, 25, 200)                                            \
  OPT_RANGE_TO("MaxBSessions", glMaxBSessions, 5, 1, glMaxSessions)                                \
  OPT_RANGE("MaxMaPerSm", glMaxMaPerSm, 32, 1, 32)                                                 \
  OPT_RANGE("MaxDaPerMa", glMaxDaPerMa, 32, 1, 32)                                                 \
  OPT_RANGE("MaxNumberOfMirrors", glMaxNumberOfMirrors, 5, 1, 5)                                   \
  OPT_SECTION("Cell Server")                                                                       \
  OPT_INT("CrsPort", glCrsPort, -1)                                                                \
  OPT_RANGE_EXT("CheckVersions", glCheckVersions, 1, 0, 1)                                         \
  OPT_RANGE("MaxWaitForSm", glMaxWaitForSm, 120, 10, 3600)                                         \
  OPT_RANGE("SchedulerGranularity", glSchedulerGranularity, 15, 1, 1440)                           \
  OPT_TEXT("DailyMaintenanceTime", glDailyMaintenanceTime, "12:00")                                \
  OPT_TEXT("DailyCheckTime", glDailyCheckTime, "12:30")                                            \
  OPT_FLAG("DbPurgeCheck", glDbPurgeCheck, 1)                                                      \
  OPT_FLAG("DbQuickSetScan", glDbQuickSetScan, 0)                                                  \
  OPT_RANGE("MaxCrsConnections", glMaxCrsConnections, 1000, 1, 10000)                              \
  OPT_TEXT("SMTPServer", glSMTPServer, "")                                                         \
  OPT_TEXT("SMTPSenderAddress", glSMTPSenderAddress, "")                                           \
  OPT_SECTION("Media Management")                                                                  \
  OPT_MIN("MmdLockTimeout", glMmdLockTimeout, 3600)                                                \
  OPT_FLAG("InitOnLoosePolicy", glInitOnLoosePolicy, 0)                                            \
  OPT_FLAG("ReformatFreePoolMedia", glReformatFreePoolMedia, 0)                                    \
  OPT_RANGE("MmFairLimit", glMmFairLimit, 80, 0, 100)                                              \
  OPT_RANGE("FileMediumCapacity", glFileMediumCapacity, 0, 0, kIntMax)                             \
  OPT_TEXT_EXT("NonResidentLocation", glNonResidentLocation, "")                                   \
  OPT_TEXT("ClnTapeBCPrefix", glClnTapeBCPrefix, "")                                               \
  OPT_FLAG("DevDetectTree", glDevDetectTree, 0)                                                    \
  OPT_MIN("MountDelay", glMountDelay, 1800)                                                        \
  OPT_TEXT("MountScript", glMountScript, "")                                                       \
  OPT_RANGE("FreePoolDeallocFreq", glFreePoolDeallocFreq, 1, 0, 365)                               \
  OPT_FLAG("EnableSCSIReserveRelease", glEnableSCSIReserveRelease, 1)                              \
  OPT_FLAG("EnableVolSafeSupport", glEnableVolSafeSupport, 0)                                      \
  OPT_FLAG("EnableMCFCompression", glEnableMCFCompression, 1)                                      \
  OPT_SECTION("Data prot & security")                                                              \
  OPT_FLAG("OnlyValidObj", glOnlyValidObj, 0)                                                      \
  OPT_FLAG("StrictPrivacyCheck", glStrictPrivacyCheck, 0)                                          \
  OPT_FLAG("HidePrivateObj", glHidePrivateObj, 0)                                                  \
  OPT_FLAG("IncrOnProtected", glIncrOnProtected, 1)                                                \
  OPT_FLAG("UpgradeIncrToFull", glUpgradeIncrToFull, 1)                                            \
  OPT_RANGE("EnhIncrMaximumTimeSpan", glEnhIncrMaximumTimeSpan, 0, 0, 365)                         \
  OPT_FLAG("ForceFull", glForceFull, 0)                                                            \
  OPT_FLAG("BackupCatalogProtectionEqualToObject", glBackupCatalogProtectionEqualToObject, 0)      \
  OPT_RANGE("ExternalScriptMode", glExternalScriptMode, 0, 0, 2)                                   \
  OPT_INT("StrictSecurityFlags", glStrictSecurityFlags, 0)                                         \
  OPT_FLAG("StrictSecurityContingencyACL", glStrictSecurityContingencyACL, 0)                      \
  OPT_FLAG("DbPurgeExpiredOvers", glDbPurgeExpiredOvers, 1)                                        \
  OPT_FLAG("CopyDataProtectionEndtimeEqualToBackup", glCopyDataProtectionEndtimeEqualToBackup, 0)  \
  OPT_FLAG("SaveScheduleAllowed", glSaveScheduleAllowed, 1)                                        \
  OPT_FLAG("RecalculateMediumProtection", glRecalculateMediumProtection, 0)                        \
  OPT_SECTION("Session Managers")                                                                  \
  OPT_INT("SmFirstConn", glSmFirstConn, -1)                                                        \
  OPT_INT("SmPeerId", glSmPeerId, -1)                                                              \
  OPT_RANGE("SmMaxAgentStartupRetries", glSmMaxAgentStartupRetries, 2, 0, 50)                      \
  OPT_RANGE("MinDelayForConnectionRetry", glMinDelayForConnectionRetry, 10, 0, 3600)               \
  OPT_WAIT("SmWaitForNewClient", glSmWaitForNewClient, 30, nullptr)                                \
  OPT_WAIT("SmWaitForNewBackupClient", glSmWaitForNewBackupClient, 30, &glSmWaitForNewClient)      \
  OPT_WAIT("SmWaitForNewRestoreClient", glSmWaitForNewRestoreClient, 30, &glSmWaitForNewClient)    \
  OPT_WAIT("SmWaitForFirstClient", glSmWaitForFirstClient, 600, nullptr)                           \
  OPT_WAIT("SmWaitForFirstBackupClient", glSmWaitForFirstBackupClient, 600,                        \
           &glSmWaitForFirstClient)                                                                \
  OPT_WAIT("SmWaitForFirstRestoreClient", glSmWaitForFirstRestoreClient, 600,                      \
           &glSmWaitForFirstClient)                                                                \
  OPT_WAIT("SmWaitForNextRestoreClient", glSmWaitForNextRestoreClient, 30, nullptr)                \
  OPT_MIN("SmWaitForDevice", glSmWaitForDevice, 3600)                                              \
  OPT_MIN("SmWaitForDB", glSmWaitForDB, 600)                                                       \
  OPT_MIN("SmIdleTimeout", glSmIdleTimeout, 7200)                                                  \
  OPT_MIN("SmConnIdleTimeout", glSmConnIdleTimeout, 1800)                                          \
  OPT_MIN("SmDaIdleTimeout", glSmDaIdleTimeout, 3600)                                              \
  OPT_MIN("SmMaIdleTimeout", glSmMaIdleTimeout, 8400)                                              \
  OPT_RANGE("SmSendReceiveTimeout", glSmSendReceiveTimeout, 1800, 0, kIntMax)                      \
  OPT_RANGE("SmSendReceiveMonitorTimeout", glSmSendReceiveMonitorTimeout, 600, 0, kIntMax)         \
  OPT_RANGE("SmMaxAgentMessages", glSmMaxAgentMessages, 20000, 0, kIntMax)                         \
  OPT_RANGE("SmMaxMessagesPerSession", glSmMaxMessagesPerSession, 200000, 0, kIntMax)              \
  OPT_FLAG("SmAlwaysLockMinDevices", glSmAlwaysLockMinDevices, 0)                                  \
  OPT_FLAG("AbortIfMINgtDevices", glAbortIfMINgtDevices, 0)                                        \
  OPT_RANGE("SmDeviceErrorThreshold", glSmDeviceErrorThreshold, 3, 1, 100)                         \
  OPT_FLAG("ExecScriptOnPreview", glExecScriptOnPreview, 0)                                        \
  OPT_FLAG("BackupPreexecBeforeDevLock", glBackupPreexecBeforeDevLock, 0)                          \
  OPT_FLAG("PrePostExecOnEveryVolumeForHostBackup", glPrePostExecOnEveryVolumeForHostBackup, 0)    \
  OPT_FLAG("PostExecOnAbortHostBackup", glPostExecOnAbortHostBackup, 0)                            \
  OPT_MIN("ScriptOutputTimeout", glScriptOutputTimeout, 900)                                       \
  OPT_FLAG("SmDisableScript", glSmDisableScript, 0)                                                \
  OPT_FLAG("UseZorScripts", glUseZorScripts, 0)                                                    \
  OPT_TEXT("ScriptUser", glDefScriptUser, "zeraviza")                                              \
  OPT_FLAG("TreatScriptReturnAsNormal", glTreatScriptReturnAsNormal, 0)                            \
  OPT_ALT("SessSucessfulWhenNoObjectsBackedUp", "SessSuccessfulWhenNoObjectsBackedUp",             \
          glSessSuccessfulWhenNoObjectsBackedUp, 0, 0, 1)                                          \
  OPT_FLAG("SessSuccessfulWhenNoObjectsToCopyOrConsolidate",                                       \
           glSessSuccessfulWhenNoObjectsToCopyOrConsolidate, 0)                                    \
  OPT_RANGE("SessionStatusWhenNoObjectToCopy", glSessionStatusWhenNoObjectToCopy, 0, 0, 2)         \
  OPT_RANGE("SessionStatusWhenNoObjectToConsolidate", glSessionStatusWhenNoObjectToConsolidate, 0, \
            0, 2)                                                                                  \
  OPT_RANGE("SessionStatusWhenNoObjectToVerify", glSessionStatusWhenNoObjectToVerify, 0, 0, 2)     \
  OPT_FLAG("PreventDuplicateCopySession", glPreventDuplicateCopySession, 1)                        \
  OPT_RANGE("BackupDeviceIdle", glBackupDeviceIdle, 0, 0, kIntMax)                                 \
  OPT_FLAG("UseMaxConc", glUseMaxConc, 0)                                                          \
  OPT_FLAG("ALIGNEDDEFAULT", glALIGNEDDEFAULT, 0)                                                  \
  OPT_FLAG("Kz2TapeStatistics", glKz2TapeStatistics, 0)                                            \
  OPT_FLAG("Kz2HeaderCheck", glKz2HeaderCheck, 1)                                                  \
  OPT_FLAG("HostBackupExcludesApplyToSingleVolume", glHostBackupExcludesApplyToSingleVolume, 0)    \
  OPT_FLAG("HostBackupIncludesApplyToSingleVolume", glHostBackupIncludesApplyToSingleVolume, 0)    \
  OPT_FLAG("DisableTestLockonEjectEnter", glDisableTestLockonEjectEnter, 0)                        \
  OPT_FLAG("EnableTestingSessionMessages", glEnableTestingSessionMessages, 0)                      \
  OPT_FLAG("EnhIncrPromoteToFullIfNoEnhFull", glEnhIncrPromoteToFullIfNoEnhFull, 1)                \
  OPT_RANGE("CopyAutomatedMaxObjects", glCopyAutomatedMaxObjects, 500, 1, 10000)                   \
  OPT_FLAG("AbortOnObjectsMoreThanCopyAutomatedMaxObjects",                                        \
           glAbortOnObjectsMoreThanCopyAutomatedMaxObjects, 0)                                     \
  OPT_RANGE("ConsolidationAutomatedMaxObjects", glConsolidationAutomatedMaxObjects, 500, 1, 10000) \
  OPT_RANGE("CopyLockDevicesDelay", glCopyLockDevicesDelay, 0, 0, 86400)                           \
  OPT_FLAG("CopyStartPostBackupOnAbortedSession", glCopyStartPostBackupOnAbortedSession, 0)        \
  OPT_FLAG("CopyDisableBlockRepackaging", glCopyDisableBlockRepackaging, 0)                        \
  OPT_FLAG("ConsolidationStartPostBackupOnAbortedSession",                                         \
           glConsolidationStartPostBackupOnAbortedSession, 0)                                      \
  OPT_RANGE("AutomaticDeviceSelectionOrder", glAutomaticDeviceSelectionOrder, 0, 0, 2)             \
  OPT_FLAG("EnableRestoreReportStats", glEnableRestoreReportStats, 0)                              \
  OPT_FLAG("EnableDeviceFilters", glEnableDeviceFilters, 0)                                        \
  OPT_FLAG("AutoConsolidationFilterOutAllButLatestPointInTime",                                    \
           glAutoConsolidationFilterOutAllButLatestPointInTime, 0)                                 \
  OPT_FLAG("ResumableRestoreDefault", glResumableRestoreDefault, 0)                                \
  OPT_SECTION("Internal Database")                                                                 \
  OPT_RANGE("DbLoginRetries", glDbLoginRetries, 3, 1, 100)                                         \
  OPT_RANGE("DbMaxFilesFound", glDbMaxFilesFound, 50000, 1, kIntMax)                               \
  OPT_RANGE("DbFreeDiskSpace", glDbFreeDiskSpace, 50, 0, kIntMax)                                  \
  OPT_RANGE("DbFreeExtFileSpace", glDbFreeExtFileSpace, 50, 0, kIntMax)                            \
  OPT_MIN("DbIdleTimeout", glDbIdleTimeout, 1800)                                                  \
  OPT_RANGE("DbLockTries", glDbLockTries, 4, 1, 100)                                               \
  OPT_RANGE("DbLockTimeout", glDbLockTimeout, 1800, 120, 7200)                                     \
  OPT_RANGE("DbGraceLockDuration", glDbGraceLockDuration, 60, 0, 3600)                             \
  OPT_RANGE("CellResourceTimeout", glCellResourceTimeout, 7200, 0, 86400)                          \
  OPT_RANGE("DbMaxFilesInDir", glDbMaxFilesInDir, 10000, 1, kIntMax)                               \
  OPT_FLAG("DbForceImportIfPositionsExist", glDbForceImportIfPositionsExist, 0)                    \
  OPT_RANGE("PurgeBufferSize", glPurgeBufferSize, 1000, 1, kIntMax)                                \
  OPT_RANGE("ReadRate", glReadRate, 100, 1, kIntMax)                                               \
  OPT_RANGE("DeleteRate", glDeleteRate, 100, 1, kIntMax)                                           \
  OPT_RANGE("FilenamePurgeLimitPerHost", glFilenamePurgeLimitPerHost, 5000000, 0, kIntMax)         \
  OPT_RANGE("FilenamePurgeLimitTotal", glFilenamePurgeLimitTotal, 50000000, 0, kIntMax)            \
  OPT_FLAG("ConvertFilenamesInIDBDuringBackup", glConvertFilenamesInIDBDuringBackup, 0)            \
  OPT_FLAG("DbIgnoreCorruptedMaCatalog", glDbIgnoreCorruptedMaCatalog, 0)                          \
  OPT_TEXT("RecoveryIndexDir", glRecoveryIndexDir, "")                                             \
  OPT_TEXT("SessionMessagesDir", glSessionMessagesDir, "")                                         \
  OPT_HIDDEN("DbCtmpDatLimit", glDbCtmpDatLimit, -1, 0, 2)                                         \
  OPT_HIDDEN("DbCtmpExtLimit", glDbCtmpExtLimit, -1, 0, 32)                                        \
  OPT_HIDDEN("DbDirsDatLimit", glDbDirsDatLimit, -1, 0, 32)                                        \
  OPT_HIDDEN("DbFn1ExtLimit", glDbFn1ExtLimit, -1, 0, 64)                                          \
  OPT_HIDDEN("DbFn2ExtLimit", glDbFn2ExtLimit, -1, 0, 64)                                          \
  OPT_HIDDEN("DbFn3ExtLimit", glDbFn3ExtLimit, -1, 0, 64)                                          \
  OPT_HIDDEN("DbFn4ExtLimit", glDbFn4ExtLimit, -1, 0, 64)                                          \
  OPT_HIDDEN("DbFnamesDatLimit", glDbFnamesDatLimit, -1, 0, 32)                                    \
  OPT_HIDDEN("DbMbfconfDatLimit", glDbMbfconfDatLimit, -1, 0, 2)                                   \
  OPT_HIDDEN("DbObjExtLimit", glDbObjExtLimit, -1, 0, 32)                                          \
  OPT_HIDDEN("DbObjectsDatLimit", glDbObjectsDatLimit, -1, 0, 8)                                   \
  OPT_HIDDEN("DbOvExtLimit", glDbOvExtLimit, -1, 0, 32)                                            \
  OPT_HIDDEN("DbOversDatLimit", glDbOversDatLimit, -1, 0, 8)                                       \
  OPT_HIDDEN("DbPosDatLimit", glDbPosDatLimit, -1, 0, 32)                                          \
  OPT_HIDDEN("DbSesExtLimit", glDbSesExtLimit, -1, 0, 32)                                          \
  OPT_HIDDEN("DbSessionsDatLimit", glDbSessionsDatLimit, -1, 0, 8)                                 \
  OPT_HIDDEN("DbCartDatLimit", glDbCartDatLimit, -1, 0, 2)                                         \
  OPT_HIDDEN("DbCompDatLimit", glDbCompDatLimit, -1, 0, 2)                                         \
  OPT_HIDDEN("DbDevicesDatLimit", glDbDevicesDatLimit, -1, 0, 2)                                   \
  OPT_HIDDEN("DbDevicesExtLimit", glDbDevicesExtLimit, -1, 0, 4)                                   \
  OPT_HIDDEN("DbMediaDatLimit", glDbMediaDatLimit, -1, 0, 4)                                       \
  OPT_HIDDEN("DbMtoptDatLimit", glDbMtoptDatLimit, -1, 0, 2)                                       \
  OPT_HIDDEN("DbMtoptExtLimit", glDbMtoptExtLimit, -1, 0, 4)                                       \
  OPT_HIDDEN("DbPoolsDatLimit", glDbPoolsDatLimit, -1, 0, 2)                                       \
  OPT_HIDDEN("DbStoresDatLimit", glDbStoresDatLimit, -1, 0, 2)                                     \
  OPT_HIDDEN("DbStoresExtLimit", glDbStoresExtLimit, -1, 0, 4)                                     \
  OPT_HIDDEN("DbKeyLimit", glDbKeyLimit, -1, 0, 8)                                                 \
  OPT_FLAG("DcLeaveListCatalogFile", glDcLeaveListCatalogFile, 0)                                  \
  OPT_FLAG("DcEnablePerformanceLog", glDcEnablePerformanceLog, 0)                                  \
  OPT_RANGE("BrowseHistoryStart", glBrowseHistoryStart, 0, 0, kIntMax)                             \
  OPT_FLAG("BrowseMPosCache", glBrowseMPosCache, 1)                                                \
  OPT_RANGE("DCDirAllocation", glDCDirAllocation, 1, 0, 2)                                         \
  OPT_FLAG("RepositionWithinRestoredObject", glRepositionWithinRestoredObject, 1)                  \
  OPT_RANGE("MaxDCDirs", glMaxDCDirs, 50, 1, 10000)                                                \
  OPT_RANGE("DcFbCdCacheTreshold", glDcFbCdCacheTreshold, 0, 0, kIntMax)                           \
  OPT_RANGE("DcFbCdCacheMaxHoleSize", glDcFbCdCacheMaxHoleSize, 0, 0, kIntMax)                     \
  OPT_RANGE("KeepObsoleteSessions", glKeepObsoleteSessions, 0, 0, 36500)                           \
  OPT_RANGE("KeepMessages", glKeepMessages, 0, 0, 36500)                                           \
  OPT_RANGE("KeepDiskonlySessions", glKeepDiskonlySessions, 0, 0, 36500)                           \
  OPT_FLAG("PurgeDcbfOfMediumWithCopies", glPurgeDcbfOfMediumWithCopies, 0)                        \
  OPT_FLAG("QuickMediaFormat", glQuickMediaFormat, 0)                                              \
  OPT_RANGE("FormatOversPerTransaction", glFormatOversPerTransaction, 100, 1, 100000)              \
  OPT_SECTION("Miscellaneous")                                                                     \
  OPT_RANGE("VexasvStatusSleep", glVexasvStatusSleep, 60, 0, 86400)                                \
  OPT_RANGE("VexasvStatusRetry", glVexasvStatusRetry, 3, 0, 1000)                                  \
  OPT_RANGE("VexasvStatusSleepInMonitor", glVexasvStatusSleepInMonitor, 10, 0, 86400)              \
  OPT_RANGE("VexasvSelectTimeout", glVexasvSelectTimeout, 60, 0, 86400)                            \
  OPT_RANGE("EnableSANDynamicAddressing", glEnableSANDynamicAddressing, -1, -1, 1)                 \
  OPT_FLAG("UpdateSapRmanChannels", glUpdateSapRmanChannels, 0)                                    \
  OPT_TEXT("EADRImagePath", glEADRImagePath, "")                                                   \
  OPT_FLAG("SUPPRESSECHO", glSUPPRESSECHO, 0)                                                      \
  OPT_SECTION("GUI")                                                                               \
  OPT_FLAG("ShowAllMsgs", glShowAllMsgs, 0)                                                        \
  OPT_FLAG("ShowOrpDspMsg", glShowOrpDspMsg, 0)                                                    \
  OPT_FLAG("HideMethodsPerClient", glHideMethodsPerClient, 0)                                      \
  OPT_ALT("RptShowPhysicalDeviceInDeviceFlowReport", "RptDisplayPhysicalPath",                     \
          glRptShowPhysicalDeviceInDeviceFlowReport, 0, 0, 1)                                      \
  OPT_FLAG("RptDlClientsOnlyInFSNotConfigReport", glRptDlClientsOnlyInFSNotConfigReport, 0)        \
  OPT_FLAG("UsedMedAllSess", glUsedMedAllSess, 0)                                                  \
  OPT_FLAG("NoGUIRMANScriptParsing", glNoGUIRMANScriptParsing, 0)                                  \
  OPT_FLAG("UserSpecifiedMediaPriorityHasHigherImportance",                                        \
           glUserSpecifiedMediaPriorityHasHigherImportance, 0)                                     \
  OPT_FLAG("StrlenValidationForUnixCM", glStrlenValidationForUnixCM, 1)                            \
  OPT_RANGE("BindTimeout", glBindTimeout, 30, 0, 3600)                                             \
  OPT_FLAG("MonBackupObj", glMonBackupObj, 1)                                                      \
  OPT_FLAG("MonRestoreObj", glMonRestoreObj, 1)                                                    \
  OPT_FLAG("MonDeviceObj", glMonDeviceObj, 1)                                                      \
  OPT_QUOTED("MediaView", glMediaView, "Status Label Location Protection Used Total Pool")         \
  OPT_QUOTED("MagazineView", glMagazineView, "Description Location Protection Pool")               \
  OPT_QUOTED("SCSIView", glSCSIView, "Slot Status Label Protection Pool")                          \
  OPT_QUOTED("JukeboxView", glJukeboxView, "Slot Status Label Protection Pool")                    \
  OPT_QUOTED("FileLibraryView", glFileLibraryView, "Id Space Protection Pool Label")               \
  OPT_QUOTED("ExternView", glExternView, "Quality Location Owner Protection UsedSpace Pool Label") \
  OPT_QUOTED("ACSView", glACSView, "Volser Status Label Protection Pool")                          \
  OPT_QUOTED("DASView", glDASView, "Volser Status Label Protection Pool")                          \
  OPT_SECTION("JGUI/UIPROXY specific")                                                             \
  OPT_INT("MaxDisplayedObjects", glMaxDisplayedObjects, 64000)                                     \
  OPT_INT("ZombieSessionTimeout", glZombieSessionTimeout, 1440)

namespace {
// Several list entries use kIntMax as a bound, for example FileMediumCapacity. A macro's text is
// substituted only where it is expanded, so this constant only has to be declared before the two
// expansions of GLOBOPT_OPTIONS below. It does not have to come before the #define of the list.
constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();
}  // namespace

// The variables, holding their defaults until a message arrives.
#define OPT_SECTION(title)
// In this first expansion, each list entry becomes one variable definition, and section titles
// produce nothing. All integer kinds become int32_t variables initialised with the list default,
// so they hold defaults before any GlobalDispatch. OPT_MIN and OPT_WAIT defaults are in seconds:
// MmdLockTimeout's 3600 is later traced as 60 min.
#define OPT_INT(kw, var, def) int32_t var = def;
#define OPT_FLAG(kw, var, def) int32_t var = def;
#define OPT_RANGE(kw, var, def, lo, hi) int32_t var = def;
#define OPT_RANGE_TO(kw, var, def, lo, hiVar) int32_t var = def;
// RANGE_EXT and TEXT_EXT expand to nothing here. The table expansion below still takes &var for
// them, so a variable with that C name and type must be defined elsewhere for the program to link.
#define OPT_RANGE_EXT(kw, var, def, lo, hi)
#define OPT_HIDDEN(kw, var, def, lo, hi) int32_t var = def;
#define OPT_MIN(kw, var, def) int32_t var = def;
#define OPT_WAIT(kw, var, def, from) int32_t var = def;
#define OPT_ALT(kw, alt, var, def, lo, hi) int32_t var = def;
// Text options are arrays of GLOBOPT_TEXT_SIZE bytes, initialised from the default literal.
// TextRow later deduces the size from this array type, so the size is written only once.
#define OPT_TEXT(kw, var, def) char var[GLOBOPT_TEXT_SIZE] = def;
#define OPT_TEXT_EXT(kw, var, def)
#define OPT_QUOTED(kw, var, def) char var[GLOBOPT_TEXT_SIZE] = def;
extern "C" {
// The definitions are placed inside extern "C" so the variables get C linkage and unmangled names,
// the same as the functions at the end of this file.
GLOBOPT_OPTIONS
}  // extern "C"
#undef OPT_SECTION
#undef OPT_INT
#undef OPT_FLAG
#undef OPT_RANGE
#undef OPT_RANGE_TO
#undef OPT_RANGE_EXT
#undef OPT_HIDDEN
#undef OPT_MIN
#undef OPT_WAIT
#undef OPT_ALT
#undef OPT_TEXT
#undef OPT_TEXT_EXT
#undef OPT_QUOTED

namespace {

// Trace level for every line of the options report: section headings, values, and the start and
// end of GlobalDispatch.
constexpr int kLevel = GLOBOPT_TRACE_LEVEL;
// A separate level, used only when OptDispatchGetMC or OptDispatchGetDP receive something that is
// not the options message.
constexpr int kBadMsgLevel = 8;
constexpr size_t kValueMax = 1024;  // longest value of any option, bytes with its NUL
// Appended to a traced line whose keyword was present but rejected. The variable then keeps the
// value it had just been reset to.
constexpr char kInvalid[] = "  <== invalid format";

// kRange serves FLAG, RANGE, RANGE_TO and RANGE_EXT. kHidden is a range whose value is traced only
// when it differs from its default. kInt has no bounds. kMin and kWait read minutes and store
// seconds.
enum class Kind { kSection, kInt, kRange, kHidden, kMin, kWait, kAlt, kText, kQuoted };

// OptRow is one dispatch instruction per list entry. Integer kinds use value, def, min and max.
// Text kinds use text, textSize and textDefault. Each builder below fills the fields a kind does
// not use with null or zero, so DispatchRow never reads stray data.
struct OptRow {
  Kind kind;
  const char* keyword;      // section title for kSection
  const char* alternative;  // kAlt: the second spelling
  int32_t* value;
  char* text;
  size_t textSize;
  const char* textDefault;
  int32_t def, min, max;
  const int32_t* defaultFrom;  // kWait: the default is this option's result
  const int32_t* maxFrom;      // kRange: the maximum (and cap of the default)
};

// Base builder for the integer kinds and section rows. Every other builder starts from it or
// mirrors its field order, which must match the declaration order of OptRow.
constexpr OptRow Row(Kind kind, const char* keyword, int32_t* value, int32_t def, int32_t min,
                     int32_t max) {
  return {kind, keyword, nullptr, value, nullptr, 0, nullptr, def, min, max, nullptr, nullptr};
}

// N is deduced from the array reference, so textSize is always the real size of the variable.
// Passing a plain char pointer would not compile, which keeps the size from being lost.
template <size_t N>
constexpr OptRow TextRow(Kind kind, const char* keyword, char (&text)[N], const char* def) {
  return {kind, keyword, nullptr, nullptr, text, N, def, 0, 0, 0, nullptr, nullptr};
}

// The stored max of kIntMax is never used for limits: DispatchRow replaces it with *maxFrom when
// it dispatches. Because that read happens at dispatch time rather than when the table is built,
// the limit follows the value just taken from the current message.
constexpr OptRow RangeTo(const char* keyword, int32_t* value, int32_t def, int32_t min,
                         const int32_t* maxFrom) {
  OptRow r = Row(Kind::kRange, keyword, value, def, min, kIntMax);
  r.maxFrom = maxFrom;
  return r;
}

// The seconds keyword of a wait accepts 0..kIntMax. defaultFrom, when set, replaces def at
// dispatch time with the other option's freshly dispatched variable.
constexpr OptRow Wait(const char* keyword, int32_t* value, int32_t def, const int32_t* from) {
  OptRow r = Row(Kind::kWait, keyword, value, def, 0, kIntMax);
  r.defaultFrom = from;
  return r;
}

// alternative is consulted only when the first spelling is absent from the message. If both
// spellings are present, the second is ignored.
constexpr OptRow Alt(const char* keyword, const char* alternative, int32_t* value, int32_t def,
                     int32_t min, int32_t max) {
  OptRow r = Row(Kind::kAlt, keyword, value, def, min, max);
  r.alternative = alternative;
  return r;
}

// INT32_MIN is used as the lower bound of kInt rows, so any value ParseInt accepts also passes
// DispatchRange's range test.
constexpr int32_t kNoLimit = std::numeric_limits<int32_t>::min();

// The second expansion turns the same list into table rows, so variables and dispatch entries
// cannot drift apart.
#define OPT_SECTION(title) Row(Kind::kSection, title, nullptr, 0, 0, 0),
#define OPT_INT(kw, var, def) Row(Kind::kInt, kw, &var, def, kNoLimit, kIntMax),
#define OPT_FLAG(kw, var, def) Row(Kind::kRange, kw, &var, def, 0, 1),
#define OPT_RANGE(kw, var, def, lo, hi) Row(Kind::kRange, kw, &var, def, lo, hi),
#define OPT_RANGE_TO(kw, var, def, lo, hiVar) RangeTo(kw, &var, def, lo, &hiVar),
#define OPT_RANGE_EXT(kw, var, def, lo, hi) Row(Kind::kRange, kw, &var, def, lo, hi),
#define OPT_HIDDEN(kw, var, def, lo, hi) Row(Kind::kHidden, kw, &var, def, lo, hi),
// The 0 and 0 bounds of OPT_MIN rows are unused. OptDispatchMin applies its own bound of
// 0..kIntMax/60 minutes.
#define OPT_MIN(kw, var, def) Row(Kind::kMin, kw, &var, def, 0, 0),
#define OPT_WAIT(kw, var, def, from) Wait(kw, &var, def, from),
#define OPT_ALT(kw, alt, var, def, lo, hi) Alt(kw, alt, &var, def, lo, hi),
#define OPT_TEXT(kw, var, def) TextRow(Kind::kText, kw, var, def),
#define OPT_TEXT_EXT(kw, var, def) TextRow(Kind::kText, kw, var, def),
#define OPT_QUOTED(kw, var, def) TextRow(Kind::kQuoted, kw, var, def),
// Rows are dispatched in list order, and that order is load-bearing. A RANGE_TO or WAIT row reads
// another option's variable, so that option must come earlier in the list to have already been set
// from this message. For example, MaxSessions precedes MaxBSessions, and SmWaitForNewClient
// precedes its backup and restore variants.
const OptRow kOptions[] = {GLOBOPT_OPTIONS};
#undef OPT_SECTION
#undef OPT_INT
#undef OPT_FLAG
#undef OPT_RANGE
#undef OPT_RANGE_TO
#undef OPT_RANGE_EXT
#undef OPT_HIDDEN
#undef OPT_MIN
#undef OPT_WAIT
#undef OPT_ALT
#undef OPT_TEXT
#undef OPT_TEXT_EXT
#undef OPT_QUOTED

// ---- Reading the message -------------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A parse of the message in a context of its own, so that the caller's default message
// is left alone. Every field is read within the received size.
class OptionsMessage {
 public:
  // StrMsgInitL always runs before any parse attempt, so the destructor's StrMsgFreeL has an
  // initialised context even when msg is null or is some other message.
  OptionsMessage(char* msg, size_t size) {
    StrMsgInitL(&ctx_);
    // The context is valid only when msg is non-null and StrParseStartNL, bounded by the received
    // size, returns GLOBOPT_MSG_NUMBER. Otherwise every Scan on this object returns -1.
    valid_ = msg && StrParseStartNL(&ctx_, msg, size) == GLOBOPT_MSG_NUMBER;
  }
  ~OptionsMessage() { StrMsgFreeL(&ctx_); }
  OptionsMessage(const OptionsMessage&) = delete;
  OptionsMessage& operator=(const OptionsMessage&) = delete;

  bool valid() const { return valid_; }

  // Calls accept(value) for each occurrence of `keyword`, in message order (a keyword
  // without a value gives null). The count of occurrences, or -1 when the message is not
  // the options message or accept refused a value.
  template <class Accept>
  int Scan(const char* keyword, Accept&& accept) {
    // Every caller in this file builds a fresh OptionsMessage for each keyword it scans, so each
    // scan walks the whole message from its first field.
    if (!valid_) return -1;
    int count = 0;
    bool refused = false;
    for (;;) {
      // Fields are read as key/value pairs. The value is fetched before the keyword test so that
      // pairs with other keywords are skipped as a whole.
      const char* const key = StrParseNextL(&ctx_);
      if (!key) break;
      const char* const value = StrParseNextL(&ctx_);
      // Keyword matching ignores ASCII case, so "maxsessions" selects MaxSessions.
      if (StrAsciiICmp(key, keyword) == 0) {
        ++count;
        // After a refusal the walk continues, so later occurrences still reach accept, but the
        // result becomes -1. For example, with ParseInt and the pairs "A 5", "a x", "A 7", accept
        // sees 5, x and 7, and Scan returns -1 rather than 3.
        if (!value || !accept(value)) refused = true;
      }
      // A key with no value means the message has an odd field count. The walk ends there and that
      // key counts as a refused occurrence if it matches.
      if (!value) break;
    }
    // A count of 0 means the keyword is absent, which the dispatchers treat as "keep the default",
    // distinct from -1, which is treated as invalid.
    return refused ? -1 : count;
  }

 private:
  // The context belongs to this object alone, which is why the caller's own parse of the same
  // buffer is not disturbed.
  StrMsg ctx_;
  bool valid_ = false;
};

// Builds and discards a context only to check the message number. It reads nothing beyond the
// header.
bool IsOptionsMessage(char* msg, size_t size) { return OptionsMessage(msg, size).valid(); }

// "0x" + hexadecimal digits (32 bits, taken as signed) or a decimal 32-bit number, with
// blanks allowed around it.
bool ParseInt(const char* s, int32_t* out) {
  while (IsBlank(*s)) ++s;
  // Digits accumulate in 64 bits and are checked after every step, so no input length can overflow
  // v before the 32-bit bound rejects it.
  uint64_t v = 0;
  int digits = 0;
  int32_t result = 0;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    for (s += 2;; ++s, ++digits) {
      const char c = *s;
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        break;
      v = v * 16 + static_cast<uint64_t>(d);
      // Eight hexadecimal digits at most carry value. Leading zeros are harmless: "0x000000FF"
      // gives 255, while "0x100000000" is rejected.
      if (v > 0xFFFFFFFFu) return false;
    }
    // Hex is read as a 32-bit pattern, so "0xFFFFFFFF" gives -1 and "0x80000000" gives INT32_MIN.
    result = static_cast<int32_t>(static_cast<uint32_t>(v));
  } else {
    const bool negative = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    for (; *s >= '0' && *s <= '9'; ++s, ++digits) {
      v = v * 10 + static_cast<uint64_t>(*s - '0');
      // The loop allows up to 2^31 so that "-2147483648" is accepted. The positive side is
      // narrowed to 2147483647 just below.
      if (v > uint64_t{1} << 31) return false;
    }
    if (!negative && v > static_cast<uint64_t>(kIntMax)) return false;
    // Negation is done in 64 bits, where 2^31 fits, before narrowing. The result always lies
    // within int32_t here.
    result = static_cast<int32_t>(negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
  }
  // Rejects inputs with no digits, such as "", "-", "+" and a bare "0x". A sign before "0x" fails
  // too: "-0x10" stops at 'x' and is refused by the trailing check.
  if (digits == 0) return false;
  while (IsBlank(*s)) ++s;
  // Anything but blanks after the number rejects the whole value, so "12abc" and "1 2" both fail.
  if (*s != '\0') return false;
  *out = result;
  return true;
}

// Blank-separated decimal numbers, each within lo[i]..hi[i]; their count, or -1 when a
// word is not such a number or there are more than `max` of them.
int ParseNumbers(const char* s, int64_t* out, const int64_t* lo, const int64_t* hi, int max) {
  // Only decimal is accepted here. Each word is checked against the bounds for its own position,
  // and the first bad word rejects the whole value.
  int n = 0;
  for (;;) {
    while (IsBlank(*s)) ++s;
    if (*s == '\0') return n;
    // The check comes before parsing, so one word beyond `max` fails even if it is a valid number.
    // A sixth number for a media class gives -1.
    if (n == max) return -1;
    const bool negative = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    uint64_t v = 0;
    int digits = 0;
    for (; *s >= '0' && *s <= '9'; ++s, ++digits) {
      v = v * 10 + static_cast<uint64_t>(*s - '0');
      // Magnitude is capped at 32 bits, and the sign is applied afterwards. The real limits come
      // from lo and hi.
      if (v > 0xFFFFFFFFu) return -1;
    }
    // A number must end at a blank or at the end of the value, so "5x" and "-" are refused.
    if (digits == 0 || (*s != '\0' && !IsBlank(*s))) return -1;
    const int64_t value = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    // Bounds are per position. With the media-class bounds, "1 0 0 0 33" fails on the fifth word,
    // whose limit is 32.
    if (value < lo[n] || value > hi[n]) return -1;
    out[n++] = value;
  }
}

// Scans `keyword` for bounded numbers (ParseNumbers): the scan's result, with the numbers
// of the last valid value in v and their count in *given.
template <size_t N>
int ScanNumbers(char* msg, size_t size, const char* keyword, const int64_t (&lo)[N],
                const int64_t (&hi)[N], int64_t (&v)[N], int* given) {
  // Each value is parsed into a scratch array first, so a refused occurrence leaves v and *given
  // exactly as the last accepted one set them.
  OptionsMessage m(msg, size);
  return m.Scan(keyword, [&](const char* value) {
    int64_t w[N] = {};
    const int k = ParseNumbers(value, w, lo, hi, static_cast<int>(N));
    // A value made only of blanks gives k == 0 and is refused, so at least one number is always
    // present when *given is set.
    if (k < 1) return false;
    // All N entries are copied, including zeros past k. Callers must use *given, not the zeros, to
    // decide which fields were supplied.
    std::copy(w, w + N, v);
    *given = k;
    return true;
  });
}

// A text value: shorter than `size` and free of control characters.
bool CopyText(const char* value, char* out, size_t size) {
  // strnlen is bounded by size. A length equal to size means there is no terminator within the
  // room, so the value is too long. An empty value is accepted and clears the option.
  const size_t len = strnlen(value, size);
  if (len >= size) return false;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    // Rejects ASCII control characters and DEL. Bytes of 128 and above pass, so multibyte text is
    // kept.
    if (c < 32 || c == 127) return false;
  }
  // The copy includes the terminator, so out is always a complete string when this returns true.
  memcpy(out, value, len + 1);
  return true;
}

// A value in double quotes with blanks allowed around: the quoted part, non-empty.
bool CopyQuoted(const char* value, char* out, size_t size) {
  while (IsBlank(*value)) ++value;
  // The value must start, after blanks, with a double quote. For example, ` "Id Space Pool" `
  // yields Id Space Pool.
  if (*value != '"') return false;
  const char* const start = value + 1;
  // The first following quote closes the value, so the result can never contain a quote. An empty
  // pair "" is refused.
  const char* const end = strchr(start, '"');
  if (!end || end == start) return false;
  // Only blanks may follow the closing quote. `"A" B` is rejected as a whole.
  for (const char* p = end + 1; *p; ++p) {
    if (!IsBlank(*p)) return false;
  }
  const size_t len = static_cast<size_t>(end - start);
  // The quoted text plus its terminator must fit in size, so GLOBOPT_TEXT_SIZE - 1 characters is
  // the longest value kept.
  if (len >= size) return false;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(start[i]);
    if (c < 32 || c == 127) return false;
  }
  // The source is not terminated where the text ends, so the terminator is written separately
  // after the copy.
  memcpy(out, start, len);
  out[len] = '\0';
  return true;
}

// Marks a report line: '#' for a rejected value, '*' for a value different from the default or one
// that was supplied, and a blank otherwise.
const char* Marker(bool invalid, bool differs) { return invalid ? "#" : differs ? "*" : " "; }

// Every integer kind ends here. The variable is reset to def first, so an option missing from this
// message goes back to its default instead of keeping a value from an earlier message.
int DispatchRange(char* msg, size_t size, const char* keyword, int32_t* var, int32_t def,
                  int32_t min, int32_t max, bool hidden) {
  // With a null variable or keyword, nothing is written or traced and the option counts as absent.
  if (!var || !keyword) return 0;
  *var = def;
  int32_t value = 0;
  const int n = OptGetInt(msg, size, keyword, &value);
  // A bad number and an out-of-range number are handled alike. For example, MaxSessions 300
  // against 25..200 leaves the default 200, is traced with '#', and counts as 0.
  const bool invalid = n < 0 || (n > 0 && (value < min || value > max));
  if (!invalid && n > 0) *var = value;
  // Hidden options appear in the report only when they end up different from their default. A
  // plain option is always reported.
  if (!hidden || *var != def)
    DBG_PLAIN(kLevel, "%s %-25s = %d%s", Marker(invalid, *var != def), keyword, *var,
              invalid ? kInvalid : "");
  // The return value is the number of occurrences taken, which GlobalDispatch sums. An invalid
  // option adds nothing.
  return invalid ? 0 : n;
}

template <class Copy>
int DispatchText(char* msg, size_t size, const char* keyword, char* var, size_t varSize,
                 Copy copy) {
  // Unlike DispatchRange, the variable is not reset here. The kText and kQuoted cases of
  // DispatchRow reset it to the default before calling.
  if (!var || varSize == 0 || !keyword) return 0;
  static_assert(kValueMax >= size_t{GLOBOPT_TEXT_SIZE});
  // last is written only by accepted copies. It is read only when Scan returned a positive count,
  // which implies at least one copy succeeded, so its contents are always a terminated string when
  // used.
  char last[kValueMax];
  // The room is the smaller of the variable and the scratch buffer. The static_assert ensures the
  // buffer is never smaller for list options, so values that fit the variable are never cut short.
  const size_t room = std::min(varSize, sizeof last);
  OptionsMessage m(msg, size);
  const int n = m.Scan(keyword, [&](const char* value) { return copy(value, last, room); });
  const bool invalid = n < 0;
  // The comparison runs before the copy so that the '*' mark reflects a real change from the
  // current contents.
  const bool change = n > 0 && strcmp(var, last) != 0;
  // When several occurrences are accepted, the last one in the message is the one kept.
  if (n > 0) memcpy(var, last, strlen(last) + 1);
  DBG_PLAIN(kLevel, "%s %-25s = \"%s\"%s", Marker(invalid, change), keyword, var,
            invalid ? kInvalid : "");
  return invalid ? 0 : n;
}

// Dispatches one table row and returns the number of keyword occurrences it took. Section rows
// only print a heading and count 0.
int DispatchRow(char* msg, size_t size, const OptRow& row) {
  switch (row.kind) {
    case Kind::kSection:
      DBG_PLAIN(kLevel, "\n%s\n--------------", row.keyword);
      return 0;
    case Kind::kInt:
      return OptDispatchInt(msg, size, row.keyword, row.value, row.def);
    case Kind::kRange: {
      // For RANGE_TO the maximum is another option's current value, and the default is capped at
      // it. If MaxSessions became 30, then MaxBSessions 40 would be rejected and fall back to its
      // default of 5.
      int32_t max = row.max;
      int32_t def = row.def;
      if (row.maxFrom) {
        max = *row.maxFrom;
        def = std::min(def, max);
      }
      return OptDispatchIntRange(msg, size, row.keyword, row.value, def, row.min, max);
    }
    case Kind::kHidden:
      return OptDispatchIntRangeHidden(msg, size, row.keyword, row.value, row.def, row.min,
                                       row.max);
    case Kind::kMin:
      return OptDispatchMin(msg, size, row.keyword, row.value, row.def);
    case Kind::kWait: {
      // A wait is two keywords. First "<kw>Sec" sets seconds, with the default taken from the
      // source option when there is one. Then "<kw>" in minutes uses that result as its own
      // default, so minutes override seconds only when present.
      char seconds[96];
      snprintf(seconds, sizeof seconds, "%sSec", row.keyword);
      const int32_t def = row.defaultFrom ? *row.defaultFrom : row.def;
      // For example, if the message sets only SmWaitForNewClientSec 45, then
      // SmWaitForNewBackupClient also becomes 45. If the message also sets
      // SmWaitForNewBackupClient 2, that variable becomes 120.
      const int n = OptDispatchIntRange(msg, size, seconds, row.value, def, row.min, row.max);
      // Both parts are counted, so a wait given in seconds and minutes adds 2 to the total.
      return n + OptDispatchMin(msg, size, row.keyword, row.value, *row.value);
    }
    case Kind::kAlt: {
      OptionsMessage m(msg, size);
      // This probe accepts any value, so a positive count simply means the first spelling occurs.
      // A count of -1, from a valueless occurrence, selects the second spelling.
      const bool first = m.Scan(row.keyword, [](const char*) { return true; }) > 0;
      return OptDispatchIntRange(msg, size, first ? row.keyword : row.alternative, row.value,
                                 row.def, row.min, row.max);
    }
    case Kind::kText:
      // The text is reset to its default before the dispatch, matching the reset DispatchRange
      // does for integers. snprintf keeps the copy within the variable and terminated.
      snprintf(row.text, row.textSize, "%s", row.textDefault);
      return OptDispatchStr(msg, size, row.keyword, row.text, row.textSize);
    case Kind::kQuoted:
      snprintf(row.text, row.textSize, "%s", row.textDefault);
      return OptDispatchQuotedStr(msg, size, row.keyword, row.text, row.textSize);
  }
  return 0;
}

}  // namespace

extern "C" {

// Returns the count of occurrences, or -1 when the message is not the options message, an
// occurrence is not an integer, or the keyword is null. *value is written only for a positive
// count and then holds the last occurrence's value.
int OptGetInt(char* msg, size_t size, const char* keyword, int32_t* value) {
  if (!keyword) return -1;
  int32_t last = 0;
  OptionsMessage m(msg, size);
  const int n = m.Scan(keyword, [&last](const char* v) { return ParseInt(v, &last); });
  if (n > 0 && value) *value = last;
  return n;
}

// No range check beyond what ParseInt enforces. Any 32-bit integer, including a 0x pattern, is
// stored.
int OptDispatchInt(char* msg, size_t size, const char* keyword, int32_t* var, int32_t def) {
  return DispatchRange(msg, size, keyword, var, def, kNoLimit, kIntMax, false);
}

int OptDispatchIntRange(char* msg, size_t size, const char* keyword, int32_t* var, int32_t def,
                        int32_t min, int32_t max) {
  return DispatchRange(msg, size, keyword, var, def, min, max, false);
}

// Same checks as OptDispatchIntRange; only the trace differs.
int OptDispatchIntRangeHidden(char* msg, size_t size, const char* keyword, int32_t* var,
                              int32_t def, int32_t min, int32_t max) {
  return DispatchRange(msg, size, keyword, var, def, min, max, true);
}

// The value is read in minutes and stored in seconds. def is in seconds.
int OptDispatchMin(char* msg, size_t size, const char* keyword, int32_t* var, int32_t def) {
  if (!var || !keyword) return 0;
  *var = def;
  int32_t minutes = 0;
  const int n = OptGetInt(msg, size, keyword, &minutes);
  // The upper bound of kIntMax / 60 is 35791394 minutes, the most that fits in int32_t once
  // multiplied by 60. Negative minutes are rejected.
  const bool invalid = n < 0 || (n > 0 && (minutes < 0 || minutes > kIntMax / 60));
  // For example, MmdLockTimeout 90 stores 5400.
  if (!invalid && n > 0) *var = minutes * 60;
  // The report shows minutes. A seconds value that is not a whole number of minutes is shown
  // rounded down, so 45 seconds appears as 0 min.
  DBG_PLAIN(kLevel, "%s %-25s = %d min%s", Marker(invalid, *var != def), keyword, *var / 60,
            invalid ? kInvalid : "");
  return invalid ? 0 : n;
}

int OptDispatchStr(char* msg, size_t size, const char* keyword, char* var, size_t varSize) {
  return DispatchText(msg, size, keyword, var, varSize, CopyText);
}

int OptDispatchQuotedStr(char* msg, size_t size, const char* keyword, char* var, size_t varSize) {
  return DispatchText(msg, size, keyword, var, varSize, CopyQuoted);
}

// Updates the media-class table in place from "MC_<classNo>" keywords. The fields are not reset,
// so a class absent from this message keeps what it had. A class whose value is rejected also
// keeps its fields.
int OptDispatchGetMC(char* msg, size_t size) {
  if (!IsOptionsMessage(msg, size)) {
    DBG_PLAIN(kBadMsgLevel, "OptDispatchGetMC: bad MSG\n");
    return 0;
  }
  // visible, months, overwrites, size in KB, concurrency
  static const int64_t kLo[] = {0, 0, 0, 0, 1};
  // The month limit is kIntMax / MM_MONTH_SECONDS, so months times MM_MONTH_SECONDS always fits in
  // int32_t. Size may use the full unsigned 32-bit range because it is stored as uint32_t.
  // Concurrency must be 1..32.
  static const int64_t kHi[] = {1, kIntMax / MM_MONTH_SECONDS, kIntMax, 0xFFFFFFFFu, 32};
  int total = 0;
  // The loop walks until the entry whose classNo is MM_CLASS_UNKNOWN, which must end the
  // mediaClasses array.
  for (MmMediaClass* mc = mediaClasses; mc->classNo != MM_CLASS_UNKNOWN; ++mc) {
    char keyword[32];
    snprintf(keyword, sizeof keyword, "MC_%d", mc->classNo);
    int64_t v[5] = {};
    int given = 0;
    const int n = ScanNumbers(msg, size, keyword, kLo, kHi, v, &given);
    if (n > 0) {
      mc->visible = static_cast<int32_t>(v[0]);
      // Months and overwrites are taken only as a pair. "MC_3 1 6" sets visible and ignores the 6,
      // while "MC_3 1 6 250" also sets ageLimit to 6 months and overwriteLimit to 250.
      if (given >= 3) {
        mc->ageLimit = static_cast<int32_t>(v[1] * MM_MONTH_SECONDS);
        mc->overwriteLimit = static_cast<int32_t>(v[2]);
      }
      if (given >= 4) mc->defaultSize = static_cast<uint32_t>(v[3]);
      if (given >= 5) mc->concurrency = static_cast<int32_t>(v[4]);
      total += n;
    }
    // The line is traced for every class, whether or not the message mentions it. The '*' mark
    // here means "supplied", not "changed".
    DBG_PLAIN(kLevel, "%s %-25s = %d %d %d %u %d%s", Marker(n<0, n> 0), keyword, mc->visible,
              mc->ageLimit / MM_MONTH_SECONDS, mc->overwriteLimit, mc->defaultSize, mc->concurrency,
              n < 0 ? kInvalid : "");
  }
  return total;
}

// Updates the device-policy table in place from "DP_<policy>" keywords, with the same no-reset
// rule as media classes.
int OptDispatchGetDP(char* msg, size_t size) {
  if (!IsOptionsMessage(msg, size)) {
    DBG_PLAIN(kBadMsgLevel, "OptDispatchGetDP: bad MSG\n");
    return 0;
  }
  // visible, supported media-class mask
  static const int64_t kLo[] = {0, std::numeric_limits<int32_t>::min()};
  static const int64_t kHi[] = {1, kIntMax};
  int total = 0;
  // The loop walks until the entry whose policy is MM_POLICY_UNKNOWN, which must end the
  // devPolicies array.
  for (MmDevPolicy* dp = devPolicies; dp->policy != MM_POLICY_UNKNOWN; ++dp) {
    char keyword[32];
    snprintf(keyword, sizeof keyword, "DP_%d", dp->policy);
    int64_t v[2] = {};
    int given = 0;
    const int n = ScanNumbers(msg, size, keyword, kLo, kHi, v, &given);
    if (n > 0) {
      dp->visible = static_cast<int32_t>(v[0]);
      // The mask is reinterpreted as an unsigned bit pattern: -1 gives 0xFFFFFFFF and -2147483648
      // gives 0x80000000.
      if (given >= 2) dp->mediaMask = static_cast<uint32_t>(static_cast<int32_t>(v[1]));
      total += n;
    }
    DBG_PLAIN(kLevel, "%s %-25s = %d 0x%X%s", Marker(n<0, n> 0), keyword, dp->visible,
              dp->mediaMask, n < 0 ? kInvalid : "");
  }
  return total;
}

// Applies one options message to every cell global and returns the total number of keyword
// occurrences taken. Options absent from the message, or rejected, return to their list defaults,
// while media classes and device policies keep their earlier values. A message that is not the
// options message therefore resets all list options.
int GlobalDispatch(char* msg, size_t size) {
  DBG_PLAIN(kLevel, "GlobalDispatch");
  DBG_PLAIN(kLevel, "\n\nParsing global options:");
  int total = 0;
  // Rows run strictly in list order, which RANGE_TO and WAIT rows rely on. Each row scans the
  // message again from the start.
  for (const OptRow& row : kOptions) total += DispatchRow(msg, size, row);
  // Media classes and device policies are applied after all list options and do not depend on
  // them.
  total += OptDispatchGetMC(msg, size);
  total += OptDispatchGetDP(msg, size);
  DBG_PLAIN(kLevel, "Globals updated!");
  return total;
}

}  // extern "C"
