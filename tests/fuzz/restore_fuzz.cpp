// The restore record loop over a fuzzed stream: the blocks go through the real block
// reader (ring.h) to DoRestore, which restores into a private output directory, as
// "volrestore -into <dir>" restores a stream file, with the options the input chooses.
// Any change to the file system outside that directory while the loop runs (or while the
// pending directory attributes are applied) stops the harness (fswatch.h). The agent's exit
// function comes back here (agentexit.cpp) and the restore's state is released as RdaExit
// releases it.
//
// Input: four header bytes, the words, then the stream file: blocks of 8,192 bytes as the
// network child reads them from a file (a short tail ends the stream with an abort).
// Byte 0: 0x01 -full, 0x06 overwrite (0 default, 2 -overwrite, 4 -no_overwrite, 6 -merge),
// 0x08 -sparse, 0x10 -preview, 0x20 -verify, 0x40 -no_protect, 0x80 -lock.
// Byte 1: 0x03 where the output goes (0 "-into <out>", 1 "-as <out>/as", 2 "-trees <T>
// -into <out>", 3 "-trees <T> -as <out>/as"), 0x04 -exclude <E>, 0x08 -only <P>, 0x10 -skip
// <P>, 0x20 -merge_new, 0x40 -acl <A>, 0x80 -touch.
// Byte 2: 0x01 a resumed restore (-resume, -start_time) whose failed session stopped at the
// object <C> (its checkpoint written by the restore's own writer), 0x02 -move_busy, 0x04 an
// OES volume ("-volume /vol -trees /vol", or -trees <T>, no relocation: the OES restore
// plug-in restores everything through the simulated SMS service into the harness's
// directory), 0x08 -flat, 0x10 -trustee, 0x20 the installation's OES plug-in is cut short
// (a damaged file), 0x40 no OES credentials are stored, 0x80 the NSS management file
// refuses the trustees (the harness answers through it as NSS would: the tree's name, then
// success or "Bad user name"). Without the OES volume the loop reads
// through the OES path's watching record source, and OES data in the stream load the
// plug-in too.
// Byte 3: the length of the words, then the words: T, E, P, A and C, each ended by a
// newline (missing ones: "/", "/none", "*", "1", "/").
// -slink is left out: it follows existing links on purpose, wherever they point.
#include <dlfcn.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "da/rda/rdackp.h"
#include "da/rda/rdaopt.h"
#include "fswatch.h"
#include "fuzzutil.h"
#include "ipc/ipc.h"
#include "netware/nwlogin.h"
#include "netware/nwsmsres.h"
#include "restoreloop.h"
#include "streamwrite.h"

extern "C" {
void __real_IpcExit(void);
void __wrap_IpcExit(void) {}
// DaExitProcess(DaExitState&, const char*): the last step of the exit function, which
// the plug-in calls as it is (its calls are not redirected to agentexit.cpp).
[[noreturn]] void __wrap__Z13DaExitProcessR11DaExitStatePKc(DaExitState& ex, const char*) {
  const int code = ex.code;
  ex = DaExitState{};
  throw vexa_fuzz::AgentExit{code};
}
}  // extern "C"

namespace {

using vexa_fuzz::AgentExit;

constexpr int32_t kBlockSize = 8192;  // the network child's buffers for a stream file
constexpr int32_t kBlocks = 64;

std::string outDir;                // the output directory ("-into")
std::string checkpoints;           // KZ2CHECKPOINTDIR
std::vector<std::string> allowed;  // its real path and the installation tree's var files
std::string plugins;               // the installation's plug-in directory (a link)
std::string credentials;           // the file of the stored OES credentials
bool nssRefuses = false;           // the NSS management file refuses the trustees

vexa_fuzz::Ring& TheRing() {
  static vexa_fuzz::Ring ring(size_t(kBlockSize) * kBlocks);
  return ring;
}

std::string RealPath(const std::string& path) {
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) vexa_fuzz::Fail("no real path", path);
  return real;
}

// What the input chooses besides the stream.
struct Choice {
  uint8_t bits[3] = {};
  std::string words[5] = {"/", "/none", "*", "1", "/"};  // T, E, P, A, C
  std::string Tree() const { return words[0]; }
  bool Resumed() const { return bits[2] & 0x01; }
  bool Oes() const { return bits[2] & 0x04; }
  bool As() const { return bits[1] & 0x01; }
  bool PluginCut() const { return bits[2] & 0x20; }
  bool NoCredentials() const { return bits[2] & 0x40; }
  bool NssRefuses() const { return bits[2] & 0x80; }
};

