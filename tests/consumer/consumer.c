/* Compiles the public header as C and calls the library through it. */
#include <mobilestream.h>
#include <stdio.h>

int main(void) {
    /* Not started: nothing runs and no channel is watched. */
    if (GetServerState() != 0 || GetChannelState(0) != 0 || SetChannelCount(4) != 0) {
        fprintf(stderr, "unexpected answers from the library\n");
        return 1;
    }
    return 0;
}
