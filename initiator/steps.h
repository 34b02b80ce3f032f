// Helpers shared by the initiator sequences of this folder.
#pragma once
#include "hw/v14.h"

// Trace messages of each step are printed only in detail mode.
inline bool tracing() {
    return parms.detail == 'y';
}

// The closing steps of every initiator command: take the status and message
// bytes (phase 3), then accept the message and let the target free the bus
// (phase 4). Stops after phase 3 when it failed.
void complete_command();
