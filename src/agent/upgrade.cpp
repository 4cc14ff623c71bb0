/*
 * Compares the running version with the two the control plane reports, and words the upgrade
 * messages. Only a minimum above the running version makes the check fail; a failed request or an
 * undecodable body lets startup go on. The forced-upgrade notice is built from the error text and
 * the install command, so each is worded in one place.
 */
#include "agent/upgrade.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "buildinfo/settings.h"
#include "httpclient/httpclient.h"

namespace velto::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kVersionCheckLimit = 5s;

}  // namespace

std::string UpgradeCommand() {
  return fmt::format("curl {}/install.sh | sh", buildinfo::kInstallScriptURL);
}

base::Error ForcedUpgradeError() {
  return base::Error(
      fmt::format("agent {} is below the minimum required version", buildinfo::kVersion));
}

std::string ForcedUpgradeNotice() {
  return fmt::format("\nFATAL: {}.\nRun: {}\n\n", ForcedUpgradeError().text(), UpgradeCommand());
}

base::Status checkVersionAtStartup(const config::Config& config, std::stop_token stop) {
  httpclient::Request request;
  request.url = config.ControlURL + "/v1/agent/version";
  request.timeout = kVersionCheckLimit;
  request.stop = stop;
  auto response = httpclient::Send(request);
  // Tested before the general failure below, so a request cut short by a stop is not logged as a
  // skipped check.
  if (!response && stop.stop_requested())
    return base::Ok();  // the stop ends the agent; nothing to tell
  if (!response) {
    base::log::Printf("[upgrade] version check skipped: {}", response.error().text());
    return base::Ok();
  }
  // The status code is not looked at: a body that decodes is obeyed whatever came with it.
  auto answer = base::json::Object::Parse(response->body);
  std::string latest, minimum;
  // Both fields have to be read: when either fails, the minimum is not enforced.
  if (!answer || !answer->Read("latestVersion", latest) || !answer->Read("minVersion", minimum))
    return base::Ok();
  // An empty minimum sets no bound. Returning here means a refused version gets no separate notice
  // about the latest one.
  if (!minimum.empty() && base::version::Less(buildinfo::kVersion, minimum)) {
    return base::Failf("agent {} is below the minimum required version {} — reinstall: {}",
                       buildinfo::kVersion, base::Quote(minimum), UpgradeCommand());
  }
  if (!latest.empty() && latest != buildinfo::kVersion) {
    base::log::Printf("[upgrade] version {} available (running {}) — run: {}", base::Quote(latest),
                      buildinfo::kVersion, UpgradeCommand());
  }
  return base::Ok();
}

}  // namespace velto::agent
