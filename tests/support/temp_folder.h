// The one temporary folder of the tests: new under the system's temporary folder (or another), removed with
// everything in it when its owner goes, whatever modes a run gave the folders inside.
#pragma once

#include <filesystem>
#include <string>

namespace ixo::test {

class TempFolder {
 public:
  TempFolder() : TempFolder(std::filesystem::temp_directory_path()) {}
  explicit TempFolder(const std::filesystem::path& under);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace ixo::test
