// Cell global options: the settings the central host holds for all the product's programs.
//
// They arrive as one text message numbered 120 (GLOBOPT_MSG_NUMBER) whose fields after the
// number come in pairs: keyword, value. Keywords compare without regard to case; when a
// keyword occurs more than once the last value wins. GlobalDispatch reads every known
// keyword into the process-wide variable below (gl + keyword), applying the keyword's
// default, range and unit; an absent or invalid value leaves the default. Every setting
// is traced at level 20.
//
// The message text comes from a peer: every function takes it with the size it was
// received in (0 only for a text this process built itself), and no field is read beyond
// that size.
//
// The agents of this system consume one option: glDefScriptUser, the default script user
// ("ScriptUser"). The script runner switches a script child to it when the user asked for
// does not exist on this host. The other options serve the central host's programs.
// Set by this module but declared elsewhere: glCheckVersions ("CheckVersions", version.h)
// and glNonResidentLocation ("NonResidentLocation", nametext.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

enum {
  GLOBOPT_MSG_NUMBER = 120,  // the options message
  GLOBOPT_TRACE_LEVEL = 20,  // every option's setting
  GLOBOPT_TEXT_SIZE = 256,   // text options, bytes with the final NUL
};

// ---- Reading one keyword ------------------------------------------------------------
// Each dispatch first gives the variable its default, then the (last) value when the
// keyword is present and every value given for it is valid. Result: the number of
// occurrences of the keyword, 0 when it is absent or a value is invalid. Traced at level
// 20 as "<marker> <keyword padded to 25> = <value>", the marker being "#" for an invalid
// value (the line then ends "  <== invalid format"), "*" when the result differs from the
// default and a blank otherwise. A message that is not number 120 is invalid for every
// keyword.

// Occurrences of `keyword` with the last value in `*value`; 0 when absent; -1 when the
// message is not number 120 or a value is neither "0x" + hexadecimal digits (32 bits,
// taken as a signed number) nor a decimal 32-bit number. Blanks around a value are allowed,
// nothing else.
int OptGetInt(char* msg, size_t size, const char* keyword, int32_t* value);
int OptDispatchInt(char* msg, size_t size, const char* keyword, int32_t* var, int32_t def);
// A value outside min..max is invalid.
int OptDispatchIntRange(char* msg, size_t size, const char* keyword, int32_t* var, int32_t def,
                        int32_t min, int32_t max);
// As OptDispatchIntRange, traced only when the result differs from the default.
int OptDispatchIntRangeHidden(char* msg, size_t size, const char* keyword, int32_t* var,
                              int32_t def, int32_t min, int32_t max);
// The value is in minutes and stored in seconds; `def` is in seconds. A negative value, or
// one whose seconds do not fit 32 bits, is invalid. Traced in minutes ("= %d min").
int OptDispatchMin(char* msg, size_t size, const char* keyword, int32_t* var, int32_t def);
// The last value replaces the text in `var` (`varSize` bytes). A value that does not fit
// or holds a control character is invalid and leaves the text as it was.
int OptDispatchStr(char* msg, size_t size, const char* keyword, char* var, size_t varSize);
// As OptDispatchStr; the value must be a non-empty text in double quotes, with blanks
// allowed before and after; the quoted part replaces the text.
int OptDispatchQuotedStr(char* msg, size_t size, const char* keyword, char* var, size_t varSize);
// Media-class settings "MC_<class>" = "visible months overwrites sizeKB concurrency" for
// every row of mediaClasses (mediatab.h). The months and overwrites are taken only when at
// least three numbers are given, the size with four, the concurrency with five. Valid:
// visible 0 or 1, months 0..828, overwrites 0 and above, concurrency 1..32. The number of
// entries found; a message that is not number 120 gives 0 (traced at level 8).
int OptDispatchGetMC(char* msg, size_t size);
// Device-policy settings "DP_<policy>" = "visible mediaMask" for every row of devPolicies;
// the mask is taken when given. Results as OptDispatchGetMC.
int OptDispatchGetDP(char* msg, size_t size);
// Reads every option of the message (text options first return to their defaults), then
// the media-class and device-policy settings; the sum of all occurrences found.
int GlobalDispatch(char* msg, size_t size);

