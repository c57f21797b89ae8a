// Storage Management Services libraries (our stand-in for the requester and utility
// libraries that reach the target service agents of an OES host), built as the shared
// library libnwsms.so that libnwsmsglue and the OES plug-ins link.
//
// libnwsmsglue and the OES plug-ins call these functions; nothing else does. Every call
// returns 0 or a 32-bit completion code (high half 0xFFFD target service, 0xFFFE
// requester, 0xFFFF SMS utilities). The stand-in is an in-process simulated target
// service over a directory tree: the TSA "<host>.Linux File System" (also reached as
// "<host>.NetWare Cluster File System") lists the files and directories below a root
// directory, and "<host>.GroupWise System" lists the directories of that root as
// GroupWise resources. The root is the setting KZ2SMSROOT (default "/"), opened when a TSA
// connection is made and held with it (a root that cannot be opened: no TSA); every data
// set is reached below that descriptor with no symbolic link followed on any level of its
// path. A volume prefix ("VOL:") is recognised at the start of a name only; every other
// ':' is an ordinary character. Single-threaded, like its callers.
//
// Objects that are neither files, directories nor symbolic links (FIFOs, sockets,
// devices) are listed by scans but never opened: opening one for backup answers
// NWSMTS_UNSUPPORTED_DATA_SET, and no data set is ever opened with a call that could
// wait (a restore never writes into anything but a regular file it opened itself).
//
// Data-set stream. What NWSMTSReadDataSet returns and NWSMTSWriteDataSet takes is a
// sequence of fields, each an 8-byte header {u32 field id, u32 data size} (little-endian)
// followed by the data, readable with SMDFGetNextField:
//   SMS_FID_BEGIN   (0x8001) 4 bytes "VXSD": the stream starts
//   SMS_FID_NAME    (0x8005) the data set's name as the target service named it in the
//                   scan ("/vol/dir/file"; no NUL). A restore puts the data set where its
//                   open named it, never where this field says.
//   SMS_FID_OBJECT  (0x8002) 16 bytes: u32 kind (0 file, 1 directory, 2 symbolic link),
//                   u32 mode bits (07777), u64 modification time (Unix seconds)
//   SMS_FID_DATA    (0x8003) a piece of the file's data or the link's target, in order
//   SMS_FID_END     (0x8004) no data: the stream ends
// A data set is read and written in pieces (a file's data as they are read, at most 1 MiB a
// field). A restored data set gets its mode (a file also its modification time; a link is
// made) when it is closed after its whole stream came; a file or a link is made under a
// temporary name and renamed over what stands at its name (NWSM_MODE_OVERWRITE) only then.
// One whose stream did not end, or broke, keeps nothing misleading: what was made for it is
// removed, what stood at its name stays, and the close answers NWSMTS_DATA_INCOMPLETE.
// Fields with other ids (trustees 0x812F, 0x8131, owner 0x8119, ...) are passed over when
// written back. The plug-ins pass the stream through and never look inside it, except
// for the trustee fields.
//
// Open modes: the second byte of a restore open's mode is 3 for a trustee-only restore,
// which writes no data: such an open keeps nothing open on the service.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

typedef uint32_t CCODE;
typedef uint32_t NWSM_HANDLE;  // TSA connection, scan sequence, data-set handle

// Completion codes the callers test for.
static constexpr CCODE NWSMTS_OUT_OF_DISK_SPACE = 0xFFFDFFCAu;
static constexpr CCODE NWSMTS_WRITE_ERROR_FATAL = 0xFFFDFFB2u;  // the caller ends its run
static constexpr CCODE NWSMTS_NO_MORE_DATA_SETS = 0xFFFDFFD1u;
static constexpr CCODE NWSMTS_DATA_SET_NOT_FOUND = 0xFFFDFFF2u;  // also: an empty tree
static constexpr CCODE NWSMTS_DATA_SET_IN_USE = 0xFFFDFFF5u;     // open: no use retrying
static constexpr CCODE NWSMTS_DATA_SET_EXISTS = 0xFFFDFFF8u;
static constexpr CCODE NWSMTS_DATA_SET_BUSY = 0xFFFDFFECu;
static constexpr CCODE NWSMTS_INVALID_HANDLE = 0xFFFDFFF3u;
static constexpr CCODE NWSMTS_ACCESS_DENIED = 0xFFFDFFB1u;
static constexpr CCODE NWSMTS_INVALID_PARAMETER = 0xFFFDFFE0u;
static constexpr CCODE NWSMTS_INVALID_DATA = 0xFFFDFFDAu;
static constexpr CCODE NWSMTS_LOGIN_DENIED = 0xFFFDFFE8u;
static constexpr CCODE NWSMTS_UNSUPPORTED_DATA_SET = 0xFFFDFFC0u;  // not a file, dir or link
// A level of the data set's path is a symbolic link or not a directory: it cannot be placed.
static constexpr CCODE NWSMTS_INVALID_PATH = 0xFFFDFFD9u;
// The stream of a restored data set did not arrive whole (close): what was made is removed.
static constexpr CCODE NWSMTS_DATA_INCOMPLETE = 0xFFFDFFD8u;
static constexpr CCODE NWSMTS_READ_ERROR = 0xFFFDFFD7u;  // the data set cannot be read
// Answered by the close of a data set read for backup (its stream is whole): its status
// after the read differs from the open's (it changed while it was read); it ended before
// its size (the rest of it came as zeros); a directory that could not be listed whole
// (what lies below it is not in the scan).
static constexpr CCODE NWSMTS_DATA_SET_CHANGED = 0xFFFDFFD6u;
static constexpr CCODE NWSMTS_DATA_SET_SHRANK = 0xFFFDFFD5u;
static constexpr CCODE NWSMTS_DATA_SET_NOT_LISTED = 0xFFFDFFD4u;
// A scan's tree that is a volume is a symbolic link: never followed, nothing is scanned.
static constexpr CCODE NWSMTS_TREE_IS_LINK = 0xFFFDFFD3u;
static constexpr CCODE NWSMTS_NO_MORE_NAMES =
    0xFFFBFFFCu;  // name look-up: the last name was returned
