// Data stream block and record format, shared by every agent that writes or reads the
// stream to or from a media agent.
//
// A block (DaBlockHeader, 64 bytes) carries whole records; every record starts with a
// DaRecordHeader (32 bytes) at an offset that is a multiple of 8 and has a body laid out
// by its type. On the wire every converted word is big-endian; the converters below turn
// a header or a record around in place. Bytes that are not converted (platform words,
// system record bodies, texts, data) keep the writer's byte order. The structures are
// the wire layout: never add, reorder or widen a field.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// ---- Constants ----

enum {
  DA_BLK_HEADER_SIZE = 64,
  DA_REC_HEADER_SIZE = 32,
  DA_REC_ALIGN = 8,  // records start at multiples of 8 from the block start
  DA_BLK_VERSION = 1001,
  DA_REC_VERSION = 1002,
  DA_BLK_RESERVED16_VALUE = 1,  // the block header word at byte 16; the word at 12 is 0
};

#define DA_BLK_MAGIC 0xBBBBBBBBu
#define DA_BLK_BYTE_ORDER_TAG 0x41424344u  // "ABCD" once in network order
#define DA_REC_MAGIC 0xAAAAAAAAu

// Record types (recType). Types 10 and 12 have no name: 10 has the NT attribute layout,
// 12 the attribute layout.
enum {
  DA_REC_START = 0,
  DA_REC_OBJ_ATTR = 1,
  DA_REC_OBJ_SYS = 2,
  DA_REC_OBJ_DATA = 3,
  DA_REC_OBJ_ERR = 4,
  DA_REC_OBJ_END = 5,
  DA_REC_END = 6,
  DA_REC_NULL = 7,
  DA_REC_OBJ_NTATTR = 8,
  DA_REC_OBJ_DIRDATA = 9,
  DA_REC_OBJ_CRYPT = 11,
};

// Sub types written by the record writers: 7 for start, data, error, end-of-object and
// null records; 10 for attribute and end records (and directory-list data records).
enum {
  DA_REC_SUBTYPE_PLAIN = 7,
  DA_REC_SUBTYPE_ATTR = 10,
};

// Fixed sizes (header included) of each record layout; a record is never shorter.
enum {
  DA_START_REC_SIZE = 116,
  DA_OBJ_ATTR_REC_SIZE = 148,
  DA_OBJ_NTATTR_REC_SIZE = 108,
  DA_OBJ_DATA_REC_SIZE = 88,  // the data header; data follow at byte 88
  DA_OBJ_ERR_REC_SIZE = 64,
  DA_OBJ_END_REC_SIZE = 64,
  DA_END_REC_SIZE = 80,
  DA_NULL_REC_SIZE = 32,
  DA_OBJ_SYS_REC_SIZE = 32,
  DA_OBJ_CRYPT_REC_SIZE = 64,
};

#define DA_NULL_FILLER 0x78  // 'x', the body of a null record

// ---- Headers ----

typedef struct DaBlockHeader {
  uint32_t magicCookie;    //  0: DA_BLK_MAGIC
  uint32_t byteOrderTag;   //  4: DA_BLK_BYTE_ORDER_TAG
  uint32_t daId;           //  8: the writing agent's DA id
  uint32_t reserved12;     // 12: 0
  uint32_t reserved16;     // 16: DA_BLK_RESERVED16_VALUE
  uint32_t blkVersion;     // 20: DA_BLK_VERSION; readers accept up to it
  uint32_t blkSeqNo;       // 24: 0 for the first block of a data path, then +1
  uint32_t blkSize;        // 28: usable size of the block, header included
  uint32_t blkUsed;        // 32: end of the last record rounded up to 8, header included
  uint32_t reserved36;     // 36: 0
  uint32_t reserved40;     // 40: 0
  uint8_t reserved44[20];  // 44: zero, not converted
} DaBlockHeader;

typedef struct DaRecordHeader {
  uint32_t magicCookie;  //  0: DA_REC_MAGIC
  uint32_t recType;      //  4: DA_REC_*
  uint32_t recSubType;   //  8
  uint32_t recVersion;   // 12: DA_REC_VERSION; readers accept up to it
  uint32_t recSeqNo;     // 16: 0 for the start record, then +1 for every record
  uint32_t recSize;      // 20: length of the record, header included
  uint8_t reserved[8];   // 24: not set, not converted, ignored
} DaRecordHeader;

// ---- Record bodies (each begins with its header) ----

// Type 0. The four texts follow from byte 116, each with its NUL, back to back in the
// order boName, boDesc, appName, appDesc; recSize = 116 + the four sizes. The word names
// are the argument numbers of the start-record writer.
typedef struct DaStartRecord {
  DaRecordHeader hdr;
  uint32_t startWord1;  //  32: the agent's id option
  uint32_t boType;      //  36: backup object type
  uint32_t startWord5;  //  40: backup level
  uint32_t startWord6;  //  44: access
  uint32_t startWord7;  //  48: second access word
  uint32_t startWord8;  //  52: protection
  uint32_t startWord9;  //  56: second protection word
  uint32_t startWord2;  //  60: start time
  uint32_t startWord3;  //  64: since time as given (0 for a full backup)
  uint16_t boNameSize;  //  68: sizes include the NUL; offsets from the record start
  uint16_t boNameOffset;
  uint16_t boDescSize;
  uint16_t boDescOffset;
  uint16_t appNameSize;
  uint16_t appNameOffset;
  uint16_t appDescSize;
  uint16_t appDescOffset;
  uint8_t reserved84[32];  //  84: not written, not converted
} DaStartRecord;

