#include "os/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "skip.h"
#include "tempdir.h"

namespace os {
namespace {

// Both ends of a pipe, closed when the test ends unless it closed them itself.
struct Pipe {
  explicit Pipe(int flags = 0) {
    if (pipe2(fds, flags) != 0) fds[0] = fds[1] = -1;
  }
  ~Pipe() {
    closeReader();
    closeWriter();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void closeReader() {
    if (fds[0] >= 0) close(fds[0]);
    fds[0] = -1;
  }
  void closeWriter() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  int reader() const { return fds[0]; }
  int writer() const { return fds[1]; }
  int fds[2];
};

// Everything the descriptor gives until its end.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Writing to a pipe nobody reads fails with EPIPE instead of ending the test.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() : old_(signal(SIGPIPE, SIG_IGN)) {}
  ~IgnoreSigpipe() { signal(SIGPIPE, old_); }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  sighandler_t old_;
};

TEST(ErrnoText, TheSystemsDescriptionInLowerCase) {
  struct Case {
    int err;
    std::string want;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory"}, {EACCES, "permission denied"},  {EPIPE, "broken pipe"},
      {ENOSPC, "no space left on device"},   {99999, "unknown error 99999"},
  };
  for (const Case& c : cases) EXPECT_EQ(errnoText(c.err), c.want) << c.err;
  EXPECT_EQ(systemError("open", "p.yaml", ENOENT).text(), "open p.yaml: no such file or directory");
}

TEST(WriteAll, ANonBlockingPipeTakesEverythingAcrossShortWrites) {
  // Far more than the pipe holds: the writes come back short and then with EAGAIN until the
  // slow reader makes room.
  Pipe p(O_NONBLOCK);
  ASSERT_GE(p.writer(), 0);
  ASSERT_EQ(fcntl(p.reader(), F_SETFL, 0), 0);  // the reader blocks
  std::string bytes;
  for (int i = 0; bytes.size() < 300000; ++i) bytes += std::to_string(i) + ',';
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = drain(p.reader());
  });
  std::size_t written = 0;
  const Error err = writeAll(p.writer(), bytes, "/dev/stdout", &written);
  p.closeWriter();
  reader.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(written, bytes.size());
  EXPECT_EQ(got, bytes);
}

// The pipe takes what fits (4096 bytes), then its reader goes: the error names the path and
// the reason, and the count says how much went out before.
TEST(WriteAll, AWriteCutShortCountsWhatWentOut) {
  const IgnoreSigpipe ignore;
  Pipe p(O_NONBLOCK);
  ASSERT_GE(p.writer(), 0);
  ASSERT_EQ(fcntl(p.writer(), F_SETPIPE_SZ, 4096), 4096);
  std::thread closer([&] {
    int queued = 0;
    for (int i = 0; i < 500 && queued < 4096; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ioctl(p.reader(), FIONREAD, &queued);
    }
    p.closeReader();
  });
  std::size_t written = 0;
  const Error err = writeAll(p.writer(), std::string(10000, 'x'), "/dev/stdout", &written);
  closer.join();
  EXPECT_EQ(err.text(), "write /dev/stdout: broken pipe");
  EXPECT_EQ(written, 4096u);
}

TEST(WriteAll, AFullDeviceWritesNothing) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0) << "/dev/full is not available here";
  std::size_t written = 1;
  const Error err = writeAll(full, "x", "out.json", &written);
  close(full);
  EXPECT_EQ(err.text(), "write out.json: no space left on device");
  EXPECT_EQ(written, 0u);
}

// readLine over a descriptor that hands out its bytes in the pieces given: a datagram socket
// gives one piece per read, as a terminal gives one line or a slow pipe a few bytes.
struct LineCase {
  std::vector<std::string> pieces;
  std::size_t maxBytes;
  std::string want;  // the line, or the error's text
  bool ok;
};

