// tamblor: the companion server between the player's browser and the game server.
#include "foundation/console.h"

int main() {
  tamblor::consoleLine("tamblor: the server is not assembled yet");
  return 1;
}
