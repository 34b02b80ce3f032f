// This program's board on the simulated bus: the chip and DMA controller
// behind the ports, the board's memory, and what else is on the bus.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct BoardConfig {
    std::string bus;                 // shared bus name; empty: a bus of this board alone
    int peer_id = -1;                // built-in peer's SCSI ID, -1 none
    uint16_t peer_blksize = 512;     // its block size
    std::vector<std::string> faults; // injected faults, by name
    std::string trace_file;          // VCD bus trace, empty for none; its name in messages
    int trace_fd = -1;               // where it is written (the board closes it)
};

struct Slot;

// A fault that --fault can inject: its name, its help text, and what it does.
struct FaultInfo {
    const char *name;
    const char *what;               // one line of --help
    void (*arm_board)(Slot &board); // sets a fault of this board's chip or DMA; null for a peer's
    uint16_t peer_fault;            // otherwise the built-in peer's one-shot fault (PF_*)
};
extern const FaultInfo board_faults[];
extern const int board_fault_count;

// Checks a shared bus name: letters, digits, '-' and '_', 1 to 32 of them.
bool board_bus_name_ok(const std::string &name);

// Attaches the board; on failure returns false with a message in *err,
// having left nothing behind on the bus. A shared bus object found at the
// name is checked before it is used (owner, mode, kind of file, size, magic
// number, layout version, contents), each lock is waited for at most about
// a second, and an object that fails is refused, never re-initialised.
bool board_open(const BoardConfig &cfg, std::string *err);
// Detaches it, releasing everything it held on the bus, removing the bus if
// it was the last, and closing the trace file (also run at exit).
void board_close();
// A function run now and then while the board waits for the bus lock (the
// console's signal check, so that a signal still ends a waiting program).
// With `keys`, in a port access that cannot fail and has waited past 100 ms
// for a live holder, it also tests the keyboard: a key waiting (true) ends
// the run with status 1, through the exit path, so that no key is ignored.
void board_set_wait_hook(bool (*hook)(bool keys));
// A function run just before the board ends the run itself (a bus object
// damaged from outside: status 2; a key while another program holds the
// bus: status 1), with the status and what was said on standard error.
void board_set_exit_hook(void (*hook)(int status, const char *why));

// Set while the trace file is being written: a SIGPIPE then means that the
// reader of a trace FIFO went away, a failed write of the trace.
#include <csignal>
extern volatile sig_atomic_t board_trace_writing;
// Set by a signal that cuts the way out short: a trace write blocked on a
// reader that does not read gives up (a failed write) instead of waiting on.
extern volatile sig_atomic_t board_trace_give_up;

// Lists the user's shared buses with their size and the processes using
// them; returns the exit status.
int board_list_buses(FILE *out);
// Removes the shared bus `name` if no live process uses it; returns the exit
// status (0 removed, 1 none there, 2 refused), with a message.
int board_remove_bus(const std::string &name);

// Warnings the board gave on standard error (a doubled SCSI ID), one a line,
// that have not been taken yet for the screen.
std::string board_take_notices();

// Called by the program's SIGBUS handler: whether `addr` lies in the shared
// bus object's mapping, whose file lost the memory behind it (truncated by
// something else). The page is then replaced by zeros, so that the access
// ends, and it is said once on standard error; the program is expected to
// end through its exit path (status 2) at once. Async-signal-safe.
bool board_memory_fault(void *addr);

// Time in which another program on this board's shared bus waited for a
// processor, since this program first looked, in ns: per look, the largest
// growth of any one program's run delay (0 alone on a bus). It only grows:
// a program that leaves takes nothing back. A board whose step waits for
// another program's board cannot move while that program waits.
long board_others_not_run_ns();
// The run delay (time spent waiting for a processor, ns) in a process's
// /proc/PID/schedstat opened at `fd`; -1 when it cannot be read (the
// process has ended, or the kernel keeps none).
long board_run_delay_ns(int fd);

uint8_t board_in(uint16_t port);
void board_out(uint16_t port, uint8_t value);
uint8_t *board_memory(); // the board's 1 MB of real-mode memory

// Commands, bytes and bus time of this board's data phases, per direction.
void board_print_stats(FILE *out);
struct BoardDataStats {
    uint64_t commands, bytes, ns; // as DataStats: commands, data bytes, simulated bus time
};
struct BoardStats {
    uint64_t bus_ns; // simulated time of the bus
    BoardDataStats in, out;
};
// The same figures; false when the board is not on a bus.
bool board_stats(BoardStats *out);
// After board_close: whether the trace file, if there is one, was written
// whole (if not, the program ends with status 1).
bool board_trace_ok();
