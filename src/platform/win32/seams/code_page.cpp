// Lead bytes of the ANSI code page, or of the code page a test chose, as the
// system's tables have them.
#include <atomic>

#include "platform/test_seams.h"
#include "platform/win32/native.h"

namespace platform {

namespace {

std::atomic<UINT> chosenCodePage{0};  // 0: the ANSI code page

}  // namespace

bool IsLeadByte(uint8_t byte) {
    const UINT codePage = chosenCodePage.load(std::memory_order_relaxed);
    return (codePage == 0 ? IsDBCSLeadByte(byte) : IsDBCSLeadByteEx(codePage, byte)) != FALSE;
}

void UseCodePage(uint32_t codePage) { chosenCodePage.store(codePage, std::memory_order_relaxed); }

}  // namespace platform