// Types 1 and 12. The NUL-terminated name follows at nameOffset (148). A reader joins
// uid = (uidHigh << 16) | uidLow, and likewise gid, size and allocated size.
typedef struct DaObjAttrRecord {
  DaRecordHeader hdr;
  uint32_t objID;  //  32: inode number, low 32 bits
  uint32_t objType;
  uint32_t objFlags;
  uint16_t uidLow;  //  44
  uint16_t gidLow;
  uint16_t mode;
  uint8_t gap50[2];     //  50: not written, not converted
  uint32_t fourthTime;  //  52: 0 on the platforms of this system
  uint32_t changeTime;  //  56
  uint32_t modifyTime;  //  60
  uint32_t accessTime;  //  64
  uint32_t sizeLow;     //  68
  uint32_t allocSizeLow;
  uint16_t nameSize;    //  76: includes the NUL
  uint16_t nameOffset;  //  78: 148
  uint32_t rdev;        //  80
  uint16_t uidHigh;     //  84
  uint16_t gidHigh;
  uint32_t sizeHigh;  //  88
  uint32_t allocSizeHigh;
  uint8_t reserved96[20];  //  96: not written, not converted
  uint32_t extra[8];       // 116: platform words, copied as they are, never converted
} DaObjAttrRecord;

// Types 8 and 10, read only. Sixteen words and six half words, all converted; the named
// ones are those a restore takes.
typedef struct DaObjNTAttrRecord {
  DaRecordHeader hdr;
  uint32_t objID;  //  32
  uint32_t ntWord36;
  uint32_t ntWord40;
  uint32_t objType;   //  44
  uint32_t objFlags;  //  48
  uint32_t ntWord52;
  uint32_t ntWord56;
  uint32_t ntWord60;
  uint32_t ntWord64;
  uint32_t ntWord68;
  uint32_t ntWord72;
  uint32_t objTime;  //  76: used for all four times
  uint32_t ntWord80;
  uint32_t sizeLow;   //  84
  uint32_t sizeHigh;  //  88
  uint32_t ntWord92;
  uint16_t ntHalf96;
  uint16_t ntHalf98;
  uint16_t ntHalf100;
  uint16_t nameOffset;  // 102: a NUL-terminated UTF-16 name
  uint16_t ntHalf104;
  uint16_t ntHalf106;
} DaObjNTAttrRecord;

// Types 3 and 9: the 88-byte data header; objDataLen bytes of data follow at dataOffset.
// recSize = 88 + the data length, more for directory lists and raw backup data.
typedef struct DaObjDataRecord {
  DaRecordHeader hdr;
  uint32_t objID;           //  32
  uint32_t posLow;          //  36: byte position of this piece within the object
  uint32_t posHigh;         //  40
  uint16_t objDataLenLow;   //  44: data length bits 0-15
  uint16_t dataOffset;      //  46: 88
  uint32_t compression;     //  48: 0 for plain file data
  uint32_t coding;          //  52
  uint16_t objDataLenHigh;  //  56: bits 16-31, meaningful from recVersion 1002
  uint16_t bitmapBits;      //  58: directory lists only; else 0
  uint8_t reserved60[28];   //  60: not written, not converted
} DaObjDataRecord;

// Type 4. The NUL-terminated path follows at nameOffset (64).
typedef struct DaObjErrRecord {
  DaRecordHeader hdr;
  uint32_t objID;       //  32
  uint32_t errorCode;   //  36: system error number
  uint16_t nameSize;    //  40: includes the NUL
  uint16_t nameOffset;  //  42: 64
  uint8_t reserved44[20];
} DaObjErrRecord;

// Type 5.
typedef struct DaObjEndRecord {
  DaRecordHeader hdr;
  uint32_t objID;   // 32
  uint32_t status;  // 36: 0 when the object was backed up whole
  uint8_t reserved40[24];
} DaObjEndRecord;

// Type 6: the five words of the end-record writer, in argument order.
typedef struct DaEndRecord {
  DaRecordHeader hdr;
  uint32_t endWord1;  // 32: the agent's id option
  uint32_t endWord2;  // 36: start time
  uint32_t endWord3;  // 40: end time
  uint32_t endWord4;  // 44
  uint32_t endWord5;  // 48: status of the change-tracking repository
  uint8_t reserved52[28];
} DaEndRecord;

// Type 7: filler bytes DA_NULL_FILLER follow the header up to recSize; not converted.
typedef struct DaNullRecord {
  DaRecordHeader hdr;
} DaNullRecord;

