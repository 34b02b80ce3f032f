// The bus trace: every signal change of the SCSI bus as a VCD file, timed in
// simulated bus time (1 ns units), for a waveform viewer such as GTKWave.
//
// Each byte is drawn as its REQ/ACK handshake: REQ rises with the data, ACK
// follows half a byte time later, both fall by the end of the byte time.
// Selection shows as SEL, then BSY; a bus reset as an RST pulse. On a shared
// bus the trace shows the activity that this program's board took part in
// while it ran the bus.
#include "sim/trace.h"

#include <cstdio>

#include "sim/sim.h"

bool trace_enabled;

static FILE *vcd;        // the trace file, or null
static uint64_t last_ns; // time of the last change written
static int shown[11];    // last value written per signal, -1 before the first

// Signal identifiers, in the order of the declarations below.
enum { BSY, SEL, ATN, MSG, CD, IO, REQ, ACK, RST, DATA, PARITY, SIGNALS };
static const char *const names[SIGNALS] = {"BSY", "SEL", "ATN", "MSG",  "CD",    "IO",
                                           "REQ", "ACK", "RST", "DATA", "PARITY"};

static void at(uint64_t t) {
    if (t < last_ns) t = last_ns;
    if (t != last_ns) fprintf(vcd, "#%llu\n", (unsigned long long)t);
    last_ns = t;
}

static void set(int sig, int v) {
    if (shown[sig] == v) return;
    shown[sig] = v;
    if (sig == DATA) {
        fputc('b', vcd);
        for (int bit = 7; bit >= 0; bit--)
            fputc('0' + ((v >> bit) & 1), vcd);
        fprintf(vcd, " %c\n", '!' + sig);
    } else {
        fprintf(vcd, "%d%c\n", v, '!' + sig);
    }
}

bool trace_open(const char *path) {
    vcd = fopen(path, "w");
    if (!vcd) return false;
    fprintf(vcd, "$timescale 1ns $end\n$scope module scsi $end\n");
    for (int k = 0; k < SIGNALS; k++)
        fprintf(vcd, "$var wire %d %c %s $end\n", k == DATA ? 8 : 1, '!' + k, names[k]);
    fprintf(vcd, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    for (int k = 0; k < SIGNALS; k++) {
        shown[k] = -1;
        set(k, 0);
    }
    fprintf(vcd, "$end\n");
    last_ns = 0;
    trace_enabled = true;
    return true;
}

void trace_close() {
    if (!vcd) return;
    fclose(vcd);
    vcd = nullptr;
    trace_enabled = false;
}

void trace_bus(const Sim &s) {
    if (!vcd) return;
    const BusState &b = s.bus;
    at(s.bus_ns);
    set(BSY, b.busy);
    set(ATN, b.atn);
    set(MSG, b.busy && (b.phase & 4) ? 1 : 0);
    set(CD, b.busy && (b.phase & 2) ? 1 : 0);
    set(IO, b.busy && (b.phase & 1) ? 1 : 0);
}

void trace_select(const Sim &s, uint64_t ns) {
    if (!vcd) return;
    at(s.bus_ns - ns);
    set(SEL, 1);
    at(s.bus_ns - ns / 2);
    set(BSY, 1);
    at(s.bus_ns);
    set(SEL, 0);
}

void trace_reset(const Sim &s, uint64_t ns) {
    if (!vcd) return;
    at(s.bus_ns - ns);
    set(RST, 1);
    at(s.bus_ns);
    set(RST, 0);
}

static int odd_parity(uint8_t v) {
    int ones = __builtin_popcount(v);
    return (ones & 1) ? 0 : 1; // the parity bit makes the count of ones odd
}

void trace_byte(const Sim &s, uint8_t byte, bool parity_bad, uint64_t ns) {
    if (!vcd) return;
    uint64_t t = s.bus_ns;
    at(t);
    set(DATA, byte);
    set(PARITY, odd_parity(byte) ^ (parity_bad ? 1 : 0));
    set(REQ, 1);
    at(t + ns / 2);
    set(ACK, 1);
    at(t + ns * 3 / 4);
    set(REQ, 0);
    at(t + ns);
    set(ACK, 0);
}
