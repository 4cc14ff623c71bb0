// The steps of velto update one by one: the checksum list's rules, the download to disk, and
// unpacking archives made to attack the unpacker.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_service.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "update/archive.h"
#include "update/archive_builder.h"
#include "update/download.h"

namespace velto::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::ArchiveEntry;
using fixtures::ArchiveFormat;
using fixtures::BuildArchive;
using test_support::HttpService;
using test_support::TempDir;
using Type = ArchiveEntry::Type;

// Takes an update through the calls that make it up: download saves the archive, verify checks its
// digest against a fetched list, and extract unpacks it, with writeEntry placing single entries.
// The tests share no state and can run in any order; each makes its own temporary folder, and
// those that need HTTP start a server on 127.0.0.1. Most are tables that run one call per row and
// compare the error text, with an empty text standing for success. kName and kDigest tie the steps
// together: the archive's name, and the digest of the three bytes "abc" that stand in for its
// content.
const std::string kName = "velto_9.9.9_windows_amd64.zip";
const std::string kDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // of "abc"

// The path must bring its own leading slash, since none is put between port and path.
std::string Url(const HttpService& service, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(service.port()) + path;
}

// Turns success into an empty string, so one EXPECT_EQ per table row covers both outcomes and
// prints the text when they differ. An error with an empty text would pass for success.
std::string ErrorOf(const base::Status& status) { return status ? "" : status.error().text(); }

// The names in folder.
std::set<std::string> Names(const fs::path& folder) {
  // A set, because directory_iterator gives its entries in no fixed order. It doesn't descend, but
  // folders count as names too, so a stray subfolder fails a comparison just as a stray file does.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(ChecksumList, TheFirstLineThatNamesTheArchiveDecidesByAnExactDigest) {
  // The same digest as kDigest in capitals, so the row that uses it differs in nothing but case.
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  const std::string other = std::string(64, '0');
  const std::string mismatch = "checksum mismatch for " + kName + " — refusing to install";
  const std::string unlisted =
      kName + " is not listed in the release checksums — refusing to install";
  const struct {
    std::string list;
    std::string want;  // empty: verified
  } cases[] = {
      {kDigest + "  " + kName + "\n", ""},
      {other + "  velto_9.9.9_linux_amd64.tar.gz\n" + kDigest + "  " + kName + "\n", ""},
      {kDigest + "\t" + kName, ""},           // a tab, no line end at the end
      {kDigest + "  " + kName + "\r\n", ""},  // a carriage return is white space
      {"  " + kDigest + "   " + kName + "  \n", ""},
      {upper + "  " + kName + "\n", mismatch},  // upper case never matches
      {other + "  " + kName + "\n", mismatch},
      {other + "  " + kName + "\n" + kDigest + "  " + kName + "\n", mismatch},  // the first decides
      {kDigest + "  " + kName + "\n" + other + "  " + kName + "\n", ""},
      {kDigest + "  *" + kName + "\n", unlisted},       // a binary-mode star is part of the name
      {kDigest + "  " + kName + " extra\n", unlisted},  // three fields
      {kDigest + "  " + kName + "  " + kName + "\n", unlisted},
      {kName + "\n", unlisted},  // one field
      {kDigest + "  VELTO_9.9.9_windows_amd64.zip\n", unlisted},
      {kDigest + "  dir/" + kName + "\n", unlisted},
      {kDigest + kName + "\n", unlisted},
      {"", unlisted},
  };
  // Name and digest stay the same throughout and the list alone changes. With the wrong digest on
  // the first line and the right one on the second, the result is a mismatch: a later line can't
  // mend an earlier one.
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(ListedDigestMatches(c.list, kName, kDigest)), c.want) << c.list;
  }
}