// Points the installation's plug-in directory at `target`.
void PointPlugins(const std::string& target) {
  const std::string next = plugins + ".next";
  unlink(next.c_str());
  if (symlink(target.c_str(), next.c_str()) != 0 || rename(next.c_str(), plugins.c_str()) != 0)
    vexa_fuzz::Fail("cannot point the plug-in directory", target);
}

// The installation as the input chooses it, for one input: a damaged plug-in, no stored
// credentials; as it was again once the input is done.
class Installation {
 public:
  explicit Installation(const Choice& c)
      : cut_(c.PluginCut()),
        away_(c.NoCredentials() &&
              rename(credentials.c_str(), (credentials + ".away").c_str()) == 0) {
    if (cut_) PointPlugins(vexa_fuzz::Work() + "/cut-plugins");
  }
  ~Installation() {
    if (cut_) PointPlugins(VEXA_STAGE_ROOT "/opt/vexa/lib/nw");
    if (away_ && rename((credentials + ".away").c_str(), credentials.c_str()) != 0)
      vexa_fuzz::Fail("cannot put the credentials back", credentials);
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

 private:
  const bool cut_;
  const bool away_;
};

// The header and words at the start of an input; the size they take, or 0 when the input
// is too short.
size_t ReadChoice(const uint8_t* data, size_t size, Choice* choice) {
  if (size < 4 || size - 4 < data[3]) return 0;
  memcpy(choice->bits, data, 3);
  std::string_view text(reinterpret_cast<const char*>(data + 4), data[3]);
  for (std::string& word : choice->words) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    if (end > 0) word.assign(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return 4 + data[3];
}

std::string AsPath() { return outDir + "/as"; }

// The options of "volrestore ..." for the input's choice.
std::vector<std::string> Arguments(const Choice& c) {
  const uint8_t bits = c.bits[0];
  std::vector<std::string> args = {"volrestore"};
  if (bits & 0x01) args.push_back("-full");
  switch (bits & 0x06) {
    case 0x02:
      args.push_back("-overwrite");
      break;
    case 0x04:
      args.push_back("-no_overwrite");
      break;
    case 0x06:
      args.push_back("-merge");
      break;
    default:
      break;
  }
  if (bits & 0x08) args.push_back("-sparse");
  if (bits & 0x10) args.push_back("-preview");
  if (bits & 0x20) args.push_back("-verify");
  if (bits & 0x40) args.push_back("-no_protect");
  if (bits & 0x80) args.push_back("-lock");
  const uint8_t more = c.bits[1];
  if (more & 0x02) args.insert(args.end(), {"-trees", c.words[0]});
  if (more & 0x04) args.insert(args.end(), {"-exclude", c.words[1]});
  if (more & 0x08) args.insert(args.end(), {"-only", c.words[2]});
  if (more & 0x10) args.insert(args.end(), {"-skip", c.words[2]});
  if (more & 0x20) args.push_back("-merge_new");
  if (more & 0x40) args.insert(args.end(), {"-acl", c.words[3]});
  if (more & 0x80) args.push_back("-touch");
  if (c.Oes()) {
    // An OES volume (KZ2NWVOLUMES names it): everything is restored through the plug-in,
    // in place, into the simulated SMS service's tree; only the volume is selected.
    args.insert(args.end(), {"-volume", "/vol"});
    if (!(more & 0x02)) args.insert(args.end(), {"-trees", "/vol"});
  } else if (c.As()) {
    args.insert(args.end(), {"-as", AsPath()});
  } else {
    args.insert(args.end(), {"-into", outDir});
  }
  const uint8_t last = c.bits[2];
  if (c.Resumed())
    args.insert(args.end(), {"-resume", "failed", "-session_id", "resumed", "-start_time", "1"});
  if (last & 0x02) args.push_back("-move_busy");
  if (last & 0x08) args.push_back("-flat");
  if (last & 0x10) args.push_back("-trustee");
  return args;
}

// The checkpoint of the failed session: it stopped while restoring the object <C>, to the
// place where the options put it (the restore's own writer makes the file).
void WriteFailedSession(const Choice& c) {
  const std::string object = c.words[4];
  std::string path = outDir + object;
  if (c.As()) {
    const std::string tree = (c.bits[1] & 0x02) ? c.Tree() : "/";
    const std::string rest =
        object.compare(0, tree.size(), tree) == 0 ? object.substr(tree.size()) : object;
    path = AsPath() + (rest.empty() || rest[0] == '/' ? "" : "/") + rest;
  }
  char* const resume = opt.resume;
  char* const session = opt.sessionId;
  opt.resume = nullptr;
  opt.sessionId = resume;
  CkpContextInit();
  CkpInitialisation();
  Ckp_SetCurrentObject(object.c_str());
  WriteCheckpoint_ObjectUpdate(path.c_str(), RS_CREATE, RDA_APPLY_ALL);
  CkpFree();
  opt.resume = resume;
  opt.sessionId = session;
}

// The agent's start-up steps that concern the loop, on a fresh restore state.
bool StartRestore(const Choice& choice) {
  if (!vexa_fuzz::ParseRestoreOptions(Arguments(choice))) return false;
  vexa_fuzz::FreshRestoreState(checkpoints);
  if (choice.Resumed()) {
    try {
      WriteFailedSession(choice);
      CkpContextInit();
      CkpInitialisation();
    } catch (const AgentExit&) {
      return false;
    }
  } else {
    CkpCtx.aborted = 1;  // no -start_time: no checkpoints
  }
  return vexa_fuzz::FreshLoopState(choice.Oes());
}

// The OES restore plug-in in the installation tree (the build's plug-in directory), the
// credentials the SMS library logs in with, and the simulated SMS service's tree in the
// harness's directory. Without them OES data end the restore as a missing plug-in does.
// Beside them, a plug-in directory whose restore plug-in is cut short (its first half).
void SetUpOes() {
  const std::string root = vexa_fuzz::Work() + "/root";
  plugins = root + "/opt/vexa/lib/nw";
  vexa_fuzz::MakeDirs(root + "/root");
  vexa_fuzz::MakeDirs(vexa_fuzz::Work() + "/sms/vol");
  const std::string whole =
      vexa_fuzz::ReadWhole(VEXA_STAGE_ROOT "/opt/vexa/lib/nw/libnwrestore.so");
  vexa_fuzz::MakeDirs(vexa_fuzz::Work() + "/cut-plugins");
  if (!vexa_fuzz::WriteWhole(vexa_fuzz::Work() + "/cut-plugins/libnwrestore.so", whole.data(),
                             whole.size() / 2))
    vexa_fuzz::Fail("cannot write the cut plug-in");
  if (symlink(VEXA_STAGE_ROOT "/opt/vexa/lib/nw", plugins.c_str()) != 0) return;
  void* const glue = dlopen((plugins + "/libnwsmsglue.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  using Store = int (*)(NwLoginUserInfo*);
  const Store store =
      glue ? reinterpret_cast<Store>(dlsym(glue, "NwLoginStoreUserInfoToSys")) : nullptr;
  NwLoginUserInfo record = {};
  memcpy(record.userName, "admin", 5);
  memcpy(record.password, "secret", 6);
  NwLoginSetPasswordLength(&record, 6);
  if (!store || store(&record) != 1) fprintf(stderr, "restore: no OES credentials\n");
  // Where the SMS library keeps them: below the installation root.
  credentials = root + "/root/VEXA$CFG.DAT";
  const std::string sms = RealPath(vexa_fuzz::Work() + "/sms");
  setenv("KZ2SMSROOT", sms.c_str(), 1);
  setenv("KZ2NWOPENPAUSE", "0", 1);
  allowed.push_back(sms);
}

// NSS's answers through its management file: the eDirectory tree of the file asked about,
// and the outcome of a request that adds trustees.
std::string AnswerNss(std::string_view request) {
  if (request.find("<getAllEffectiveRights>") != std::string_view::npos)
    return "<nssReply><fileInfo><name><![CDATA[.CN=admin.O=fuzz.T=FUZZTREE.]]></name><id>1</id>"
           "</fileInfo></nssReply>";
  if (request.find("<addTrustee>") != std::string_view::npos)
    return nssRefuses ? "<nssReply><result><description>Bad user name</description></result>"
                        "</nssReply>"
                      : "<nssReply><result><description>success</description></result></nssReply>";
  return "<nssReply><result><description>unknown request</description></result></nssReply>";
}

// The NSS management file below the installation root (the trustee restore writes its
// requests there and reads the answers back).
void SetUpNss() {
  const std::string dir = vexa_fuzz::Work() + "/root/_admin/Manage_NSS";
  if (!vexa_fuzz::MakeDirs(dir) || !vexa_fuzz::WriteWhole(dir + "/files.cmd", "", 0))
    vexa_fuzz::Fail("cannot make the NSS management file", dir);
  const std::string file = RealPath(dir + "/files.cmd");
  vexa_fuzz::WatchServe(file, AnswerNss);
  allowed.push_back(file);
}

// ---- Seeds ---------------------------------------------------------------------------------

// Little-endian data-set fields of the simulated SMS service: {u32 id, u32 size} and data.
std::string Field(uint32_t id, std::string_view data) {
  std::string f(8, '\0');
  for (int i = 0; i < 4; ++i) {
    f[size_t(i)] = char(id >> (8 * i));
    f[size_t(4 + i)] = char(uint32_t(data.size()) >> (8 * i));
  }
  return f.append(data);
}

std::string DataSet(const std::string& name, uint32_t kind, uint32_t mode, std::string_view data) {
  std::string object(16, '\0');
  for (int i = 0; i < 4; ++i) {
    object[size_t(i)] = char(kind >> (8 * i));
    object[size_t(4 + i)] = char(mode >> (8 * i));
    object[size_t(8 + i)] = char(uint32_t(1600000000) >> (8 * i));
  }
  std::string set = Field(0x8001, "VXSD") + Field(0x8005, name) + Field(0x8002, object);
  if (!data.empty()) set += Field(0x8003, data);
  // A trustee field (passed over when written back; read by the trustee restore).
  set += Field(0x812F, std::string("\x01\x00\x00\x00"
                                   "admin"
                                   "\x00\x1f\x00",
                                   12));
  return set + Field(0x8004, "");
}

// A trustee section of a data set: its trustees' rights and UCS-2 names.
std::string Trustees() {
  const auto trustee = [](std::string_view rights, std::string_view name) {
    std::string data(rights);
    for (const char c : name) data += std::string{c, '\0'};
    return Field(0x812F, data);
  };
  return Field(0x8131, "") + trustee(std::string_view("\x1f\0", 2), "CN=admin.O=fuzz") +
         trustee(std::string_view("\xff\0", 2), "CN=<guest>&.O=fuzz") + Field(0x8131, "");
}

// A record of an object's OES data stream: its position word says where the stream's bytes
// end with this record's.
std::vector<char> OesRecord(uint32_t id, std::string_view data, size_t before = 0) {
  return vexa_fuzz::StreamFile::DataRecord(id, data, before + data.size(), DA_REC_OBJ_SYS,
                                           SYS_REC_OES_SIDF);
}

// Streams of records the backup agent of this machine does not write: objects it could not
// read, and OES data sets; the header bytes choose the options.
void WriteSeeds() {
  const std::string plain(4, '\0');
  {
    vexa_fuzz::StreamFile f;
    f.Start();
    f.Attr(1, OBJ_DIR, 0755, "/fz");
    f.End(1);
    f.Attr(2, OBJ_FILE, 0644, "/fz/unreadable", 100);
    f.Err(2, "/fz/unreadable", 5);
    f.Attr(3, OBJ_FILE, 0600, "/fz/short", 10);
    f.Data(3, "short");
    f.Err(3, "/fz/short", 5);
    f.Attr(4, OBJ_FIFO, 0600, "/fz/fifo");
    f.End(4);
    f.Attr(5, OBJ_SOCK, 0755, "/fz/socket");
    f.End(5);
    f.Attr(6, OBJ_DIR, 0700, "/fz/gone");
    f.Err(6, "/fz/gone", 2);
    f.Attr(7, OBJ_FILE, 0644, "/fz/ok", 3);
    f.Data(7, "ok\n");
    f.End(7);
    f.StreamEnd();
    vexa_fuzz::WriteSeed("error-records", plain + f.Bytes());
  }
  {
    vexa_fuzz::StreamFile f;
    f.Start();
    f.Attr(1, OBJ_DIR, 0755, "/vol/d");
    f.Add(OesRecord(1, DataSet("/vol/d", 1, 0755, "")));
    f.End(1);
    f.Attr(2, OBJ_FILE, 0644, "/vol/d/f", 5);
    f.Add(OesRecord(2, DataSet("/vol/d/f", 0, 0644, "data\n")));
    f.End(2);
    f.StreamEnd();
    const std::string stream = f.Bytes();
    vexa_fuzz::WriteSeed("oes-records", plain + stream);
    vexa_fuzz::WriteSeed("oes-records-oes-path", std::string("\0\0\x04\0", 4) + stream);
    vexa_fuzz::WriteSeed("oes-records-trustees", std::string("\x02\0\x14\0", 4) + stream);
    // The installation cannot serve the OES path: the plug-in is damaged, or no credentials
    // are stored; on an OES volume (it is known at the start) and in a stream.
    vexa_fuzz::WriteSeed("oes-volume-plugin-cut", std::string("\0\0\x24\0", 4) + stream);
    vexa_fuzz::WriteSeed("oes-records-plugin-cut", std::string("\0\0\x20\0", 4) + stream);
    vexa_fuzz::WriteSeed("oes-volume-no-credentials", std::string("\0\0\x44\0", 4) + stream);
    vexa_fuzz::WriteSeed("oes-records-no-credentials", std::string("\0\0\x40\0", 4) + stream);
  }
  {
    // A trustee-only restore of data sets with trustee sections: NSS takes them, or refuses.
    vexa_fuzz::StreamFile f;
    f.Start();
    std::string set = DataSet("/vol/t", 0, 0644, "trustees\n");
    set.insert(set.size() - 8, Trustees());
    f.Attr(1, OBJ_FILE, 0644, "/vol/t", 9);
    f.Add(OesRecord(1, set));
    f.End(1);
    f.StreamEnd();
    vexa_fuzz::WriteSeed("oes-trustee-section", std::string("\x02\0\x14\0", 4) + f.Bytes());
    vexa_fuzz::WriteSeed("oes-trustee-section-refused", std::string("\x02\0\x94\0", 4) + f.Bytes());
  }
  {
    // Data sets that end inside a field, hold fields of other ids, a link, a long name.
    vexa_fuzz::StreamFile f;
    f.Start();
    const std::string link = DataSet("/vol/link", 2, 0777, "target");
    const std::string cut = DataSet("/vol/cut", 0, 0600, std::string(300, 'c'));
    std::string odd = Field(0x8001, "VXSD") + Field(0x8119, "owner") + Field(0x8005, "/vol/odd") +
                      Field(0x8002, std::string(8, '\0')) + Field(0x9999, "?") + Field(0x8003, "x");
    const std::string names[] = {"/vol/link", "/vol/cut", "/vol/odd",
                                 "/vol/" + std::string(300, 'n')};
    const std::string sets[] = {link, cut.substr(0, cut.size() - 150), odd,
                                DataSet("/vol/" + std::string(300, 'n'), 0, 0644, "n")};
    for (uint32_t i = 0; i < 4; ++i) {
      f.Attr(i + 1, i == 0 ? OBJ_SLNK : OBJ_FILE, 0644, names[i], 1);
      f.Add(OesRecord(i + 1, sets[i]));
      f.End(i + 1);
    }
    f.StreamEnd();
    vexa_fuzz::WriteSeed("oes-data-sets-damaged", std::string("\x02\0\x04\0", 4) + f.Bytes());
  }
  {
    // Sockets that cannot be made: below a file, with a name too long for an address.
    vexa_fuzz::StreamFile f;
    f.Start();
    f.Attr(1, OBJ_DIR, 0755, "/fz");
    f.End(1);
    f.Attr(2, OBJ_FILE, 0644, "/fz/x", 1);
    f.Data(2, "x");
    f.End(2);
    f.Attr(3, OBJ_SOCK, 0755, "/fz/x/socket");
    f.End(3);
    f.Attr(4, OBJ_SOCK, 0755, "/fz/" + std::string(120, 's'));
    f.End(4);
    f.StreamEnd();
    vexa_fuzz::WriteSeed("sockets-that-cannot-be-made", plain + f.Bytes());
  }
  {
    // Extended attributes whose containers hold an ACL record and an error record.
    using F = vexa_fuzz::StreamFile;
    F f;
    f.Start();
    f.Attr(1, OBJ_FILE, 0644, "/fz/carrier", 4, FLAG_HAS_XATTR);
    f.Data(1, "data");
    f.Container(2, F::AttrRecord(2, OBJ_FILE, 0644, "/fz/carrier/color", 4, FLAG_IS_XATTR,
                                 DA_REC_OBJ_XATTR));
    std::vector<char> acl = F::Record(DA_REC_OBJ_SYS, SYS_REC_UFS_ACL, DA_OBJ_SYS_REC_SIZE + 24);
    f.Container(2, acl);
    f.Container(2, F::DataRecord(2, "blue", 4, XATTR_DA_REC_OBJ_DATA));
    f.Container(2, F::EndRecord(2));
    f.Container(3, F::AttrRecord(3, OBJ_FILE, 0644, "/fz/carrier/shape", 5, FLAG_IS_XATTR,
                                 DA_REC_OBJ_XATTR));
    f.Container(3, F::ErrRecord(3, "/fz/carrier/shape", 5));
    f.End(1);
    f.StreamEnd();
    vexa_fuzz::WriteSeed("attribute-containers-acl-and-error", plain + f.Bytes());
  }
  {
    // A file below a name that the stream made a symbolic link on disk: not placed through
    // the link, and reported.
    vexa_fuzz::StreamFile f;
    f.Start();
    f.Attr(1, OBJ_SLNK, 0777, "/vol/x", 1);
    f.Add(OesRecord(1, DataSet("/vol/x", 2, 0777, "..")));
    f.End(1);
    f.Attr(2, OBJ_FILE, 0644, "/vol/x/f", 5);
    f.Add(OesRecord(2, DataSet("/vol/x/f", 0, 0644, "data\n")));
    f.End(2);
    f.StreamEnd();
    vexa_fuzz::WriteSeed("oes-file-below-a-link", std::string("\x02\0\x04\0", 4) + f.Bytes());
  }
  {
    // A data set in records of a few bytes each: its fields, the trustees' among them, are
    // cut at every place, headers too.
    vexa_fuzz::StreamFile f;
    f.Start();
    const std::string set = DataSet("/vol/pieces", 0, 0644, "in pieces\n");
    f.Attr(1, OBJ_FILE, 0644, "/vol/pieces", 10);
    for (size_t at = 0, piece = 3; at < set.size(); at += piece, piece = piece % 11 + 2)
      f.Add(OesRecord(1, std::string_view(set).substr(at, piece), at));
    f.End(1);
    f.StreamEnd();
    vexa_fuzz::WriteSeed("oes-file-in-small-records", std::string("\x02\0\x14\0", 4) + f.Bytes());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vexa_fuzz::StartLibrary("VOLRESTORE");
  IpcInit();
  if (vexa_fuzz::SeedDir()) {
    WriteSeeds();
    exit(0);
  }
  // The output directory does not exist before a restore: the restore makes it.
  outDir = RealPath(vexa_fuzz::Work()) + "/out";
  checkpoints = RealPath(vexa_fuzz::Work()) + "/root/var/opt/vexa/tmp/Checkpoint";
  setenv("KZ2CHECKPOINTDIR", checkpoints.c_str(), 1);
  allowed = {outDir, RealPath(vexa_fuzz::Work() + "/root/var/opt/vexa")};
  SetUpOes();
  SetUpNss();
  vexa_fuzz::AllowArtifacts(*argc, *argv, &allowed);
  TheRing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa_fuzz::LeakCheck leaks;
  const vexa_fuzz::RingInput ringInput(TheRing());
  Choice choice;
  const size_t header = ReadChoice(data, size, &choice);
  if (header == 0) return 0;
  const Installation installation(choice);
  nssRefuses = choice.NssRefuses();
  vexa_fuzz::RemoveTree(outDir);
  vexa_fuzz::RemoveTree(vexa_fuzz::Work() + "/sms");
  vexa_fuzz::MakeDirs(vexa_fuzz::Work() + "/sms/vol");
  if (!StartRestore(choice)) {
    vexa_fuzz::EndRestore();
    return 0;
  }
  vexa_fuzz::RunRestoreLoop(TheRing(), kBlockSize, kBlocks, data + header, size - header, allowed);
  return 0;
}
