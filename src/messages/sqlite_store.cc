// The message store on SQLite: one database file, WAL, every change synced
// before the call returns.
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "messages/store.h"

namespace tarvel::messages {
namespace {

constexpr std::int64_t kDayUs = 24LL * 3600 * 1000 * 1000;
constexpr std::int64_t kKeyLifetimeUs = 7 * kDayUs;
constexpr std::int64_t kFinalLifetimeUs = 30 * kDayUs;
constexpr std::int64_t kReportWaitUs = 72LL * 3600 * 1000 * 1000;
// Long enough for another writer's commit (a few fsyncs), short enough that a
// database held by another process fails the caller instead of hanging it.
constexpr int kBusyTimeoutMs = 2000;

// Each entry takes the schema from the version before it to its own number
// (PRAGMA user_version). Append only: a shipped entry never changes.
constexpr const char* kMigrations[] = {
    // 1: messages, their parts, idempotency keys, counters.
    R"sql(
CREATE TABLE messages (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  key TEXT NOT NULL DEFAULT '',
  number TEXT NOT NULL,
  text TEXT NOT NULL,
  encoding TEXT NOT NULL,
  state TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  parts INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  delivered_parts INTEGER NOT NULL DEFAULT 0,
  validity_minutes INTEGER NOT NULL,
  max_parts INTEGER NOT NULL,
  concat_ref INTEGER NOT NULL,
  delivery_report INTEGER NOT NULL,
  created INTEGER NOT NULL,
  sent INTEGER NOT NULL DEFAULT 0,
  finished INTEGER NOT NULL DEFAULT 0,
  next_attempt INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX messages_by_state ON messages (state, seq);
CREATE TABLE parts (
  message INTEGER NOT NULL REFERENCES messages (seq) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  state TEXT NOT NULL,
  reference INTEGER NOT NULL DEFAULT -1,
  status INTEGER NOT NULL DEFAULT -1,
  discharge_us INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (message, idx)
) WITHOUT ROWID;
CREATE INDEX parts_by_reference ON parts (reference) WHERE reference >= 0;
CREATE INDEX parts_by_state ON parts (state);
CREATE TABLE idempotency_keys (
  key TEXT PRIMARY KEY,
  id TEXT NOT NULL,
  created INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE counters (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL
) WITHOUT ROWID;
)sql",
    // 2: the messages waiting for status reports, few at any time: finding
    // them must not walk every message ever sent (and pull the whole file
    // through the page cache).
    R"sql(
CREATE INDEX messages_awaiting_reports ON messages (seq)
  WHERE state = 'sent' AND delivery_report != 0 AND finished = 0;
)sql",
};
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

HRESULT FromWin32(Win32Code c) {
  return HRESULT_FROM_WIN32(c);
}

HRESULT FromErrno(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return FromWin32(win32::kDiskFull);
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:  // a symbolic link where the database should be: refused
      return FromWin32(win32::kAccessDenied);
    case ENOENT:
    case ENOTDIR:
      return FromWin32(win32::kFileNotFound);
    case ENOMEM:
      return E_OUTOFMEMORY;
    default:
      return E_FAIL;
  }
}

HRESULT FromSqlite(int rc, sqlite3* db) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return S_OK;
    case SQLITE_FULL:
      return FromWin32(win32::kDiskFull);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return FromWin32(win32::kLockViolation);
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return FromWin32(win32::kInvalidData);
    case SQLITE_NOMEM:
      return E_OUTOFMEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return FromWin32(win32::kAccessDenied);
    case SQLITE_CANTOPEN:
      if (rc == SQLITE_CANTOPEN_SYMLINK) return FromWin32(win32::kAccessDenied);
      [[fallthrough]];
    case SQLITE_IOERR: {
      // A failed write(2) other than a short one comes back as an I/O error;
      // the errno behind it says whether the disk was full.
      const int err = db != nullptr ? sqlite3_system_errno(db) : 0;
      return err != 0 ? FromErrno(err) : E_FAIL;
    }
    default:
      return E_FAIL;
  }
}

