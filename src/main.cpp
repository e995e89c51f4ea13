// tamblor: the companion server between the player's browser and the game server.
#include "foundation/console.h"
#include "foundation/errors.h"
#include "foundation/platform.h"
#include "server/default_handlers.h"
#include "server/startup.h"

int main() {
  try {
    return tamblor::withSocketStartup([] { return tamblor::mainAction(tamblor::defaultServerHandlers()); });
  } catch (const std::exception& error) {
    tamblor::consoleLine("mainError: " + tamblor::errorText(error));
    return 1;
  }
}