// ---- The options ----------------------------------------------------------------------
// Integer options are int32_t; minutes options hold seconds. Text options hold
// GLOBOPT_TEXT_SIZE bytes.

// Logging
extern int32_t glLogCrsEvents;
extern int32_t glEventLogMessages;
extern int32_t glSmLogStartStop;
extern int32_t glEventLogAudit;
extern int32_t glAuditLogEnable;
extern int32_t glAuditLogRetention;
// Limits
extern int32_t glMaxSessions;
extern int32_t glMaxBSessions;
extern int32_t glMaxMaPerSm;
extern int32_t glMaxDaPerMa;
extern int32_t glMaxNumberOfMirrors;
// Cell Server (glCheckVersions: version.h)
extern int32_t glCrsPort;
extern int32_t glMaxWaitForSm;
extern int32_t glSchedulerGranularity;
extern char glDailyMaintenanceTime[GLOBOPT_TEXT_SIZE];
extern char glDailyCheckTime[GLOBOPT_TEXT_SIZE];
extern int32_t glDbPurgeCheck;
extern int32_t glDbQuickSetScan;
extern int32_t glMaxCrsConnections;
extern char glSMTPServer[GLOBOPT_TEXT_SIZE];
extern char glSMTPSenderAddress[GLOBOPT_TEXT_SIZE];
// Media Management (glNonResidentLocation: nametext.h)
extern int32_t glMmdLockTimeout;
extern int32_t glInitOnLoosePolicy;
extern int32_t glReformatFreePoolMedia;
extern int32_t glMmFairLimit;  // percent of a limit at which a medium becomes fair
extern int32_t glFileMediumCapacity;
extern char glClnTapeBCPrefix[GLOBOPT_TEXT_SIZE];  // label prefix of cleaning tapes; "" none
extern int32_t glDevDetectTree;
extern int32_t glMountDelay;
extern char glMountScript[GLOBOPT_TEXT_SIZE];
extern int32_t glFreePoolDeallocFreq;
extern int32_t glEnableSCSIReserveRelease;
extern int32_t glEnableVolSafeSupport;
extern int32_t glEnableMCFCompression;
// Data protection and security
extern int32_t glOnlyValidObj;
extern int32_t glStrictPrivacyCheck;
extern int32_t glHidePrivateObj;
extern int32_t glIncrOnProtected;
extern int32_t glUpgradeIncrToFull;
extern int32_t glEnhIncrMaximumTimeSpan;
extern int32_t glForceFull;
extern int32_t glBackupCatalogProtectionEqualToObject;
extern int32_t glExternalScriptMode;
extern int32_t glStrictSecurityFlags;
extern int32_t glStrictSecurityContingencyACL;
extern int32_t glDbPurgeExpiredOvers;
extern int32_t glCopyDataProtectionEndtimeEqualToBackup;
extern int32_t glSaveScheduleAllowed;
extern int32_t glRecalculateMediumProtection;
// Session Managers
extern int32_t glSmFirstConn;
extern int32_t glSmPeerId;
extern int32_t glSmMaxAgentStartupRetries;
extern int32_t glMinDelayForConnectionRetry;
extern int32_t glSmWaitForNewClient;  // seconds ("...Sec", or minutes without it)
extern int32_t glSmWaitForNewBackupClient;
extern int32_t glSmWaitForNewRestoreClient;
extern int32_t glSmWaitForFirstClient;
extern int32_t glSmWaitForFirstBackupClient;
extern int32_t glSmWaitForFirstRestoreClient;
extern int32_t glSmWaitForNextRestoreClient;
extern int32_t glSmWaitForDevice;
extern int32_t glSmWaitForDB;
extern int32_t glSmIdleTimeout;
extern int32_t glSmConnIdleTimeout;
extern int32_t glSmDaIdleTimeout;
extern int32_t glSmMaIdleTimeout;
extern int32_t glSmSendReceiveTimeout;
extern int32_t glSmSendReceiveMonitorTimeout;
extern int32_t glSmMaxAgentMessages;
extern int32_t glSmMaxMessagesPerSession;
extern int32_t glSmAlwaysLockMinDevices;
extern int32_t glAbortIfMINgtDevices;
extern int32_t glSmDeviceErrorThreshold;
extern int32_t glExecScriptOnPreview;
extern int32_t glBackupPreexecBeforeDevLock;
extern int32_t glPrePostExecOnEveryVolumeForHostBackup;
extern int32_t glPostExecOnAbortHostBackup;
extern int32_t glScriptOutputTimeout;
extern int32_t glSmDisableScript;
extern int32_t glUseZorScripts;
// "ScriptUser": the user a script runs as when the user asked for does not exist on this
// host (read by the script runner's user switch). Default "zeraviza".
extern char glDefScriptUser[GLOBOPT_TEXT_SIZE];
extern int32_t glTreatScriptReturnAsNormal;
// "SessSucessfulWhenNoObjectsBackedUp", else "SessSuccessfulWhenNoObjectsBackedUp".
extern int32_t glSessSuccessfulWhenNoObjectsBackedUp;
extern int32_t glSessSuccessfulWhenNoObjectsToCopyOrConsolidate;
extern int32_t glSessionStatusWhenNoObjectToCopy;
extern int32_t glSessionStatusWhenNoObjectToConsolidate;
extern int32_t glSessionStatusWhenNoObjectToVerify;
extern int32_t glPreventDuplicateCopySession;
extern int32_t glBackupDeviceIdle;
extern int32_t glUseMaxConc;
extern int32_t glALIGNEDDEFAULT;
extern int32_t glKz2TapeStatistics;
extern int32_t glKz2HeaderCheck;
extern int32_t glHostBackupExcludesApplyToSingleVolume;
extern int32_t glHostBackupIncludesApplyToSingleVolume;
extern int32_t glDisableTestLockonEjectEnter;
extern int32_t glEnableTestingSessionMessages;
extern int32_t glEnhIncrPromoteToFullIfNoEnhFull;
extern int32_t glCopyAutomatedMaxObjects;
extern int32_t glAbortOnObjectsMoreThanCopyAutomatedMaxObjects;
extern int32_t glConsolidationAutomatedMaxObjects;
extern int32_t glCopyLockDevicesDelay;
extern int32_t glCopyStartPostBackupOnAbortedSession;
extern int32_t glCopyDisableBlockRepackaging;
extern int32_t glConsolidationStartPostBackupOnAbortedSession;
extern int32_t glAutomaticDeviceSelectionOrder;
extern int32_t glEnableRestoreReportStats;
extern int32_t glEnableDeviceFilters;
extern int32_t glAutoConsolidationFilterOutAllButLatestPointInTime;
extern int32_t glResumableRestoreDefault;
// Internal Database
extern int32_t glDbLoginRetries;
extern int32_t glDbMaxFilesFound;
extern int32_t glDbFreeDiskSpace;
extern int32_t glDbFreeExtFileSpace;
extern int32_t glDbIdleTimeout;
extern int32_t glDbLockTries;
extern int32_t glDbLockTimeout;
extern int32_t glDbGraceLockDuration;
extern int32_t glCellResourceTimeout;
extern int32_t glDbMaxFilesInDir;
extern int32_t glDbForceImportIfPositionsExist;
extern int32_t glPurgeBufferSize;
extern int32_t glReadRate;
extern int32_t glDeleteRate;
extern int32_t glFilenamePurgeLimitPerHost;
extern int32_t glFilenamePurgeLimitTotal;
extern int32_t glConvertFilenamesInIDBDuringBackup;
extern int32_t glDbIgnoreCorruptedMaCatalog;
extern char glRecoveryIndexDir[GLOBOPT_TEXT_SIZE];
extern char glSessionMessagesDir[GLOBOPT_TEXT_SIZE];
// Database file size limits: -1 unless set (hidden options).
extern int32_t glDbCtmpDatLimit;
extern int32_t glDbCtmpExtLimit;
extern int32_t glDbDirsDatLimit;
extern int32_t glDbFn1ExtLimit;
extern int32_t glDbFn2ExtLimit;
extern int32_t glDbFn3ExtLimit;
extern int32_t glDbFn4ExtLimit;
extern int32_t glDbFnamesDatLimit;
extern int32_t glDbMbfconfDatLimit;
extern int32_t glDbObjExtLimit;
extern int32_t glDbObjectsDatLimit;
extern int32_t glDbOvExtLimit;
extern int32_t glDbOversDatLimit;
extern int32_t glDbPosDatLimit;
extern int32_t glDbSesExtLimit;
extern int32_t glDbSessionsDatLimit;
extern int32_t glDbCartDatLimit;
extern int32_t glDbCompDatLimit;
extern int32_t glDbDevicesDatLimit;
extern int32_t glDbDevicesExtLimit;
extern int32_t glDbMediaDatLimit;
extern int32_t glDbMtoptDatLimit;
extern int32_t glDbMtoptExtLimit;
extern int32_t glDbPoolsDatLimit;
extern int32_t glDbStoresDatLimit;
extern int32_t glDbStoresExtLimit;
extern int32_t glDbKeyLimit;
extern int32_t glDcLeaveListCatalogFile;
extern int32_t glDcEnablePerformanceLog;
extern int32_t glBrowseHistoryStart;
extern int32_t glBrowseMPosCache;
extern int32_t glDCDirAllocation;
extern int32_t glRepositionWithinRestoredObject;
extern int32_t glMaxDCDirs;
extern int32_t glDcFbCdCacheTreshold;
extern int32_t glDcFbCdCacheMaxHoleSize;
extern int32_t glKeepObsoleteSessions;
extern int32_t glKeepMessages;
extern int32_t glKeepDiskonlySessions;
extern int32_t glPurgeDcbfOfMediumWithCopies;
extern int32_t glQuickMediaFormat;
extern int32_t glFormatOversPerTransaction;
// Miscellaneous
extern int32_t glVexasvStatusSleep;
extern int32_t glVexasvStatusRetry;
extern int32_t glVexasvStatusSleepInMonitor;
extern int32_t glVexasvSelectTimeout;
extern int32_t glEnableSANDynamicAddressing;
extern int32_t glUpdateSapRmanChannels;
extern char glEADRImagePath[GLOBOPT_TEXT_SIZE];
extern int32_t glSUPPRESSECHO;
// GUI ("...View": the columns of a list view, blank-separated)
extern int32_t glShowAllMsgs;
extern int32_t glShowOrpDspMsg;
extern int32_t glHideMethodsPerClient;
// "RptShowPhysicalDeviceInDeviceFlowReport", else "RptDisplayPhysicalPath".
extern int32_t glRptShowPhysicalDeviceInDeviceFlowReport;
extern int32_t glRptDlClientsOnlyInFSNotConfigReport;
extern int32_t glUsedMedAllSess;
extern int32_t glNoGUIRMANScriptParsing;
extern int32_t glUserSpecifiedMediaPriorityHasHigherImportance;
extern int32_t glStrlenValidationForUnixCM;
extern int32_t glBindTimeout;
extern int32_t glMonBackupObj;
extern int32_t glMonRestoreObj;
extern int32_t glMonDeviceObj;
extern char glMediaView[GLOBOPT_TEXT_SIZE];
extern char glMagazineView[GLOBOPT_TEXT_SIZE];
extern char glSCSIView[GLOBOPT_TEXT_SIZE];
extern char glJukeboxView[GLOBOPT_TEXT_SIZE];
extern char glFileLibraryView[GLOBOPT_TEXT_SIZE];
extern char glExternView[GLOBOPT_TEXT_SIZE];
extern char glACSView[GLOBOPT_TEXT_SIZE];
extern char glDASView[GLOBOPT_TEXT_SIZE];
// JGUI/UIPROXY specific
extern int32_t glMaxDisplayedObjects;
extern int32_t glZombieSessionTimeout;

}  // extern "C"
