// The relay queue's turn on the listener thread.
#include "front/relay_queue.h"

void RelayTurn() {}
