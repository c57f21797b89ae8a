// Raw restore manager (see rawmgr.h): selection of the sections among the objects of a raw
// backup, the checks and the opening of the target device, the writes of the assembled
// blocks, and the tail at a section's end with the short-write adaptation to the device's
// block size. Reached by the raw restore's record loop (rawrest.cpp) through restSwitch.
// Rules: every device operation goes through the restore switch (bdaSwitch), but for the
// exclusive hold of a block device (mnttab), kept from the checks to the section's end; a
// section's problem fails that section only (state 45), a failed block write ends the
// agent; the tail is padded in a block of its own, never beyond the assembly buffer; a
// section counts as restored only when every byte of it reached the device.
#include "da/rda/rawmgr.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "da/dacmn/mnttab.h"
#include "da/rda/rawrest.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdastat.h"
#include "da/rda/rdasw.h"

CMN_SOURCE_ID("da/rda/rawmgr.cpp");

namespace {

constexpr int kTrace = 80;

constexpr int kExitWriteFailed = 4;
constexpr int32_t kCharDeviceType = OBJ_CDEV;  // -type 5
constexpr int kListLetter = 'c';               // the list line's type of a section

// The padded last write of a tail: never more than RAW_TAIL_LIMIT bytes.
char padBlock[RAW_TAIL_LIMIT];

const char* ElementPath() {
  return rawElement && rawElement->objFullName ? rawElement->objFullName : "";
}

RdaNameEntry* CurrentSection() {
  if (rawCurSection < 0 || rawCurSection >= opt.sections.count || !opt.sections.entries)
    return nullptr;
  return opt.sections.entries[rawCurSection];
}

char* CopyText(const char* text) {
  const size_t size = strlen(text) + 1;
  char* const copy = static_cast<char*>(SAFE_MALLOC(size));
  memcpy(copy, text, size);
  return copy;
}

void FreeElement() {
  if (!rawElement) return;
  if (rawElement->objFullName) SAFE_FREE(rawElement->objFullName);
  if (rawElement->objLeafName) SAFE_FREE(rawElement->objLeafName);
  if (SysFile.element == rawElement) SysFile.element = nullptr;
  SAFE_FREE(rawElement);
  rawElement = nullptr;
}

void FreeAssembly() {
  if (rawAsm.buf) SAFE_FREE(rawAsm.buf);
  rawAsm = RawAssembly{};
}

// A new element for the object of the attribute record, at the output path.
RdaActElement* NewElement(const DaObjAttrRecord* rec, const char* outputPath) {
  auto* const element = static_cast<RdaActElement*>(SAFE_CALLOC(1, sizeof(RdaActElement)));
  element->objID = rec->objID;
  element->objType = rec->objType;
  element->objFlags = rec->objFlags;
  element->objFullName = CopyText(outputPath);
  element->objSize = (static_cast<uint64_t>(rec->sizeHigh) << 32) | rec->sizeLow;
  element->objAllocSize = (static_cast<uint64_t>(rec->allocSizeHigh) << 32) | rec->allocSizeLow;
  element->objUid = (static_cast<uint32_t>(rec->uidHigh) << 16) | rec->uidLow;
  element->objGid = (static_cast<uint32_t>(rec->gidHigh) << 16) | rec->gidLow;
  element->objMode = rec->mode;
  element->objTime[RDA_TIME_FOURTH] = rec->fourthTime;
  element->objTime[RDA_TIME_CTIME] = rec->changeTime;
  element->objTime[RDA_TIME_MTIME] = rec->modifyTime;
  element->objTime[RDA_TIME_ATIME] = rec->accessTime;
  element->objRdev = rec->rdev;
  memcpy(element->objExtra, rec->extra, sizeof element->objExtra);
  element->restStatus = RS_NONE;
  return element;
}

// The section fails: nothing written counts, the finish handler marks it failed.
int Fail() {
  SysFile.size = 0;
  SysFile.state = RDA_FILE_SECTION_FAILED;
  RawFinishRestore();
  return 1;
}

// `length` bytes of the tail (padded when the device asked for it) written: counted.
void CountTailWrite(size_t length) {
  ++rawBlockCount;
  DaUpdateKbWritten(length);
  DBG_PLAIN(kTrace, "Cleaning the buffer: %ld \n", static_cast<long>(length));
  RawStatusIfDue();
}

// The tail `data` (`remaining` bytes) put into padBlock, zero-padded to `size` bytes.
const char* Padded(const char* data, size_t remaining, size_t size) {
  if (data != padBlock) memcpy(padBlock, data, remaining);
  memset(padBlock + remaining, 0, size - remaining);
  return padBlock;
}

// Writes what the assembly buffer holds in device blocks; the size of the last write (0
// when nothing was written) and whether the device refused a short write.
size_t WriteTail(bool* refused) {
  static const char kFn[] = "RawFinishRestore";
  *refused = false;
  size_t remaining = rawAsm.buf ? rawAsm.bufLength : 0;
  const char* data = rawAsm.buf;
  size_t device = SysFile.blockSize > 0 && SysFile.blockSize <= RAW_TAIL_LIMIT
                      ? static_cast<size_t>(SysFile.blockSize)
                      : static_cast<size_t>(RAW_DEVICE_BLOCK);
  size_t lastWrite = 0;
  while (remaining > 0) {
    const size_t length = std::min(device, remaining);
    // The state tells a refused short write from any other failure of this write.
    SysFile.state = SYS_FILE_OPEN;
    if (bdaSwitch.RestoreRaw && bdaSwitch.RestoreRaw(&SysFile, data, length)) {
      data += length;
      remaining -= length;
      lastWrite = length;
      CountTailWrite(length);
      continue;
    }
    if (SysFile.state != RDA_FILE_SHORT_WRITE) {
      DBG_PLAIN(1, "%s: writing the last %zu bytes of %s failed", kFn, remaining, ElementPath());
      RdaExit(kExitWriteFailed);
    }
    *refused = true;
    if (remaining < device) {
      data = Padded(data, remaining, device);
      remaining = device;
      continue;
    }
    if (remaining >= RAW_TAIL_LIMIT) {
      DBG_PLAIN(1, "%s: %s refuses the last %zu bytes", kFn, ElementPath(), remaining);
      RdaExit(kExitWriteFailed);
    }
    device = std::min<size_t>(device * 2, RAW_TAIL_LIMIT);
    SysFile.blockSize = static_cast<int32_t>(device);
    if (remaining < device) {
      data = Padded(data, remaining, device);
      remaining = device;
    }
    // A tail longer than the doubled block goes on in blocks of that size, whole.
  }
  SysFile.state = *refused ? int32_t{RDA_FILE_SHORT_WRITE} : int32_t{SYS_FILE_OPEN};
  return lastWrite;
}

// What was written to the device reaches it before the section counts as restored: a
// block device keeps written data in memory, and an error in writing them back is told
// only here. A device that has nothing to flush (EINVAL, EROFS, ENOTSUP) is fine.
void SyncDevice() {
  if (SysFile.size == 0 || fdatasync(SysFile.descriptor) == 0) return;
  const int err = errno;
  if (err == EINVAL || err == EROFS || err == ENOTSUP) return;
  DBG_PLAIN(1, "Restore must be aborted ! \n");
  ERH_REPORT_MSG("fdatasync", ERH_LEVEL_CRITICAL, kMsgRdaWrite, ElementPath(),
                 ErhSysErrnoToText(err));
  RdaExit(kExitWriteFailed);
}

// Steps 5-11 of the selection for the current section: 1 when the device is ready.
bool PrepareDevice(const char* path, const char* sectionName) {
  static const char kFn[] = "RawObjAttr";
  int32_t type = 0;
  if (!bdaSwitch.CheckExist || !bdaSwitch.CheckExist(path, &type)) {
    const int err = errno;
    DBG_PLAIN(kTrace, "Device file does not exist ! \n");
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgRawNoDevice, path, ErhSysErrnoToText(err));
    return false;
  }
  RdaSysFile* const file = bdaSwitch.OpenFile ? bdaSwitch.OpenFile(rawElement) : nullptr;
  if (!file || file != &SysFile || SysFile.descriptor < 0) {
    DBG_PLAIN(kTrace, "Cannot open device file ! \n");
    return false;
  }
  if (bdaSwitch.IsMounted && bdaSwitch.IsMounted(&SysFile)) {
    DBG_PLAIN(kTrace, "Device is mounted ! \n");
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgRawMounted, path);
    return false;
  }
  // The device is held for the whole section from here: what was found free stays free;
  // nothing mounts it and no other exclusive holder (mkfs, LVM, another restore) takes it
  // while it is written.
  const int held = MntHoldDevice(SysFile.descriptor, path);
  if (held < 0) {
    const int err = errno;
    if (err == EBUSY) {
      DBG_PLAIN(kTrace, "Device is mounted ! \n");
      ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgRawMounted, path);
    } else {
      ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgRdaOpen, path, ErhSysErrnoToText(err));
    }
    return false;
  }
  if (held != SysFile.descriptor) {
    close(SysFile.descriptor);
    SysFile.descriptor = held;
  }
  SysFile.blockSize = RAW_DEVICE_BLOCK;
  if (!bdaSwitch.CheckDev || !bdaSwitch.CheckDev(&SysFile)) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgRawNotRawDisk, path);
    return false;
  }
  FreeAssembly();
  // A size that cannot be known is no size: the section is not restored, and the device
  // is not called smaller than the section.
  if (!bdaSwitch.Capacity || !bdaSwitch.Capacity(&SysFile)) {
    const int err = bdaSwitch.Capacity ? errno : ENOTSUP;
    DBG_PLAIN(1, "%s: the size of %s cannot be found, errno %d", kFn, path, err);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgBdaNoSize, path, ErhSysErrnoToText(err));
    return false;
  }
  if (daOs.lseek(SysFile.descriptor, 0, SEEK_SET) != 0) {
    const int err = errno;
    DBG_PLAIN(1, "lseek failed: errno = %d", err);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgBdaPosition, path, "0", ErhSysErrnoToText(err));
    return false;
  }
  DBG_PLAIN(kTrace, "Size of device: %llu \n", static_cast<unsigned long long>(SysFile.size));
  DBG_PLAIN(kTrace, "Tape size     : %llu \n",
            static_cast<unsigned long long>(rawElement->objSize));
  if (SysFile.size < rawElement->objSize) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgRawTooSmall, path, sectionName);
    return false;
  }
  SysFile.size = 0;
  rawAsm.buf = static_cast<char*>(SAFE_CALLOC(1, RAW_BLOCK_SIZE));
  rawAsm.bufSize = RAW_BLOCK_SIZE;
  return true;
}

}  // namespace