// Type 2: the body's layout belongs to its sub type; it keeps the writer's byte order.
typedef struct DaObjSysRec {
  DaRecordHeader hdr;
} DaObjSysRec;

// Type 11, read only.
typedef struct DaObjCryptRecord {
  DaRecordHeader hdr;
  uint16_t cryptHalf32;
  uint16_t cryptHalf34;
  uint32_t cryptWord36;
  uint32_t cryptWord40;
  uint32_t cryptWord44;
  uint32_t cryptWord48;
  uint32_t cryptWord52;
  uint32_t cryptWord56;
  uint32_t cryptWord60;
} DaObjCryptRecord;

// ---- Converters ----
//
// Every record converter works in place on `rec` and may touch only the first `avail`
// bytes (header included). It returns 0 on success and -1, with the error context marked
// (ERH_BAD_NUMBER) and nothing changed, when the record does not fit: fewer bytes than
// its fixed layout, or (HostNetRec, NetHostRec) a recSize below the fixed layout or
// beyond `avail`. No converter reads or writes past the record's end, and none touches
// a byte that is not converted. The buffer needs no particular alignment.
typedef int (*DaRecConverter)(void* rec, size_t avail);

// One row of cvtTypeTbl: the layout of the body of one record type.
typedef struct DaCvtTypeEntry {
  int32_t recType;     // -1 ends the table
  uint32_t fixedSize;  // smallest recSize of the type, header included
  DaRecConverter hostNet;
  DaRecConverter netHost;
} DaCvtTypeEntry;

// Rows in the order 3, 1, 12, 8, 10, 9, 5, 2, 4, 0, 6, 7, 11, then -1. A look-up walks from
// the first row and stops at the first row of the wanted type; the -1 row matches nothing.
extern const DaCvtTypeEntry cvtTypeTbl[];

// The 11 block header words (bytes 0 to 43); the 20 bytes from 44 stay as they are.
void HostNetBlkHeader(DaBlockHeader* blk);
void NetHostBlkHeader(DaBlockHeader* blk);

// Whole records. HostNetRec takes the header in host order: it finds the type's row,
// converts the body, then the six header words. A type that is not in the table is an
// internal error of the writer: 12/5 is reported and the process ends. NetHostRec takes
// the header in network order: it checks the header against `avail`, converts the six
// header words, then the body of a known type. The body of a type that is not in the
// table is left as it is and 0 is returned: the record loop decides what to do with it.
int HostNetRec(void* rec, size_t avail);
int NetHostRec(void* rec, size_t avail);

// Bodies alone (the header is neither read nor changed); `avail` must cover the fixed
// layout of the type.
int HostNetStartRec(void* rec, size_t avail);
int NetHostStartRec(void* rec, size_t avail);
int HostNetObjAttrRec(void* rec, size_t avail);
int NetHostObjAttrRec(void* rec, size_t avail);
int HostNetObjNTAttrRec(void* rec, size_t avail);
int NetHostObjNTAttrRec(void* rec, size_t avail);
int HostNetObjDataRec(void* rec, size_t avail);
int NetHostObjDataRec(void* rec, size_t avail);
int HostNetObjErrRec(void* rec, size_t avail);
int NetHostObjErrRec(void* rec, size_t avail);
int HostNetObjEndRec(void* rec, size_t avail);
int NetHostObjEndRec(void* rec, size_t avail);
int HostNetEndRec(void* rec, size_t avail);
int NetHostEndRec(void* rec, size_t avail);
int HostNetObjCryptRec(void* rec, size_t avail);
int NetHostObjCryptRec(void* rec, size_t avail);
int HostNetNullRec(void* rec, size_t avail);
int NetHostNullRec(void* rec, size_t avail);
int HostNetObjSysRec(void* rec, size_t avail);
int NetHostObjSysRec(void* rec, size_t avail);

// ---- Checks for readers (records in host order) ----

// The fixed size of a record type's layout, or 0 for a type that is not in cvtTypeTbl.
uint32_t DaRecFixedSize(uint32_t recType);

// The data length of a data record: the low half, joined with the high half when
// recVersion is 1002 or more.
uint32_t DaObjDataLength(const DaObjDataRecord* rec);

// The data of a data record when its data offset is at least 88 and its data length fits
// inside recSize; the length goes to *length. Null (error marked) otherwise.
const uint8_t* DaObjDataCheck(const DaObjDataRecord* rec, uint32_t* length);

// A text inside a record: `size` bytes (its NUL included) at `offset` from the record
// start, after the type's fixed layout and within recSize, with a NUL as its last byte.
// Null (error marked) when the text is empty, out of place or not ended.
const char* DaRecText(const DaRecordHeader* rec, uint32_t offset, uint32_t size);

}  // extern "C"

// Where the next record starts after one of `recSize` bytes: rounded up to DA_REC_ALIGN.
static inline uint64_t DaRecAlignedSize(uint32_t recSize) {
  return (static_cast<uint64_t>(recSize) + (DA_REC_ALIGN - 1)) &
         ~static_cast<uint64_t>(DA_REC_ALIGN - 1);
}
