// The activity log and the install history readers.

#include "core/cache/activity.hpp"

#include <fmt/format.h>

#include "core/base/strings.hpp"
#include "core/cache/internal.hpp"

namespace zarn::cache {

namespace {

// Both readers keep one constant statement each: the optional filters and
// the optional LIMIT are parameters (an empty name matches every row, a
// limit of -1 means none), so no value ever becomes SQL text and an offset
// without a limit stays valid SQL.
constexpr const char* kActivitySelect =
    "SELECT operation, package_name, version, status, timestamp, details FROM activity_log "
    "WHERE ?1 = '' OR package_name = ?1 ORDER BY timestamp DESC, id DESC LIMIT ?2";
constexpr const char* kHistorySelect =
    "SELECT operation, package_name, version, status, timestamp, details FROM install_history "
    "WHERE ?1 = '' OR package_name = ?1 ORDER BY timestamp DESC, id DESC LIMIT ?2";
// The id comes first here, so the shared columns start at 1. Ordering by id after the timestamp
// settles ties; without it, rows of the same moment could move between pages. A limit of 20 with
// offset 40 gives the third page.
constexpr const char* kActivityPage =
    "SELECT id, operation, package_name, version, status, timestamp, details FROM activity_log "
    "WHERE ?1 = '' OR timestamp >= ?1 ORDER BY timestamp DESC, id DESC LIMIT ?2 OFFSET ?3";

// Zero and negative limits both mean "no limit". Passed on unchanged, a 0 would make SQLite return
// no rows at all.
int64_t limitParam(int64_t limit) { return limit > 0 ? limit : -1; }

// `first` is the column of the operation, and the other five follow in the order of the SELECT
// lists above, so a change to either side needs the same change in the other. Id stays unset
// unless the caller fills it.
LogRecord recordFromRow(const detail::Stmt& st, int first) {
  LogRecord r;
  r.Operation = st.Text(first);
  r.PackageName = st.Text(first + 1);
  r.Version = st.Text(first + 2);
  r.Status = st.Text(first + 3);
  r.Timestamp = st.Text(first + 4);
  r.Details = DecodeDetails(st.Text(first + 5));
  return r;
}

}  // namespace

// The id appears only for records that carry one, which are those from QueryActivityLog. Readers
// of the JSON can rely on details being an object.
Json ToJson(const LogRecord& r) {
  Json j = Json::object();
  if (r.Id) j["id"] = *r.Id;
  j["operation"] = r.Operation;
  j["package_name"] = r.PackageName;
  j["version"] = r.Version;
  j["status"] = r.Status;
  j["timestamp"] = r.Timestamp;
  j["details"] = r.Details.is_object() ? r.Details : Json::object();
  return j;
}

// Text that is empty, broken or not an object, such as "[1,2]", becomes an empty object, so one
// bad row cannot fail a whole listing.
Json DecodeDetails(std::string_view text) {
  if (text.empty() || text == "null") return Json::object();
  auto j = ParseJson(text);
  if (!j || !j->is_object()) return Json::object();
  return std::move(*j);
}

std::string VersionLockSubject(std::string_view name, std::string_view version) {
  if (version.empty()) return std::string(name);
  return fmt::format("{}@{}", name, version);
}

// Names the first bucket and counts the rest: main, extras and java give "main (+2)".
std::string BucketListSubject(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (names.size() == 1) return names[0];
  return fmt::format("{} (+{})", names[0], names.size() - 1);
}

// Blank parts are dropped before counting, so "main, ,extras" gives "main (+1)". A selection with
// no names left, such as ",", means all buckets and gives "*".
std::string BucketUpdateSubject(std::string_view selection) {
  std::string sel = Trim(selection);
  if (sel.empty() || sel == "*") return "*";
  std::vector<std::string> names;
  for (auto& part : Split(sel, ',')) {
    std::string n = Trim(part);
    if (!n.empty()) names.push_back(std::move(n));
  }
  if (names.empty()) return "*";
  return BucketListSubject(names);
}

Status Index::RecordActivity(std::string_view operation, std::string_view package_name, std::string_view version,
                             std::string_view status, const Json& details) {
  // Details that are not an object are stored as "{}". The text is made before the lock is taken,
  // which leaves only the database work under it.
  std::string text = details.is_object() ? DumpJsonCompact(details) : "{}";
  std::lock_guard lock(mu_);
  auto st = impl_->db.Prepare(
      "INSERT INTO activity_log (operation, package_name, version, status, timestamp, details) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  if (!st) return Fail(st.error());
  return st->BindAll(operation, package_name, version, status, NowText(), text).Run();
}

// The caller must already hold mu_. A table name cannot be bound as an SQL parameter, so it only
// selects one of the two fixed statements, and any other name is refused.
Result<std::vector<LogRecord>> Index::queryLogLocked(std::string_view table, std::string_view package_name,
                                                     int64_t limit) {
  const char* sql = table == kActivityLogTable      ? kActivitySelect
                    : table == kInstallHistoryTable ? kHistorySelect
                                                    : nullptr;
  if (!sql) return Fail("unknown log table: " + std::string(table), ErrorKind::InvalidArgument);
  auto st = impl_->db.Prepare(sql);
  if (!st) return Fail(st.error());
  st->BindAll(package_name, limitParam(limit));
  std::vector<LogRecord> out;
  for (;;) {
    // A step has three outcomes: an error, which discards the rows read so far; false, when the
    // rows have run out; and true, with a row to read.
    auto r = st->Step();
    if (!r) return Fail(r.error());
    if (!*r) return out;
    out.push_back(recordFromRow(*st, 0));
  }
}

Result<std::vector<LogRecord>> Index::GetActivityLog(std::string_view package_name, int64_t limit) {
  std::lock_guard lock(mu_);
  return queryLogLocked(kActivityLogTable, package_name, limit);
}

Result<std::vector<LogRecord>> Index::QueryInstallHistory(std::string_view package_name, int64_t limit) {
  std::lock_guard lock(mu_);
  return queryLogLocked(kInstallHistoryTable, package_name, limit);
}

// Uses the same filter as QueryActivityLog, so the count is the total its pages add up to. `since`
// is compared with the stored timestamps and must be written in the same form as they are; empty
// counts everything.
Result<int64_t> Index::CountActivityLog(std::string_view since) {
  std::lock_guard lock(mu_);
  auto st = impl_->db.Prepare("SELECT COUNT(*) FROM activity_log WHERE ?1 = '' OR timestamp >= ?1");
  if (!st) return Fail(st.error());
  st->BindAll(since);
  auto r = st->Step();
  if (!r) return Fail(r.error());
  return *r ? st->Int(0) : 0;
}

Result<std::vector<LogRecord>> Index::QueryActivityLog(std::string_view since, int64_t limit, int64_t offset) {
  std::lock_guard lock(mu_);
  auto st = impl_->db.Prepare(kActivityPage);
  if (!st) return Fail(st.error());
  // A negative offset is treated as 0, the first page.
  st->BindAll(since, limitParam(limit), offset > 0 ? offset : int64_t{0});
  std::vector<LogRecord> out;
  for (;;) {
    auto r = st->Step();
    if (!r) return Fail(r.error());
    if (!*r) return out;
    LogRecord rec = recordFromRow(*st, 1);
    rec.Id = st->Int(0);
    out.push_back(std::move(rec));
  }
}

// An empty `since` matches every row, so this empties the log.
Status Index::ClearActivityLog() {
  auto n = ClearActivityLogSince("");
  if (!n) return Fail(n.error());
  return {};
}

Result<int64_t> Index::ClearActivityLogSince(std::string_view since) {
  std::lock_guard lock(mu_);
  auto st = impl_->db.Prepare("DELETE FROM activity_log WHERE ?1 = '' OR timestamp >= ?1");
  if (!st) return Fail(st.error());
  if (auto r = st->BindAll(since).Run(); !r) return Fail(r.error());
  // The count belongs to the latest change on the connection, so it is read before the lock is
  // released and another write can replace it.
  return impl_->db.Changes();
}

// An id that matches no row is not an SQL error, so deleting the same entry twice also succeeds.
Status Index::DeleteActivityLogByID(int64_t id) {
  std::lock_guard lock(mu_);
  auto st = impl_->db.Prepare("DELETE FROM activity_log WHERE id = ?");
  if (!st) return Fail(st.error());
  return st->BindAll(id).Run();
}

}  // namespace zarn::cache
