#include "messages/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarvel::messages {
namespace {

using tarvel::testing::TempDir;

// Store times are microseconds, so every duration in these tests is built from this unit.
constexpr std::int64_t kMinuteUs = 60LL * 1000 * 1000;
constexpr std::int64_t kDayUs = 24 * 60 * kMinuteUs;
// 1.8e9 seconds expressed in microseconds; tests offset from this constant instead of reading the
// clock, so boundaries such as 7 or 30 days fall at exact, repeatable values.
constexpr std::int64_t kT0 = 1'800'000'000LL * 1000 * 1000;  // a fixed "now"

// Records a failure and its HRESULT in hex without aborting; a null store then fails at the
// caller's ASSERT_NE or first use.
std::unique_ptr<MessageStore> Open(const std::string& path) {
  HRESULT hr;
  auto store = OpenSqliteStore(path, &hr);
  EXPECT_EQ(hr, S_OK) << ToHex(hr);
  EXPECT_NE(store, nullptr);
  return store;
}

// The text is derived from the number so records stay distinguishable; an empty key means no
// idempotency key, and unkeyed messages are never merged.
NewMessage Msg(const std::string& number, std::uint32_t parts = 1, std::int64_t created = kT0,
               const std::string& key = "") {
  NewMessage m;
  m.key = key;
  m.number = number;
  m.text = "text for " + number;
  m.encoding = "gsm7";
  m.parts = parts;
  m.created = created;
  return m;
}

std::string Insert(MessageStore& s, const NewMessage& m) {
  std::string id;
  // Starts true so a store that never writes the flag fails the check below; this helper is
  // therefore only for inserts expected to be new, and duplicate inserts call the store directly.
  bool existed = true;
  EXPECT_EQ(s.Insert(m, &id, &existed), S_OK);
  EXPECT_FALSE(existed);
  return id;
}

MessageRecord Get(MessageStore& s, const std::string& id) {
  MessageRecord r;
  // Starts false so a Get that leaves the flag unset counts as not found.
  bool found = false;
  EXPECT_EQ(s.Get(id, &r, &found), S_OK);
  EXPECT_TRUE(found) << id;
  return r;
}

// A limit of 0 lists everything; an empty state matches every state.
std::vector<std::string> List(MessageStore& s, const std::string& state, std::uint32_t limit = 0) {
  std::vector<std::string> ids;
  EXPECT_EQ(s.List(state, limit, &ids), S_OK);
  return ids;
}

// Runs one query on the database beside the store, for what the interface does not show.
std::string Query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string result;
  // Read-only, so the check cannot change what the store sees; on a failed open the result stays
  // empty.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // Each row's columns are joined by "|" and ended by ";", with NULL as empty, so a single count
    // row reads "0;". The captureless lambda converts to sqlite3's C callback, and returning 0
    // keeps sqlite3_exec going through all rows.
    sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int n, char** values, char**) {
          auto* r = static_cast<std::string*>(out);
          for (int i = 0; i < n; ++i)
            *r += (i ? "|" : "") + std::string(values[i] ? values[i] : "");
          *r += ";";
          return 0;
        },
        &result, nullptr);
  }
  // Called whether or not the open succeeded, since sqlite3 asks for the handle to be closed
  // either way.
  sqlite3_close_v2(db);
  return result;
}

// Members initialise in declaration order: the directory exists before path_ names a file in it,
// and the store is opened on that path, so each test starts with an empty database.
class StoreTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.File("ROZAzo.db");
  std::unique_ptr<MessageStore> store_ = Open(path_);
};

