// The command objects, their flag variables, registration steps and handlers, shared by the
// files of the command package. Every flag variable is process-wide: registration writes its
// default, parsing the command line its value; handlers read it and take nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cli/cli.h"

namespace cmd {

extern cli::Command rootCmd;
extern cli::Command deleteCmd;
extern cli::Command deleteAllCmd;
extern cli::Command listCmd;
extern cli::Command newCmd;

// delete
extern std::string deleteBucket;  // --bucket
extern std::string deleteToken;   // --token
// new
extern bool logDebug;                    // --debug
extern std::string inviteCodeParameter;  // --invite-code-parameter
extern std::string tokenPrefix;          // --prefix
extern std::string buckets;              // --buckets
extern std::int64_t numberOfTokens;      // --number
extern std::int64_t keyLength;           // --key-length

// The start-up steps, run by Execute in this order before the command line is read.
void registerDelete();
void registerDeleteAll();
void registerList();
void registerNew();
void registerRoot();

// The handlers: called with the command run and its positional words (which they ignore)
// after the flags have been parsed into the variables above. They return normally or end
// the process through failOnError.
void doDeleteInviteToken(cli::Command& cmd, std::span<const std::string> args);
void doDeleteAllInviteTokens(cli::Command& cmd, std::span<const std::string> args);
void doPrintAllInviteTokens(cli::Command& cmd, std::span<const std::string> args);
void doAddInviteToken(cli::Command& cmd, std::span<const std::string> args);

}  // namespace cmd
