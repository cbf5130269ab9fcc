/*
 * Turns SQLite return codes into Result and Status values and gives each handle one owner that
 * releases it. A statement is prepared from an open connection, bound, stepped, and read column by
 * column while a row is ready; Reset makes it ready for another round. Bind errors are held back
 * until Step, which lets binds be chained. Transactions are plain Exec calls on a Sqlite object
 * they point to, so that object must stay in place while one is open.
 */
#include "core/cache/sqlite.hpp"

#include <sqlite3.h>

#include "core/platform/platform.hpp"

#include <memory>
#include <utility>

namespace zarn::cache::detail {

namespace {
// The connection's message is used only if its last error is still rc; otherwise it could describe
// another call.
Error sqliteError(sqlite3* db, int rc) {
  // The connection's message is more specific than the code's text
  // ("FOREIGN KEY constraint failed" rather than "constraint failed").
  const char* msg = db && sqlite3_extended_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  ErrorKind kind = ErrorKind::Generic;
  // The low byte is the primary code: the extended code 1032 & 0xff gives 8, SQLITE_READONLY.
  if ((rc & 0xff) == SQLITE_CANTOPEN) kind = ErrorKind::NotExist;
  if ((rc & 0xff) == SQLITE_PERM || (rc & 0xff) == SQLITE_READONLY) kind = ErrorKind::Permission;
  return Error(msg ? msg : "sqlite error", kind);
}
}  // namespace

Sqlite::~Sqlite() { (void)Close(); }
Sqlite::Sqlite(Sqlite&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
Sqlite& Sqlite::operator=(Sqlite&& o) noexcept {
  // Without this test a self-move would close the handle it is meant to keep.
  if (this != &o) {
    (void)Close();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Result<Sqlite> Sqlite::Open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(platform::PathToUtf8(path).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a handle even when opening fails; its message must be read before it is
    // closed.
    Error err = sqliteError(db, rc);
    sqlite3_close_v2(db);
    return Fail(std::move(err));
  }
  // Makes later calls return extended codes, which sqliteError compares with the connection's own.
  sqlite3_extended_result_codes(db, 1);
  return Sqlite(db);
}

Status Sqlite::Close() {
  if (!db_) return {};
  // With statements still alive, close_v2 defers the real close until the last one is finalized.
  int rc = sqlite3_close_v2(db_);
  sqlite3* db = std::exchange(db_, nullptr);
  if (rc != SQLITE_OK) return Fail(sqliteError(db, rc));
  return {};
}

Status Sqlite::Exec(const char* sql) {
  if (!db_) return Fail("database is closed");
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // A refused step can leave the message empty; the code's text still says why.
    Error err(msg && *msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    if ((rc & 0xff) == SQLITE_BUSY) err = std::move(err).WithDetail(std::make_shared<SqliteBusy>());
    return Fail(std::move(err));
  }
  return {};
}

bool IsBusy(const Error& err) { return err.As<SqliteBusy>() != nullptr; }

Result<Stmt> Sqlite::Prepare(std::string_view sql) {
  if (!db_) return Fail("database is closed");
  sqlite3_stmt* st = nullptr;
  // Compiles the first statement only; text after it is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return Fail(sqliteError(db_, rc));
  return Stmt(db_, st);
}

int64_t Sqlite::Changes() const { return db_ ? sqlite3_changes64(db_) : 0; }
Error Sqlite::LastError() const { return db_ ? Error(sqlite3_errmsg(db_)) : Error("database is closed"); }

Stmt::~Stmt() { sqlite3_finalize(st_); }
Stmt::Stmt(Stmt&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), st_(std::exchange(o.st_, nullptr)), bindRc_(std::exchange(o.bindRc_, 0)) {}

Stmt& Stmt::Bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(st_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // Keeps the first error, so a later good bind cannot hide it.
  if (rc != SQLITE_OK && !bindRc_) bindRc_ = rc;
  return *this;
}

Stmt& Stmt::Bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(st_, index, value);
  if (rc != SQLITE_OK && !bindRc_) bindRc_ = rc;
  return *this;
}

Stmt& Stmt::BindNull(int index) {
  int rc = sqlite3_bind_null(st_, index);
  if (rc != SQLITE_OK && !bindRc_) bindRc_ = rc;
  return *this;
}

Result<bool> Stmt::Step() {
  // A statement with a failed binding is never executed.
  if (bindRc_) return Fail(sqliteError(db_, bindRc_));
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(sqliteError(db_, rc));
}

Status Stmt::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) return {};
  }
}

void Stmt::Reset() {
  sqlite3_reset(st_);
  // sqlite3_reset leaves bindings in place, so they are cleared separately.
  sqlite3_clear_bindings(st_);
  bindRc_ = 0;
}

std::string Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  if (!p) return {};
  // The length is asked for after the text, since fetching the text may convert the value. It also
  // keeps embedded zero bytes.
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }
bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

Result<Txn> Txn::Begin(Sqlite& db) {
  // IMMEDIATE takes the write lock up front, so a transaction never fails
  // half-way on a lock upgrade while another process writes.
  if (auto st = db.Exec("BEGIN IMMEDIATE"); !st) return Fail(st.error());
  return Txn(&db);
}

Txn::~Txn() { Rollback(); }
Txn::Txn(Txn&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Status Txn::Commit() {
  if (!db_) return Fail("transaction already finished");
  auto st = db_->Exec("COMMIT");
  if (!st) {
    // A failed COMMIT can leave the transaction open, which would block the next BEGIN.
    Rollback();
    return st;
  }
  db_ = nullptr;
  return {};
}

void Txn::Rollback() {
  // The pointer is cleared first, so a second call or the destructor does nothing.
  if (db_) (void)std::exchange(db_, nullptr)->Exec("ROLLBACK");
}

}  // namespace zarn::cache::detail
