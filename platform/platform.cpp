// Start-up of the simulated PC: the platform's command-line options, the
// board behind the ports, the console.
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/outcome.h"
#include "platform/port.h"
#include "platform/realmem.h"
#include "sim/board.h"

#ifndef V16_VERSION
#define V16_VERSION "dev"
#endif

// The simulated board, as the port layer sees it.
class SimulatedBoard : public PortBackend {
  public:
    uint8_t in(uint16_t port) override { return board_in(port); }
    void out(uint16_t port, uint8_t value) override { board_out(port, value); }
};

static SimulatedBoard simulated_board;
static bool want_stats;

static void usage(FILE *out) {
    fprintf(out, "usage: v16test [options]\n"
                 "Board test program for the V16 AT Board, on a simulated board and SCSI bus.\n"
                 "The program itself takes no options; these set up the simulated PC:\n"
                 "  --bus NAME          cable this board to the shared bus NAME (letters, digits,\n"
                 "                      '-', '_'), with every other v16test started with it\n"
                 "  --peer ID[:BLOCK]   attach the built-in peer device at SCSI ID (default 2,\n"
                 "                      block size 512); on a shared bus it is off unless asked\n"
                 "  --peer none         no peer: an empty bus, every selection times out\n"
                 "  --fault NAME        inject a fault (repeatable); NAME is one of:\n");
    for (int k = 0; k < board_fault_count; k++)
        fprintf(out, "                        %-16s %s\n", board_faults[k].name,
                board_faults[k].what);
    fprintf(out,
            "  --trace FILE        write the bus signals as a VCD file, in simulated time\n"
            "  --stats             print at exit: commands, bytes and bus time per direction;\n"
            "                      commands and steps that failed; automatic-test passes\n"
            "  --settle MS         when the keys come from a pipe or file: a byte ends a wait\n"
            "                      or loop only after the program has been in it MS ms of\n"
            "                      real time (default 100; 0: at once, as on a terminal)\n"
            "  --help              show this text\n"
            "  --version           show the version\n"
            "Exit status: 0 when the run ended at q or at the end of the input and nothing\n"
            "failed; 1 when a step, a self-test or an automatic-test pass failed (a FAIL,\n"
            "an error report or \"Data In not equal to Data Out\"); 2 for bad options.\n");
}

[[noreturn]] static void bad_usage(const char *msg, const char *arg) {
    fprintf(stderr, "v16test: %s%s%s\n", msg, arg ? ": " : "", arg ? arg : "");
    usage(stderr);
    exit(2);
}

// Parses ID[:BLOCKSIZE].
static bool parse_peer(const char *arg, BoardConfig &cfg) {
    if (strcmp(arg, "none") == 0) {
        cfg.peer_id = -1;
        return true;
    }
    char *end;
    long id = strtol(arg, &end, 10);
    if (end == arg || id < 0 || id > 7) return false;
    cfg.peer_id = int(id);
    if (*end == ':') {
        const char *b = end + 1;
        long bs = strtol(b, &end, 10);
        if (end == b || bs < 1 || bs > 4096) return false;
        cfg.peer_blksize = uint16_t(bs);
    }
    return *end == '\0';
}

static void print_stats() {
    board_print_stats(stderr);
    outcome_print(stderr);
}

// A whole number of milliseconds, digits only, at most an hour.
static bool parse_ms(const char *arg, long *ms) {
    if (!*arg || strlen(arg) > 7) return false;
    for (const char *p = arg; *p; p++)
        if (*p < '0' || *p > '9') return false;
    *ms = strtol(arg, nullptr, 10);
    return *ms <= 3600000;
}

void platform_start(int argc, char **argv) {
    BoardConfig cfg;
    bool peer_given = false;
    for (int k = 1; k < argc; k++) {
        const char *a = argv[k];
        auto value = [&]() -> const char * {
            if (k + 1 >= argc) bad_usage("missing value for", a);
            return argv[++k];
        };
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage(stdout);
            exit(0);
        } else if (strcmp(a, "--version") == 0) {
            printf("v16test %s\n", V16_VERSION);
            exit(0);
        } else if (strcmp(a, "--bus") == 0) {
            cfg.bus = value();
            if (!board_bus_name_ok(cfg.bus)) bad_usage("bad bus name", cfg.bus.c_str());
        } else if (strcmp(a, "--peer") == 0) {
            const char *v = value();
            if (!parse_peer(v, cfg)) bad_usage("bad --peer value (ID 0-7, block 1-4096)", v);
            peer_given = true;
        } else if (strcmp(a, "--fault") == 0) {
            cfg.faults.push_back(value());
        } else if (strcmp(a, "--trace") == 0) {
            cfg.trace_file = value();
        } else if (strcmp(a, "--settle") == 0) {
            const char *v = value();
            long ms;
            if (!parse_ms(v, &ms)) bad_usage("bad --settle value (milliseconds, 0-3600000)", v);
            con_set_settle_ms(ms);
        } else if (strcmp(a, "--stats") == 0) {
            want_stats = true;
        } else {
            bad_usage("unknown option", a);
        }
    }
    if (!peer_given && cfg.bus.empty()) cfg.peer_id = 2; // a bus of its own gets the peer

    std::string err;
    if (!board_open(cfg, &err)) {
        fprintf(stderr, "v16test: %s\n", err.c_str());
        exit(2);
    }
    if (want_stats) atexit(print_stats);
    set_real_mem(board_memory());
    set_port_backend(&simulated_board);
    con_open();
}
