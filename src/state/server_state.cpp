// The one ServerState.
#include "state/server_state.h"

ServerState serverState{};
