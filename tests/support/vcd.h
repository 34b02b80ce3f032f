// Bus traces in tests: a writer for small hand-made VCD files of the SCSI
// bus, a reader of VCD changes, and the logic-analyser tools run on them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The lines of the cable in the trace's order (1 = asserted).
enum VcdLine { DB0 = 0, DBP = 8, BSY, SEL, ATN, MSG, CD, IO, REQ, ACK, RST, VCD_LINES };

// Builds a trace of the bus, line by line, in 1 ns steps. The helpers draw
// the standard's sequences; tests break them on purpose where they need to.
class VcdWriter {
  public:
    VcdWriter();
    void initial(int line, int v); // a level the capture starts with, before any change
    void at(uint64_t t);           // moves time forward to t
    void wait(uint64_t ns);        // moves time forward by ns
    void set(int line, int v);
    void data(uint8_t v);     // data lines with odd parity
    void data_bad(uint8_t v); // data lines with wrong parity
    void release_data();

    void arbitrate(uint8_t ids);               // BSY with each ID's bit, 2.4 us
    void select(int init, int targ, bool atn); // after arbitration won by init
    void reselect(int targ, int init);         // after arbitration won by targ
    // The target sets the phase lines (leaving message out, the initiator
    // has let go of ATN) and waits a bus settle delay, and a data release
    // delay before it when I/O rises.
    void phase(int msg_cd_io);
    void byte(uint8_t v, bool parity_ok = true); // an asynchronous handshake
    // REQ `setup` ns after now, then ACK, REQ negated and ACK negated, 50 ns
    // apart: the handshake of byte() on the data lines as they are.
    void handshake(uint64_t setup);
    void bytes(const std::vector<uint8_t> &v);
    void bus_free();
    // The file, ending with a timestamp after the last change; active_low
    // inverts every level, as the lines of a real cable read. With step_ns
    // above 1 the file is sampled as an analyser at that period takes it:
    // each change at the first sample at or after it.
    std::string text(bool active_low = false, uint64_t step_ns = 1);
    bool save(const std::string &path);

  private:
    std::string body_;
    uint64_t now_ = 0, last_ = 0;
    int level_[VCD_LINES] = {};
    int initial_[VCD_LINES] = {};
    int phase_ = -1;
};

struct VcdChange {
    uint64_t t;
    std::string name;
    int v;
    bool operator==(const VcdChange &o) const { return t == o.t && name == o.name && v == o.v; }
};

// Reads the one-bit signals of a VCD file: their names, every change after
// the initial values (changes to the value a signal already has left out),
// and the last timestamp. Time is converted to ns. False if it cannot parse.
bool vcd_read(const std::string &path, std::vector<std::string> *names,
              std::vector<VcdChange> *changes, uint64_t *end_ns, std::string *why);

// Runs a shell command; returns its exit status and its output (with stderr).
int run_shell(const std::string &cmd, std::string *out);

// Decodes a trace with the SCSI decoder through sigrok-cli: the annotation
// texts in order, without the single bytes and the phases.
std::vector<std::string> scsi_decode(const std::string &vcd_path, const std::string &options = "");
// The warnings among decoded lines: protocol ("Warning: ...") and timing
// ("Timing: ...").
std::vector<std::string> warnings_in(const std::vector<std::string> &lines);
// Every piece is found at the start of a line, in order (each line used once).
bool lines_in_order(const std::vector<std::string> &lines, const std::vector<std::string> &pieces);
std::string joined(const std::vector<std::string> &lines);
// A file name in the temporary folder, unique to this process.
std::string temp_path(const std::string &name);
