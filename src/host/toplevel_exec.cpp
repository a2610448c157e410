// R_ToplevelExec for the standalone host: runs a function in a call bracket
// of its own, so that an abandonment inside it (an interrupt, exhausted
// memory) ends only that function and reports false to the caller.
#include "thornbeck_host.h"

extern "C" int R_ToplevelExec(void (*fun)(void *), void *data) {
    return hostCall(fun, data) == THORNBECK_HOST_OK ? 1 : 0;
}