TEST_F(StoreTest, InsertedMessageReadsBackQueuedWithPendingPartsAndListsNewestFirst) {
  // Three parts plus UTF-8 text outside ASCII, to check that Get returns every field exactly as
  // inserted.
  NewMessage m = Msg("+4912345", 3);
  m.text = "Привет €";
  m.encoding = "ucs2";
  m.validity_minutes = 90;
  m.max_parts = 5;
  m.delivery_report = true;
  const std::string a = Insert(*store_, m);
  const std::string b = Insert(*store_, Msg("222"));
  const std::string c = Insert(*store_, Msg("333"));
  // Ids are 16 characters wide; later tests rely on this width to compare and to read ids from a
  // pipe.
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);

  const MessageRecord r = Get(*store_, a);
  EXPECT_EQ(r.id, a);
  EXPECT_EQ(r.number, "+4912345");
  EXPECT_EQ(r.text, "Привет €");
  EXPECT_EQ(r.encoding, "ucs2");
  EXPECT_EQ(r.state, "queued");
  EXPECT_EQ(r.parts, 3u);
  EXPECT_EQ(r.validity_minutes, 90u);
  EXPECT_EQ(r.max_parts, 5u);
  EXPECT_TRUE(r.delivery_report);
  EXPECT_EQ(r.created, kT0);
  EXPECT_EQ(r.sent, 0);
  EXPECT_EQ(r.next_attempt, 0);
  ASSERT_EQ(r.part_records.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.part_records[i].index, i);
    EXPECT_EQ(r.part_records[i].state, "pending");
    // A new part has no network reference yet, shown as -1.
    EXPECT_EQ(r.part_records[i].reference, -1);
  }

  // Newest first: c, b, a; with a limit of 2 only the two newest, c and b.
  EXPECT_EQ(List(*store_, ""), (std::vector<std::string>{c, b, a}));
  EXPECT_EQ(List(*store_, "", 2), (std::vector<std::string>{c, b}));
  MessageRecord rb = Get(*store_, b);
  rb.state = "sent";
  // Update writes the whole record back; here only the state differs.
  ASSERT_EQ(store_->Update(rb), S_OK);
  EXPECT_EQ(List(*store_, "sent"), (std::vector<std::string>{b}));
  EXPECT_EQ(List(*store_, "queued"), (std::vector<std::string>{c, a}));
  EXPECT_TRUE(List(*store_, "failed").empty());

  MessageRecord none;
  bool found = true;
  // An id no insert returned gives S_OK with found cleared, not an error.
  EXPECT_EQ(store_->Get("0000000000000000", &none, &found), S_OK);
  EXPECT_FALSE(found);
}

TEST_F(StoreTest, IdsNeverRepeatEvenWhenTheClockStepsBackOrMessagesArePruned) {
  std::set<std::string> ids;
  std::string last;
  // Two equal timestamps and one a day earlier still give growing ids, so ids do not come from
  // created alone.
  for (std::int64_t created : {kT0, kT0, kT0 - kDayUs, kT0 + 1}) {
    const std::string id = Insert(*store_, Msg("1", 1, created));
    EXPECT_TRUE(ids.insert(id).second) << id;
    EXPECT_GT(id, last);  // fixed-width hex: sorts as inserted
    last = id;
  }
  MessageRecord r = Get(*store_, last);
  r.state = "failed";
  r.finished = kT0;
  ASSERT_EQ(store_->Update(r), S_OK);
  // Deletes the failed message finished at kT0, more than 30 days before; the next id must still
  // be new, so deleting the highest id does not free it for reuse.
  ASSERT_EQ(store_->Prune(kT0 + 31 * kDayUs), S_OK);
  EXPECT_TRUE(ids.insert(Insert(*store_, Msg("1", 1, kT0))).second);
}

TEST_F(StoreTest, SameKeyWithinSevenDaysReturnsTheFirstIdAndStoresNothing) {
  const std::string first = Insert(*store_, Msg("1", 1, kT0, "order-17"));
  const std::uint8_t first_ref = Get(*store_, first).concat_ref;
  struct Case {
    std::int64_t after;
    bool existed;
  };
  // Zero, one minute and 7 days minus 1 µs after the first insert all fall inside the key's
  // window; the duplicate's different number and part count are ignored.
  for (const Case& c : {Case{0, true}, Case{kMinuteUs, true}, Case{7 * kDayUs - 1, true}}) {
    std::string id;
    bool existed = false;
    ASSERT_EQ(store_->Insert(Msg("2", 2, kT0 + c.after, "order-17"), &id, &existed), S_OK);
    EXPECT_EQ(existed, c.existed) << c.after;
    EXPECT_EQ(id, first);
  }
  // Only the first message was stored.
  EXPECT_EQ(List(*store_, "").size(), 1u);
  // A refused duplicate does not use up a concatenation reference either.
  const std::string other = Insert(*store_, Msg("3", 1, kT0, "other"));
  // The three refused duplicates used no reference: the next real insert gets first_ref + 1,
  // wrapped to 8 bits.
  EXPECT_EQ(Get(*store_, other).concat_ref, static_cast<std::uint8_t>(first_ref + 1));
  // Messages without a key are never merged.
  EXPECT_NE(Insert(*store_, Msg("4")), Insert(*store_, Msg("4")));
}

