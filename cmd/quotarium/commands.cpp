#include "cmd/quotarium/commands.hpp"

namespace quotarium::main {

void runApp(const LoggerPtr& log) { log->Error("service command is not built yet"); }

void Dispatch(const LoggerPtr& log, const std::vector<std::string_view>& args) {
  if (args.empty()) {
    runApp(log);
  } else if (args[0] == "migrate") {
    runMigrate(log);
  } else {
    log->Error("unknown command", {"command", args[0]});
  }
}

}  // namespace quotarium::main