std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One prepared statement, finalized on every path out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // The first failure of prepare, bind or step, as an HRESULT.
  HRESULT hr() const { return rc_ == SQLITE_OK ? S_OK : FromSqlite(rc_, db_); }

  // For the next run with new bindings.
  Statement& Reset() {
    if (rc_ == SQLITE_OK) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
    return *this;
  }

  Statement& Bind(int i, std::int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& Bind(int i, const std::string& v) {
    if (rc_ == SQLITE_OK)
      rc_ = sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }

  // True while a row is ready; after false, hr() tells whether the end was clean.
  bool Step() {
    if (rc_ != SQLITE_OK) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) rc_ = rc;
    return false;
  }
  // Runs a statement that returns no rows.
  HRESULT Run() {
    while (Step()) {
    }
    return hr();
  }

  std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p != nullptr ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                        : std::string();
  }
  bool Null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

HRESULT Exec(sqlite3* db, const char* sql) {
  return FromSqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db);
}

// BEGIN IMMEDIATE: the write lock is taken up front, so a busy database fails
// here (after the busy timeout) rather than half way through. Rolled back
// unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { hr_ = Exec(db, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (hr_.Succeeded() && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  HRESULT hr() const { return hr_; }
  HRESULT Commit() {
    done_ = true;
    const HRESULT hr = Exec(db_, "COMMIT");
    // A failed COMMIT (disk full while syncing) may leave the transaction open.
    if (hr.Failed() && !sqlite3_get_autocommit(db_))
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return hr;
  }

 private:
  sqlite3* db_;
  HRESULT hr_;
  bool done_ = false;
};

#define RETURN_IF_FAILED(expr)              \
  do {                                      \
    const HRESULT hr_once_ = (expr);        \
    if (hr_once_.Failed()) return hr_once_; \
  } while (0)

constexpr const char* kMessageColumns =
    "seq, id, key, number, text, encoding, state, error, parts, attempts, delivered_parts, "
    "validity_minutes, max_parts, concat_ref, delivery_report, created, sent, finished, "
    "next_attempt";

void ReadMessage(const Statement& s, MessageRecord* m, std::int64_t* seq) {
  *seq = s.Int(0);
  m->id = s.Text(1);
  m->key = s.Text(2);
  m->number = s.Text(3);
  m->text = s.Text(4);
  m->encoding = s.Text(5);
  m->state = s.Text(6);
  m->error = s.Text(7);
  m->parts = static_cast<std::uint32_t>(s.Int(8));
  m->attempts = static_cast<std::uint32_t>(s.Int(9));
  m->delivered_parts = static_cast<std::uint32_t>(s.Int(10));
  m->validity_minutes = static_cast<std::uint32_t>(s.Int(11));
  m->max_parts = static_cast<std::uint32_t>(s.Int(12));
  m->concat_ref = static_cast<std::uint8_t>(s.Int(13));
  m->delivery_report = s.Int(14) != 0;
  m->created = s.Int(15);
  m->sent = s.Int(16);
  m->finished = s.Int(17);
  m->next_attempt = s.Int(18);
  m->part_records.clear();
}

class SqliteStore final : public MessageStore {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  ~SqliteStore() override { sqlite3_close_v2(db_); }