TEST_F(StoreTest, KeyIsForgottenAfterSevenDaysWithOrWithoutPrune) {
  const std::string first = Insert(*store_, Msg("1", 1, kT0, "k"));
  // Prune keeps a key younger than 7 days.
  ASSERT_EQ(store_->Prune(kT0 + 6 * kDayUs), S_OK);
  std::string id;
  bool existed = false;
  ASSERT_EQ(store_->Insert(Msg("1", 1, kT0 + 6 * kDayUs, "k"), &id, &existed), S_OK);
  EXPECT_TRUE(existed);
  // Exactly 7 days later the key is free, pruned or not; the new message then owns it.
  const std::string second = Insert(*store_, Msg("1", 1, kT0 + 7 * kDayUs, "k"));
  EXPECT_NE(second, first);
  ASSERT_EQ(store_->Insert(Msg("1", 1, kT0 + 8 * kDayUs, "k"), &id, &existed), S_OK);
  EXPECT_TRUE(existed);
  EXPECT_EQ(id, second);
  // The second key was made at +7 days, so at +15 days it is 8 days old and Prune removes every
  // row of idempotency_keys.
  ASSERT_EQ(store_->Prune(kT0 + 15 * kDayUs), S_OK);
  EXPECT_EQ(Query(path_, "SELECT count(*) FROM idempotency_keys"), "0;");
  EXPECT_NE(Insert(*store_, Msg("1", 1, kT0 + 15 * kDayUs, "k")), second);
}

TEST_F(StoreTest, ConcatenationReferenceIncreasesWrapsAt256AndSurvivesReopen) {
  std::vector<int> refs;
  // 200 inserts, a reopen, then 60 more: 260 references, so the run crosses 255 to 0 once whatever
  // the first reference is.
  for (int i = 0; i < 200; ++i) refs.push_back(Get(*store_, Insert(*store_, Msg("1"))).concat_ref);
  store_.reset();
  store_ = Open(path_);
  for (int i = 0; i < 60; ++i) refs.push_back(Get(*store_, Insert(*store_, Msg("1"))).concat_ref);
  for (std::size_t i = 1; i < refs.size(); ++i) {
    // Each reference is the previous + 1 modulo 256, including across the reopen and the wrap.
    ASSERT_EQ(refs[i], (refs[i - 1] + 1) % 256) << "after insert " << i;
  }
}

TEST_F(StoreTest, NextDueTakesTheOldestDueMessageAndEarliestDueTheRetryTime) {
  const std::string a = Insert(*store_, Msg("a"));
  const std::string b = Insert(*store_, Msg("b"));
  const std::string c = Insert(*store_, Msg("c"));
  MessageRecord ra = Get(*store_, a), rb = Get(*store_, b), rc = Get(*store_, c);
  // a is queued but not due until +30 s; b is "sending" and due at +5 s; c is "sent" and never
  // due.
  ra.next_attempt = kT0 + 30'000'000;  // backing off
  rb.state = "sending";
  rb.next_attempt = kT0 + 5'000'000;
  rc.state = "sent";
  for (const MessageRecord* r : {&ra, &rb, &rc}) ASSERT_EQ(store_->Update(*r), S_OK);

  struct Case {
    std::int64_t now;
    bool found;
    std::string id;
  };
  for (const Case& t :
       {Case{kT0, false, ""}, Case{kT0 + 5'000'000, true, b}, Case{kT0 + 60'000'000, true, a}}) {
    MessageRecord r;
    // Starts opposite to the expected value so a NextDue that never writes the flag fails.
    bool found = !t.found;
    ASSERT_EQ(store_->NextDue(t.now, &r, &found), S_OK);
    EXPECT_EQ(found, t.found) << t.now;
    if (found) {
      EXPECT_EQ(r.id, t.id) << t.now;
    }
  }
  std::int64_t when = 0;
  bool found = false;
  ASSERT_EQ(store_->EarliestDue(&when, &found), S_OK);
  EXPECT_TRUE(found);
  // The earliest retry among due states is b's +5 s; c's next_attempt of 0 does not count because
  // "sent" is not due.
  EXPECT_EQ(when, kT0 + 5'000'000);

  ra.state = "cancelled";
  rb.state = "failed";
  // With a cancelled and b failed no message is left to send, so even a day later NextDue finds
  // nothing.
  for (const MessageRecord* r : {&ra, &rb}) ASSERT_EQ(store_->Update(*r), S_OK);
  ASSERT_EQ(store_->EarliestDue(&when, &found), S_OK);
  EXPECT_FALSE(found);
  MessageRecord r;
  ASSERT_EQ(store_->NextDue(kT0 + kDayUs, &r, &found), S_OK);
  EXPECT_FALSE(found);
}

