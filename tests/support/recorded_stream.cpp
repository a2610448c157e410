#include "support/recorded_stream.h"
