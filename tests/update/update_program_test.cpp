// velto update run as a real program against a release server on loopback: what it prints, how it
// ends, and that its folder in the temporary directory is gone after every outcome.
#include <signal.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "buildinfo/settings.h"
#include "support/http_service.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "update/archive_builder.h"
#include "update/download.h"

namespace velto::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::ArchiveFormat;
using fixtures::BuildArchive;
using test_support::ProcessResult;

// Has to be newer than the built version, or the cases that expect a download would report being
// up to date.
const std::string kVersion = "9.9.9";
// Repeats the version by hand, so it must change together with kVersion.
const std::string kArchive = "velto_9.9.9_windows_amd64.zip";

// The unpacked program: a script that says where it runs from, with what, and ends as told.
std::string Installer(int exit_code) {
  return fmt::format(
      "#!/bin/sh\n"
      "case \"$0\" in \"$TMPDIR\"/velto-update-*/velto) where=\"the update's folder\";; *) "
      "where=\"$0\";; esac\n"
      "echo \"installer: $* from $where\"\n"
      "exit {}\n",
      exit_code);
}

// What the release server answers; every file can be made to fail.
struct Release {
  std::string latest = kVersion + "\n";
  int latest_status = 200;
  std::string archive =
      BuildArchive(ArchiveFormat::Zip, {{"velto", Installer(0)}, {"veltod", "daemon"}});
  int archive_status = 200;
  bool stall = false;  // the archive's body stops after its first bytes
  std::optional<std::string> checksums = std::nullopt;  // none: the archive's right line
  int checksums_status = 200;
};

// Answers the index, the archive and the checksums from one Release that Serve swaps as a whole.
// The handlers read it without a lock, so Serve may be called only while no program is talking to
// the server.
class ReleaseServer {
 public:
  ReleaseServer() {
    service_.server().Get("/latest.txt", [this](const httplib::Request&, httplib::Response& res) {
      Answer(res, release_.latest_status, release_.latest);
    });
    service_.server().Get("/v" + kVersion + "/" + kArchive,
                          [this](const httplib::Request&, httplib::Response& res) {
                            // Counted before the answer is chosen, so a failed or stalled download
                            // counts as well.
                            ++archive_requests_;
                            if (release_.stall) return Stall(res);
                            Answer(res, release_.archive_status, release_.archive);
                          });
    service_.server().Get("/v" + kVersion + "/checksums.txt",
                          [this](const httplib::Request&, httplib::Response& res) {
                            // Without an override the line is computed from the archive being
                            // served, so a case that changes only the archive still gets a
                            // matching checksum.
                            Answer(res, release_.checksums_status,
                                   release_.checksums.value_or(ChecksumLine(release_.archive)));
                          });
    service_.Start();
  }
  // Lets a stalled handler give up within about 100 ms instead of sleeping out its full minute.
  ~ReleaseServer() { released_ = true; }

  void Serve(Release release) {
    release_ = std::move(release);
    archive_requests_ = 0;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(service_.port()); }
  int archive_requests() const { return archive_requests_; }

  // Goes through a temporary file because FileDigest takes a path. The result is 64 hex digits,
  // two spaces and the name, so the name begins at index 66; the cases below cut the line at these
  // positions.
  static std::string ChecksumLine(const std::string& archive) {
    const test_support::TempDir dir;
    return FileDigest(dir.Write("archive", archive).string()).value() + "  " + kArchive + "\n";
  }

 private:
  static void Answer(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/octet-stream");
  }
  // Announces the full length but sends 100 bytes, so the client keeps waiting for the rest. The
  // next call comes with offset 100 and sleeps for up to 600 × 100 ms, then returns false to break
  // off the response. The served archive must be longer than 100 bytes for this to work.
  void Stall(httplib::Response& res) {
    res.set_content_provider(release_.archive.size(), "application/zip",
                             [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) {
                                 for (int i = 0; i < 600 && !released_; ++i)
                                   std::this_thread::sleep_for(100ms);
                                 return false;
                               }
                               return sink.write(release_.archive.data(), 100);
                             });
  }

  std::atomic<bool> released_ = false;
  Release release_;
  std::atomic<int> archive_requests_ = 0;
  // Declared last so that it is destroyed first, while the fields its handlers read still exist.
  test_support::HttpService service_;
};

