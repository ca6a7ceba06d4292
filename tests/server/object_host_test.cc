// The counting rules of the module, the singleton factory and the cached
// object, driven directly: peers are names, the quiet period is a counter of
// restarts.
#include "server/object_host.h"

#include <gtest/gtest.h>

#include <new>

#include "manager/rozazo.h"
#include "server/type_library.h"

namespace tarvel::server {
namespace {

const std::string kIROZAzo2(typelib::IROZAzo2().iid);

class ObjectHostTest : public ::testing::Test {
 protected:
  int created = 0;
  int quiet_restarts = 0;
  bool fail_creation = false;
  ObjectHost host{[this]() -> std::unique_ptr<CROZAzo> {
                    ++created;
                    if (fail_creation) throw std::bad_alloc();
                    return std::make_unique<CROZAzo>();
                  },
                  [this] { ++quiet_restarts; }};

  CROZAzo* Enter(const char* peer) {
    CROZAzo* object = nullptr;
    EXPECT_EQ(host.Enter(peer, &object), S_OK);
    return object;
  }
};

TEST_F(ObjectHostTest, ModuleIsLockedOnceHoweverManyPeersHoldTheObject) {
  CROZAzo* a = Enter(":1.1");
  CROZAzo* b = Enter(":1.2");
  Enter(":1.2");  // a second call of the same peer takes no second reference
  EXPECT_EQ(a, b);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(host.object_count(), 3);  // the factory's and one per peer
  EXPECT_EQ(host.lock_count(), 1);

  EXPECT_EQ(host.Release(":1.1"), 2u);
  EXPECT_EQ(host.lock_count(), 1);
  EXPECT_EQ(quiet_restarts, 0);
  EXPECT_EQ(host.Release(":1.2"), 1u);
  EXPECT_EQ(host.lock_count(), 0);
  EXPECT_EQ(quiet_restarts, 1);
  // The object outlives its clients, state and all.
  EXPECT_TRUE(host.has_object());
  EXPECT_EQ(Enter(":1.3"), a);
  EXPECT_EQ(created, 1);
}

TEST_F(ObjectHostTest, ReleaseWithoutReferenceCannotDestroyTheObject) {
  Enter(":1.1");
  EXPECT_EQ(host.Release(":1.9"), 2u);
  EXPECT_EQ(host.Release(":1.1"), 1u);
  EXPECT_EQ(host.Release(":1.1"), 1u);  // released twice: the factory's reference stays
  EXPECT_TRUE(host.has_object());
  EXPECT_EQ(host.lock_count(), 0);
  EXPECT_EQ(quiet_restarts, 1);
}

TEST_F(ObjectHostTest, PeerLeavingDropsItsReferenceAndItsLocks) {
  Enter(":1.1");
  EXPECT_EQ(host.LockServer(":1.1", true), S_OK);
  EXPECT_EQ(host.LockServer(":1.1", true), S_OK);
  EXPECT_EQ(host.lock_count(), 3);
  host.PeerGone(":1.1");
  EXPECT_EQ(host.lock_count(), 0);
  EXPECT_EQ(host.object_count(), 1);
  EXPECT_EQ(quiet_restarts, 1);
  host.PeerGone(":1.1");  // a second notice changes nothing
  EXPECT_EQ(host.lock_count(), 0);
}

TEST_F(ObjectHostTest, LockServerKeepsTheModuleUntilUnlockedByTheSamePeer) {
  Enter(":1.1");
  ASSERT_EQ(host.LockServer(":1.1", true), S_OK);
  host.Release(":1.1");
  EXPECT_EQ(host.lock_count(), 1);
  EXPECT_EQ(quiet_restarts, 0);
  // Another peer cannot take this peer's lock away.
  EXPECT_EQ(host.LockServer(":1.2", false), S_OK);
  EXPECT_EQ(host.lock_count(), 1);
  EXPECT_EQ(host.LockServer(":1.1", false), S_OK);
  EXPECT_EQ(host.lock_count(), 0);
  EXPECT_EQ(quiet_restarts, 1);
  EXPECT_EQ(host.LockServer(":1.1", false), S_OK);  // unbalanced: ignored
  EXPECT_EQ(host.lock_count(), 0);
}

// A peer that let go of everything is forgotten, so that when it calls again
// it is checked anew (it may have left the bus meanwhile) and peers that came
// and went do not pile up.
TEST_F(ObjectHostTest, PeerIsForgottenOnceItHoldsNeitherReferenceNorLock) {
  const struct {
    const char* name;
    bool reference_first;  // Release before the unlock, or after it
  } cases[] = {{"ReleaseThenUnlock", true}, {"UnlockThenRelease", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Enter(":1.1");
    ASSERT_EQ(host.LockServer(":1.1", true), S_OK);
    if (c.reference_first) {
      host.Release(":1.1");
      EXPECT_TRUE(host.Knows(":1.1")) << "forgotten while it still holds a lock";
      host.LockServer(":1.1", false);
    } else {
      host.LockServer(":1.1", false);
      EXPECT_TRUE(host.Knows(":1.1")) << "forgotten while it still holds a reference";
      host.Release(":1.1");
    }
    EXPECT_FALSE(host.Knows(":1.1"));
  }
  // A lock alone, taken and given back.
  ASSERT_EQ(host.LockServer(":1.2", true), S_OK);
  host.LockServer(":1.2", false);
  EXPECT_FALSE(host.Knows(":1.2"));
}

TEST_F(ObjectHostTest, EachDropToZeroRestartsTheQuietPeriod) {
  for (int i = 1; i <= 3; ++i) {
    Enter(":1.1");
    host.PeerGone(":1.1");
    EXPECT_EQ(quiet_restarts, i);
  }
  EXPECT_EQ(host.lock_count(), 0);
}

TEST_F(ObjectHostTest, NothingIsCreatedOrLockedBeforeTheFirstClient) {
  EXPECT_FALSE(host.has_object());
  EXPECT_EQ(host.lock_count(), 0);
  EXPECT_EQ(quiet_restarts, 0);  // a server nobody reaches serves on
}

TEST_F(ObjectHostTest, AggregationIsRefusedAndCreatesNothing) {
  EXPECT_EQ(host.CreateInstance(":1.1", true, kIROZAzo2), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(created, 0);
  EXPECT_FALSE(host.has_object());
  EXPECT_EQ(host.lock_count(), 0);
}

TEST_F(ObjectHostTest, CreateInstanceForOtherInterfaceGivesNoReference) {
  EXPECT_EQ(host.CreateInstance(":1.1", false, "{DF0B3D60-548F-101B-8E65-08002B2BA0EE}"),
            E_NOINTERFACE);
  EXPECT_EQ(host.object_count(), 1);  // made, but held by the factory only
  EXPECT_EQ(host.lock_count(), 0);
  EXPECT_EQ(host.CreateInstance(":1.1", false, kIROZAzo2), S_OK);
  EXPECT_EQ(host.lock_count(), 1);
}

TEST_F(ObjectHostTest, FailedCreationIsStoredAndNeverRetried) {
  fail_creation = true;
  EXPECT_EQ(host.CreateInstance(":1.1", false, kIROZAzo2), E_OUTOFMEMORY);
  fail_creation = false;  // would succeed now, but must not be tried again
  EXPECT_EQ(host.CreateInstance(":1.2", false, kIROZAzo2), E_OUTOFMEMORY);
  CROZAzo* object = reinterpret_cast<CROZAzo*>(1);
  EXPECT_EQ(host.Enter(":1.3", &object), E_OUTOFMEMORY);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(host.lock_count(), 0);
  EXPECT_EQ(host.Release(":1.3"), 0u);
}

TEST_F(ObjectHostTest, DestroyObjectEndsTheManager) {
  Enter(":1.1");
  host.PeerGone(":1.1");
  host.DestroyObject();
  EXPECT_FALSE(host.has_object());
  EXPECT_EQ(host.object_count(), 0);
  EXPECT_EQ(host.lock_count(), 0);
}

}  // namespace
}  // namespace tarvel::server
