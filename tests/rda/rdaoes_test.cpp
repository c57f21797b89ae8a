// Tests of the volume restore's choice of the OES path (rdaoes) on built streams: a stream
// whose objects carry OES data takes it before its first object is created, also when its
// first objects carry no data of their own or its first OES data were lost; a plain stream
// goes through the agent's own operations, record for record as without the watch. The
// installation tree holds no plug-in, so taking the OES path ends the agent with its
// start-up code.
#include "da/rda/rdaoes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cmn/cmndirs.h"
#include "da/dacmn/oeshost.h"
#include "rda/rdastream.h"

namespace {

using rda_stream::Exists;
using vexa_test::ReadFile;

class RdaOes : public rda_stream::RestoreTest {
 protected:
  void SetUp() override {
    root_.emplace("KZ2_INSTALLROOT", noPlugins_.path().c_str());
    CmnResetDirs();
    rda_stream::RestoreTest::SetUp();
  }
  void TearDown() override {
    RdaOesExit();
    rda_stream::RestoreTest::TearDown();
    root_.reset();
    CmnResetDirs();
  }

  vexa_test::TempDir noPlugins_;
  std::optional<vexa_test::EnvGuard> root_;
};

using RdaOesDeathTest = RdaOes;

TEST_F(RdaOes, PlainStreamIsRestoredThroughTheAgentsOwnOperations) {
  stream_.Start();
  // Directories first, each alone until the next object: all of them are held back.
  stream_.Attr(Named(1, "", OBJ_DIR));
  stream_.Attr(Named(2, "d", OBJ_DIR));
  stream_.Attr(Named(3, "d/e", OBJ_DIR));
  stream_.Object(Named(4, "d/e/f", OBJ_FILE, 5), "12345");
  stream_.Object(Named(5, "g", OBJ_FILE, 2), "ok");
  stream_.End(3);
  stream_.End(2);
  stream_.End(1);
  stream_.StreamEnd();
  RdaOesStart();
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(rdaOesPath, 0);
  EXPECT_EQ(ReadFile(Out("d/e/f")), "12345");
  EXPECT_EQ(ReadFile(Out("g")), "ok");
  EXPECT_EQ(prof.files, 2);
  // Once decided, the loop reads from the data path itself again.
  EXPECT_EQ(rdaRecordSource.read, rda_stream::StubRead);
}

TEST_F(RdaOesDeathTest, OesDataAfterObjectsWithoutDataTakeTheOesPathBeforeAnythingIsCreated) {
  const struct {
    const char* name;
    int bareObjects;  // objects before the first one with OES data, which carry none
  } cases[] = {{"first object", 0}, {"after objects without data", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream_ = rda_stream::Stream{};
    stream_.Start();
    uint32_t id = 1;
    stream_.Attr(Named(id++, "", OBJ_DIR));
    for (int i = 0; i < c.bareObjects; ++i)
      stream_.Attr(Named(id++, "d" + std::to_string(i), OBJ_DIR));
    stream_.Attr(Named(id, "f", OBJ_FILE, 5));
    stream_.Add(rda_stream::OesDataBytes(id, "VXSD-stream"));
    stream_.End(id);
    stream_.StreamEnd();
    EXPECT_EXIT(
        {
          RdaOesStart();
          Restore();
          _exit(0);
        },
        ::testing::ExitedWithCode(4), "");
    EXPECT_FALSE(Exists(Out(""))) << "nothing is created through the agent's own operations";
  }
}

// The first object's OES data lost (its attribute record followed by its end): its
// attribute record's mark, which the plug-in sets on every object, still takes the OES path
// before the objects after it, which look like the agent's own, are created.
TEST_F(RdaOesDeathTest, AttributeRecordWithThePluginsMarkTakesTheOesPathWithoutOesData) {
  stream_.Start();
  std::vector<char> top = rda_stream::AttrBytes(Named(1, "", OBJ_DIR));
  reinterpret_cast<DaObjAttrRecord*>(top.data())->extra[OES_ATTR_MARK_WORD] = OES_ATTR_MARK_VALUE;
  stream_.Add(top);
  stream_.End(1);
  stream_.Attr(Named(2, "d", OBJ_DIR));
  stream_.End(2);
  stream_.Object(Named(3, "f", OBJ_FILE, 5), "12345");
  stream_.StreamEnd();
  EXPECT_EXIT(
      {
        RdaOesStart();
        Restore();
        _exit(0);
      },
      ::testing::ExitedWithCode(4), "");
  EXPECT_FALSE(Exists(Out(""))) << "nothing is created through the agent's own operations";
}

}  // namespace