static constexpr CCODE NWSMDR_DISCONNECTED = 0xFFFEFFB1u;
static constexpr CCODE NWSMDR_INVALID_CONNECTION = 0xFFFEFFF7u;
static constexpr CCODE NWSMDR_TSA_NOT_FOUND = 0xFFFEFFEEu;
static constexpr CCODE NWSMUT_INVALID_PARAMETER = 0xFFFFFFFEu;
static constexpr CCODE NWSMUT_OUT_OF_MEMORY = 0xFFFFFFFDu;

// SMS strings: a 16-bit capacity and the text two bytes in.
typedef struct STRING_BUFFER {
  uint16_t size;  // bytes of `string`, its NUL included
  char string[1];
} STRING_BUFFER;
enum { NWSM_STRING_OFFSET = 2 };

// Name lists: a list of data-set names with their name space, selection type, order and
// separators. Opaque; built with NWSMPut*Name, freed with NWSMCloseName.
typedef struct NWSM_NAME_LIST NWSM_NAME_LIST;

// One name read from a list; `name` points into the list and is valid until the list
// changes. `nameLength` is the number of bytes before the NUL.
typedef struct NWSM_DATA_SET_NAME {
  uint32_t nameSpaceType;
  uint32_t selectionType;
  uint32_t nameLength;
  const char* name;
} NWSM_DATA_SET_NAME;

// Scan information of one data set (byte offsets in the comments; the callers read these).
typedef struct NWSM_SCAN_INFORMATION {
  uint16_t bufferSize;             // 0
  uint16_t scanInformationSize;    // 2
  uint32_t attributes;             // 4
  uint32_t creatorID;              // 8: uid low half, gid high half
  uint8_t creatorNameSpace;        // 12
  uint8_t reserved13[3];           // 13
  uint32_t primaryDataStreamSize;  // 16: size, low 32 bits
  uint32_t blockCount;             // 20: 4096-byte blocks
  uint8_t modifyFlag;              // 24
  uint8_t deletedFlag;             // 25
  uint8_t parentFlag;              // 26: non-zero for a directory
  uint8_t linkFlag;                // 27: non-zero for a symbolic link
  uint32_t otherInformation;       // 28
  uint32_t accessDateAndTime;      // 32: DOS date-times (date high, time low)
  uint32_t createDateAndTime;      // 36
  uint32_t modifyDateAndTime;      // 40
  uint32_t mode;                   // 44: mode bits
  uint16_t reserved48;             // 48
  uint8_t sizeHigh;                // 50: size, bits 32-39
  uint8_t reserved51[13];          // 51
} NWSM_SCAN_INFORMATION;

// The scan control the callers build (64 bytes; only the scan type is read here).
typedef struct NWSM_SCAN_CONTROL {
  uint8_t bytes[64];
} NWSM_SCAN_CONTROL;
enum { NWSM_SCAN_TYPE_OFFSET = 4 };

// Restore open modes: bits 8-14 (0x7F00) are 3 for a trustee-only restore. Bit 15: the
// restore replaces what stands at the data set's name (anything but a directory: a link
// itself, never followed, or a special file); without it only a regular file is replaced.
enum : uint32_t {
  NWSM_MODE_KIND_MASK = 0x7F00,
  NWSM_MODE_TRUSTEE_ONLY = 0x0300,
  NWSM_MODE_OVERWRITE = 0x8000,
};

