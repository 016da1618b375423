// Lead bytes of the ANSI code page, as the system's tables have them. Test
// builds link seams/code_page.cpp, which can stand in another code page.
#include "platform/win32/native.h"

namespace platform {

bool IsLeadByte(uint8_t byte) { return IsDBCSLeadByte(byte) != FALSE; }

}  // namespace platform
