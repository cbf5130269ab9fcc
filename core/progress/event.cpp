/*
 * Fills in progress events, passes them to a reporter and turns them into JSON. ReportProgress
 * builds its event through NewProgressEvent and lends it to the reporter for the length of the
 * call, so a reporter that needs it later must copy it. ToJson works on a finished event and reads
 * the fields as they stand, including those changed after building.
 */
#include "core/progress/event.hpp"

#include <cmath>

#include "core/message/message.hpp"

namespace zarn::progress {
namespace {

// Whole percentages are written as integers ("100", not "100.0"), the form
// other JSON producers of these events use.
Json number(double v) {
  // 9e15 lies below 2^53, so each whole value that passes converts to int64_t exactly: 100.0
  // becomes 100, while 42.5 stays a double.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

}  // namespace

ProgressEvent NewProgressEvent(std::string_view phase, std::string_view package, std::string_view status,
                               std::string_view message_key, Json message_args, double percentage, int64_t bytes,
                               int64_t total_bytes) {
  ProgressEvent ev;
  ev.Phase = phase;
  ev.Package = package;
  ev.Status = status;
  ev.MessageKey = message_key;
  ev.MessageArgs = message_args.is_null() ? Json::object() : std::move(message_args);
  // Reads ev.MessageArgs because the parameter may already have been moved from.
  ev.Message = message::FormatEN(message_key, ev.MessageArgs);
  ev.Percentage = percentage;
  ev.Bytes = bytes;
  ev.TotalBytes = total_bytes;
  ev.Timestamp = std::chrono::system_clock::now();
  return ev;
}

void ReportProgress(ProgressReporter* reporter, std::string_view phase, std::string_view package,
                    std::string_view status, Json message_args, double percentage, std::string_view message_key,
                    int64_t bytes, int64_t total_bytes) {
  if (!reporter) return;
  reporter->ReportProgress(
      NewProgressEvent(phase, package, status, message_key, std::move(message_args), percentage, bytes, total_bytes));
}

Json ToJson(const ProgressEvent& ev) {
  Json j = Json::object();
  j["phase"] = ev.Phase;
  j["package"] = ev.Package;
  SetIfNotEmpty(j, "item", ev.Item);
  j["status"] = ev.Status;
  SetIfNotEmpty(j, "messageKey", ev.MessageKey);
  SetIfNotEmpty(j, "messageArgs", ev.MessageArgs);
  j["message"] = ev.Message;
  j["percentage"] = number(ev.Percentage);
  // A count of 0 is left out of the JSON, so zero and unset look the same to a reader.
  SetIfNotEmpty(j, "bytes", ev.Bytes);
  SetIfNotEmpty(j, "totalBytes", ev.TotalBytes);
  j["timestamp"] = FormatUTCNano(ev.Timestamp);
  return j;
}

}  // namespace zarn::progress
