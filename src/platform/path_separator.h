// The backend's separator between the parts of a file path.
#pragma once

namespace platform {

char PathSeparator();

}  // namespace platform