  HRESULT Insert(const NewMessage& m, std::string* id, bool* existed) override {
    if (id == nullptr || existed == nullptr) return E_POINTER;
    if (m.parts == 0 || m.parts > 255) return E_INVALIDARG;
    *existed = false;
    const std::int64_t created = m.created != 0 ? m.created : NowUs();
    Transaction tx(db_);
    RETURN_IF_FAILED(tx.hr());
    if (!m.key.empty()) {
      Statement s(db_, "SELECT id FROM idempotency_keys WHERE key = ?1 AND created > ?2");
      s.Bind(1, m.key).Bind(2, created - kKeyLifetimeUs);
      if (s.Step()) {
        *id = s.Text(0);
        *existed = true;
        return S_OK;  // nothing written: the transaction rolls back
      }
      RETURN_IF_FAILED(s.hr());
    }
    std::int64_t id_value = 0, ref = 0;
    RETURN_IF_FAILED(NextId(created, &id_value));
    RETURN_IF_FAILED(NextConcatRef(&ref));
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016" PRIx64, static_cast<std::uint64_t>(id_value));
    const std::string new_id = buf;

    Statement ins(db_,
                  "INSERT INTO messages (id, key, number, text, encoding, state, parts, "
                  "validity_minutes, max_parts, concat_ref, delivery_report, created) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, 'queued', ?6, ?7, ?8, ?9, ?10, ?11)");
    ins.Bind(1, new_id).Bind(2, m.key).Bind(3, m.number).Bind(4, m.text).Bind(5, m.encoding);
    ins.Bind(6, m.parts).Bind(7, m.validity_minutes).Bind(8, m.max_parts).Bind(9, ref);
    ins.Bind(10, m.delivery_report ? 1 : 0).Bind(11, created);
    RETURN_IF_FAILED(ins.Run());
    const std::int64_t seq = sqlite3_last_insert_rowid(db_);
    Statement part(db_, "INSERT INTO parts (message, idx, state) VALUES (?1, ?2, 'pending')");
    for (std::uint32_t i = 0; i < m.parts; ++i) {
      RETURN_IF_FAILED(part.Reset().Bind(1, seq).Bind(2, i).Run());
    }
    if (!m.key.empty()) {
      Statement k(db_,
                  "INSERT OR REPLACE INTO idempotency_keys (key, id, created) VALUES (?1, ?2, ?3)");
      RETURN_IF_FAILED(k.Bind(1, m.key).Bind(2, new_id).Bind(3, created).Run());
    }
    RETURN_IF_FAILED(tx.Commit());
    *id = new_id;
    return S_OK;
  }

  HRESULT Get(const std::string& id, MessageRecord* out, bool* found) override {
    if (out == nullptr || found == nullptr) return E_POINTER;
    return ReadOne(
        "WHERE id = ?1", [&](Statement& s) { s.Bind(1, id); }, out, found);
  }

  HRESULT List(const std::string& state, std::uint32_t limit,
               std::vector<std::string>* ids) override {
    if (ids == nullptr) return E_POINTER;
    ids->clear();
    // LIMIT -1 is no limit.
    Statement s(db_, state.empty()
                         ? "SELECT id FROM messages ORDER BY seq DESC LIMIT ?2"
                         : "SELECT id FROM messages WHERE state = ?1 ORDER BY seq DESC LIMIT ?2");
    if (!state.empty()) s.Bind(1, state);
    s.Bind(2, limit == 0 ? -1 : static_cast<std::int64_t>(limit));
    while (s.Step()) ids->push_back(s.Text(0));
    return s.hr();
  }

  HRESULT NextDue(std::int64_t now_us, MessageRecord* out, bool* found) override {
    if (out == nullptr || found == nullptr) return E_POINTER;
    return ReadOne(
        "WHERE state IN ('queued', 'sending') AND next_attempt <= ?1 ORDER BY seq LIMIT 1",
        [&](Statement& s) { s.Bind(1, now_us); }, out, found);
  }

  HRESULT EarliestDue(std::int64_t* when_us, bool* found) override {
    if (when_us == nullptr || found == nullptr) return E_POINTER;
    Statement s(db_, "SELECT min(next_attempt) FROM messages WHERE state IN ('queued', 'sending')");
    *found = false;
    if (s.Step() && !s.Null(0)) {
      *found = true;
      *when_us = s.Int(0);
    }
    return s.hr();
  }

