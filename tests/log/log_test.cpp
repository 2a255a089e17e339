#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "sink.h"

namespace jsonlog {
namespace {

TEST(JsonString, Escaping) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain / < > & '", R"("plain / < > & '")"},
      {"q\" b\\ t\t n\n", R"("q\" b\\ t\t n\n")"},
      {"\b\f\r", R"("\b\f\r")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\u0000\u0001\u001b\u001f\u007f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xbd", "\"\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xbd\""},
      {"\xff", R"("\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xc3(", R"("\ufffd(")"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << testing::PrintToString(c.in);
  }
}

// Every byte that needs escaping is found wherever it stands in a plain run: at each offset
// of runs longer and shorter than sixteen bytes, alone and a few bytes before another one.
TEST(JsonString, EscapesFoundAtEveryOffsetOfALongRun) {
  struct Case {
    std::string in, want;
  };
  const Case specials[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n", R"(\n)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x1f", R"(\u001f)"},
      {"\x7f", R"(\u007f)"},
      {"\xff", R"(\ufffd)"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xa2", R"(\ufffd)"},
      {"\xdc", R"(\ufffd)"},
      {"\xe2\x80\xa8", "\xe2\x80\xa8"},
  };
  // The neighbours of the specials in value: no escaping for any of them.
  const std::string plain = " !#[]^_`~~~~~~~~~~~~~~~ ~!0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (const Case& c : specials) {
    for (std::size_t length : {plain.size(), std::size_t{16}, std::size_t{5}}) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string in = plain.substr(0, length), want = in;
        in.insert(at, c.in);
        want.insert(at, c.want);
        std::string out;
        appendJsonString(out, in);
        EXPECT_EQ(out, '"' + want + '"') << testing::PrintToString(in);
        if (at + 3 > length) continue;
        in.insert(at + c.in.size() + 3, c.in);
        want.insert(at + c.want.size() + 3, c.want);
        out.clear();
        appendJsonString(out, in);
        EXPECT_EQ(out, '"' + want + '"') << testing::PrintToString(in);
      }
    }
  }
}

// The level first, then the message, left out when empty; the same bytes from encodeLine and
// from a logger's write.
TEST(EncodeLine, LevelFirstMessageSecondOrAbsent) {
  struct Case {
    Level level;
    std::string message, want;  // the line but for its line feed
  };
  const Case cases[] = {
      {Level::Info, "Successfully deleted all invite tokens in database",
       R"({"level":"info","message":"Successfully deleted all invite tokens in database"})"},
      {Level::Error, "", R"({"level":"error"})"},
      {Level::Debug, "x", R"({"level":"debug","message":"x"})"},
      {Level::Warn, "x", R"({"level":"warn","message":"x"})"},
      // A quoted text is escaped once more by the line.
      {Level::Info, text::format("bucket %q", "no\trth"),
       R"({"level":"info","message":"bucket \"no\\trth\""})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeLine(c.level, c.message), c.want + "\n");
    testing_support::Sink out, notices;
    Logger logger(out.fd(), "/dev/stdout", notices.fd());
    logger.write(c.level, c.message);
    EXPECT_EQ(out.text(), c.want + "\n");
  }
}

// Reads whatever a pipe holds.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(out_, O_NONBLOCK), 0);
    ASSERT_EQ(pipe2(notice_, O_NONBLOCK), 0);
  }
  void TearDown() override {
    for (int fd : {out_[0], out_[1], notice_[0], notice_[1]})
      if (fd >= 0) close(fd);
  }
  int out_[2] = {-1, -1};
  int notice_[2] = {-1, -1};
};

TEST_F(LoggerTest, ThresholdDropsLowerLevels) {
  Logger logger(out_[1], "/dev/stdout", notice_[1]);
  logger.writef(Level::Debug, "hash %s", "h");
  logger.setThreshold(Level::Info);
  logger.writef(Level::Debug, "dropped %s", "x");
  logger.writef(Level::Error, "%s: %s", "msg", text::Error("cause"));
  EXPECT_EQ(drain(out_[0]),
            "{\"level\":\"debug\",\"message\":\"hash h\"}\n"
            "{\"level\":\"error\",\"message\":\"msg: cause\"}\n");
  EXPECT_EQ(drain(notice_[0]), "");
}

TEST_F(LoggerTest, AFailedWriteLosesTheLineAndWritesOneNotice) {
  const int bad = open("/dev/null", O_RDONLY);  // writing to it fails with EBADF
  ASSERT_GE(bad, 0);
  Logger logger(bad, "/dev/stdout", notice_[1]);
  logger.write(Level::Info, "one");
  logger.write(Level::Info, "two");
  close(bad);
  EXPECT_EQ(drain(notice_[0]),
            "jsonlog: could not write event: write /dev/stdout: bad file descriptor\n"
            "jsonlog: could not write event: write /dev/stdout: bad file descriptor\n");
}

TEST_F(LoggerTest, FullDeviceNamesTheReason) {
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0) << "/dev/full is not available here";
  Logger logger(full, "/dev/stdout", notice_[1]);
  logger.write(Level::Info, "x");
  close(full);
  EXPECT_EQ(drain(notice_[0]),
            "jsonlog: could not write event: write /dev/stdout: no space left on device\n");
}

