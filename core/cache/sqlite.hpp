#pragma once
// A small RAII layer over SQLite, private to the cache module: one
// connection, prepared statements with bound parameters only, and
// transactions that roll back unless committed. sqlite3.h stays in the .cpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/apperr/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zarn::cache::detail {

class Stmt;

// Carried by errors of statements refused because another connection held
// the lock ("database is locked").
struct SqliteBusy : ErrorDetail {};
bool IsBusy(const Error& err);

class Sqlite {
 public:
  Sqlite() = default;
  ~Sqlite();
  Sqlite(Sqlite&& o) noexcept;
  Sqlite& operator=(Sqlite&& o) noexcept;
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  // Opens (creating) the database file; the handle is closed on failure.
  static Result<Sqlite> Open(const std::filesystem::path& path);
  bool IsOpen() const { return db_ != nullptr; }
  Status Close();

  // Runs statements without parameters (schema, pragmas, BEGIN/COMMIT).
  Status Exec(const char* sql);
  Result<Stmt> Prepare(std::string_view sql);
  int64_t Changes() const;
  Error LastError() const;

 private:
  explicit Sqlite(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Stmt {
 public:
  ~Stmt();
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;

  // Parameters are 1-based, as in SQL. Text is copied by SQLite.
  Stmt& Bind(int index, std::string_view text);
  Stmt& Bind(int index, int64_t value);
  Stmt& BindNull(int index);
  template <class... Args>
  Stmt& BindAll(const Args&... args) {
    int i = 0;
    (bindOne(++i, args), ...);
    return *this;
  }

  // true while a row is ready; false when done.
  Result<bool> Step();
  // Steps to the end (for statements without rows).
  Status Run();
  // Clears the last result and bindings so the statement can run again.
  void Reset();

  std::string Text(int col) const;
  int64_t Int(int col) const;
  bool IsNull(int col) const;

 private:
  friend class Sqlite;
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  void bindOne(int i, std::string_view v) { Bind(i, v); }
  void bindOne(int i, const std::string& v) { Bind(i, std::string_view(v)); }
  void bindOne(int i, const char* v) { Bind(i, std::string_view(v)); }
  void bindOne(int i, int64_t v) { Bind(i, v); }
  void bindOne(int i, int v) { Bind(i, static_cast<int64_t>(v)); }
  void bindOne(int i, std::nullptr_t) { BindNull(i); }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  int bindRc_ = 0;  // first bind error, reported by Step
};

// BEGIN IMMEDIATE on construction (through Begin); rolls back when dropped
// without Commit.
class Txn {
 public:
  static Result<Txn> Begin(Sqlite& db);
  ~Txn();
  Txn(Txn&& o) noexcept;
  Txn& operator=(Txn&&) = delete;
  Txn(const Txn&) = delete;
  Status Commit();
  void Rollback();

 private:
  explicit Txn(Sqlite* db) : db_(db) {}
  Sqlite* db_ = nullptr;
};

}  // namespace zarn::cache::detail
