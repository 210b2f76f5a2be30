/*
 * Runs the store against a temporary folder filled with sample containers, covering compiling,
 * opening the cache, an empty folder and a refused container.
 */
#include "internal/clamav/store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/clamav/cache.h"
#include "internal/clamav/container_testing.h"

namespace clamav {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/clamav-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(StoreTest, CompilesDailyAloneAndOpensTheCache) {
  // The sample is stored under the name Compile looks for, and that name is what the header
  // reports below.
  std::filesystem::copy_file(std::string(SHARED_TESTDATA_DIR) + "/clamav-signed/test-6.cvd", dir_ + "/daily.cvd");
  Store store{.Dir = dir_};
  auto built = store.Compile();
  ASSERT_TRUE(built) << built.error().message();
  auto opened = store.Open();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(testing::answer((*opened)->Scan(testing::kEicar))->Name, "Eicar-Test-Signature");
  ASSERT_EQ((*opened)->Stats.Databases.size(), 1u);
  EXPECT_EQ((*opened)->Stats.Databases[0].Name, "daily.cvd");
  EXPECT_EQ((*opened)->Stats.Databases[0].Version, 6);
  EXPECT_TRUE((*opened)->Stats.Databases[0].Verified);
  EXPECT_EQ(CompiledVersions(**opened), (std::map<std::string, int64_t>{{"daily", 6}}));

  // What the cache was compiled from, not what was stored after it.
  std::filesystem::copy_file(std::string(SHARED_TESTDATA_DIR) + "/clamav-signed/test-3.cvd", dir_ + "/main.cvd");
  // Open reads the cache, so the new main.cvd stays unseen until Compile runs again on the next
  // line.
  EXPECT_EQ(CompiledVersions(**store.Open()), (std::map<std::string, int64_t>{{"daily", 6}}));
  ASSERT_TRUE(store.Compile());
  EXPECT_EQ(CompiledVersions(**store.Open()), (std::map<std::string, int64_t>{{"daily", 6}, {"main", 3}}));
}

TEST_F(StoreTest, NothingDownloaded) {
  Store store{.Dir = dir_};
  auto built = store.Compile();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "no hay bases de ClamAV descargadas");
  // Compile returns before it writes a cache when neither container exists, which is why Open has
  // nothing to open.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/compiled.svclam"));
  EXPECT_FALSE(store.Open());
}

// The container is copied in as main.cvd, so Compile tries it first, and the error carries that
// name instead of gz.cud.
TEST_F(StoreTest, UnsignedMainIsRefused) {
  std::filesystem::copy_file(std::string(TESTDATA_DIR) + "/containers/gz.cud", dir_ + "/main.cvd");
  auto built = Store{.Dir = dir_}.Compile();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "main.cvd: la firma digital de ClamAV no coincide: base rechazada");
}

}  // namespace
}  // namespace clamav
