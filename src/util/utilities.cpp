// Zeroing routines, the by-reference uniform draw and subset-code packing.
#include <cstdint>
#include <cstring>

#include "context/context.h"
#include "thornbeck.h"

#include "util/array_view.h"
