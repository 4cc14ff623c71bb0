#pragma once
// Release archives made on the spot with libarchive's writer: zip or gzip-compressed tar, holding
// whatever entries a test needs, hostile ones included.
#include <string>
#include <vector>

namespace velto::update::fixtures {

struct ArchiveEntry {
  enum class Type { File, Folder, Symlink, Hardlink };
  std::string name;
  std::string data = {};  // a file's content, or where a link points
  Type type = Type::File;
};

enum class ArchiveFormat { Zip, TarGz };

// The archive's bytes; throws when libarchive refuses an entry.
std::string BuildArchive(ArchiveFormat format, const std::vector<ArchiveEntry>& entries);

}  // namespace velto::update::fixtures
