/*
 * Writes the agent's status record to a JSON file and reads such a file back. On the writing side,
 * a Publication or internal::Publish takes publish_mutex, and WriteLocked encodes a fresh snapshot
 * and replaces the file. On the reading side, ReadPublished passes the text from ReadBounded to
 * Decode and then decides whether an agent is really running.
 */
#include "status/publish.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "services/ports.h"
#include "singleton/singleton.h"
#include "status/status_internal.h"

namespace velto::status {
namespace {

using Clock = std::chrono::system_clock;

// Guards the three variables below and stays held from taking the snapshot to the end of the
// write, so a slow writer cannot put an older record over a newer one. The record's own mutex is
// taken inside it, through Get, so nobody may hold that one when asking for this one.
std::mutex publish_mutex;
std::optional<std::string> publish_path;  // of the live Publication
std::string publish_log_file;             // of the live Publication
bool publish_failing = false;             // the last write failed and was logged

}  // namespace

base::Result<std::string> PublishedPath() {
  auto dir = config::Dir();
  if (!dir) return std::unexpected(dir.error());
  return platform::JoinPath(*dir, kPublishedFileName);
}

// Rounding is down at both steps, so the remainder is within one day even before 1970. For
// example, 90061 seconds after the epoch is day 1 plus 3661 seconds: "1970-01-02T01:01:01Z".
std::string FormatTime(Clock::time_point t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss time(seconds - days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

namespace {

// The inverse of FormatTime; nothing for any other text.
std::optional<Clock::time_point> ParseTime(std::string_view text) {
  // The length is tested first; the fixed indexes here and the fixed fields read below rely on it.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t width) -> std::optional<int> {
    int value = 0;
    const char* end = text.data() + at + width;
    const auto [stop, error] = std::from_chars(text.data() + at, end, value);
    // The stop test refuses "1x", which from_chars would read as 1. The sign test is needed
    // because from_chars accepts a minus: "-5" would otherwise fill a two-digit field.
    if (error != std::errc() || stop != end || text[at] == '-' || text[at] == '+')
      return std::nullopt;
    return value;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Refuses days the month lacks. Without this, the conversion below would turn 2026-02-30 into 2
  // March.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

// The caller holds publish_mutex, since publish_log_file is read here. A service with no entry
// among the targets is still listed under "services" but gets no entry in "ports".
std::string Encode(const Snapshot& s) {
  base::json::Value services = base::json::Value::array();
  base::json::Value ports = base::json::Value::object();
  const std::vector<services::Service> targets = services::targets();
  for (const auto& name : s.Services) {
    services.push_back(name);
    const auto target = std::ranges::find(targets, name, &services::Service::Name);
    if (target != targets.end()) ports[name] = target->Port;
  }
  return base::json::EncodeIndented({
      {"state", s.State},
      {"transport", s.Transport},
      {"relay", s.Relay},
      {"deviceId", s.DeviceID},
      {"since", FormatTime(s.Since)},
      {"services", std::move(services)},
      {"ports", std::move(ports)},
      {"lastError", s.LastError},
      {"pid", platform::CurrentProcessId()},
      {"logFile", publish_log_file},
      {"writtenAt", FormatTime(Clock::now())},
  });
}

void WriteLocked(const std::string& path) {
  const auto written = platform::WriteFileAtomic(path, Encode(Get()));
  if (!written && !publish_failing)
    base::log::Printf("[status] cannot publish the agent status: {}", written.error().text());
  // Set after every write, so a run of failures logs only its first, and a success arms the log
  // again.
  publish_failing = !written;
}

// At most kMaxPublishedSize bytes of the file, or why not.
base::Result<std::string> ReadBounded(const std::string& path) {
  const std::filesystem::path file(std::u8string(path.begin(), path.end()));
  std::ifstream in(file, std::ios::binary);
  if (!in) return base::Fail("no agent status at " + path, base::ErrorKind::NotFound);
  // One byte more than the limit, to tell a full file from an oversized one: 65536 bytes pass,
  // while a larger file fills all 65537 and is refused. A smaller file ends the read early, and
  // gcount gives its real length.
  std::string text(kMaxPublishedSize + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxPublishedSize) {
    return base::Failf("agent status {}: larger than {} bytes", path, kMaxPublishedSize);
  }
  return text;
}

// Fills out as it goes, so after a failure out may be partly filled and must be discarded.
base::Status Decode(const std::string& text, PublishedStatus& out) {
  auto object = base::json::Object::Parse(text);
  if (!object) return std::unexpected(object.error());
  std::string since, written_at;
  base::json::Value ports;
  Snapshot& r = out.record;
  if (auto read = base::json::FirstError(
          {object->Read("state", r.State), object->Read("transport", r.Transport),
           object->Read("relay", r.Relay), object->Read("deviceId", r.DeviceID),
           object->Read("since", since), object->Read("services", r.Services),
           object->Read("lastError", r.LastError), object->Read("pid", out.pid),
           object->Read("logFile", out.log_file), object->Read("ports", ports),
           object->Read("writtenAt", written_at)});
      !read) {
    return read;
  }
  if (!ports.is_null() && !ports.is_object()) return base::Fail("ports is not an object");
  for (const auto& [name, port] : ports.items()) {
    // The range is checked in 64 bits before narrowing: cast to int first, 4294967376 would pass
    // as port 80. Port 0 is accepted.
    if (!port.is_number_integer() || port.get<std::int64_t>() < 0 ||
        port.get<std::int64_t>() > 65535) {
      return base::Failf("the port of {} is not a port number", base::Quote(name));
    }
    out.ports[name] = port.get<int>();
  }
  const auto since_time = ParseTime(since), written_time = ParseTime(written_at);
  if (!since_time || !written_time) return base::Fail("times are not RFC 3339 UTC");
  r.Since = *since_time;
  out.written_at = *written_time;
  return base::Ok();
}

}  // namespace

namespace internal {

void Publish() {
  std::lock_guard lock(publish_mutex);
  if (publish_path) WriteLocked(*publish_path);
}

}  // namespace internal

// The log file must be stored before WriteLocked, because Encode puts it in the record. Clearing
// publish_failing lets a new Publication log its own first failure.
Publication::Publication(std::string path, std::string log_file) {
  std::lock_guard lock(publish_mutex);
  publish_path = std::move(path);
  publish_log_file = std::move(log_file);
  publish_failing = false;
  WriteLocked(*publish_path);
}

// Only stops further writes: the file stays behind with the last record written.
Publication::~Publication() {
  std::lock_guard lock(publish_mutex);
  publish_path.reset();
}

PublishedStatus ReadPublished(const std::string& path) {
  PublishedStatus published;
  auto text = ReadBounded(path);
  if (!text) {
    published.error = text.error().text();
  } else if (auto decoded = Decode(*text, published); !decoded) {
    // Drops whatever Decode stored before it failed, so a caller never sees fields of a malformed
    // file beside the error.
    published = PublishedStatus{};
    published.error = fmt::format("agent status {}: {}", path, decoded.error().text());
  } else {
    // A process id outlives its agent: a killed agent's may name another program by now. The
    // single-instance lock goes with the agent, so it is what says one runs.
    published.running = published.record.State != "stopped" && singleton::Held() &&
                        platform::ProcessAlive(published.pid);
  }
  // Also covers the error paths, where the default record would otherwise say "starting".
  if (!published.running) published.record.State = "stopped";
  return published;
}

}  // namespace velto::status
