/*
 * Makes one temporary folder on the first request, returns the same path from then on, and
 * registers its removal at that moment. A process that never asks for a path creates and removes
 * nothing.
 */
#include "tests/support/scratch.h"

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <unistd.h>

namespace {

std::string dir;
pid_t owner; // a forked child that exits leaves the folder to its parent

int remove_one(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

void remove_dir() {
    // FTW_DEPTH visits the contents before their folder, since remove needs an empty directory;
    // FTW_PHYS removes links without following them.
    if (!dir.empty() && getpid() == owner) nftw(dir.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

std::string scratch_dir() {
    if (dir.empty()) {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/v16test-test-XXXXXX";
        if (!mkdtemp(&tmpl[0])) {
            perror("scratch_dir: mkdtemp");
            abort();
        }
        dir = tmpl;
        owner = getpid();
        atexit(remove_dir);
    }
    return dir;
}

std::string scratch_file(const std::string &name) {
    return scratch_dir() + "/" + name;
}
