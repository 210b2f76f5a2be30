// A private temporary folder for one test, removed with everything in it when
// the object goes away. Not thread-safe; one owner.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace base::testing {

class TempDir {
 public:
  // prefix names the folder in the system's temporary folder ($TMPDIR or /tmp).
  explicit TempDir(std::string_view prefix = "vantor-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    } else {
      path_ = pattern;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as text.
  std::string Path(std::string_view name) const { return (path_ / name).string(); }

  // Writes content to path() / name (creating the folders on the way) with
  // the given mode, and returns the file's path.
  std::string Write(std::string_view name, std::string_view content, mode_t mode = 0644) const {
    const std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      EXPECT_TRUE(out.good()) << "write " << file;
    }
    EXPECT_EQ(::chmod(file.c_str(), mode), 0) << "chmod " << file;
    return file.string();
  }

  // Makes path() / name (and its parents) and returns its path.
  std::string Mkdir(std::string_view name, mode_t mode = 0755) const {
    const std::filesystem::path dir = path_ / name;
    std::filesystem::create_directories(dir);
    EXPECT_EQ(::chmod(dir.c_str(), mode), 0) << "chmod " << dir;
    return dir.string();
  }

 private:
  std::filesystem::path path_;
};

// The whole content of a file ("" when it cannot be read).
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace base::testing
