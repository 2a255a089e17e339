#include "cmd/root.h"

#include "cmd/commands.h"

namespace cmd {
namespace {

// In the order in which suggestions for a mistyped command name them.
constexpr std::unique_ptr<cli::Command> (*const commands[])(Context&) = {
    deleteCommand,
    deleteAllCommand,
    listCommand,
    newCommand,
};

}  // namespace

Result execute(std::span<const std::string> args, std::string_view dbFromEnvironment,
               const Streams& streams) {
  jsonlog::Logger log(streams.out.fd, streams.out.name, streams.err.fd);
  Context ctx{streams, log, {}, {}};
  cli::Program program("quorvane", "A simple cli tool to manage invite tokens for TESSIVO VPN");
  cli::Command& root = program.root();
  for (const auto command : commands) root.addCommand(command(ctx));
  root.persistentFlags()
      .addString("db", 0, "",
                 "Path to sqlite database. Creates a new db if file does not exist (required)",
                 &ctx.dbPath)
      .markFilename();
  // Taken after --db has written its empty default; a --db on the command line is applied
  // while parsing and wins, even when empty.
  if (!dbFromEnvironment.empty()) ctx.dbPath = dbFromEnvironment;
  program.setOutput(streams.out, streams.err);
  const auto status = program.run(args);
  if (!status) {
    log.write(jsonlog::Level::Error, status.error().text());
    return {1, std::move(ctx.leftOpen)};
  }
  return {log.lostLines() ? 1 : *status, {}};
}

}  // namespace cmd
