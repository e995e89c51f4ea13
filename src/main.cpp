// tamblor: the companion server between the player's browser and the game server.
#include <cstdio>
#include <cstdlib>

#include "foundation/console.h"
#include "foundation/errors.h"
#include "foundation/platform.h"
#include "data/version_check.h"
#include "scripting/api/version_source.h"
#include "server/default_handlers.h"
#include "server/routing.h"
#include "server/startup.h"

namespace {

int runMain() {
  try {
    return tamblor::withSocketStartup([] {
      tamblor::ServerHandlers handlers = tamblor::defaultServerHandlers();
      handlers.handleRequest = tamblor::handleRequest;  // page requests take the full road
      // The scripts' version texts come from the version check (before any script runs).
      tamblor::setVersionSource({[] { return tamblor::currentVersionAction(); },
                                 [] { return tamblor::latestVersionAction(); }});
      return tamblor::mainAction(handlers);
    });
  } catch (const std::exception& error) {
    tamblor::consoleLine("mainError: " + tamblor::errorText(error));
    return 1;
  } catch (...) {
    tamblor::consoleLine("mainError: unknown error");
    return 1;
  }
}

}  // namespace

int main() {
  int status = runMain();
  // The server's other threads (workers, log writer, connections) never end
  // by themselves; they end with the process here, without running the
  // destructors of objects they may still be using.
  std::fflush(nullptr);
  std::_Exit(status);
}
