// Runs the built quorvane binary as an operator would and captures what it did.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Invocation {
  std::vector<std::string> args{};           // the words after the program's name
  std::map<std::string, std::string> env{};  // added to a minimal environment (PATH, HOME)
  std::optional<std::string> input{};        // standard input; nullopt: /dev/null
  std::string cwd{};                         // working directory; empty: the current one
  bool stdoutClosed = false;                 // start with descriptor 1 closed
  std::string stdoutPath{};                  // non-empty: open this file as standard output
  // Standard input and output are pipes with O_NONBLOCK set, as some process managers hand
  // them, holding one page (4096 bytes) each.
  bool nonBlocking = false;
  // A slow peer: waits this long before writing standard input, and before each read of
  // standard output.
  std::chrono::milliseconds pause{0};
};

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, or 0
};

// Runs `program` (default: the quorvane under test) and waits for it.
Outcome run(const Invocation& inv);
Outcome run(const std::string& program, const Invocation& inv);

// The path of the quorvane binary under test.
const std::string& binary();

// The example parameter file of the source tree, which `new -c` takes as it is.
const std::string& exampleParameterFile();

// The bytes of a file; throws std::runtime_error when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace e2e
