/*
 * Checks hashFile against sha256sum on empty, short and multi-buffer files, then checks that a
 * FIFO, a link, a folder and a missing path each give an error.
 */
#include "internal/detect/file_hash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/errno_error.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/detect/detect_testing.h"

namespace detect {
namespace {

using base::testing::IsOk;

TEST(HashFile, AgreesWithSha256sum) {
  VANTOR_REQUIRE_TOOL("sha256sum");
  base::testing::TempDir dir;
  std::string large(3 * 128 * 1024 + 17, '\0');  // several buffers and a tail
  // The pattern repeats every 251 bytes, which does not divide the 131072-byte buffer, so
  // consecutive buffers differ and one hashed twice or out of order would change the digest.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
  for (const std::string& content : {std::string(), std::string("abc"), large}) {
    std::string path = dir.Write("f", content);
    auto got = hashFile(path);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, testing::Sha256Sum(path));
  }
}

TEST(HashFile, RefusesWhatIsNotARegularFileAtOnce) {
  base::testing::TempDir dir;
  std::string target = dir.Write("target", "x");
  std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string link = dir.Path("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  // A FIFO with no writer would block a plain open for ever.
  EXPECT_FALSE(hashFile(fifo).has_value());
  EXPECT_FALSE(hashFile(link).has_value());
  EXPECT_FALSE(hashFile(dir.path().string()).has_value());
  auto missing = hashFile(dir.Path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  // A refused link must stay distinct from a missing file, since callers can tell the two apart by
  // the error.
  EXPECT_FALSE(base::IsNotExist(hashFile(link).error()));
}

}  // namespace
}  // namespace detect