// Selection types of name lists.
enum {
  NWSM_SELECT_INCLUDE_SUBDIR = 5,
  NWSM_SELECT_EXCLUDE_SUBDIR = 4,
  NWSM_SELECT_EXCLUDE_FILE = 8,
  NWSM_SELECT_INCLUDE_FILE = 9,
  NWSM_SELECT_FILE_ONLY = 17,
};

// Size limits of the interface.
enum {
  NWSM_MAX_TSA_NAME = 96,        // "<host>.<service>"
  NWSM_MAX_RESOURCE_NAME = 256,  // NWSMTSScanTargetServiceResource's buffer
  NWSM_MAX_ERROR_TEXT = 256,     // NWSMConvertError's buffer
  NWSM_MAX_STRING = 1023,
};

// ---- TSA connection and login ----
CCODE NWSMConnectToTSA(const char* tsaName, NWSM_HANDLE* connection);
CCODE NWSMReleaseTSA(NWSM_HANDLE* connection);
// The names of the target services matching `pattern` ("*": all), NUL-separated, ended by
// an empty name, in a new string (NWSMFreeString).
CCODE NWSMTSListTargetServices(NWSM_HANDLE connection, const char* pattern, STRING_BUFFER** list);
// `authentication`: 16-bit password length (little-endian) and the password.
CCODE NWSMTSConnectToTargetService(NWSM_HANDLE* connection, const char* targetService,
                                   const char* userName, const void* authentication);
CCODE NWSMTSReleaseTargetService(NWSM_HANDLE* connection);
// Separators come as new strings (NWSMFreeString).
CCODE NWSMTSGetNameSpaceTypeInfo(NWSM_HANDLE connection, int32_t nameSpaceType,
                                 int32_t* reverseOrder, STRING_BUFFER** firstSeparator,
                                 STRING_BUFFER** secondSeparator);
// Next resource name into `name` (NWSM_MAX_RESOURCE_NAME bytes); `sequence` 0 starts.
// Non-zero when no resource is left.
CCODE NWSMTSScanTargetServiceResource(NWSM_HANDLE connection, NWSM_HANDLE* sequence, char* name);

// ---- Name lists ----
CCODE NWSMPutOneName(NWSM_NAME_LIST** list, int32_t nameSpaceType, uint32_t selectionType,
                     int32_t reverseOrder, const STRING_BUFFER* firstSeparator,
                     const STRING_BUFFER* secondSeparator, const char* name);
CCODE NWSMPutFirstName(NWSM_NAME_LIST** list, int32_t nameSpaceType, uint32_t selectionType,
                       int32_t reverseOrder, const STRING_BUFFER* firstSeparator,
                       const STRING_BUFFER* secondSeparator, const char* name);
CCODE NWSMPutNextName(NWSM_NAME_LIST** list, int32_t nameSpaceType, uint32_t selectionType,
                      int32_t reverseOrder, const STRING_BUFFER* firstSeparator,
                      const STRING_BUFFER* secondSeparator, const char* name);
CCODE NWSMCloseName(NWSM_NAME_LIST** list);
CCODE NWSMGetFirstName(const NWSM_NAME_LIST* names, NWSM_DATA_SET_NAME* name);
// The first name of `names` in name space `nameSpaceType`; NWSMTS_NO_MORE_NAMES when it
// was the only one.
CCODE NWSMGetDataSetName(const NWSM_NAME_LIST* names, int32_t nameSpaceType,
                         NWSM_DATA_SET_NAME* name);

// ---- Scans ----
// `resourceNames`: one name, the tree to list. The data set named first (`*info`,
// `*dataSetNames`) is that tree itself; NWSMTSScanNextDataSet gives the objects below it,
// parents before children, and NWSMTS_NO_MORE_DATA_SETS at the end. `*info` and
// `*dataSetNames` belong to the scan and stay valid until its next call.
CCODE NWSMTSScanDataSetBegin(NWSM_HANDLE connection, const NWSM_NAME_LIST* resourceNames,
                             const NWSM_SCAN_CONTROL* scanControl,
                             const NWSM_NAME_LIST* selectionList, NWSM_HANDLE* sequence,
                             NWSM_SCAN_INFORMATION** info, NWSM_NAME_LIST** dataSetNames);
CCODE NWSMTSScanNextDataSet(NWSM_HANDLE connection, NWSM_HANDLE* sequence,
                            NWSM_SCAN_INFORMATION** info, NWSM_NAME_LIST** dataSetNames);
CCODE NWSMTSScanDataSetEnd(NWSM_HANDLE connection, NWSM_HANDLE* sequence,
                           NWSM_SCAN_INFORMATION** info, NWSM_NAME_LIST** dataSetNames);

