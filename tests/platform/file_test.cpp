/*
 * Exercises File against real files in a temporary directory: content is written in pieces,
 * closed, reopened and read back, and further tests cover refused creation, missing files, moves
 * and symbolic links. After a refused creation the bytes on disk are read again, to show that the
 * call left them alone.
 */
#include "platform/file.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(File& file) {
  std::string content;
  char buffer[7];  // small, so that reads come in several pieces
  while (true) {
    auto n = file.Read(buffer);
    // A failed read ends the loop just as the end of the file does, so an error shows up in the
    // callers as content that is too short.
    if (!n || *n == 0) return content;
    content.append(buffer, *n);
  }
}

TEST(File, WritesInPiecesReadsBackAndSeeks) {
  const test_support::TempDir dir;
  const std::string path = (dir / "archive.zip").string();
  auto written = File::CreateNew(path, 0644);
  ASSERT_TRUE(written) << written.error().text();
  for (const char* piece : {"first piece, ", "", "second piece"})
    ASSERT_TRUE(written->Write(piece));
  ASSERT_TRUE(written->Close());
  ASSERT_TRUE(written->Close());  // closing twice is harmless

  auto read = File::Open(path);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(ReadAll(*read), "first piece, second piece");
  // The pieces are 13 and 12 bytes, 25 together, so five before the end is offset 20. value_or(-1)
  // turns a failed seek into a number that cannot match.
  EXPECT_EQ(read->Seek(-5, File::Whence::End).value_or(-1), 20);
  EXPECT_EQ(ReadAll(*read), "piece");
  EXPECT_EQ(read->Seek(6, File::Whence::Begin).value_or(-1), 6);
  // Moving by 0 from the current place reports the offset without changing it.
  EXPECT_EQ(read->Seek(0, File::Whence::Current).value_or(-1), 6);
  EXPECT_EQ(ReadAll(*read), "piece, second piece");
}

TEST(File, CreateNewRefusesAnExistingFileAndCreateEmptiesIt) {
  const test_support::TempDir dir;
  const std::string path = dir.Write("velto", "an older program").string();
  auto again = File::CreateNew(path, 0644);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("create " + path + ": ")) << again.error().text();
  EXPECT_EQ(test_support::ReadFile(path), "an older program");

  // The new content is shorter than the old, so a file that was not emptied would still end in the
  // old text.
  auto replaced = File::Create(path, 0755);
  ASSERT_TRUE(replaced) << replaced.error().text();
  ASSERT_TRUE(replaced->Write("new"));
  ASSERT_TRUE(replaced->Close());
  EXPECT_EQ(test_support::ReadFile(path), "new");
}

TEST(File, AMissingFileIsNotFound) {
  const test_support::TempDir dir;
  const std::string missing = (dir / "missing").string();
  auto file = File::Open(missing);
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().Is(base::ErrorKind::NotFound));
  EXPECT_TRUE(file.error().text().starts_with("open " + missing + ": ")) << file.error().text();
}

TEST(File, AMovedFileIsClosedOnceByItsNewOwner) {
  const test_support::TempDir dir;
  auto file = File::CreateNew((dir / "moved").string(), 0644);
  ASSERT_TRUE(file);
  File owner = std::move(*file);
  // Assigning an error destroys the File inside the result, which would close the handle if the
  // move had left it there.
  file = base::Fail("the moved-from file goes away");
  ASSERT_TRUE(owner.Write("data"));  // still open: the moved-from file closed nothing
  ASSERT_TRUE(owner.Close());
  // This also covers move assignment onto a closed File, whose path() must still work after Close.
  owner = File::Open(owner.path()).value();
  EXPECT_EQ(ReadAll(owner), "data");
}

#ifndef _WIN32
TEST(File, ALinkPlantedWhereAFileIsWrittenIsNeverFollowed) {
  const test_support::TempDir dir;
  const fs::path target = dir.Write("target", "untouched");
  fs::create_symlink(target, dir / "planted");
  const std::string planted = (dir / "planted").string();
  EXPECT_FALSE(File::CreateNew(planted, 0644));
  EXPECT_FALSE(File::Create(planted, 0644));
  EXPECT_EQ(test_support::ReadFile(target), "untouched");
}
#endif

}  // namespace
}  // namespace velto::platform