TEST_F(StoreTest, UpdateWritesEveryFieldAndPartAndSurvivesReopen) {
  const std::string id = Insert(*store_, Msg("+49111", 2, kT0, "key-1"));
  MessageRecord m = Get(*store_, id);
  m.state = "sent";
  m.error = "+CMS ERROR: 42";
  m.attempts = 2;
  m.delivered_parts = 1;
  m.delivery_report = true;
  m.sent = kT0 + 10;
  m.finished = kT0 + 20;
  m.next_attempt = kT0 + 30;
  // Aggregate order is index, state, reference, status, discharge time, as the checks after the
  // reopen read them back.
  m.part_records[0] = {0, "accepted", 201, 0, kT0 + 40};
  m.part_records[1] = {1, "unknown", -1, -1, 0};
  ASSERT_EQ(store_->Update(m), S_OK);
  store_.reset();
  // Reopening proves the update reached the file and not only a cache.
  store_ = Open(path_);
  const MessageRecord r = Get(*store_, id);
  EXPECT_EQ(r.key, "key-1");
  EXPECT_EQ(r.state, "sent");
  EXPECT_EQ(r.error, "+CMS ERROR: 42");
  EXPECT_EQ(r.attempts, 2u);
  EXPECT_EQ(r.delivered_parts, 1u);
  EXPECT_TRUE(r.delivery_report);
  EXPECT_EQ(r.sent, kT0 + 10);
  EXPECT_EQ(r.finished, kT0 + 20);
  EXPECT_EQ(r.next_attempt, kT0 + 30);
  EXPECT_EQ(r.concat_ref, m.concat_ref);
  ASSERT_EQ(r.part_records.size(), 2u);
  EXPECT_EQ(r.part_records[0].state, "accepted");
  EXPECT_EQ(r.part_records[0].reference, 201);
  EXPECT_EQ(r.part_records[0].status, 0);
  EXPECT_EQ(r.part_records[0].discharge_us, kT0 + 40);
  EXPECT_EQ(r.part_records[1].state, "unknown");
}

TEST_F(StoreTest, UpdateRefusesAnUnknownIdAndPartsThatDoNotMatch) {
  MessageRecord m = Get(*store_, Insert(*store_, Msg("1", 2)));
  MessageRecord unknown = m;
  unknown.id = "ffffffffffffffff";
  // An unknown id is reported as not found, not as S_OK.
  EXPECT_EQ(store_->Update(unknown), HRESULT_FROM_WIN32(win32::kNotFound));
  MessageRecord short_parts = m;
  short_parts.part_records.pop_back();
  // A part list whose length differs from the message's is refused.
  EXPECT_EQ(store_->Update(short_parts), E_INVALIDARG);
  MessageRecord misordered = m;
  std::swap(misordered.part_records[0], misordered.part_records[1]);
  // Part indexes must be in order; swapped parts are refused.
  EXPECT_EQ(store_->Update(misordered), E_INVALIDARG);
  // The refused updates left both stored parts in place.
  EXPECT_EQ(Get(*store_, m.id).part_records.size(), 2u);
}

TEST_F(StoreTest, RecoverAfterCrashTurnsWrittenPartsUnknownOnce) {
  const std::string a = Insert(*store_, Msg("a", 3));
  const std::string b = Insert(*store_, Msg("b", 2));
  const std::string c = Insert(*store_, Msg("c", 1));
  MessageRecord ra = Get(*store_, a), rc = Get(*store_, c);
  // a has one accepted, one written and one pending part; c has one written part; b is left
  // untouched.
  ra.state = rc.state = "sending";
  ra.part_records[0].state = "accepted";
  ra.part_records[0].reference = 4;
  ra.part_records[1].state = "written";
  rc.part_records[0].state = "written";
  ASSERT_EQ(store_->Update(ra), S_OK);
  ASSERT_EQ(store_->Update(rc), S_OK);
  store_.reset();
  store_ = Open(path_);

  std::vector<std::string> touched;
  ASSERT_EQ(store_->RecoverAfterCrash(&touched), S_OK);
  // Only messages with a written part are reported, in insertion order: a, then c.
  EXPECT_EQ(touched, (std::vector<std::string>{a, c}));
  const MessageRecord after = Get(*store_, a);
  EXPECT_EQ(after.part_records[0].state, "accepted");
  // Only "written" parts become "unknown"; accepted and pending parts keep their state.
  EXPECT_EQ(after.part_records[1].state, "unknown");
  EXPECT_EQ(after.part_records[2].state, "pending");
  EXPECT_EQ(Get(*store_, c).part_records[0].state, "unknown");
  EXPECT_EQ(Get(*store_, b).part_records[0].state, "pending");
  // After the first pass no written part is left, so a second pass touches nothing.
  ASSERT_EQ(store_->RecoverAfterCrash(&touched), S_OK);
  EXPECT_TRUE(touched.empty());
}

