/*
 * Starts a program as a child process, feeds its standard input, collects its standard output and
 * error, and reports how it ended. The two-argument run does the work: it builds pipes, spawn
 * actions, arguments and environment, spawns, then serves the pipes from one poll loop until both
 * outputs reach end of file, and only then reaps the child. The other functions supply paths and
 * file bytes to callers.
 */
#include "e2e/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

// Takes an error number directly, because posix_spawn returns its error instead of setting errno.
void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(rc));
}

}  // namespace

const std::string& binary() {
  static const std::string path = QUORVANE_BINARY;
  return path;
}

const std::string& exampleParameterFile() {
  static const std::string path = QUORVANE_SOURCE_DIR "/examples/invite-code.yaml";
  return path;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path);
  std::string bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  if (f.bad()) throw std::runtime_error("cannot read " + path);
  return bytes;
}

Outcome run(const Invocation& inv) { return run(binary(), inv); }

Outcome run(const std::string& program, const Invocation& inv) {
  int outPipe[2], errPipe[2], inPipe[2];
  // Close-on-exec leaves the child only the copies made by dup2. If it inherited inPipe[1], it
  // would hold its own input open and never see end of file.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      pipe2(inPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  if (inv.nonBlocking) {
    // Only the child's ends become non-blocking; the parent's ends are separate open files and
    // keep blocking.
    for (const int fd : {outPipe[1], inPipe[0]})
      if (fcntl(fd, F_SETPIPE_SZ, 4096) < 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
        throw std::runtime_error("fcntl");
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (inv.input) {
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (inv.stdoutClosed) {
    // The child then has no writer on outPipe, so once the parent closes its copy the loop reads
    // end of file and out stays empty. The same holds for stdoutPath.
    posix_spawn_file_actions_addclose(&fa, 1);
  } else if (!inv.stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, inv.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  } else {
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // Actions run in the order added, so a relative stdoutPath is opened before the directory
  // changes.
  if (!inv.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, inv.cwd.c_str());

  // Start with default signal dispositions whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), inv.args.begin(), inv.args.end());
  std::vector<char*> argv;
  // The pointers refer into argStore, which must not grow or change from here until the spawn.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> envMap;
  for (const char* keep : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = getenv(keep)) envMap[keep] = v;
  // Applied last, so a caller's value replaces an inherited one of the same name.
  for (const auto& [k, v] : inv.env) envMap[k] = v;
  std::vector<std::string> envStore;
  for (const auto& [k, v] : envMap) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While the parent held a write end, its reads would never reach end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  close(inPipe[0]);
  check(rc, "posix_spawn");

  Outcome result;
  std::string_view pending = inv.input ? std::string_view(*inv.input) : std::string_view();
  int inFd = inPipe[1];
  if (pending.empty()) {
    close(inFd);
    inFd = -1;
  }
  // The child's own end of the input pipe may vanish first; a broken pipe here is fine.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // Set after the spawn and restored after the loop; meanwhile a write to a closed pipe fails with
  // EPIPE instead of killing the test process.
  sigaction(SIGPIPE, &ignore, &old);
  int outFd = outPipe[0], errFd = errPipe[0];
  const auto inputAt = std::chrono::steady_clock::now() + inv.pause;
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    const bool inputDue = inFd >= 0 && std::chrono::steady_clock::now() >= inputAt;
    if (inputDue) fds[n++] = {inFd, POLLOUT, 0};
    // Until the input is due, poll wakes every 5 ms to check the clock; otherwise it waits for an
    // event.
    const int timeout = inFd >= 0 && !inputDue ? 5 : -1;
    if (poll(fds, n, timeout) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll");
    }
    for (int i = 0; i < n; ++i) {
      // A hangup without POLLIN also counts, so the read below can return 0 and retire the
      // descriptor.
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        if (w < 0 || pending.empty()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      if (fds[i].fd == outFd && inv.pause.count() > 0) std::this_thread::sleep_for(inv.pause);
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == outFd ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  sigaction(SIGPIPE, &old, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 gives status 3 and signal 0; death by SIGKILL leaves status at -1 and sets signal
  // to 9.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace e2e
