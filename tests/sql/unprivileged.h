// Running a check without the privileges of root, for tests of file permissions.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>

#include "tempdir.h"

namespace sqltest {

// Runs `check` with the permissions of an unprivileged user: under root, in a child process
// that has given up root for the user nobody (permission bits do not bind root), else here.
// `check` gives "" when all is as expected, else what went wrong. `dir` is opened for
// traversal so that only the permissions under test apply.
inline void expectAsUnprivileged(const testing_support::TempDir& dir,
                                 const std::function<std::string()>& check) {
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