TEST_F(StoreTest, PruneDeletesOnlyFinalMessagesFinishedOver30DaysAgoWithTheirParts) {
  // 40 days after kT0, so every finished time below is positive.
  const std::int64_t now = kT0 + 40 * kDayUs;
  struct Case {
    std::string state;
    std::int64_t finished;
    bool kept;
  };
  // The cutoff is strictly over 30 days: failed at 30 days + 1 µs goes, unknown at exactly 30 days
  // stays; sent and queued with no finished time stay whatever their age.
  const std::vector<Case> cases = {
      {"delivered", now - 31 * kDayUs, false},
      {"failed", now - 30 * kDayUs - 1, false},
      {"cancelled", now - 29 * kDayUs, true},
      {"unknown", now - 30 * kDayUs, true},
      {"sent", 0, true},
      {"queued", 0, true},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    ids.push_back(Insert(*store_, Msg(c.state, 2)));
    MessageRecord r = Get(*store_, ids.back());
    r.state = c.state;
    r.finished = c.finished;
    ASSERT_EQ(store_->Update(r), S_OK);
  }
  ASSERT_EQ(store_->Prune(now), S_OK);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    MessageRecord r;
    bool found = !cases[i].kept;
    ASSERT_EQ(store_->Get(ids[i], &r, &found), S_OK);
    EXPECT_EQ(found, cases[i].kept) << cases[i].state;
  }
  // Four kept messages with two parts each make 8 rows, so the deleted messages' parts went with
  // them.
  EXPECT_EQ(Query(path_, "SELECT count(*) FROM parts"), "8;");
}

class ReportTest : public StoreTest {
 protected:
  // A message waiting for reports, with its parts accepted under these references.
  std::string Waiting(const std::string& number, std::vector<int> refs) {
    const std::string id = Insert(*store_, Msg(number, static_cast<std::uint32_t>(refs.size())));
    MessageRecord r = Get(*store_, id);
    r.state = "sent";
    r.delivery_report = true;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      r.part_records[i].state = "accepted";
      r.part_records[i].reference = refs[i];
    }
    EXPECT_EQ(store_->Update(r), S_OK);
    return id;
  }
  void SetStatus(const std::string& id, std::uint32_t part, int status) {
    MessageRecord r = Get(*store_, id);
    r.part_records[part].status = status;
    ASSERT_EQ(store_->Update(r), S_OK);
  }
  // Part starts at 99 and a miss returns "none", so each case compares in one line.
  std::pair<std::string, std::uint32_t> Find(std::uint8_t ref, const std::string& recipient) {
    MessageRecord r;
    std::uint32_t part = 99;
    bool found = false;
    EXPECT_EQ(store_->FindByReference(ref, recipient, &r, &part, &found), S_OK);
    return found ? std::make_pair(r.id, part) : std::make_pair(std::string("none"), part);
  }
};

TEST_F(ReportTest, ReferenceAfterWrapMatchesTheNewestPartStillWaiting) {
  // References are 8 bits, so after a wrap two messages can both hold 7.
  const std::string old_msg = Waiting("+4917000", {7, 8});
  const std::string new_msg = Waiting("4917000", {6, 7});
  // The recipient matches with or without the leading '+', and the newer message's part is chosen.
  EXPECT_EQ(Find(7, "4917000"), std::make_pair(new_msg, 1u));
  EXPECT_EQ(Find(8, "+4917000"), std::make_pair(old_msg, 1u));
  // "Still trying" keeps the part waiting; a final status does not.
  SetStatus(new_msg, 1, 0x21);
  EXPECT_EQ(Find(7, "+4917000"), std::make_pair(new_msg, 1u));
  SetStatus(new_msg, 1, 0x00);
  // Status 0x00 ends new_msg's part 1, so reference 7 falls back to old_msg's part 0.
  EXPECT_EQ(Find(7, "+4917000"), std::make_pair(old_msg, 0u));
  SetStatus(old_msg, 0, 0x41);
  // 0x41 is final as well, so no part with reference 7 is still waiting.
  EXPECT_EQ(Find(7, "+4917000").first, "none");
}

TEST_F(ReportTest, ReferenceDoesNotMatchAnotherRecipientOrAMessageNotWaiting) {
  Waiting("+4917000", {9});
  EXPECT_EQ(Find(9, "+4917001").first, "none");
  // The whole number must match; a trailing part of it does not.
  EXPECT_EQ(Find(9, "17000").first, "none");
  EXPECT_EQ(Find(10, "+4917000").first, "none");

  const std::string no_report = Insert(*store_, Msg("555"));
  MessageRecord r = Get(*store_, no_report);
  r.state = "sent";
  // Accepted, but the message never asked for a report, so the reference does not match.
  r.part_records[0] = {0, "accepted", 3, -1, 0};
  ASSERT_EQ(store_->Update(r), S_OK);
  EXPECT_EQ(Find(3, "555").first, "none");

  // Still sending: the parts already accepted wait for their reports.
  const std::string sending = Waiting("557", {5, -1});
  r = Get(*store_, sending);
  r.state = "sending";
  r.part_records[1].state = "pending";
  ASSERT_EQ(store_->Update(r), S_OK);
  // Part 0 is accepted and waiting even while the message is still sending; clearing
  // delivery_report below stops the match.
  EXPECT_EQ(Find(5, "557"), std::make_pair(sending, 0u));
  r.delivery_report = false;
  ASSERT_EQ(store_->Update(r), S_OK);
  EXPECT_EQ(Find(5, "557").first, "none");

  const std::string finished = Waiting("556", {4});
  r = Get(*store_, finished);
  // Once finished is set the message takes no more reports.
  r.finished = kT0 + 72 * 60 * kMinuteUs;
  ASSERT_EQ(store_->Update(r), S_OK);
  EXPECT_EQ(Find(4, "556").first, "none");
}

