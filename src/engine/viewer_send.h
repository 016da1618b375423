// A viewer's sends, straight from the frames' shared images, several in one
// send for a viewer that is behind, then the rest of a command reply; a
// short send keeps the viewer's place, and what each send took feeds its
// link. Sender thread only.
#pragma once

#include <cstdint>

#include "engine/viewer.h"
#include "engine/viewer_set.h"

// Sends what it can of the frame in progress, and with it the frames read
// ahead: the viewer takes the frames the bytes reached, the last maybe in
// part, as if read one by one (*frames counts them); the others are read
// again later. True once nothing of a frame is left; false while the socket
// takes no more, or when the viewer ended.
bool FlushImage(ViewerSet* set, Viewer* v, uint64_t now, int32_t* frames);

// Sends what it can of the reply; true once none is left. A reply's send is
// not checked: a broken connection shows at the next frame.
bool FlushReply(Viewer* v, uint64_t now);