extern "C" {

RawRestSwitch restSwitch = {nullptr, nullptr, nullptr};
RawAssembly rawAsm = {};
int32_t rawCurSection = -1;
RdaActElement* rawElement = nullptr;
uint64_t rawBlockCount = 0;

int RawRestInit(void) {
  restSwitch.obj_attr = RawObjAttr;
  restSwitch.finish_restore = RawFinishRestore;
  restSwitch.make_restore = RawMakeRestore;
  rawCurSection = -1;
  return 1;
}

int RawStatusIfDue(void) {
  const time_t now = rdaStatClock ? rdaStatClock() : time(nullptr);
  const int64_t age = static_cast<int64_t>(now) - prof.lastStatus;
  if (age >= 0 && age <= RAW_STATUS_SECONDS) return 0;
  DaUpdateStatus();
  return 1;
}

int RawObjAttr(DaRecordHeader* rec) {
  static const char kFn[] = "RawObjAttr";
  if (!rec) return 1;
  // A section whose object never ended is finished before the next object is looked at.
  if (rawCurSection >= 0) RawFinishRestore();
  const auto* const attr = reinterpret_cast<const DaObjAttrRecord*>(rec);
  const char* const name = rec->recSize >= DA_OBJ_ATTR_REC_SIZE
                               ? DaRecText(rec, attr->nameOffset, attr->nameSize)
                               : nullptr;
  if (!name) ERH_CLEAR();
  DBG_PLAIN(kTrace, "Name of the file: %s", StrOrNullText(name));
  RawStatusIfDue();

  rawCurSection = -1;
  for (int32_t i = 0; name && i < opt.sections.count; ++i) {
    const RdaNameEntry* const entry = opt.sections.entries[i];
    if (entry && entry->name && strcmp(entry->name, name) == 0) {
      rawCurSection = i;
      break;
    }
  }
  if (rawCurSection < 0) {
    DBG_PLAIN(kTrace, "NOT SELECTED ! \n");
    return 1;
  }
  DBG_PLAIN(kTrace, "Selected section No: %d \n", rawCurSection);
  SysFile.state = SYS_FILE_OPEN;
  SysFile.descriptor = -1;

  const RdaNameEntry* const section = opt.sections.entries[rawCurSection];
  const char* const output = section->newName ? section->newName : section->name;
  FreeElement();
  rawElement = NewElement(attr, output);
  SysFile.element = rawElement;

  if (opt.objType == kCharDeviceType && attr->objType != static_cast<uint32_t>(kCharDeviceType)) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgRawNotCharDevice, name);
    DBG_PLAIN(kTrace, "file: %s - NOT -  CDEV !! \n", name);
    return Fail();
  }
  if (!PrepareDevice(output, section->name)) return Fail();
  return 1;
}

