// The application object: made when the library is loaded, it makes the
// locks that must exist before InitMobileDll, relayQueueLock (the host may
// queue a relay request at any time) and relaySlotLock.
#include "front/relay_queue.h"
#include "front/relay_slots.h"

namespace {

class CMobileApp {
public:
    CMobileApp() {
        MakeRelayQueueLock();
        MakeRelaySlotLock();
    }
};

CMobileApp theApp;

}  // namespace
