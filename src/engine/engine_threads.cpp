// The library keeps no count of its engine's threads beside ActiveThreads.
#include "engine/engine_threads.h"

void EngineThreadBegins(EngineThread) {}
void EngineThreadEnds(EngineThread) {}