int RawFinishRestore(void) {
  static const char kFn[] = "RawFinishRestore";
  RdaNameEntry* const section = CurrentSection();
  if (SysFile.state == SYS_FILE_CLOSED || !section) {
    rawCurSection = -1;
    return 1;
  }
  const char* const path = ElementPath();
  DBG_PLAIN(kTrace, "Finish for : %s \n", path);
  DBG_PLAIN(kTrace, "Needed to write: %ld \n", static_cast<long>(rawAsm.bufLength));

  bool refused = false;
  size_t lastWrite = 0;
  if (SysFile.state == SYS_FILE_OPEN && SysFile.descriptor >= 0 && !opt.preview) {
    lastWrite = WriteTail(&refused);
    SyncDevice();
  }
  rawAsm.bufLength = 0;

  const uint64_t done = SysFile.size;
  const uint64_t size = rawElement ? rawElement->objSize : 0;
  const bool refusedEarly = SysFile.state == RDA_FILE_SECTION_FAILED;
  // Written bytes are counted outside preview, for a section that got as far as its data;
  // a refused one has had its report.
  const bool counted = !opt.preview && !refusedEarly;
  const uint64_t missing = counted && done < size ? size - done : 0;
  if (counted && SysFile.state != RDA_FILE_WRITE_FAILED && done != size) {
    DBG_PLAIN(kTrace, "Restored : %lld \n StatSize : %lld \n", static_cast<long long>(done),
              static_cast<long long>(size));
    if (refused)
      ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRawShortWrite, static_cast<int>(lastWrite));
  }
  if (missing > 0) {
    const std::string shown = std::string(path) + " (section " + StrOrEmpty(section->name) + ": " +
                              std::to_string(missing) + " of its " + std::to_string(size) +
                              " bytes are missing)";
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgRdaIncomplete, shown.c_str());
  }
  // A section counts as restored only when all of it reached the device and the stream
  // did not say it is damaged.
  const bool failed = refusedEarly || SysFile.state == RDA_FILE_WRITE_FAILED || missing > 0 ||
                      rawAsm.incomplete != 0;
  rawAsm.incomplete = 0;
  // The device is closed whatever became of the section (a failed one was opened too).
  if (SysFile.descriptor >= 0 && bdaSwitch.CloseFile) bdaSwitch.CloseFile(&SysFile);
  if (SysFile.descriptor >= 0) {
    close(SysFile.descriptor);
    SysFile.descriptor = -1;
  }
  if (opt.log && !failed && done == size && done > 0)
    ERH_REPORT_MSG("TwListSect", ERH_LEVEL_UNFILTERED, kMsgRawListLine, kListLetter, 0, path);

  section->pending = failed ? -1 : 0;
  DBG_PLAIN(kTrace, "STATUS : %ld \n FINISHED : %ld \n", static_cast<long>(SysFile.state),
            static_cast<long>(section->pending));
  SysFile.state = SYS_FILE_CLOSED;
  SysFile.descriptor = -1;
  rawCurSection = -1;

  bool pending = false;
  for (int32_t i = 0; i < opt.sections.count; ++i)
    if (opt.sections.entries[i] && opt.sections.entries[i]->pending == 1) pending = true;
  if (!pending) {
    drCompleted = 1;
    DBG_PLAIN(kTrace, "Completed  : %d \n", drCompleted);
  }
  return 1;
}

int RawMakeRestore(const char* block) {
  if (!bdaSwitch.RestoreRaw || !bdaSwitch.RestoreRaw(&SysFile, block, rawAsm.bufSize)) {
    DBG_PLAIN(1, "%s: writing a block of %zu bytes to %s failed", "RawMakeRestore", rawAsm.bufSize,
              ElementPath());
    RdaExit(kExitWriteFailed);
  }
  return 1;
}

void RawMgrFree(void) {
  FreeAssembly();
  FreeElement();
}

}  // extern "C"
