// A fresh directory for database files, removed with its content when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace sqltest {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-sql-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }
  // The names in the directory, sorted.
  std::string listing() const {
    std::string out;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out += n + " ";
    return out;
  }

 private:
  std::string path_;
};

// Runs `check` with the permissions of an unprivileged user: under root, in a child process
// that has given up root for the user nobody (permission bits do not bind root), else here.
// `check` gives "" when all is as expected, else what went wrong. `dir` is opened for
// traversal so that only the permissions under test apply.
inline void expectAsUnprivileged(const TempDir& dir, const std::function<std::string()>& check) {
  if (geteuid() != 0) {
    EXPECT_EQ(check(), "");
    return;
  }
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  EXPECT_EXIT(
      {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
          std::cerr << "cannot become nobody";
          _exit(2);
        }
        const std::string problem = check();
        std::cerr << problem;
        _exit(problem.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace sqltest
