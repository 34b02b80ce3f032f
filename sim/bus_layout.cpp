// The shared bus object's layout and checks: the contents a program accepts
// in an object found at a bus's name, a new object's contents, the names of
// buses, and finding and removing the user's buses.
#include "sim/board.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/board_internal.h"
#include "sim/sim.h"

namespace board_impl {

// ----- Checks of a shared bus object -----

static bool valid_phase(uint8_t ph) {
    return ph <= PH_STATUS || ph == PH_MSG_OUT || ph == PH_MSG_IN;
}

static bool chip_valid(const Chip &c) {
    return c.fifo_head < 16 && c.fifo_n <= 16 && c.role <= ROLE_TARG && c.act <= CA_T_RESELECT &&
           c.latched_phase < 8 && c.int_pending <= 1 && c.pending_sel <= 1 && c.cmd_len <= 16 &&
           c.held_n <= HELD_INTS;
}

// What is wrong in the contents of a bus object, or nullptr when every
// slot, index, phase and state in it is one the simulation can be in. With
// `whole`, also that a connection joins two devices that are on the bus (a
// program killed while it held the lock may leave one half made, which
// freeing its slots mends: so this part is checked after that).
const char *sim_problem(const Sim &s, bool whole) {
    const BusState &b = s.bus;
    if (s.waiting > 1) return "a waiting flag that is neither 0 nor 1";
    for (int k = 0; k < SIM_SLOTS; k++) {
        const Slot &sl = s.slot[k];
        if (sl.kind > SLOT_PEER) return "a device slot of unknown kind";
        if ((s.tracers >> k & 1) && sl.kind != SLOT_BOARD) return "a trace flag of no board";
        if (sl.kind != SLOT_FREE && sl.owner <= 0) return "a device slot with no process";
        if (sl.kind == SLOT_BOARD && !chip_valid(sl.chip)) return "a board in an undefined state";
        if (sl.kind == SLOT_PEER && !peer_valid(sl.peer)) return "a peer in an undefined state";
    }
    if (b.busy > 1 || b.atn > 1 || b.req > 1 || b.ack_hold > 1 || b.parity_bad > 1 ||
        b.sel_held > 1)
        return "bus signals that are neither 0 nor 1";
    if (!valid_phase(b.phase)) return "an undefined bus phase";
    if (b.init < -1 || b.init >= SIM_SLOTS || b.targ < -1 || b.targ >= SIM_SLOTS ||
        b.sel_slot >= SIM_SLOTS)
        return "a connection to a slot out of range";
    if (whole && b.busy &&
        (b.init < 0 || b.targ < 0 || b.init == b.targ || s.slot[b.init].kind != SLOT_BOARD ||
         s.slot[b.targ].kind == SLOT_FREE))
        return "a connection between devices that are not on the bus";
    return nullptr;
}

// ----- The layout of a new object, and the names of buses -----

void init_sim(Sim *s) {
    memset(static_cast<void *>(s), 0, offsetof(Sim, mem));
    s->bus.init = -1;
    s->bus.targ = -1;
    s->version = SIM_VERSION;
    s->magic = SIM_MAGIC;
}

const char SHM_DIR[] = "/dev/shm/";

std::string bus_prefix() {
    return "v16test-" + std::to_string(getuid()) + "-";
}

std::string bus_file(const std::string &name) {
    return SHM_DIR + bus_prefix() + name;
}

// ----- Finding and removing buses -----

// What a program sees of a bus object: its size, whether it is a bus of this
// version, and the processes on it or using it.
struct BusInfo {
    struct stat st;
    std::string kind;           // "" for a bus of this program, else what it is
    std::vector<int32_t> users; // live processes on it or with it mapped or open
};

// `users` holds the users of the files looked at; when null, they are found.
static BusInfo examine(const std::string &file, FileUsers *users = nullptr) {
    BusInfo info;
    if (lstat(file.c_str(), &info.st) != 0) {
        info.kind = "gone";
        return info;
    }
    if (S_ISLNK(info.st.st_mode)) {
        info.kind = "a symbolic link";
        return info;
    }
    if (!S_ISREG(info.st.st_mode))
        info.kind = S_ISFIFO(info.st.st_mode) ? "a FIFO" : "not a file";
    else if (uint64_t(info.st.st_size) != SIM_BUS_BYTES)
        info.kind = "not a bus of this program (" + std::to_string(info.st.st_size) + " bytes)";
    info.users = users ? (*users)[{info.st.st_dev, info.st.st_ino}] : users_of(info.st);
    if (!info.kind.empty()) return info;
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    void *p = fd < 0 ? MAP_FAILED : mmap(nullptr, sizeof(Sim), PROT_READ, MAP_SHARED, fd, 0);
    if (fd >= 0) close(fd);
    if (p == MAP_FAILED) {
        info.kind = "unreadable";
        return info;
    }
    const Sim *s = static_cast<const Sim *>(p);
    if (s->magic != SIM_MAGIC || s->version != SIM_VERSION)
        info.kind = "not a bus of this program (magic or layout version)";
    else
        for (int k = 0; k < SIM_SLOTS; k++) {
            int32_t owner = s->slot[k].owner;
            if (s->slot[k].kind != SLOT_FREE && owner > 0 && alive(owner) &&
                std::find(info.users.begin(), info.users.end(), owner) == info.users.end())
                info.users.push_back(owner);
        }
    munmap(p, sizeof(Sim));
    return info;
}

// The memory a bus object takes (its peers' store is sparse: far smaller than
// its length).
static std::string size_text(const struct stat &st) {
    off_t n = off_t(st.st_blocks) * 512;
    char buf[32];
    if (n >= 1000000)
        snprintf(buf, sizeof buf, "%.1f MB", double(n) / 1e6);
    else
        snprintf(buf, sizeof buf, "%lld bytes", (long long)n);
    return buf;
}

} // namespace board_impl

