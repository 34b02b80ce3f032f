// A folder of this test process's own for the files a test makes (traces,
// reports, a key stream): made on first use in $TMPDIR (or /tmp) and
// removed, with all it holds, when the process ends.
#pragma once
#include <string>

std::string scratch_dir();
// A path in scratch_dir().
std::string scratch_file(const std::string &name);