std::expected<std::string, Error> readPieces(const std::vector<std::string>& pieces,
                                             std::size_t maxBytes) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(Error("socketpair failed"));
  for (const std::string& piece : pieces)
    if (write(fds[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
      return std::unexpected(Error("write failed"));
  close(fds[1]);
  auto line = readLine(fds[0], "/dev/stdin", maxBytes);
  close(fds[0]);
  return line;
}

TEST(ReadLine, UpToTheFirstLineFeedWithinTheBound) {
  const LineCase cases[] = {
      {{"abc\n"}, 10, "abc\n", true},
      {{"ab", "c", "\n"}, 10, "abc\n", true},
      {{"\n"}, 1, "\n", true},
      // The bound counts the line feed: a line of exactly maxBytes passes, one more fails,
      // whether it comes in one piece or several.
      {{"abcd\n"}, 5, "abcd\n", true},
      {{"abcde\n"}, 5, "line is longer than 5 bytes", false},
      {{"ab", "cd\n"}, 5, "abcd\n", true},
      {{"ab", "cde\n"}, 5, "line is longer than 5 bytes", false},
      {{"abc", "de", "\n"}, 5, "line is longer than 5 bytes", false},
      {{"abcde"}, 5, "EOF", false},
      // What follows the line feed in the same read is no part of the line.
      {{"ab\ncd\n"}, 3, "ab\n", true},
      // The input ends before a line feed.
      {{}, 10, "EOF", false},
      {{"abc"}, 10, "EOF", false},
      {{"ab", "c"}, 10, "EOF", false},
  };
  for (const LineCase& c : cases) {
    const auto got = readPieces(c.pieces, c.maxBytes);
    const std::string shown =
        testing::PrintToString(c.pieces) + " max " + std::to_string(c.maxBytes);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << shown << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << shown;
    } else {
      ASSERT_FALSE(got.has_value()) << shown << ": " << *got;
      EXPECT_EQ(got.error().text(), c.want) << shown;
    }
  }
}

// A line longer than one read of a pipe, and a pipe that holds nothing yet: readLine waits
// for a non-blocking descriptor as for a blocking one.
TEST(ReadLine, LongLinesAndNonBlockingPipes) {
  {
    Pipe p;
    ASSERT_GE(p.writer(), 0);
    const std::string line = std::string(10000, 'x') + "\n";
    ASSERT_EQ(write(p.writer(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const auto got = readLine(p.reader(), "/dev/stdin", 10001);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, line);
  }
  {
    Pipe p;
    ASSERT_GE(p.writer(), 0);
    const std::string line = std::string(10000, 'x') + "\n";
    ASSERT_EQ(write(p.writer(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const auto got = readLine(p.reader(), "/dev/stdin", 10000);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "line is longer than 10000 bytes");
  }
  {
    Pipe p(O_NONBLOCK);
    ASSERT_GE(p.writer(), 0);
    std::thread writer([&] {
      for (const char* piece : {"to", "ken", "\n"}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)!write(p.writer(), piece, std::strlen(piece));
      }
    });
    const auto got = readLine(p.reader(), "/dev/stdin", 100);
    writer.join();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, "token\n");
  }
}

TEST(ReadLine, AFailingReadNamesThePath) {
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(out, 0);
  const auto got = readLine(out, "/dev/stdin", 100);
  close(out);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "read /dev/stdin: bad file descriptor");
}

// readFile reads at most maxBytes, from a regular file (sized by fstat) as from a pipe (read
// until its end, in growing pieces).
TEST(ReadFile, WholeFilesWithinTheBound) {
  const IgnoreSigpipe ignore;
  const testing_support::TempDir dir;
  struct Case {
    std::size_t size, maxBytes;
    bool ok;
  };
  const Case cases[] = {
      {0, 10, true},         {10, 10, true},        {11, 10, false},        {40000, 40000, true},
      {40001, 40000, false}, {40000, 100000, true}, {100000, 40000, false},
  };
  for (const Case& c : cases) {
    std::string content;
    for (std::size_t i = 0; i < c.size; ++i) content += static_cast<char>('a' + i % 26);
    const std::string want = c.ok ? content
                                  : "read " + dir.file("f") + ": file is larger than " +
                                        std::to_string(c.maxBytes) + " bytes";
    const std::string shown = std::to_string(c.size) + " bytes, max " + std::to_string(c.maxBytes);

    dir.write("f", content);
    const auto file = readFile(dir.file("f"), c.maxBytes);
    EXPECT_EQ(file.has_value(), c.ok) << shown;
    EXPECT_EQ(file ? *file : file.error().text(), want) << "file, " << shown;

    // The same bytes through a pipe, opened by its name under /dev/fd; the writer is closed
    // once they are in, so the pipe ends after them (it holds 64 KiB).
    Pipe p;
    ASSERT_GE(p.writer(), 0);
    const std::string path = "/dev/fd/" + std::to_string(p.reader());
    const std::string pipeWant =
        c.ok ? content
             : "read " + path + ": file is larger than " + std::to_string(c.maxBytes) + " bytes";
    std::thread writer([&] {
      (void)!write(p.writer(), content.data(), content.size());
      p.closeWriter();
    });
    const auto piped = readFile(path, c.maxBytes);
    p.closeReader();  // a writer still blocked on a bound reached gets EPIPE
    writer.join();
    EXPECT_EQ(piped ? *piped : piped.error().text(), pipeWant) << "pipe, " << shown;
  }
}

TEST(ReadFile, OpenAndReadErrorsNameThePath) {
  const testing_support::TempDir dir;
  const auto missing = readFile(dir.file("missing.yaml"), 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "open " + dir.file("missing.yaml") + ": no such file or directory");
  const auto folder = readFile(dir.path(), 100);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "read " + dir.path() + ": is a directory");
}

// ---- a write interrupted by a signal ----

std::atomic<int> interruptions{0};
extern "C" void countInterruption(int) { interruptions.fetch_add(1); }

// The system call that thread `tid` of this process is blocked in: its number, -1 when it is
// blocked outside one, -2 when it runs or cannot be seen.
long blockedIn(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -2;
  if (!(in >> number)) return -2;
  return number;
}

// Whether the kernel shows which system call a thread is in.
bool systemCallsVisible() {
  std::ifstream in("/proc/self/syscall");
  std::string first;
  return static_cast<bool>(in >> first);
}

// A signal whose handler was installed without SA_RESTART makes a write blocked on a full pipe
// fail with EINTR before it wrote anything: writeAll writes again, and everything arrives.
TEST(WriteAll, GoesOnAfterASignalInterruptsABlockedWrite) {
  if (!systemCallsVisible())
    QV_SKIP_UNLESS_CI(
        "/proc/self/task/*/syscall is not readable here, so a blocked write "
        "cannot be told from a running one");
  struct sigaction handler = {};
  struct sigaction old = {};
  handler.sa_handler = countInterruption;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = 0;  // no SA_RESTART: the kernel does not resume the write itself
  ASSERT_EQ(sigaction(SIGUSR1, &handler, &old), 0);
  interruptions = 0;

  Pipe p;
  ASSERT_GE(p.writer(), 0);
  ASSERT_EQ(fcntl(p.writer(), F_SETPIPE_SZ, 4096), 4096);
  const std::string full(4096, 'a');
  ASSERT_EQ(write(p.writer(), full.data(), full.size()), 4096);  // nothing more fits

  const pid_t writerTid = static_cast<pid_t>(::syscall(SYS_gettid));
  const pthread_t writerThread = pthread_self();
  std::atomic<bool> returned{false};
  std::string got;
  std::thread helper([&] {
    // A safety net, not a measure: should the blocked write never be seen, the pipe is drained
    // after it and the test fails for want of an interruption instead of hanging.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto waitUntilBlockedInWrite = [&] {
      while (!returned && blockedIn(writerTid) != SYS_write &&
             std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    waitUntilBlockedInWrite();
    if (!returned && std::chrono::steady_clock::now() < giveUp) {
      pthread_kill(writerThread, SIGUSR1);
      while (!returned && interruptions == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Written again and blocked again, or given up.
      waitUntilBlockedInWrite();
    }
    got = drain(p.reader());
  });
  std::size_t written = 0;
  const Error err = writeAll(p.writer(), "the rest", "/dev/stdout", &written);
  returned = true;
  p.closeWriter();
  helper.join();
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(interruptions, 1);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(got.size(), 4104u);
  EXPECT_EQ(got.substr(4096), "the rest");
}

// ---- the process ----

// The whole span is filled, its end as well as its start, and every call gives fresh bytes.
TEST(RandomBytes, FillsTheWholeSpan) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{1} << 20}) {
    std::vector<std::byte> bytes(size);
    const Error err = randomBytes(bytes);
    ASSERT_FALSE(err) << size << ": " << err.text();
    // 64 zero bytes in a row from a secure source would be a 2^-512 chance.
    const std::size_t tail = std::min<std::size_t>(size, 64);
    if (tail >= 16) {
      EXPECT_FALSE(std::all_of(bytes.end() - static_cast<std::ptrdiff_t>(tail), bytes.end(),
                               [](std::byte b) { return b == std::byte{0}; }))
          << size;
    }
  }
  std::vector<std::byte> a(32), b(32);
  ASSERT_FALSE(randomBytes(a));
  ASSERT_FALSE(randomBytes(b));
  EXPECT_NE(a, b);
}

// The process settings, made in a child so that the test process keeps its own: the child
// starts as a careless parent would leave it (dumpable, a core limit, SIGPIPE ignored, SIGXFSZ
// at its default) and reports what each call changed, as a bit of its exit status.
TEST(ProcessSettings, NoCoreDumpsTheDefaultSigpipeAndAnIgnoredSigxfsz) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int wrong = 0;
    struct rlimit some = {4096, RLIM_INFINITY};
    (void)prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    (void)setrlimit(RLIMIT_CORE, &some);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_DFL);
    forbidCoreDumps();
    struct rlimit core {};
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) wrong |= 1;
    if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) wrong |= 2;
    defaultBrokenPipeSignal();
    ignoreFileSizeSignal();
    struct sigaction pipeAction {
    }, sizeAction{};
    sigaction(SIGPIPE, nullptr, &pipeAction);
    sigaction(SIGXFSZ, nullptr, &sizeAction);
    if (pipeAction.sa_handler != SIG_DFL) wrong |= 4;
    if (sizeAction.sa_handler != SIG_IGN) wrong |= 8;
    _exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: dumpable, 2: a core limit, 4: SIGPIPE not at its "
                                       "default, 8: SIGXFSZ not ignored";
}

}  // namespace
}  // namespace os
