#pragma once
// Installing a release over the running program: its archive fetched and checked against the
// release's checksum list, unpacked in a folder of its own, and its program left to install itself.
// What the user sees on the way is the caller's: it is told each step as it begins.
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "httpclient/download.h"

namespace velto::update {

enum class Step {
  Downloading,  // the update's folder exists and the archive's download begins
  Downloaded,   // the archive's download ended, whether or not it succeeded
  Installing,   // the unpacked program is about to run
};

struct Options {
  std::string version;                         // of the release, as release::Latest gives it
  httpclient::DownloadProgress progress = {};  // told how the archive's download goes
  std::function<void(Step)> on_step = {};
  std::stop_token stop = {};  // ends the download, and so the update
};

// Downloads the release's archive into a new folder in the temporary directory, accepts it only
// when its checksum list names it with its SHA-256 digest, unpacks it there, and runs the program
// it holds with the single argument "install" on our console, waiting for it. The folder is removed
// with everything in it however the update ends. Errors: those of download.h and archive.h, "the
// downloaded archive did not contain velto", and a non-zero exit of the installer ("exit status
// 1").
base::Status Install(const Options& options);

}  // namespace velto::update