TEST_F(LoggerTest, LongLinesArriveWholeAcrossShortWrites) {
  // A pipe takes 64 KiB at a time; a 1 MiB line needs many writes.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string message(1 << 20, 'x');
  std::string got;
  std::thread reader([&] { got = drain(fds[0]); });
  {
    Logger logger(fds[1], "/dev/stdout", notice_[1]);
    logger.write(Level::Info, message);
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got, R"({"level":"info","message":")" + message + "\"}\n");
}

// A Batch changes how lines are written, never what arrives: the same bytes in the same order,
// a line longer than a block included, and one notice for each line lost.
TEST(Batch, WritesTheSameBytesInOrder) {
  testing_support::Sink out, notices;
  Logger logger(out.fd(), "/dev/stdout", notices.fd());
  const std::string longMessage(5000, 'L');
  std::string want;
  {
    const Batch batch(logger);
    for (int i = 0; i < 300; ++i) {
      logger.writef(Level::Info, "row %d", i);
      want += "{\"level\":\"info\",\"message\":\"row " + std::to_string(i) + "\"}\n";
    }
    logger.write(Level::Warn, longMessage);
    want += "{\"level\":\"warn\",\"message\":\"" + longMessage + "\"}\n";
    logger.write(Level::Debug, "after");
    want += "{\"level\":\"debug\",\"message\":\"after\"}\n";
  }
  logger.write(Level::Error, "alone");
  want += "{\"level\":\"error\",\"message\":\"alone\"}\n";
  EXPECT_EQ(out.text(), want);
  EXPECT_EQ(notices.text(), "");
  EXPECT_FALSE(logger.lostLines());
}

// A datagram socket keeps each write(2) apart: a block holds as many whole lines as fit in
// 4096 bytes, up to exactly 4096.
TEST(Batch, ABlockHoldsWholeLinesUpToPipeBuf) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  testing_support::Sink notices;
  {
    Logger logger(fds[1], "/dev/stdout", notices.fd());
    const Batch batch(logger);
    // 130 lines of 64 bytes each.
    for (int i = 0; i < 130; ++i) logger.writef(Level::Info, "%34d", i);
  }
  close(fds[1]);
  std::vector<std::size_t> writes;
  char buf[8192];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    writes.push_back(static_cast<std::size_t>(n));
  close(fds[0]);
  EXPECT_EQ(writes, (std::vector<std::size_t>{4096, 4096, 128}));
  EXPECT_EQ(notices.text(), "");
}

TEST(Batch, EachLostLineGivesOneNotice) {
  testing_support::Sink notices;
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0) << "/dev/full is not available here";
  Logger logger(full, "/dev/stdout", notices.fd());
  {
    const Batch batch(logger);
    for (int i = 0; i < 3; ++i) logger.writef(Level::Info, "row %d", i);
  }
  close(full);
  std::string want;
  for (int i = 0; i < 3; ++i)
    want += "jsonlog: could not write event: write /dev/stdout: no space left on device\n";
  EXPECT_EQ(notices.text(), want);
  EXPECT_TRUE(logger.lostLines());
}

// A block cut short by a file-size limit: the lines wholly out stay, the line cut is lost, and
// each line after it is tried alone (and, the file being full, lost too). The cut falls inside
// the third line, right after the second, and on the second's last byte before its line feed.
TEST(Batch, ABlockCutShortLosesTheCutLineAndTriesTheRest) {
  const std::string line =
      "{\"level\":\"info\",\"message\":\"0123456789ABCDEFGHIJ\"}\n";  // 50 bytes
  const std::string lost = "jsonlog: could not write event: write /dev/stdout: file too large\n";
  struct Case {
    rlim_t limit;
    std::string content, notices;
  };
  const Case cases[] = {
      {120, line + line + line.substr(0, 20), lost + lost},
      {100, line + line, lost + lost},
      {99, line + line.substr(0, 49), lost + lost + lost},
  };
  for (const Case& c : cases) {
    char name[] = "/tmp/quorvane-batch-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    // A pipe for the notices: the size limit binds every file the process writes.
    int notices[2];
    ASSERT_EQ(pipe2(notices, O_NONBLOCK), 0);
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    {
      Logger logger(fd, "/dev/stdout", notices[1]);
      const rlimit limit{c.limit, old.rlim_max};
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
      {
        const Batch batch(logger);
        for (int i = 0; i < 4; ++i) logger.write(Level::Info, "0123456789ABCDEFGHIJ");
      }
      setrlimit(RLIMIT_FSIZE, &old);
    }
    signal(SIGXFSZ, oldHandler);
    std::string content(200, '\0');
    content.resize(static_cast<std::size_t>(pread(fd, content.data(), content.size(), 0)));
    close(fd);
    EXPECT_EQ(content, c.content) << "limit " << c.limit;
    EXPECT_EQ(drain(notices[0]), c.notices) << "limit " << c.limit;
    close(notices[0]);
    close(notices[1]);
  }
}

}  // namespace
}  // namespace jsonlog
