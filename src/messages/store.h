#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/hresult.h"

namespace tarvel::messages {

// One part of a message. state: "pending" (not yet written), "written" (its PDU and Ctrl-Z are
// about to be / were written, no answer recorded yet), "accepted" (+CMGS answered, reference
// known), "unknown" (written, never answered: never written again automatically),
// "failed" (refused by the network/modem).
struct PartRecord {
  std::uint32_t index = 0;  // 0-based, part order
  std::string state = "pending";
  std::int32_t reference = -1;    // TP-MR from +CMGS, -1 while unknown
  std::int32_t status = -1;       // last TP-ST of a status report, -1 none yet
  std::int64_t discharge_us = 0;  // discharge time of that report, µs since the epoch
};

struct MessageRecord {
  std::string id;
  std::string key;       // idempotency key, "" when none
  std::string number;    // normalised, as sent
  std::string text;      // UTF-8
  std::string encoding;  // "gsm7" or "ucs2" (resolved, never "auto")
  std::string state;     // queued sending sent delivered undeliverable failed cancelled unknown
  std::string error;     // last failure, human; "" none
  std::uint32_t parts = 0;
  std::uint32_t attempts = 0;
  std::uint32_t delivered_parts = 0;
  // 0: option not given (retry window defaults to 24 h, no TP-VP)
  std::uint32_t validity_minutes = 0;
  std::uint32_t max_parts = 10;
  std::uint8_t concat_ref = 0;  // 8-bit concatenation reference, allocated at insert
  bool delivery_report = false;
  std::int64_t created = 0, sent = 0, finished = 0;  // µs since the epoch, 0 when not yet
  std::int64_t next_attempt = 0;                     // µs since the epoch; 0 = as soon as possible
  std::vector<PartRecord> part_records;              // exactly `parts` entries, index order
};

struct NewMessage {
  std::string key, number, text, encoding;
  std::uint32_t parts = 1, validity_minutes = 0, max_parts = 10;
  bool delivery_report = false;
  std::int64_t created = 0;  // µs since the epoch; 0: the time of the insert
};

// Durable store of messages. Every method that changes something commits a transaction that is
// synced (WAL, synchronous=FULL) before it returns. Not thread-safe: one owner on one thread.
class MessageStore {
 public:
  virtual ~MessageStore() = default;
  // A new message in state "queued" with a fresh unique id, the next concatenation reference
  // (a stored counter, wrapping at 256) and `parts` pending part records. When `key` is non-empty
  // and a message with that key was created less than 7 days ago, nothing is stored: *id is that
  // message's id and *existed is true.
  virtual HRESULT Insert(const NewMessage& m, std::string* id, bool* existed) = 0;
  virtual HRESULT Get(const std::string& id, MessageRecord* out, bool* found) = 0;
  // Ids newest first; state "" for all; limit 0 for no limit.
  virtual HRESULT List(const std::string& state, std::uint32_t limit,
                       std::vector<std::string>* ids) = 0;
  // The oldest message (submission order) in "queued" or "sending" whose next_attempt <= now_us.
  virtual HRESULT NextDue(std::int64_t now_us, MessageRecord* out, bool* found) = 0;
  // Earliest next_attempt among "queued"/"sending" messages (for the retry timer);
  // *found=false if none.
  virtual HRESULT EarliestDue(std::int64_t* when_us, bool* found) = 0;
  // Writes the message's fields and all its part records, in one synced transaction.
  virtual HRESULT Update(const MessageRecord& m) = 0;
  // At start: every part in "written" becomes "unknown"; returns the ids of the messages touched.
  virtual HRESULT RecoverAfterCrash(std::vector<std::string>* touched) = 0;
  // Ids of messages in "sent" with delivery_report set and finished == 0 (waiting for reports).
  virtual HRESULT WaitingForReports(std::vector<std::string>* ids) = 0;
  // The newest message with a part whose reference equals `reference`, that waits for reports
  // (sent, or still sending: a part's report can come before the last part goes out), and
  // whose number equals `recipient` (compare digits, ignoring a leading '+').
  virtual HRESULT FindByReference(std::uint8_t reference, const std::string& recipient,
                                  MessageRecord* out, std::uint32_t* part_index, bool* found) = 0;
  // True when any message is "queued"/"sending", or "sent" waiting for reports
  // (sent within 72 h; created, for a record without a send time).
  virtual HRESULT HasWork(std::int64_t now_us, bool* busy) = 0;
  // The queue has drained: gives back what only a busy queue needs (SQLite: the write-ahead
  // log is checkpointed into the database and truncated to nothing).
  virtual HRESULT Compact() = 0;
  // Deletes final messages finished more than 30 days before now_us, and forgets keys
  // older than 7 days.
  virtual HRESULT Prune(std::int64_t now_us) = 0;
};

// Opens (creating, mode 0600) the SQLite database at `path` (ROZAzo.db beside ROZAzo.ini):
// WAL, synchronous FULL, versioned schema (PRAGMA user_version, migrations in order).
// Returns null and sets *hr on failure (a database locked by another process, a full disk, a
// file that is not a database: distinct, meaningful HRESULTs).
std::unique_ptr<MessageStore> OpenSqliteStore(const std::string& path, HRESULT* hr);

}  // namespace tarvel::messages
