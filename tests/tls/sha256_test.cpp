/*
 * Hashes three messages with known SHA-256 digests, each whole and then byte by byte, on one
 * shared hasher, so a digest that left old state behind would spoil the next.
 */
#include "tls/sha256.h"

#include <gtest/gtest.h>

namespace velto::tls {
namespace {

TEST(Sha256, KnownDigestsWhateverThePiecesAndAnewAfterEachDigest) {
  const struct {
    std::string data;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  Sha256 sha;
  ASSERT_TRUE(sha.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    sha.Add(c.data);
    EXPECT_EQ(sha.HexDigest(), c.digest);
    // The empty message adds nothing here, so its second digest comes from a hasher untouched
    // since the first.
    for (const char byte : c.data) sha.Add(std::string_view(&byte, 1));
    EXPECT_EQ(sha.HexDigest(), c.digest);
  }
}

}  // namespace
}  // namespace velto::tls