  HRESULT Update(const MessageRecord& m) override {
    if (m.part_records.size() != m.parts || m.parts == 0) return E_INVALIDARG;
    for (std::uint32_t i = 0; i < m.parts; ++i) {
      if (m.part_records[i].index != i) return E_INVALIDARG;
    }
    Transaction tx(db_);
    RETURN_IF_FAILED(tx.hr());
    // The key stays as inserted: it belongs to the idempotency table too.
    Statement u(db_,
                "UPDATE messages SET number = ?2, text = ?3, encoding = ?4, state = ?5, "
                "error = ?6, parts = ?7, attempts = ?8, delivered_parts = ?9, "
                "validity_minutes = ?10, max_parts = ?11, concat_ref = ?12, "
                "delivery_report = ?13, created = ?14, sent = ?15, finished = ?16, "
                "next_attempt = ?17 WHERE id = ?1 RETURNING seq");
    u.Bind(1, m.id).Bind(2, m.number).Bind(3, m.text).Bind(4, m.encoding).Bind(5, m.state);
    u.Bind(6, m.error).Bind(7, m.parts).Bind(8, m.attempts).Bind(9, m.delivered_parts);
    u.Bind(10, m.validity_minutes).Bind(11, m.max_parts).Bind(12, m.concat_ref);
    u.Bind(13, m.delivery_report ? 1 : 0).Bind(14, m.created).Bind(15, m.sent);
    u.Bind(16, m.finished).Bind(17, m.next_attempt);
    if (!u.Step()) {
      RETURN_IF_FAILED(u.hr());
      return FromWin32(win32::kNotFound);
    }
    const std::int64_t seq = u.Int(0);
    while (u.Step()) {
    }
    RETURN_IF_FAILED(u.hr());
    Statement s(db_,
                "INSERT OR REPLACE INTO parts (message, idx, state, reference, status, "
                "discharge_us) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (const PartRecord& p : m.part_records) {
      s.Reset()
          .Bind(1, seq)
          .Bind(2, p.index)
          .Bind(3, p.state)
          .Bind(4, p.reference)
          .Bind(5, p.status);
      RETURN_IF_FAILED(s.Bind(6, p.discharge_us).Run());
    }
    Statement trim(db_, "DELETE FROM parts WHERE message = ?1 AND idx >= ?2");
    RETURN_IF_FAILED(trim.Bind(1, seq).Bind(2, m.parts).Run());
    return tx.Commit();
  }

  HRESULT RecoverAfterCrash(std::vector<std::string>* touched) override {
    if (touched == nullptr) return E_POINTER;
    touched->clear();
    Transaction tx(db_);
    RETURN_IF_FAILED(tx.hr());
    std::vector<std::string> ids;
    Statement s(db_,
                "SELECT id FROM messages WHERE seq IN "
                "(SELECT message FROM parts WHERE state = 'written') ORDER BY seq");
    while (s.Step()) ids.push_back(s.Text(0));
    RETURN_IF_FAILED(s.hr());
    if (ids.empty()) return S_OK;
    RETURN_IF_FAILED(Exec(db_, "UPDATE parts SET state = 'unknown' WHERE state = 'written'"));
    RETURN_IF_FAILED(tx.Commit());
    *touched = std::move(ids);
    return S_OK;
  }

  HRESULT WaitingForReports(std::vector<std::string>* ids) override {
    if (ids == nullptr) return E_POINTER;
    ids->clear();
    Statement s(db_,
                "SELECT id FROM messages INDEXED BY messages_awaiting_reports "
                "WHERE state = 'sent' AND delivery_report != 0 AND finished = 0 ORDER BY seq");
    while (s.Step()) ids->push_back(s.Text(0));
    return s.hr();
  }

  HRESULT FindByReference(std::uint8_t reference, const std::string& recipient, MessageRecord* out,
                          std::uint32_t* part_index, bool* found) override {
    if (out == nullptr || part_index == nullptr || found == nullptr) return E_POINTER;
    *found = false;
    // TP-MR wraps at 256, so an old message may share the reference: the newest
    // message wins. A message still sending waits for the reports of the
    // parts already accepted: on a fast network the first part's report comes
    // back before the last part goes out. A part already finally reported (status below 0x20 or
    // from 0x40) waits for nothing; 0x20-0x3F means the network is still trying.
    Statement s(db_,
                "SELECT m.id, p.idx FROM parts p JOIN messages m ON m.seq = p.message "
                "WHERE p.reference = ?1 AND p.state = 'accepted' "
                "AND (p.status < 0 OR (p.status >= 32 AND p.status < 64)) "
                "AND m.state IN ('sent', 'sending') AND m.delivery_report != 0 AND m.finished = 0 "
                "AND ltrim(m.number, '+') = ltrim(?2, '+') "
                "ORDER BY m.seq DESC, p.idx LIMIT 1");
    s.Bind(1, reference).Bind(2, recipient);
    if (!s.Step()) return s.hr();
    const std::string id = s.Text(0);
    const auto idx = static_cast<std::uint32_t>(s.Int(1));
    RETURN_IF_FAILED(Get(id, out, found));
    *part_index = idx;
    return S_OK;
  }