// ---- Data sets ----
CCODE NWSMTSOpenDataSetForBackup(NWSM_HANDLE connection, NWSM_HANDLE sequence, uint32_t mode,
                                 NWSM_HANDLE* dataSet);
// `names`: one name, where the data set goes (its missing directories are made when its
// stream brings the object). A trustee-only mode (NWSM_MODE_TRUSTEE_ONLY) opens nothing.
CCODE NWSMTSOpenDataSetForRestore(NWSM_HANDLE connection, NWSM_HANDLE parent,
                                  const NWSM_NAME_LIST* names, uint32_t mode, NWSM_HANDLE* dataSet);
CCODE NWSMTSReadDataSet(NWSM_HANDLE connection, NWSM_HANDLE dataSet, uint32_t size,
                        uint32_t* bytesRead, void* buffer);
CCODE NWSMTSWriteDataSet(NWSM_HANDLE connection, NWSM_HANDLE dataSet, const void* buffer,
                         uint32_t size);
CCODE NWSMTSCloseDataSet(NWSM_HANDLE connection, NWSM_HANDLE* dataSet);
// Deletes the data set (a tree with everything below it) of the scan `sequence`.
CCODE NWSMTSDeleteDataSet(NWSM_HANDLE connection, NWSM_HANDLE sequence);
// The target service's form of a name, as a new string (NWSMFreeString).
CCODE NWSMTSFixDataSetName(NWSM_HANDLE connection, const char* name, int32_t nameSpaceType,
                           int32_t isParent, int32_t wildAllowed, STRING_BUFFER** fixed);
CCODE NWSMTSSetRestoreOptions(NWSM_HANDLE connection, int32_t checkCRC, int32_t dontCheckSelection,
                              const void* optionList);
// Non-zero: the masks say which options are not supported (backup: 1 access, 2 create,
// 4 modify date and time).
CCODE NWSMTSGetUnsupportedOptions(NWSM_HANDLE connection, uint32_t* backupMask,
                                  uint32_t* restoreMask);
CCODE NWSMTSSetArchiveStatus(NWSM_HANDLE connection, NWSM_HANDLE dataSet, uint32_t setFlag,
                             uint32_t archiveDateAndTime);

// ---- Utilities ----
// The target service's wording of `code` into `buffer` (NWSM_MAX_ERROR_TEXT bytes).
// Connection 0: why the last NWSMConnectToTSA made no connection (its code, or
// 0xFFFEFFF7 for no connection).
CCODE NWSMConvertError(NWSM_HANDLE connection, CCODE code, char* buffer);
CCODE NWSMAllocString(STRING_BUFFER** string, uint16_t size);
CCODE NWSMFreeString(STRING_BUFFER** string);

typedef struct ECMA_TIME {
  uint16_t typeAndTimeZone;
  int16_t year;
  uint8_t month, day, hour, minute, second;
  uint8_t centiSecond, hundredsOfMicroseconds, microseconds;
} ECMA_TIME;
// DOS date-time: date in the high half ((year - 1980) << 9 | month << 5 | day), time in the
// low half (hour << 11 | minute << 5 | second / 2), local time.
void NWSMDOSTimeToECMA(uint32_t dosDateTime, ECMA_TIME* ecma);
uint32_t NWSMECMAToUnixTime(const ECMA_TIME* ecma, int32_t* timeZoneSeconds);
uint32_t NWSMGetCurrentDateAndTime(void);

// SIDF fields of a data-set stream (see above).
enum : uint32_t {
  SMS_FID_BEGIN = 0x8001,
  SMS_FID_OBJECT = 0x8002,
  SMS_FID_DATA = 0x8003,
  SMS_FID_END = 0x8004,
  SMS_FID_NAME = 0x8005,
  SMS_FIELD_HEADER = 8,
};
typedef struct SMDF_FIELD_DATA {
  uint32_t fid;
  uint32_t dataSize;          // as announced in the header
  const uint8_t* data;        // the data (may run past the buffer: see dataOverflow)
  uint32_t bytesInBuffer;     // data bytes present in the buffer
  uint32_t dataOverflow;      // data bytes announced but not in the buffer
  uint32_t bytesTransferred;  // header + bytesInBuffer
} SMDF_FIELD_DATA;
// The field at the start of `buffer`; NWSMUT_INVALID_PARAMETER when not even its header is
// there.
CCODE SMDFGetNextField(const void* buffer, uint32_t bufferSize, SMDF_FIELD_DATA* field);
// A little-endian number of 1 to 8 bytes.
CCODE SMDFGetUINT64(const void* data, uint32_t size, uint64_t* value);

}  // extern "C"
