// Tests of the OES path's decision and plug-in loading (oeshost): a volume is OES when the
// setting names it or the mount table's last mount on it is NSS; a plug-in that is not
// there or lacks an entry point is refused with the loader's text and fills no slot; a
// plug-in stamp that is not the host's is refused naming the first difference.
#include "da/dacmn/oeshost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cmn/cmndirs.h"
#include "da/dacmn/mnttab.h"
#include "testutil.h"

namespace {

using vexa_test::EnvGuard;

class OesHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string table = dir_ / "mountinfo";
    // Mount 32 sits on mount 31 at the same point, so the last mount on /media/nss/VOL2 is ext4.
    // "\040" is the mount table's escape for the space in "/mnt/nss x".
    vexa_test::WriteFile(table,
                         "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                         "30 22 0:40 / /media/nss/VOL1 rw - nss VOL1 rw\n"
                         "31 22 0:41 / /media/nss/VOL2 rw - nss VOL2 rw\n"
                         "32 31 8:2 / /media/nss/VOL2 rw - ext4 /dev/sda2 rw\n"
                         "33 22 0:42 / /mnt/nss\\040x rw - nss VOL3 rw\n");
    // The member keeps the path's storage alive, because mntTablePath holds only a pointer to it.
    tablePath_ = table;
    // Saved here so that TearDown puts back whatever table the process used before.
    savedTable_ = mntTablePath;
    mntTablePath = tablePath_.c_str();
  }
  void TearDown() override { mntTablePath = savedTable_; }

  vexa_test::TempDir dir_;
  std::string tablePath_;
  const char* savedTable_ = nullptr;
};