class UpdateProgramTest : public ::testing::Test {
 protected:
  // TMPDIR is both where the program makes its folder and what the installer script compares its
  // path with, so it has to be the folder that TempDirIsEmpty looks at.
  test_support::EnvChanges Env() const {
    return {{"HOME", home_.path().string()},
            {"TMPDIR", tmp_.string()},
            {"VELTO_RELEASE_URL", server_.base()},
            {"VELTO_RELEASE_CA", std::nullopt}};
  }
  // Returns once the program has ended, so it does not suit a test that must act during the run.
  ProcessResult Velto(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {test_support::BuiltProgram("velto")};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = test_support::RunProcess(argv, {.env = Env()});
    EXPECT_FALSE(result.timed_out);
    return result;
  }
  bool TempDirIsEmpty() const { return fs::is_empty(tmp_); }

  test_support::TempDir home_{"velto-update-test-"};
  // Creates the folder while the fixture is being built. It uses home_, which must therefore stay
  // declared above it.
  fs::path tmp_ = [this] {
    fs::create_directory(home_ / "tmp");
    return home_ / "tmp";
  }();
  ReleaseServer server_;
};

std::string Uppercase(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Header(const std::string& latest) {
  return fmt::format("Installed: {}\nLatest:    {}\n\n", buildinfo::kVersion, latest);
}

// Covers the same version, a pre-release of it, an older one, and a newer one with --check. The
// index may write a leading v, which the output drops, and a pre-release of the installed version
// does not count as newer.
TEST_F(UpdateProgramTest, UpToDateOrOnlyCheckingDownloadsNothing) {
  const struct {
    std::string latest;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {buildinfo::kVersion, {"update"}, Header(buildinfo::kVersion) + "Already up to date.\n"},
      {std::string("v") + buildinfo::kVersion + "-rc1",
       {"update"},
       Header(std::string(buildinfo::kVersion) + "-rc1") + "Already up to date.\n"},
      {"0.0.1", {"update"}, Header("0.0.1") + "Already up to date.\n"},
      {kVersion,
       {"update", "--check"},
       Header(kVersion) + "Update available. Install it with: velto update\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest);
    server_.Serve({.latest = c.latest + "\n"});
    const ProcessResult result = Velto(c.args);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    // The output alone would not reveal a needless download; the server's count does.
    EXPECT_EQ(server_.archive_requests(), 0);
    EXPECT_TRUE(TempDirIsEmpty());
  }
}

TEST_F(UpdateProgramTest, EveryOutcomeSaysWhatHappenedAndLeavesNoFolderBehind) {
  const std::string base = server_.base();
  const std::string archive_url = base + "/v9.9.9/" + kArchive;
  const std::string downloading = Header(kVersion) + "Downloading 9.9.9…\n";
  const std::string installing = downloading + "Installing…\n";
  // Holds a folder called velto but no such file, so finding the name is not enough to pass.
  const std::string no_velto_zip = BuildArchive(
      ArchiveFormat::Zip,
      {{"veltod", "daemon"}, {"bin/velto/", "", fixtures::ArchiveEntry::Type::Folder}});
  // Puts the program in a subfolder, which the update has to find as well. Its exit status 3 shows
  // up in the message, while velto itself ends with 1.
  const std::string failing = BuildArchive(ArchiveFormat::Zip, {{"bin/velto", Installer(3)}});
  const std::string line = ReleaseServer::ChecksumLine(Release{}.archive);
  // The expected output shows how far each run got: nothing when the index fails, the downloading
  // line when the archive or its checksum is refused, and the installing line once the program was
  // unpacked. An uppercase digest counts as a mismatch, and a starred name as not listed, because
  // both are compared literally.
  const struct {
    const char* what;
    Release release;
    int exit_status;
    std::string out;
    std::string error;  // printed twice by the command tree on failure
  } cases[] = {
      {"installed", {}, 0, installing + "installer: install from the update's folder\n", ""},
      {"installer fails",
       {.archive = failing, .checksums = ReleaseServer::ChecksumLine(failing)},
       1,
       installing + "installer: install from the update's folder\n",
       "exit status 3"},
      {"no velto",
       {.archive = no_velto_zip, .checksums = ReleaseServer::ChecksumLine(no_velto_zip)},
       1,
       downloading,
       "the downloaded archive did not contain velto"},
      {"digest differs",
       {.checksums = std::string(64, 'a') + "  " + kArchive + "\n"},
       1,
       downloading,
       "checksum mismatch for " + kArchive + " — refusing to install"},
      {"uppercase digest",
       {.checksums = Uppercase(line.substr(0, 64)) + line.substr(64)},
       1,
       downloading,
       "checksum mismatch for " + kArchive + " — refusing to install"},
      {"starred name",
       {.checksums = line.substr(0, 66) + "*" + line.substr(66)},
       1,
       downloading,
       kArchive + " is not listed in the release checksums — refusing to install"},
      {"no checksums",
       {.checksums_status = 404},
       1,
       downloading,
       "could not fetch checksums for this release — not installing"},
      {"no archive",
       {.archive_status = 404},
       1,
       downloading,
       "download " + archive_url + ": HTTP 404"},
      {"damaged archive",
       {.archive = "PK broken", .checksums = ReleaseServer::ChecksumLine("PK broken")},
       1,
       downloading,
       "zip: "},
      {"no index", {.latest_status = 404}, 1, "", base + "/latest.txt returned HTTP 404"},
      {"no version", {.latest = "latest\n"}, 1, "", base + "/latest.txt did not contain a version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.Serve(c.release);
    const ProcessResult result = Velto({"update"});
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, c.out);
    if (c.error.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      // Compares just the beginning, since the message is repeated after it and the zip case fixes
      // no more than the prefix of the library's text.
      EXPECT_TRUE(result.err.starts_with("Error: " + c.error)) << result.err;
    }
    EXPECT_TRUE(TempDirIsEmpty());
  }
}

TEST_F(UpdateProgramTest, CtrlCDuringTheDownloadEndsItAndRemovesTheFolder) {
  server_.Serve({.stall = true});
  const fs::path out = home_ / "out.txt";
  // Both streams go to one file, so the check below also covers the order in which they were
  // written.
  test_support::ChildProcess velto({test_support::BuiltProgram("velto"), "update"},
                                   {.env = Env(), .out = out, .err = out});
  ASSERT_TRUE(test_support::PollUntil([&] { return server_.archive_requests() > 0; }, 30s));
  // The signal has to wait for the folder, or the final check could pass without anything having
  // been removed.
  ASSERT_TRUE(test_support::PollUntil([&] { return !TempDirIsEmpty(); }, 30s));
  velto.Signal(SIGINT);
  // The stall lasts up to 60 seconds, so ending within 30 shows that the signal broke off the
  // download. Status 1 means the program handled the signal and ended by itself.
  EXPECT_EQ(velto.Wait(30s), 1);
  EXPECT_EQ(test_support::ReadFile(out),
            Header(kVersion) + "Downloading 9.9.9…\n" + "Error: download " + server_.base() +
                "/v9.9.9/" + kArchive + ": stopped\n" + "download " + server_.base() + "/v9.9.9/" +
                kArchive + ": stopped\n");
  EXPECT_TRUE(TempDirIsEmpty());
}

}  // namespace
}  // namespace velto::update