TEST_F(ReportTest, HasWorkAndWaitingForReportsFollowStates) {
  auto busy = [&](std::int64_t now) {
    // Starts true so HasWork must clear it.
    bool b = true;
    EXPECT_EQ(store_->HasWork(now, &b), S_OK);
    return b;
  };
  EXPECT_FALSE(busy(kT0));
  const std::string q = Insert(*store_, Msg("1"));
  EXPECT_TRUE(busy(kT0));
  MessageRecord r = Get(*store_, q);
  // Without a report asked, "sent" is final, so the store is idle again.
  r.state = "sent";  // no report asked: final
  ASSERT_EQ(store_->Update(r), S_OK);
  EXPECT_FALSE(busy(kT0));

  const std::string w = Waiting("2", {1});
  std::vector<std::string> ids;
  ASSERT_EQ(store_->WaitingForReports(&ids), S_OK);
  EXPECT_EQ(ids, std::vector<std::string>{w});
  // sent is still 0 here, so the 72 h run from created, kT0: busy 1 µs before kT0 + 72 h, idle at
  // it.
  EXPECT_TRUE(busy(kT0 + 72 * 60 * kMinuteUs - 1));
  EXPECT_FALSE(busy(kT0 + 72 * 60 * kMinuteUs));  // reports stop keeping the server up after 72 h
  // The 72 h count from the send, not from a submission a day earlier.
  r = Get(*store_, w);
  r.sent = kT0 + 24 * 60 * kMinuteUs;
  ASSERT_EQ(store_->Update(r), S_OK);
  // With sent at kT0 + 24 h the boundary moves to kT0 + 96 h.
  EXPECT_TRUE(busy(kT0 + 96 * 60 * kMinuteUs - 1));
  EXPECT_FALSE(busy(kT0 + 96 * 60 * kMinuteUs));
}

TEST(StoreFile, SchemaIsVersionedAndANewerOrForeignFileIsRefused) {
  TempDir dir;
  const std::string path = dir.File("ROZAzo.db");
  std::string id;
  {
    auto store = Open(path);
    id = Insert(*store, Msg("1"));
  }
  // The schema version is stored in user_version, and the database uses the write-ahead log.
  EXPECT_EQ(Query(path, "PRAGMA user_version"), "2;");
  EXPECT_EQ(Query(path, "PRAGMA journal_mode"), "wal;");
  {
    auto store = Open(path);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(Get(*store, id).number, "1");
  }

  const std::string newer = dir.File("newer.db");
  { auto store = Open(newer); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  const std::string foreign = dir.File("foreign.db");
  // 8 KB of 'x' is not an SQLite file.
  tarvel::testing::WriteFile(foreign, std::string(8192, 'x'));
  const std::string link = dir.File("link.db");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);

  struct Case {
    std::string path;
    HRESULT hr;
  };
  // Each bad path gives a null store and a distinct HRESULT; a missing directory is not created.
  for (const Case& c :
       {Case{newer, HRESULT_FROM_WIN32(win32::kRevisionMismatch)},
        Case{foreign, HRESULT_FROM_WIN32(win32::kInvalidData)},
        Case{link, HRESULT_FROM_WIN32(win32::kAccessDenied)},
        Case{dir.File("no/such/dir.db"), HRESULT_FROM_WIN32(win32::kFileNotFound)}}) {
    HRESULT hr;
    EXPECT_EQ(OpenSqliteStore(c.path, &hr), nullptr) << c.path;
    EXPECT_EQ(hr, c.hr) << c.path << " " << ToHex(hr);
  }
}