  HRESULT HasWork(std::int64_t now_us, bool* busy) override {
    if (busy == nullptr) return E_POINTER;
    Statement s(db_,
                "SELECT EXISTS (SELECT 1 FROM messages WHERE state IN ('queued', 'sending')) "
                "OR EXISTS (SELECT 1 FROM messages INDEXED BY messages_awaiting_reports "
                "WHERE state = 'sent' AND delivery_report != 0 AND finished = 0 "
                "AND (CASE WHEN sent != 0 THEN sent ELSE created END) > ?1)");
    // The wait for reports starts when the message is sent (a message may
    // have spent most of a day in back-off before that).
    s.Bind(1, now_us - kReportWaitUs);
    *busy = s.Step() && s.Int(0) != 0;
    return s.hr();
  }

  HRESULT Compact() override {
    // Another process reading the file may keep part of the log: that is
    // no failure, the next checkpoint takes the rest.
    Statement s(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
    while (s.Step()) {
    }
    return s.hr();
  }

  HRESULT Prune(std::int64_t now_us) override {
    Transaction tx(db_);
    RETURN_IF_FAILED(tx.hr());
    Statement m(db_,
                "DELETE FROM messages WHERE finished != 0 AND finished < ?1 "
                "AND state NOT IN ('queued', 'sending')");
    RETURN_IF_FAILED(m.Bind(1, now_us - kFinalLifetimeUs).Run());
    Statement k(db_, "DELETE FROM idempotency_keys WHERE created <= ?1");
    RETURN_IF_FAILED(k.Bind(1, now_us - kKeyLifetimeUs).Run());
    return tx.Commit();
  }

 private:
  template <typename BindFn>
  HRESULT ReadOne(const std::string& where, BindFn bind, MessageRecord* out, bool* found) {
    *found = false;
    const std::string sql = std::string("SELECT ") + kMessageColumns + " FROM messages " + where;
    // One read transaction, so the parts match the message row.
    RETURN_IF_FAILED(Exec(db_, "BEGIN"));
    const HRESULT hr = [&]() -> HRESULT {
      Statement s(db_, sql.c_str());
      bind(s);
      if (!s.Step()) return s.hr();
      std::int64_t seq = 0;
      ReadMessage(s, out, &seq);
      Statement p(db_,
                  "SELECT idx, state, reference, status, discharge_us FROM parts "
                  "WHERE message = ?1 ORDER BY idx");
      p.Bind(1, seq);
      while (p.Step()) {
        PartRecord r;
        r.index = static_cast<std::uint32_t>(p.Int(0));
        r.state = p.Text(1);
        r.reference = static_cast<std::int32_t>(p.Int(2));
        r.status = static_cast<std::int32_t>(p.Int(3));
        r.discharge_us = p.Int(4);
        out->part_records.push_back(std::move(r));
      }
      RETURN_IF_FAILED(p.hr());
      *found = true;
      return S_OK;
    }();
    Exec(db_, "COMMIT");
    return hr;
  }

  // Ids are the creation time in µs, kept strictly increasing by a stored
  // counter: they never repeat in one database, pruned or not, even when the
  // clock steps back.
  HRESULT NextId(std::int64_t created, std::int64_t* value) {
    std::int64_t last = 0;
    RETURN_IF_FAILED(ReadCounter("last_id", &last));
    *value = created > last ? created : last + 1;
    return WriteCounter("last_id", *value);
  }

  HRESULT NextConcatRef(std::int64_t* ref) {
    std::int64_t next = 0;
    RETURN_IF_FAILED(ReadCounter("concat_ref", &next));
    *ref = next & 0xFF;
    return WriteCounter("concat_ref", (*ref + 1) & 0xFF);
  }

  HRESULT ReadCounter(const char* name, std::int64_t* value) {
    Statement s(db_, "SELECT value FROM counters WHERE name = ?1");
    s.Bind(1, std::string(name));
    *value = s.Step() ? s.Int(0) : 0;
    return s.hr();
  }

  HRESULT WriteCounter(const char* name, std::int64_t value) {
    Statement s(db_, "INSERT OR REPLACE INTO counters (name, value) VALUES (?1, ?2)");
    return s.Bind(1, std::string(name)).Bind(2, value).Run();
  }

  sqlite3* db_;
};

// Creates the file with mode 0600 before SQLite sees it (SQLite would create
// it 0644 less the umask); SQLite gives the -wal and -shm files the mode of the
// database file. A new file's directory entry is synced so that a power cut
// cannot take the database away with it.
HRESULT CreateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EEXIST ? S_FALSE : FromErrno(errno);
  int err = ::fsync(fd) == 0 ? 0 : errno;
  // Closing this descriptor before SQLite opens the file matters: closing any
  // descriptor of a file drops the process's POSIX locks on it.
  ::close(fd);
  if (err != 0) return FromErrno(err);
  const std::size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return FromErrno(errno);
  err = ::fsync(dfd) == 0 ? 0 : errno;
  ::close(dfd);
  return err == 0 ? S_OK : FromErrno(err);
}

