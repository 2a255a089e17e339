// The help screens and usage texts of the quorvane binary, byte for byte.
#pragma once

#include <string>

namespace e2e {

// Ends with a blank line, so rootHelp can join it straight to the usage text. The constants below
// are built from earlier ones at start-up, so each must stay beneath those it uses, or it would
// copy a string that is not yet constructed.
inline const std::string rootDescription =
    "A simple cli tool to manage invite tokens for TESSIVO VPN\n\n";

inline const std::string commandList =
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  delete      Delete Invite Tokens in db by bucket(s) or by key\n"
    "  delete-all  Delete all invite tokens in database\n"
    "  help        Help about any command\n"
    "  list        List all invite tokens stored in database\n"
    "  new         Add new invite token to database\n";

// The six leading spaces stand where other flags have "-h, ", which keeps the long names in one
// column. The root screen shows this line under "Flags:", the subcommands under "Global Flags:".
inline const std::string dbLine =
    "      --db string   Path to sqlite database. Creates a new db if file does not exist "
    "(required)\n";

inline const std::string globalFlags = "Global Flags:\n" + dbLine;

// Descriptions start after 20 characters: 6 + 11 for "--db string" + 3 spaces, and 6 + 6 for
// "--help" + 8 spaces. A longer flag here would shift both lines.
inline const std::string rootUsage =
    "Usage:\n  quorvane [command]\n\n" + commandList + "\nFlags:\n" + dbLine +
    "  -h, --help        help for quorvane\n\n"
    "Use \"quorvane [command] --help\" for more information about a "
    "command.\n";

// The longest flag, "--invite-code-parameter string", sets the column: 6 + 30 + 3 = 39 characters
// before each description. globalFlags keeps its own narrower column.
inline const std::string newUsage =
    "Usage:\n"
    "  quorvane new [flags]\n"
    "\n"
    "Flags:\n"
    "  -b, --buckets string                 Comma separated list of buckets\n"
    "  -d, --debug                          Enable debug logging\n"
    "  -h, --help                           help for new\n"
    "  -c, --invite-code-parameter string   Yaml file with invite code parameters to print the "
    "whole invite code\n"
    "  -l, --key-length int                 Number of random bytes for a generated invite token "
    "(default 16)\n"
    "  -n, --number int                     Number of invite tokens to create (default 1)\n"
    "  -p, --prefix string                  Static prefix used for all generated invite tokens "
    "(default \"dravonik_\")\n"
    "\n" +
    globalFlags;

inline const std::string deleteUsage =
    "Usage:\n"
    "  quorvane delete [flags]\n"
    "\n"
    "Flags:\n"
    "  -b, --bucket string   Delete all invite tokens in the db that belong to the given bucket\n"
    "  -h, --help            help for delete\n"
    "  -t, --token string    Delete invite token(s) with the specified invite token. Use - to "
    "enter invite code manually\n"
    "\n" +
    globalFlags;

inline const std::string listUsage =
    "Usage:\n  quorvane list [flags]\n\nFlags:\n  -h, --help   help for list\n\n" + globalFlags;

inline const std::string deleteAllUsage =
    "Usage:\n  quorvane delete-all [flags]\n\nFlags:\n  -h, --help   help for delete-all\n\n" +
    globalFlags;

// Each help screen is a description, a blank line and the usage text. For the subcommands the
// description repeats the words of their entry in commandList.
inline const std::string rootHelp = rootDescription + rootUsage;
inline const std::string newHelp = "Add new invite token to database\n\n" + newUsage;
inline const std::string deleteHelp =
    "Delete Invite Tokens in db by bucket(s) or by key\n\n" + deleteUsage;
inline const std::string listHelp = "List all invite tokens stored in database\n\n" + listUsage;
inline const std::string deleteAllHelp =
    "Delete all invite tokens in database\n\n" + deleteAllUsage;

}  // namespace e2e