TEST(FileDigest, IsTheSha256OfTheWholeFileInLowerCaseHex) {
  const TempDir dir;
  // value_or turns a failure into the word "failed", which no digest equals, so an error shows up
  // as a plain mismatch.
  EXPECT_EQ(FileDigest(dir.Write("abc", "abc").string()).value_or("failed"), kDigest);
  EXPECT_EQ(FileDigest(dir.Write("empty", "").string()).value_or("failed"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string missing = (dir / "missing").string();
  // Compares the start alone, since the reason after the colon comes from the system.
  EXPECT_TRUE(FileDigest(missing).error().text().starts_with("open " + missing + ": "));
}

TEST(Verify, FetchesTheListAndReadsOnlyItsFirst64KiB) {
  HttpService service;
  std::string list;
  // Captures list by reference: this one route serves whatever the current row has put there.
  service.server().Get("/checksums.txt", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(list, "text/plain");
  });
  service.Start();
  const TempDir dir;
  const std::string archive = dir.Write(kName, "abc").string();
  // 96 bytes: 64 of digest, 2 spaces, 29 of name and the line end. In the second row 65439 '#' and
  // a line end come before it, so it finishes at byte 65536 exactly; in the third, 65537 bytes
  // come before it and it lies wholly past the limit.
  const std::string line = kDigest + "  " + kName + "\n";
  const std::string unfetched = "could not fetch checksums for this release — not installing";
  const struct {
    std::string list;
    std::string url;
    std::string want;
  } cases[] = {
      {line, Url(service, "/checksums.txt"), ""},
      {std::string(65536 - line.size() - 1, '#') + "\n" + line, Url(service, "/checksums.txt"),
       ""},  // ends at 64 KiB
      {std::string(65536, '#') + "\n" + line, Url(service, "/checksums.txt"),
       kName + " is not listed in the release checksums — refusing to install"},
      {line, Url(service, "/missing.txt"), unfetched},
      {line, "http://127.0.0.1:" + std::to_string(test_support::UnusedPort()) + "/checksums.txt",
       unfetched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.url << " " << c.list.size() << " bytes");
    // Must come before verify, whose request makes the handler read it.
    list = c.list;
    EXPECT_EQ(ErrorOf(verify(archive, {.url = c.url})), c.want);
  }
}

// Serves /v9.9.9/<name> with a body of size bytes made as it is sent, its length announced
// (/v9.9.9/chunked/<name>: not announced); missing.zip is 404. After Stall(), a body stops coming
// after its first piece.
class ArchiveServer {
 public:
  explicit ArchiveServer(std::uint64_t size) : size_(size) {
    // Group 1 is "chunked/" or empty and picks the way of sending; group 2 is the name, which
    // matters for missing.zip alone. Any other name, even an empty one, gets the body.
    service_.server().Get(R"(/v9.9.9/(chunked/)?(.*))", [this](const httplib::Request& req,
                                                               httplib::Response& res) {
      if (req.matches[2] == "missing.zip") {
        res.status = 404;
      } else if (req.matches[1].length() > 0) {
        res.set_chunked_content_provider("application/zip",
                                         [this](std::size_t offset, httplib::DataSink& sink) {
                                           // Without an announced length httplib keeps asking for
                                           // more until done() is called, so the call that arrives
                                           // with the full size as its offset ends the body
                                           // instead of sending a piece.
                                           if (offset == size_) sink.done();
                                           return offset == size_ || Provide(offset, sink);
                                         });
      } else {
        // httplib announces size_ and asks again, with a growing offset, until that many bytes are
        // out. The length it passes is ignored, as Provide works out the piece from the offset.
        res.set_content_provider(size_, "application/zip",
                                 [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   return Provide(offset, sink);
                                 });
      }
    });
    service_.Start();
  }
  // Runs before the members are destroyed, so a handler waiting in Provide sees the flag at its
  // next 100 ms step and doesn't hold up the server's end for the rest of its minute.
  ~ArchiveServer() { released_ = true; }

  std::string Url(const std::string& name) const {
    // Qualified because this member hides the free function of the same name.
    return update::Url(service_, "/v9.9.9/" + name);
  }
  void Stall() { stall_ = true; }

 private:
  bool Provide(std::size_t offset, httplib::DataSink& sink) {
    // The first piece has offset 0 and goes out even when stalled, so the client gets its headers
    // and 64 KiB before the silence. The wait is 600 steps of 100 ms, a minute at most; returning
    // false then breaks the transfer off.
    if (stall_ && offset > 0) {
      for (int i = 0; i < 600 && !released_; ++i) std::this_thread::sleep_for(100ms);
      return false;
    }
    // One buffer for every piece: the test's own allocations must not count as the download's.
    static const std::string chunk(64 * 1024, 'z');
    // The last piece is cut to what is left: a body of 1 MiB and 100 bytes goes out as 16 full
    // pieces and one of 100.
    return sink.write(chunk.data(), std::min<std::uint64_t>(chunk.size(), size_ - offset));
  }

  std::atomic<bool> released_ =
      false;  // declared first: the handlers see it set before the service stops
  std::uint64_t size_;
  std::atomic<bool> stall_ = false;
  // Declared last and so destroyed first, while the flags and the size its handlers read through
  // this still exist.
  HttpService service_;
};

TEST(Download, SavesTheBodyUnderTheUrlsLastNameOrSaysWhyNot) {
  // 100 bytes over 1 MiB, so the rows with a limit of 1 << 20 must fail. The chunked one announces
  // no length, so its excess shows only as the bytes are counted.
  constexpr std::uint64_t kSize = (1 << 20) + 100;
  ArchiveServer server(kSize);
  const std::string too_large = ": larger than 1 MiB — refusing to install";
  // Takes the name twice because the message shows it in two forms: as it stands in the URL, and
  // quoted with its backslash doubled, as in the row for x\y.zip.
  const auto not_plain = [&](const std::string& name, const std::string& quoted) {
    return "download " + server.Url(name) + ": " + quoted +
           " is not a plain file name — refusing to install";
  };
  const struct {
    std::string name;
    std::uint64_t max_bytes;
    std::string error;  // empty: saved
  } cases[] = {
      {kName, kMaxArchiveBytes, ""},
      {kName + "?download=1#top", kMaxArchiveBytes, ""},
      {"missing.zip", kMaxArchiveBytes, "download " + server.Url("missing.zip") + ": HTTP 404"},
      {"chunked/" + kName, kMaxArchiveBytes, ""},
      {kName, 1 << 20, "download " + server.Url(kName) + too_large},  // announced: refused at once
      {"chunked/" + kName, 1 << 20, "download " + server.Url("chunked/" + kName) + too_large},
      {"", kMaxArchiveBytes, not_plain("", "\"\"")},
      {"..", kMaxArchiveBytes, not_plain("..", "\"..\"")},
      {"a..zip", kMaxArchiveBytes, not_plain("a..zip", "\"a..zip\"")},
      {"x:y.zip", kMaxArchiveBytes, not_plain("x:y.zip", "\"x:y.zip\"")},
      {"x\\y.zip", kMaxArchiveBytes, not_plain("x\\y.zip", "\"x\\\\y.zip\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row: several rows save under kName, and download refuses a name that
    // is already taken.
    const TempDir folder;
    const auto saved = download({.url = server.Url(c.name)}, folder.path().string(), c.max_bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(saved) << saved.error().text();
      // Also holds for the row with "?download=1#top": query and fragment are no part of the file
      // name.
      EXPECT_EQ(*saved, (folder / kName).string());
      EXPECT_EQ(test_support::ReadFile(*saved), std::string(kSize, 'z'));
    } else {
      EXPECT_EQ(saved ? "saved" : saved.error().text(), c.error);
    }
  }
}

TEST(Download, NeverWritesThroughAFileAlreadyThere) {
  ArchiveServer server(10);
  const TempDir folder;
  const fs::path planted = folder.Write(kName, "planted");
  // The name is free of faults and the body small, so the existing file is the one reason left to
  // fail, and it must keep its content.
  const auto saved = download({.url = server.Url(kName)}, folder.path().string());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("create " + planted.string() + ": "))
      << saved.error().text();
  EXPECT_EQ(test_support::ReadFile(planted), "planted");
}

TEST(Download, AServerThatStallsEndsTheDownloadAtTheStallLimit) {
  ArchiveServer server(1 << 20);
  server.Stall();
  const TempDir folder;
  const auto started = std::chrono::steady_clock::now();
  const auto saved =
      download({.url = server.Url(kName), .stall_timeout = 2s}, folder.path().string());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "download " + server.Url(kName) + ": no data received for 2s");
  // Far below the minute the server would wait, so a pass means the client's own 2 s limit ended
  // the download and not the server giving up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(Download, StreamsTheBodyToDiskNotIntoMemory) {
  constexpr std::uint64_t kSize = std::uint64_t{256} << 20;
  ArchiveServer server(kSize);
  const TempDir folder;
  // Server and client run in this one process, so the figure covers both; what counts is the
  // growth from here.
  const std::int64_t before = test_support::ReadProcessStatus(::getpid()).rss_kib;
  std::int64_t peak = before;
  std::uint64_t next_sample = 0;
  const auto sample = [&](std::uint64_t received, std::optional<std::uint64_t>) {
    // Reads the process status about once per 4 MiB, some 64 times in all, instead of at every
    // progress call.
    if (received < next_sample) return;
    next_sample = received + (4 << 20);
    peak = std::max(peak, test_support::ReadProcessStatus(::getpid()).rss_kib);
  };
  const auto saved =
      download({.url = server.Url(kName), .progress = sample}, folder.path().string());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(fs::file_size(*saved), kSize);
  // Both sides are in KiB, so the bound is 64 MiB: room for buffers and noise, but a quarter of
  // what holding the whole body would take.
  EXPECT_LT(peak - before, 64 * 1024) << "KiB more in memory while 256 MiB came in";
}

// Reads an entry's data from a text, in pieces of at most 3 bytes for a short one, and counts the
// reads.
struct TextEntry {
  std::string data;
  int reads = 0;
  std::size_t offset = 0;
  // The reader keeps a pointer to this entry, which must therefore outlive it and stay where it
  // is.
  EntryReader Reader() {
    return [this](std::span<char> buffer) -> base::Result<std::size_t> {
      ++reads;
      const std::size_t piece = data.size() < 100 ? 3 : buffer.size();
      // "contents" comes as 3, 3 and 2 bytes, then 0, which marks the end. The short pieces check
      // that a read that leaves the buffer partly filled isn't taken for the last.
      const std::size_t n = std::min({buffer.size(), data.size() - offset, piece});
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer.begin());
      offset += n;
      return n;
    };
  }
};

