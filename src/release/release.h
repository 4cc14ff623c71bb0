#pragma once
// The release server: the newest published version, the addresses of a release's archive and
// checksum list, and the order of versions. A version is three runs of ASCII digits joined by dots
// ("0.3.2"), at the start of a text that may go on ("0.3.2-rc1").
#include <stop_token>
#include <string>

#include "base/error.h"
#include "httpclient/download.h"

namespace velto::release {

// The server's base address, without a trailing slash: VELTO_RELEASE_URL when set, else the one
// built in.
std::string BaseURL();

// A download from the release server, trusting the certificates of VELTO_RELEASE_CA instead of the
// system's when that names a file.
httpclient::DownloadRequest Request(std::string url);

// The newest version from "<base>/latest.txt" (a leading "v" and surrounding white space dropped),
// within 10 s. Only a version with at most a "-..." or "+..." suffix of letters, digits, dots,
// pluses and minuses is accepted, since it becomes part of file names and addresses. Errors:
// "reach <base>: <cause>", "<base>/latest.txt returned HTTP <status>", "<base>/latest.txt did
// not contain a version", or the cause alone when the body breaks off. A stop request ends the
// request at once, as a "reach" error.
base::Result<std::string> Latest(std::stop_token stop = {});

// "<base>/v<version>/velto_<version>_windows_amd64.zip".
std::string ArchiveURL(const std::string& version);

// "<base>/v<version>/checksums.txt".
std::string ChecksumsURL(const std::string& version);

// Whether a is older than b, by the numbers of major, minor and patch; suffixes never count. False
// when either is not a version.
bool IsOlder(const std::string& a, const std::string& b);

}  // namespace velto::release
