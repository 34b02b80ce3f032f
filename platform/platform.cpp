// Start-up of the simulated PC (placeholder until the simulated board is attached).
#include "platform/platform.h"
#include "platform/console.h"

void platform_start(int, char **) { con_open(); }