using namespace board_impl;

bool board_bus_name_ok(const std::string &name) {
    if (name.empty() || name.size() > 32) return false;
    for (char ch : name)
        if (!(isalnum((unsigned char)ch) || ch == '-' || ch == '_')) return false;
    return true;
}

int board_list_buses(FILE *out) {
    DIR *d = opendir(SHM_DIR);
    if (!d) {
        fprintf(stderr, "v16test: cannot read %s: %s\n", SHM_DIR, strerror(errno));
        return 1;
    }
    std::string prefix = bus_prefix();
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, prefix.size(), prefix) == 0 && board_bus_name_ok(n.substr(prefix.size())))
            names.push_back(n.substr(prefix.size()));
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    if (names.empty()) fprintf(out, "no shared buses of user %u\n", unsigned(getuid()));
    std::set<FileKey> files;
    for (auto &n : names) {
        struct stat st;
        if (lstat(bus_file(n).c_str(), &st) == 0) files.insert({st.st_dev, st.st_ino});
    }
    FileUsers users = users_of_files(files); // one look through /proc for all of them
    for (auto &n : names) {
        BusInfo info = examine(bus_file(n), &users);
        if (info.kind == "gone") continue;
        std::string what =
            info.users.empty()
                ? "no program uses it: remove it with v16test --bus " + n + " --remove"
                : "used by " + pid_list(info.users);
        if (!info.kind.empty()) what = info.kind + "; " + what;
        fprintf(out, "%-32s %10s  %s\n", n.c_str(), size_text(info.st).c_str(), what.c_str());
    }
    return 0;
}

int board_remove_bus(const std::string &name) {
    std::string file = bus_file(name);
    BusInfo info = examine(file);
    if (info.kind == "gone") {
        fprintf(stderr, "v16test: there is no bus '%s' (%s)\n", name.c_str(), file.c_str());
        return 1;
    }
    if (info.st.st_uid != getuid()) {
        fprintf(stderr, "v16test: bus '%s' (%s) belongs to user %u: not removed\n", name.c_str(),
                file.c_str(), unsigned(info.st.st_uid));
        return 2;
    }
    // Joining programs hold the object's file lock: taken, so that no one
    // joins while it goes.
    int fd = -1;
    if (S_ISREG(info.st.st_mode)) {
        fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        std::string err;
        if (fd >= 0 && !lock_file(fd, info.st, "bus '" + name + "' (" + file + ")", &err)) {
            fprintf(stderr, "v16test: %s\n", err.c_str());
            close(fd);
            return 2;
        }
        info = examine(file);
    }
    if (!info.users.empty()) {
        fprintf(stderr, "v16test: bus '%s' (%s) is in use by %s %s: not removed\n", name.c_str(),
                file.c_str(), info.users.size() > 1 ? "processes" : "process",
                pid_list(info.users).c_str());
        if (fd >= 0) close(fd);
        return 2;
    }
    int r = S_ISDIR(info.st.st_mode) ? rmdir(file.c_str()) : unlink(file.c_str());
    int e = errno;
    if (fd >= 0) close(fd);
    if (r != 0) {
        fprintf(stderr, "v16test: cannot remove %s: %s\n", file.c_str(), strerror(e));
        return 2;
    }
    printf("removed bus '%s' (%s, %s)\n", name.c_str(), file.c_str(), size_text(info.st).c_str());
    return 0;
}