// Both slashes separate, on every platform, and trailing ones are dropped before the last element
// is taken. Device names are refused in any case and with any extension, even with a space before
// the dot, while COM10 and CONSOLE merely begin like one. The archive's own name is left out in
// any case too, as writing it would overwrite the file being unpacked.
TEST(WriteEntry, OnlyTheLastElementLandsInTheFolderAndDangerousNamesAreSkippedUnread) {
  const struct {
    std::string name;
    std::string written;  // the file that appears; empty: skipped
  } cases[] = {
      {"velto", "velto"},
      {"bin/velto.exe", "velto.exe"},
      {"../../x", "x"},
      {"..\\..\\y", "y"},
      {"dir/../../z", "z"},
      {"mixed\\sep/last", "last"},
      {"trailing/", "trailing"},
      {"/abs/olute", "olute"},
      {"COM10", "COM10"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"", ""},
      {"/", ""},
      {"\\\\", ""},
      {".", ""},
      {"..", ""},
      {"a/..", ""},
      {"a\\..\\", ""},
      {"C:evil", ""},
      {"C:\\evil", ""},
      {"file:stream", ""},
      {"CON", ""},
      {"con.txt", ""},
      {"dir/Nul", ""},
      {"AUX .log", ""},
      {"prn", ""},
      {"COM1", ""},
      {"lpt9.exe", ""},
      {kName, ""},
      {"sub/" + kName, ""},
      {"VELTO_9.9.9_WINDOWS_AMD64.ZIP", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir folder;
    Unpacking unpacking{folder.path().string(), kName};
    TextEntry entry{"contents"};
    // A skipped entry is a success, so one odd name doesn't stop the rest of the archive.
    ASSERT_TRUE(writeEntry(unpacking, c.name, entry.Reader()));
    if (c.written.empty()) {
      EXPECT_TRUE(fs::is_empty(folder.path()));
      EXPECT_EQ(entry.reads, 0);
    } else {
      EXPECT_EQ(Names(folder.path()), std::set<std::string>{c.written});
      EXPECT_EQ(test_support::ReadFile(folder / c.written), "contents");
      // The entries carry no mode here, so the execute bit has to come from writeEntry.
      EXPECT_EQ(fs::status(folder / c.written).permissions() & fs::perms::owner_exec,
                fs::perms::owner_exec);
    }
  }
}

TEST(WriteEntry, ALaterEntryReplacesAnEarlierOneOfTheSameName) {
  const TempDir folder;
  Unpacking unpacking{folder.path().string(), kName};
  // The first text is 22 bytes and the second 6, so a file reopened without being emptied would
  // show the old tail.
  TextEntry first{"a longer first program"}, second{"second"};
  ASSERT_TRUE(writeEntry(unpacking, "a/velto", first.Reader()));
  ASSERT_TRUE(writeEntry(unpacking, "b/velto", second.Reader()));
  EXPECT_EQ(test_support::ReadFile(folder / "velto"), "second");
}

TEST(WriteEntry, StopsAtTheLimitsAndPassesReadFailuresOn) {
  const TempDir folder;
  const std::string too_many = kName + ": unpacks to more than 2 files — refusing to install";
  const std::string too_large = kName + ": unpacks to more than 1 MiB — refusing to install";
  // One Unpacking carries its totals from entry to entry: two halves of 512 KiB fill the 1 MiB
  // exactly and pass. The third entry breaks both limits, and the file count is the one reported.
  Unpacking unpacking{folder.path().string(), kName, {.max_bytes = 1 << 20, .max_files = 2}};
  TextEntry half{std::string(512 * 1024, 'h')}, rest{std::string(512 * 1024, 'r')}, more{"x"};
  ASSERT_TRUE(writeEntry(unpacking, "half", half.Reader()));
  ASSERT_TRUE(writeEntry(unpacking, "rest", rest.Reader()));  // exactly the limit
  EXPECT_EQ(ErrorOf(writeEntry(unpacking, "more", more.Reader())), too_many);

  // Leaves the file limit at its default, so the one byte too many in big is what fails.
  Unpacking small{folder.path().string(), kName, {.max_bytes = 1 << 20}};
  TextEntry big{std::string((1 << 20) + 1, 'b')};
  EXPECT_EQ(ErrorOf(writeEntry(small, "big", big.Reader())), too_large);
  // What was written before the failure may stay, but not beyond the limit. file_size throws if
  // the file isn't there.
  EXPECT_LE(fs::file_size(folder / "big"), std::uintmax_t{1} << 20);

  const EntryReader broken = [](std::span<char>) -> base::Result<std::size_t> {
    return base::Fail("zip: bad CRC");
  };
  EXPECT_EQ(ErrorOf(writeEntry(small, "broken", broken)), "zip: bad CRC");
}

// Entries every unpacker must keep inside its folder, or leave out.
std::vector<ArchiveEntry> HostileEntries(const std::string& archive_name) {
  // Of these, evil, x, velto and veltod are to appear. The folder entry comes before bin/velto on
  // purpose: if it created a folder named velto, the program could not be written there. For the
  // link, the second string is its target.
  return {
      {"../../evil", "climbed out\n"},
      {"C:\\evil", "to a drive root\n"},
      {"dir/../../x", "through a subfolder\n"},
      {"CON", "to the console\n"},
      {"sub/velto/", "", Type::Folder},
      {"evil-link", "../../evil-link-target", Type::Symlink},
      {archive_name, "not the archive\n"},
      {"bin/velto", "#!/bin/sh\n"},
      {"veltod", "daemon\n"},
  };
}

TEST(Extract, HostileArchivesStayInsideTheirFolder) {
  for (const auto format : {ArchiveFormat::Zip, ArchiveFormat::TarGz}) {
    const std::string name =
        format == ArchiveFormat::Zip ? kName : "velto_9.9.9_linux_amd64.tar.gz";
    SCOPED_TRACE(name);
    const TempDir outer;  // the folder's parent: nothing may appear here
    // Deep enough that an escape lands where the test looks: "../../evil" would reach outer/a, and
    // "dir/../../x" would reach outer/a/b.
    const fs::path folder = outer / "a" / "b" / "velto-update-1";
    fs::create_directories(folder);
    std::vector<ArchiveEntry> entries = HostileEntries(name);
    // Added for tar alone, the format that has hard links. It points at veltod, an entry before
    // it, and its name must not turn up in the folder.
    if (format == ArchiveFormat::TarGz) entries.push_back({"hard-link", "veltod", Type::Hardlink});
    const std::string bytes = BuildArchive(format, entries);
    const std::string path = (folder / name).string();
    // The archive lies in the very folder it is unpacked into, which is why an entry of its own
    // name matters.
    test_support::WriteFile(path, bytes);

    const auto extracted = extract(path, folder.string());
    ASSERT_TRUE(extracted) << extracted.error().text();
    EXPECT_EQ(Names(folder), (std::set<std::string>{name, "evil", "x", "velto", "veltod"}));
    EXPECT_EQ(test_support::ReadFile(path), bytes);  // the archive itself untouched
    EXPECT_EQ(test_support::ReadFile(folder / "velto"), "#!/bin/sh\n");
    EXPECT_EQ(Names(outer.path()), std::set<std::string>{"a"});
    EXPECT_EQ(Names(outer / "a"), std::set<std::string>{"b"});
    EXPECT_EQ(Names(outer / "a" / "b"), std::set<std::string>{"velto-update-1"});
  }
}

TEST(Extract, DamagedArchivesAndBombsFailWithTheReasonAndLeaveTheRest) {
  const std::string velto(4096, 'v');
  // Cutting this in half loses the central directory at a zip's end; the tar.gz below loses the
  // end of its gzip stream.
  const std::string zip = BuildArchive(ArchiveFormat::Zip, {{"velto", velto}});
  const std::string tar = BuildArchive(ArchiveFormat::TarGz, {{"velto", velto}});
  // 8 MiB of zero bytes, which pack into a tiny file but go well past the 1 MiB allowed below.
  const std::string bomb =
      BuildArchive(ArchiveFormat::Zip, {{"velto", std::string(8 << 20, '\0')}});
  const struct {
    std::string name;
    std::string bytes;
    std::string error_start;
  } cases[] = {
      {kName, zip.substr(0, zip.size() / 2), "zip: "},
      {kName, "not a zip at all", "zip: "},
      {"release.tar.gz", tar.substr(0, tar.size() / 2), "tar.gz: "},
      {"release.tar.gz", "not gzip", "tar.gz: "},
      {kName, bomb, kName + ": unpacks to more than 1 MiB — refusing to install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " " << c.error_start);
    const TempDir folder;
    const std::string path = folder.Write(c.name, c.bytes).string();
    const auto extracted = extract(path, folder.path().string(), {.max_bytes = 1 << 20});
    ASSERT_FALSE(extracted);
    EXPECT_TRUE(extracted.error().text().starts_with(c.error_start)) << extracted.error().text();
  }
  // Stands apart from the table because every row there writes its archive first.
  const TempDir folder;
  const std::string path = (folder / "missing.zip").string();
  EXPECT_TRUE(
      extract(path, folder.path().string()).error().text().starts_with("open " + path + ": "));
}

}  // namespace
}  // namespace velto::update
