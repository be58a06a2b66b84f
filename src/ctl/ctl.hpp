#pragma once

#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

namespace postwick::ctl {

// Exit statuses of the command.
inline constexpr int kExitOK = 0;
inline constexpr int kExitError = 1;  // a store, validation or configuration error
inline constexpr int kExitUsage = 2;  // bad usage; the usage text went to err

inline constexpr const char* kDefaultConfigPath = "/etc/postwick/config.yaml";

// The streams and signals a run works with. interactive tells whether a
// question may be asked on the standard input (a terminal); stop ends a
// follow or a pending question.
struct IO {
  std::ostream& out;
  std::ostream& err;
  bool interactive = false;
  std::stop_token stop{};
};

// Runs one postwickctl command line (args without the program name) and
// answers its exit status. Results go to io.out (a table, or one JSON
// document with "-o json"), messages to io.err.
int Run(const std::vector<std::string>& args, IO io);

// The usage text.
void Usage(std::ostream& out);

}  // namespace postwick::ctl
