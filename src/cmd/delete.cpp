#include <unistd.h>

#include "cmd/commands.h"
#include "cmd/root.h"
#include "cmd/utils.h"
#include "log/log.h"
#include "storage/tokens.h"
#include "text/system.h"
#include "text/utf8.h"

namespace cmd {

std::string deleteBucket;
std::string deleteToken;

cli::Command deleteCmd{"delete", "Delete Invite Tokens in db by bucket(s) or by key",
                       doDeleteInviteToken};

void registerDelete() {
  rootCmd.addCommand(deleteCmd);
  deleteCmd.addString("bucket", 'b', "",
                      "Delete all invite tokens in the db that belong to the given bucket",
                      &deleteBucket);
  deleteCmd.addString("token", 't', "",
                      "Delete invite token(s) with the specified invite token. Use - to enter "
                      "invite code manually",
                      &deleteToken);
}

namespace {

// Asks for the token at the terminal: one line, up to its line feed, without the white space
// around it.
void readTokenFromPrompt() {
  // The prompt is not a log line and has no line feed; written unbuffered, it is out before
  // the read starts. A failed prompt is no reason not to read.
  (void)text::writeAll(STDOUT_FILENO, "Enter invite token: ", "/dev/stdout");
  const std::string line = failOnError("Could not read string from command line",
                                       text::readLine(STDIN_FILENO, "/dev/stdin"));
  deleteToken.assign(text::utf8::trimSpace(line));
}

}  // namespace

void doDeleteInviteToken(cli::Command& cmd, [[maybe_unused]] std::span<const std::string> args) {
  // Opened before the selectors are looked at, so even a run that deletes nothing creates it.
  storage::Database db = failOnError("Could not open database", storage::openDatabase(dbPath));
  if (!deleteBucket.empty()) {
    const std::int64_t deletedRows = failOnError(
        "Could not delete Invite Tokens", storage::deleteInviteTokenByBucket(db, deleteBucket));
    jsonlog::infof("Successfully deleted %d invite token(s) with bucket %q", deletedRows,
                   deleteBucket);
  } else if (!deleteToken.empty()) {
    if (deleteToken == "-") readTokenFromPrompt();
    const std::string inviteTokenHashed = hashInviteToken(deleteToken);
    const std::int64_t deletedRows = failOnError(
        "Could not delete invite token", storage::deleteInviteTokenByKey(db, inviteTokenHashed));
    jsonlog::infof("Successfully deleted %d invite token(s) with token %q", deletedRows,
                   deleteToken);
  } else {
    jsonlog::errorf("You must specify at least parameter");
    cmd.Help();
  }
}

}  // namespace cmd
