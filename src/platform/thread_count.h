// The count of live library threads, shared by both backends' StartThread.
#pragma once

namespace platform {

void ThreadEntered();
void ThreadLeft();

}  // namespace platform