HRESULT SchemaVersion(sqlite3* db, std::int64_t* version) {
  Statement v(db, "PRAGMA user_version");
  *version = v.Step() ? v.Int(0) : 0;
  return v.hr();
}

HRESULT Migrate(sqlite3* db) {
  // Read first without the write lock: a current schema needs nothing, and
  // opening must not wait for another process's write.
  std::int64_t version = 0;
  RETURN_IF_FAILED(SchemaVersion(db, &version));
  // A newer server's schema: reading it as ours could lose what it stores.
  if (version > kSchemaVersion) return FromWin32(win32::kRevisionMismatch);
  if (version == kSchemaVersion) return S_OK;
  Transaction tx(db);
  RETURN_IF_FAILED(tx.hr());
  RETURN_IF_FAILED(SchemaVersion(db, &version));  // another process may have migrated meanwhile
  if (version > kSchemaVersion) return FromWin32(win32::kRevisionMismatch);
  for (std::int64_t v = version; v < kSchemaVersion; ++v) {
    RETURN_IF_FAILED(Exec(db, kMigrations[v]));
  }
  RETURN_IF_FAILED(Exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str()));
  return tx.Commit();
}

HRESULT Setup(sqlite3* db) {
  {
    // The first statement that reads the file: a locked database, or one that
    // is not a database, fails here.
    Statement s(db, "PRAGMA journal_mode = WAL");
    const bool row = s.Step();
    RETURN_IF_FAILED(s.hr());
    if (!row || s.Text(0) != "wal") return E_FAIL;
  }
  RETURN_IF_FAILED(Exec(db, "PRAGMA synchronous = FULL"));
  RETURN_IF_FAILED(Exec(db, "PRAGMA foreign_keys = ON"));
  // Memory and disk stay flat however many messages go through. SQLite's
  // default page cache keeps every page read until it holds 2 MB, growing
  // with the file; the queue's work touches a handful of pages (the newest
  // rows and the index paths to them). The log is checkpointed every 256
  // pages instead of 1000 and cut back to 1 MB after each checkpoint (it
  // never shrinks by itself); Compact empties it when the queue drains.
  RETURN_IF_FAILED(Exec(db, "PRAGMA cache_size = 32"));
  RETURN_IF_FAILED(Exec(db, "PRAGMA wal_autocheckpoint = 256"));
  RETURN_IF_FAILED(Exec(db, "PRAGMA journal_size_limit = 1048576"));
  return Migrate(db);
}

}  // namespace

std::unique_ptr<MessageStore> OpenSqliteStore(const std::string& path, HRESULT* hr) {
  HRESULT local;
  if (hr == nullptr) hr = &local;
  *hr = CreateFile(path);
  if (hr->Failed()) return nullptr;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE,
      nullptr);
  if (rc != SQLITE_OK) {
    *hr = FromSqlite(rc, db);
    sqlite3_close_v2(db);
    return nullptr;
  }
  auto store = std::make_unique<SqliteStore>(db);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  *hr = Setup(db);
  if (hr->Failed()) return nullptr;
  return store;
}

}  // namespace tarvel::messages
