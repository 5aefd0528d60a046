// The executable's commands: the long-lived service and the one-off migration.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "sdk/zarnlogger/logger.hpp"

namespace quotarium::main {

using LoggerPtr = std::shared_ptr<const zarnlogger::Logger>;

// Runs the service until SIGINT or SIGTERM.
void runApp(const LoggerPtr& log);
// Applies the pending migrations of ./migrations and returns.
void runMigrate(const LoggerPtr& log);
// Dispatches on the first argument (args excludes the program name).
void Dispatch(const LoggerPtr& log, const std::vector<std::string_view>& args);

}  // namespace quotarium::main
