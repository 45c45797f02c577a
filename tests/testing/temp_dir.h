#pragma once
// A fresh directory under the system's temporary folder, removed with its
// content when the object goes away.

#include <filesystem>
#include <string>
#include <string_view>

namespace ferrow::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `content` to <dir>/<name>, creating parent folders; returns the path.
  std::filesystem::path Write(std::string_view name, std::string_view content) const;
  // Reads a whole file ("" when missing).
  static std::string Read(const std::filesystem::path& file);

 private:
  std::filesystem::path path_;
};

}  // namespace ferrow::testing
