#include "cmd/frame.h"
#include "os/os.h"
#include "storage/table.h"
#include "text/utf8.h"
#include "tokens/tokens.h"

namespace cmd {
namespace {

struct DeleteOptions {
  std::string deleteBucket;  // --bucket
  std::string deleteToken;   // --token
};

// Above the longest token `new` makes: a prefix as long as one argument may be, and the
// Base64 text of the largest key.
constexpr std::size_t maxTokenLine = 2 << 20;

// Asks for the token at the terminal: one line of the run's input, up to its line feed,
// without the white space around it.
std::expected<std::string, Error> readTokenFromPrompt(const Streams& streams) {
  // The prompt is not a log line and has no line feed; written unbuffered, it is out before
  // the read starts. It goes to standard output among the JSON lines, not to standard error:
  // scripts rely on those bytes there; do not move it. A failed prompt is no reason not to
  // read.
  (void)os::writeAll(streams.out.fd, "Enter invite token: ", streams.out.name);
  const auto line = os::readLine(streams.in.fd, streams.in.name, maxTokenLine);
  if (!line)
    return std::unexpected(Error::wrap("Could not read string from command line", line.error()));
  return std::string(text::utf8::trimSpace(*line));
}

Error doDeleteInviteToken(Context& ctx, DeleteOptions& opts, cli::Program& program,
                          cli::Command& cmd) {
  jsonlog::Logger& log = ctx.log;
  // Opened before the selectors are looked at, so a missing file fails whatever they say.
  return withDatabase(ctx, storage::openExistingDatabase, [&](storage::Database& db) -> Error {
    if (!opts.deleteBucket.empty()) {
      const auto deletedRows = storage::deleteInviteTokenByBucket(db, opts.deleteBucket);
      if (!deletedRows) return Error::wrap("Could not delete Invite Tokens", deletedRows.error());
      log.infof("Successfully deleted %d invite token(s) with bucket %q", *deletedRows,
                opts.deleteBucket);
    } else if (!opts.deleteToken.empty()) {
      if (opts.deleteToken == "-") {
        auto typed = readTokenFromPrompt(ctx.streams);
        if (!typed) return typed.error();
        opts.deleteToken = std::move(*typed);
      }
      const std::string inviteTokenHashed = tokens::hashInviteToken(opts.deleteToken);
      logTokenHash(log, inviteTokenHashed);
      const auto deletedRows = storage::deleteInviteTokenByKey(db, inviteTokenHashed);
      if (!deletedRows) return Error::wrap("Could not delete invite token", deletedRows.error());
      log.infof("Successfully deleted %d invite token(s) with token %q", *deletedRows,
                opts.deleteToken);
    } else {
      log.errorf("You must specify at least parameter");
      program.help(cmd);
    }
    return {};
  });
}

}  // namespace

std::unique_ptr<cli::Command> deleteCommand(Context& ctx) {
  auto opts = std::make_shared<DeleteOptions>();
  auto cmd = std::make_unique<cli::Command>(
      "delete", "Delete Invite Tokens in db by bucket(s) or by key",
      [&ctx, opts](cli::Program& program, cli::Command& self, std::span<const std::string>) {
        return doDeleteInviteToken(ctx, *opts, program, self);
      });
  cmd->addString("bucket", 'b', "",
                 "Delete all invite tokens in the db that belong to the given bucket",
                 &opts->deleteBucket);
  cmd->addString("token", 't', "",
                 "Delete invite token(s) with the specified invite token. Use - to enter "
                 "invite code manually",
                 &opts->deleteToken);
  return cmd;
}

}  // namespace cmd
