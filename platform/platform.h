// Start-up of the simulated PC: command-line options of the platform, the
// board behind the ports, the console. The program itself takes no options.
#pragma once

// Parses the platform options, attaches the board and opens the console.
// Prints usage and exits with status 2 on an unknown option; exits 0 after
// --help and --version.
void platform_start(int argc, char **argv);
