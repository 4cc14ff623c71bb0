/*
 * Fetches the organization's devices with the stored enrollment and prints them as JSON or as an
 * aligned table. A machine that is not enrolled, or a failed request, ends the command before
 * anything is printed.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "cmd/actions.h"
#include "cmd/flags.h"
#include "config/config.h"
#include "sshclient/resolve.h"

namespace velto::cmd {
namespace {

// Text from the control plane as one table cell: no control characters reach the terminal.
std::string Cell(const std::string& text) {
  std::string cell;
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
  // negative there and turn into question marks.
  for (const char c : text) cell += (static_cast<unsigned char>(c) < ' ' || c == 127) ? '?' : c;
  return cell;
}

// Columns as wide as their widest cell (counted in bytes: names are mostly ASCII).
void PrintTable(const std::vector<sshclient::Device>& devices) {
  std::vector<std::vector<std::string>> rows = {{"NAME", "SLUG", "ID", "ONLINE"}};
  for (const sshclient::Device& device : devices) {
    rows.push_back({Cell(device.name), Cell(device.slug), Cell(device.id),
                    device.status == "online" ? "yes" : "no"});
  }
  // The header is a row like the others, so a column is never narrower than its title. With the
  // slug "gx10-lab" the column is 8 wide, and "SLUG" gets 4 spaces plus the 2 between columns.
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // The last cell is not padded, so lines have no trailing spaces.
      line += i + 1 < row.size() ? fmt::format("{:<{}}  ", row[i], widths[i]) : row[i];
    }
    fmt::print("{}\n", line);
  }
}

// Fields go in as received, without the replacements Cell makes for the table.
void PrintJson(const std::vector<sshclient::Device>& devices) {
  base::json::Value list = base::json::Value::array();
  for (const sshclient::Device& device : devices) {
    list.push_back({{"name", device.name},
                    {"slug", device.slug},
                    {"id", device.id},
                    {"status", device.status},
                    {"online", device.status == "online"}});
  }
  fmt::print("{}\n", base::json::EncodeIndented({{"devices", std::move(list)}}));
}

}  // namespace

base::Status RunDevices(const Args&) {
  auto config = config::LoadEnrolled();
  if (!config) return std::unexpected(config.error());
  auto devices = sshclient::ListDevices(*config);
  if (!devices) return std::unexpected(devices.error());
  // JSON is chosen before the empty check, so scripts get an empty "devices" array and not a
  // sentence.
  if (devices_flags.json) {
    PrintJson(*devices);
  } else if (devices->empty()) {
    fmt::print("No devices in this organization yet.\n");
  } else {
    PrintTable(*devices);
  }
  return base::Ok();
}

}  // namespace velto::cmd