// The setting is a colon-separated list, and a trailing slash is ignored on either side. Only a
// whole path matches, so "/vo" and "/vol/sub" do not. Empty entries name nothing. When the setting
// does not name the volume, the mount table still decides, as the "/other" case shows.
TEST_F(OesHost, AVolumeIsOesWhenTheSettingNamesItOrItsLastMountIsNss) {
  const struct {
    const char* setting;  // null: unset
    const char* volume;
    int kind;
  } cases[] = {
      {"/vol", "/vol", OES_VOLUME_BY_SETTING},
      {"/vol/", "/vol", OES_VOLUME_BY_SETTING},
      {"/a:/vol:/b", "/vol/", OES_VOLUME_BY_SETTING},
      {"/vol", "/vol2", OES_VOLUME_NONE},
      {"/vol", "/vo", OES_VOLUME_NONE},
      {"/vol", "/vol/sub", OES_VOLUME_NONE},
      {"", "/vol", OES_VOLUME_NONE},
      {"::", "/", OES_VOLUME_NONE},
      {nullptr, "/media/nss/VOL1", OES_VOLUME_BY_MOUNT},
      {nullptr, "/media/nss/VOL1/", OES_VOLUME_BY_MOUNT},
      {nullptr, "/media/nss/VOL2", OES_VOLUME_NONE},  // an ext4 mount covers it
      {nullptr, "/mnt/nss x", OES_VOLUME_BY_MOUNT},
      {nullptr, "/media/nss", OES_VOLUME_NONE},
      {nullptr, "/", OES_VOLUME_NONE},
      {nullptr, "", OES_VOLUME_NONE},
      {"/other", "/media/nss/VOL1", OES_VOLUME_BY_MOUNT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") + " " + c.volume);
    // The setting holds the case's value, or is unset when the value is null.
    EnvGuard setting(OES_VOLUMES_SETTING, c.setting);
    EXPECT_EQ(OesHostVolumeKind(c.volume), c.kind);
  }
  EXPECT_EQ(OesHostVolumeKind(nullptr), OES_VOLUME_NONE);
}

// An unreadable table is not an error here; the volume is simply not OES.
TEST_F(OesHost, AMountTableThatCannotBeReadNamesNoVolume) {
  mntTablePath = "/nonexistent/mountinfo";
  EnvGuard setting(OES_VOLUMES_SETTING, nullptr);
  EXPECT_EQ(OesHostVolumeKind("/media/nss/VOL1"), OES_VOLUME_NONE);
}

TEST_F(OesHost, APluginThatCannotBeUsedIsRefusedWithTheLoadersText) {
  // CmnResetDirs makes the directory lookup take this install root, and the second call at the end
  // of the test drops it again.
  EnvGuard root("KZ2_INSTALLROOT", dir_.path().c_str());
  CmnResetDirs();
  std::filesystem::create_directories(dir_ / "opt/vexa/lib/nw");
  // Not a shared object at all.
  vexa_test::WriteFile(dir_ / "opt/vexa/lib/nw/libtext.so", "not a library\n");
  // The slot starts out pointing at itself, a value no loader would write, so any write to it
  // shows up at the final check.
  void* slot = reinterpret_cast<void*>(&slot);
  const OesHostEntry entries[] = {{"NetWareInit", &slot}};
  static constexpr OesPluginStamp kStamp{OES_PLUGIN_INTERFACE_VERSION, OES_PLUGIN_BACKUP, {}};
  const struct {
    const char* file;
    const char* says;
  } cases[] = {{"libmissing.so", "No such file"}, {"libtext.so", "libtext.so"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    char path[OES_HOST_TEXT_SIZE] = "";
    char why[OES_HOST_TEXT_SIZE] = "";
    const OesHostPlugin wanted{c.file, entries, 1, &kStamp, nullptr};
    EXPECT_EQ(OesHostLoadPlugin(&wanted, path, why), nullptr);
    // The full path is reported even when the plug-in is refused.
    EXPECT_EQ(std::string(path), dir_ / ("opt/vexa/lib/nw/" + std::string(c.file)));
    EXPECT_NE(std::string(why).find(c.says), std::string::npos) << why;
    EXPECT_EQ(slot, reinterpret_cast<void*>(&slot)) << "no slot is filled";
  }
  CmnResetDirs();
}

// The stamps are compared in this order: version, then kind, then each record size. Only the first
// difference is named, so the case that changes both the option record and the object names only
// BdaOptions. A nonzero fourth size, where the host's is 0, is named as the list of shared
// records.
TEST(OesHostStamp, APluginIsTakenOnlyWithTheHostsStampAndTheFirstDifferenceIsNamed) {
  static constexpr const char* kNames[] = {"BdaFsSwitch", "BdaOptions", "BdaObjStat"};
  const OesPluginStamp ours{OES_PLUGIN_INTERFACE_VERSION, OES_PLUGIN_BACKUP, {160, 5000, 400}};
  const struct {
    const char* name;
    void (*change)(OesPluginStamp*);
    const char* says;  // null: taken
  } cases[] = {
      {"the same", [](OesPluginStamp*) {}, nullptr},
      {"older interface", [](OesPluginStamp* s) { s->version -= 1; },
       "built for another agent: interface version 0, this agent's 1"},
      {"other kind", [](OesPluginStamp* s) { s->kind = OES_PLUGIN_RESTORE; },
       "of another kind (restore), this agent hosts a backup plug-in"},
      {"unknown kind", [](OesPluginStamp* s) { s->kind = 77; }, "of another kind (unknown)"},
      {"switch", [](OesPluginStamp* s) { s->recordSize[0] = 152; },
       "its BdaFsSwitch is 152 bytes, this agent's 160"},
      {"option record and object",
       [](OesPluginStamp* s) {
         s->recordSize[1] = 4992;
         s->recordSize[2] = 408;
       },
       "its BdaOptions is 4992 bytes, this agent's 5000"},
      {"a record the host does not share", [](OesPluginStamp* s) { s->recordSize[3] = 64; },
       "its list of shared records is 64 bytes, this agent's 0"},
      {"a record the plug-in does not share", [](OesPluginStamp* s) { s->recordSize[2] = 0; },
       "its BdaObjStat is 0 bytes, this agent's 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OesPluginStamp theirs = ours;
    c.change(&theirs);
    char why[OES_HOST_TEXT_SIZE] = "";
    // The call returns 1 when the plug-in is taken and 0 when it is refused; the reason is written
    // into why only on refusal.
    EXPECT_EQ(OesHostStampMatches(&theirs, &ours, kNames, why), c.says ? 0 : 1) << why;
    if (c.says) {
      EXPECT_NE(std::string(why).find(c.says), std::string::npos) << why;
    }
  }
}

}  // namespace