TEST(StoreFile, DatabaseAndItsWalFilesAreMode0600WhateverTheUmaskAndCloseOnExec) {
  TempDir dir;
  const std::string path = dir.File("ROZAzo.db");
  // With umask 0 nothing is masked off, so 0600 below can only come from the store setting the
  // mode itself.
  const mode_t old = umask(0);
  auto store = Open(path);
  umask(old);
  ASSERT_NE(store, nullptr);
  // An insert makes the -wal and -shm files exist before their modes are checked.
  Insert(*store, Msg("1"));
  for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
  }
  // A child the server starts must not inherit the database (nor its locks).
  int open_files = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    // Only descriptors pointing into this test's directory are the store's.
    if (ec || target.rfind(dir.path(), 0) != 0) continue;
    ++open_files;
    const std::string info =
        tarvel::testing::ReadFile("/proc/self/fdinfo/" + fd.path().filename().string());
    const std::size_t at = info.find("flags:");
    ASSERT_NE(at, std::string::npos);
    // fdinfo prints flags in octal, hence base 8.
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    EXPECT_NE(flags & O_CLOEXEC, 0u) << target;
  }
  // At least the database and its log must be open, so an empty loop cannot pass.
  EXPECT_GE(open_files, 2);
}

// A child process that holds a lock on the database until the pipe closes.
class LockHolder {
 public:
  // Two pipes: the child reports '1' or '0' on ready after running sql, then blocks on release
  // until the parent's end closes; the child holds its lock until it exits, and _exit skips the
  // test framework's exit handlers in the forked copy.
  LockHolder(const std::string& path, const char* sql) {
    int ready[2], release[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(release, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);  // else the child would hold its own release pipe open
      sqlite3* db = nullptr;
      char ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                        sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK
                    ? '1'
                    : '0';
      (void)!write(ready[1], &ok, 1);
      char c;
      (void)!read(release[0], &c, 1);
      _exit(0);
    }
    // The parent closes the ends it does not use so the child's read sees end-of-file when
    // release_ closes.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char ok = 0;
    // Blocks until the child has taken the lock, so the test runs only against a held lock.
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, '1') << "the child could not take the lock: " << sql;
    close(ready[0]);
  }
  // Closing release_ wakes the child, and waitpid reaps it, so the lock is gone when the holder's
  // scope ends.
  ~LockHolder() {
    close(release_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST(StoreFile, DatabaseLockedByAnotherProcessFailsWithLockViolationWithinTheBound) {
  TempDir dir;
  const std::string path = dir.File("ROZAzo.db");
  { Open(path); }
  const auto limit = std::chrono::seconds(4);  // busy timeout 2 s, and a margin for a slow machine
  {
    // Another program that keeps the file to itself: opening fails.
    LockHolder holder(path, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;");
    const auto start = std::chrono::steady_clock::now();
    HRESULT hr;
    EXPECT_EQ(OpenSqliteStore(path, &hr), nullptr);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(win32::kLockViolation)) << ToHex(hr);
    // The store must give up within its bound rather than wait for the lock.
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
  }
  auto store = Open(path);
  ASSERT_NE(store, nullptr);
  {
    // Another writer in a long transaction: reads go on, a write fails.
    LockHolder holder(path, "BEGIN IMMEDIATE;");
    // In WAL mode a reader is not blocked by another writer's immediate transaction.
    EXPECT_TRUE(List(*store, "").empty());
    const auto start = std::chrono::steady_clock::now();
    std::string id;
    bool existed = false;
    EXPECT_EQ(store->Insert(Msg("1"), &id, &existed), HRESULT_FROM_WIN32(win32::kLockViolation));
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
  }
  // Once the holder is gone, writes succeed; a count of 1 shows the refused insert stored nothing.
  Insert(*store, Msg("1"));
  EXPECT_EQ(List(*store, "").size(), 1u);
}

// A small tmpfs, mounted for the test and unmounted on every path out.
class SmallFilesystem {
 public:
  explicit SmallFilesystem(const std::string& dir) : dir_(dir) {
    // Only root may mount; otherwise why_ holds the reason and the test is skipped.
    if (geteuid() != 0) {
      why_ = "not root: cannot mount a small filesystem";
    } else if (mount("tarvel-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0) {
      why_ = std::string("cannot mount tmpfs: ") + strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~SmallFilesystem() {
    // A lazy detach unmounts even if a file on it is still open.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // Writes a file until the filesystem is full.
  void Fill(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const std::string byte(1, 'f');
    while (write(fd, byte.data(), 1) > 0) {
    }
    close(fd);
  }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

TEST(StoreFile, FullDiskFailsWithDiskFullAndTheStoreRecoversWhenSpaceReturns) {
  TempDir dir;
  SmallFilesystem fs(dir.path());
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  const std::string path = dir.File("ROZAzo.db");
  auto store = Open(path);
  ASSERT_NE(store, nullptr);
  // Inserted before the disk fills, to check later that it survived.
  const std::string kept = Insert(*store, Msg("1"));
  fs.Fill(dir.File("filler"));

  NewMessage big = Msg("2");
  // 64 KB of text cannot fit anywhere on a full 256 KB filesystem.
  big.text = std::string(64 * 1024, 'x');
  std::string id;
  bool existed = false;
  EXPECT_EQ(store->Insert(big, &id, &existed), HRESULT_FROM_WIN32(win32::kDiskFull));
  HRESULT hr;
  // Creating a new store on the full disk fails with the same code.
  EXPECT_EQ(OpenSqliteStore(dir.File("fresh.db"), &hr), nullptr);
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(win32::kDiskFull)) << ToHex(hr);

  ASSERT_EQ(unlink(dir.File("filler").c_str()), 0);
  // After space returns the same store accepts writes without a reopen; a count of 2 shows the
  // failed insert left nothing.
  Insert(*store, Msg("3"));
  EXPECT_EQ(List(*store, "").size(), 2u);
  EXPECT_EQ(Get(*store, kept).number, "1");
}

// The write-ahead log never shrinks by itself: unbounded, a busy queue left
// it at 4 MB beside a database of a few hundred kB. It stays near 1 MB while
// messages go through and is emptied when the queue drains.
TEST(StoreFile, WalStaysNearOneMegabyteUnderWritesAndCompactEmptiesIt) {
  TempDir dir;
  const std::string path = dir.File("ROZAzo.db");
  auto store = Open(path);
  ASSERT_NE(store, nullptr);
  struct stat st {};
  off_t largest = 0;
  // 300 messages of two parts, each inserted and then updated, with the log's size sampled after
  // every write.
  for (int i = 0; i < 300; ++i) {
    const std::string id = Insert(*store, Msg(std::to_string(i), 2, kT0 + i));
    MessageRecord m = Get(*store, id);
    m.state = "sent";
    for (PartRecord& p : m.part_records) p.state = "accepted";
    ASSERT_EQ(store->Update(m), S_OK);
    ASSERT_EQ(stat((path + "-wal").c_str(), &st), 0);
    largest = std::max(largest, st.st_size);
  }
  EXPECT_LT(largest, 1200 * 1024);
  // Compact empties the log to zero bytes while all 300 messages remain.
  EXPECT_EQ(store->Compact(), S_OK);
  ASSERT_EQ(stat((path + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(List(*store, "sent").size(), 300u);
}

// Inserts in a loop and reports each id on `fd` once Insert has returned.
[[noreturn]] void InsertForever(const std::string& path, int fd) {
  HRESULT hr;
  auto store = OpenSqliteStore(path, &hr);
  // A failed open ends the loop at once and the child exits with 1.
  for (int i = 0; store != nullptr; ++i) {
    std::string id;
    bool existed = false;
    // An id is written only after Insert returned, so every id the parent reads is one the store
    // reported done.
    if (store->Insert(Msg(std::to_string(i), 1 + i % 3, kT0 + i), &id, &existed).Failed()) break;
    id += '\n';
    if (write(fd, id.data(), id.size()) != static_cast<ssize_t>(id.size())) break;
  }
  // Any failure exits normally, which the parent tells apart from death by SIGKILL.
  _exit(1);
}

TEST(StoreFile, SigkillDuringInsertsLosesNoReturnedInsertAndLeavesTheDatabaseIntact) {
  TempDir dir;
  const std::string path = dir.File("ROZAzo.db");
  // Random seed, so each run kills at different points.
  std::mt19937 rng(std::random_device{}());
  std::vector<std::string> returned;
  for (int round = 0; round < 6; ++round) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      InsertForever(path, p[1]);
    }
    close(p[1]);
    FILE* in = fdopen(p[0], "r");
    // The child is killed after 1 to 25 reported ids, then up to 3 ms more.
    const int kill_after = std::uniform_int_distribution<int>(1, 25)(rng);
    char line[64];
    for (int n = 0; n < kill_after && fgets(line, sizeof line, in) != nullptr; ++n) {
      // Each line is a 16-character id followed by a newline.
      returned.push_back(std::string(line, 16));
    }
    // Somewhere inside the next insert, or the one after.
    usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(rng));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself in round " << round;
    while (fgets(line, sizeof line, in) != nullptr) returned.push_back(std::string(line, 16));
    fclose(in);

    // Checked before the store reopens the file, so the file as the kill left it is what gets
    // checked.
    EXPECT_EQ(Query(path, "PRAGMA integrity_check"), "ok;") << "round " << round;
    auto store = Open(path);
    ASSERT_NE(store, nullptr);
    // returned grows over all six rounds, so ids from earlier rounds are checked again after every
    // later kill.
    for (const std::string& id : returned) {
      MessageRecord r;
      bool found = false;
      ASSERT_EQ(store->Get(id, &r, &found), S_OK);
      ASSERT_TRUE(found) << id << " lost in round " << round;
      // Every returned message has all its part rows, so no insert was half written.
      ASSERT_EQ(r.part_records.size(), r.parts);
    }
  }
}

}  // namespace
}  // namespace tarvel::messages
