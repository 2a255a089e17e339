#include "cmd/root.h"

#include "log/log.h"

namespace cmd {

std::string dbPath;

void Execute(int, char**) { jsonlog::installProcessLogger(); }

}  // namespace cmd
