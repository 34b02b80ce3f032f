// The run's verdict: what the program reported failed, for the exit status,
// the --stats report and the record the report files are written from
// (platform/run_record.h, platform/report.h).
//
// The program tells the platform where it already shows a result: a step or
// sequence check that failed, a wait ended by a key (the keyboard abort), a
// test's verdict, the end of an automatic-test pass, the end of a main-menu
// command. A key that stops a loop or a test that was running normally is the
// operator's stop, not a failure of the board: the abort it causes, and the
// FAIL that the stopped test then prints, are not counted as failures. A key
// that ends a wait which had waited for a long time (a step that was not
// coming, see con_key_ended_long_wait) counts as a failed step.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// ===== What a failed step showed =====
// The phase checker describes each step it reports: the phase and the name of
// its row in the phase table, the kind of failure, and every register of the
// dump as found, with the values the step accepts. The run's reports (--json,
// --junit) carry it; the screen shows the same values in the dump.

enum class StepFault : uint8_t {
    REGISTERS,   // the registers were not what the step accepts
    TIMEOUT,     // no device answered the selection or reselection
    KEY_ABORT,   // a key ended the wait for the step's interrupt
    PARITY,      // a parity error in the bytes the step took
    SEQUENCE,    // a sequence's own check, after its steps were judged
    NO_SUCH_STEP // the phase checker was asked for a phase it does not have
};

// A register of the dump. Each accepted value is judged under its mask (the
// bits the step looks at); a register the step does not judge has none.
struct StepRegister {
    const char *name; // snake_case: status, interrupt, sequence_step, ...
    uint16_t found;
    uint8_t bits; // 8, or 16 for the transfer count
    uint8_t n_expected;
    struct Accepted {
        uint16_t value, mask;
    } expected[4];
};

struct StepReport {
    int phase = -1;             // the phase checker's phase number; -1: none
    const char *step = nullptr; // the step's name; null when there is no such step
    StepFault fault = StepFault::SEQUENCE;
    StepRegister regs[14];
    uint8_t n_regs = 0;
    uint8_t fifo[32]; // the FIFO contents the dump read out
    uint8_t n_fifo = 0;
    std::string message; // a sequence's own check: what the screen said of it

    StepRegister *add(const char *name, uint16_t found, uint8_t bits = 8) {
        if (n_regs == sizeof regs / sizeof regs[0]) return nullptr;
        regs[n_regs] = StepRegister{name, found, bits, 0, {}};
        return &regs[n_regs++];
    }
};

// ===== The calls where a result becomes visible =====

// A step or sequence check reported a failure.
void outcome_step_failed(const StepReport &r = StepReport{});
// A sequence's own check failed (a reply it cannot take, a message it does
// not know): `message` is what the screen said of it.
void outcome_check_failed(const char *message);
// A key ended a wait of the phase checker.
void outcome_key_abort(const StepReport &r = StepReport{});
// A command ended with Check Condition (status byte `status_byte`): a
// report, not a failure.
void outcome_check_condition(uint8_t status_byte);
// The sense data a Request Sense read, `n` bytes of it.
void outcome_sense_data(const uint8_t *data, unsigned n);
// What the test now running found first in its own compare, as the screen
// shows it ("Counter value = 0000    expected 1000").
void outcome_test_found(const char *text);
// The first byte a data compare found different: where, what it was, and
// what it should have been. Also the test's finding, as outcome_test_found.
void outcome_miscompare(unsigned location, unsigned found, unsigned expected);
// A self-test or data test gave its verdict. `test` names it; `check` names
// what the test itself compares (a failure with no failed step is that).
void outcome_test_done(bool failed, const char *test = nullptr, const char *check = nullptr);
// An automatic-test pass starts; `tests` names the tests a whole pass runs,
// in order (so that those a pass never reached are reported).
void outcome_pass_begin(const char *const *tests = nullptr, int n_tests = 0);
void outcome_test_begin(const char *test); // a test of the pass starts
void outcome_pass_done();                  // it ended
void outcome_at_prompt();                  // the main menu waits for its key
void outcome_command_begin(int key = 0);   // a main-menu key was read

// The test setup in force, as the setup menu shows it.
struct RunSetup {
    int own_id, target_id;
    bool atn;
    int identify;
    int sync_offset, sync_period; // the period as the register holds it (x 40 ns)
    int block_size, timeout;
    bool parity, detail, burst;
};

// What the main menu knows of the command that ended.
struct CommandReport {
    bool failed = false; // scsi_error set
    int code = -1;       // the SCSI operation code it ran, -1 for none
    char direction = 0;  // 'r' or 'w' for a read or write, else 0
    uint32_t served = 0; // commands served in target mode since the start
    RunSetup before{};   // the setup when the command started
    RunSetup after{};    // and when it ended
};
void outcome_command_done(const CommandReport &c); // the command ended
// The platform ends the run at the target of the command now running
// (--passes, --duration): it counts as a command that ended by itself.
void outcome_command_reached_target();
// Target mode served a command; `served`: the count since the program
// started, as its counter line shows it.
void outcome_target_served(uint32_t served);
// The long command now running (the automatic test, the l loop, target
// mode), for --progress: false when none runs.
struct LiveCommand {
    int key;
    double elapsed_s;           // wall time since it started
    unsigned long done, failed; // passes and failed passes; commands (or
                                // commands served) and failed ones
};
bool outcome_live(LiveCommand *live);
// A bus reset reached the board while it was not in the middle of a command
// (at a menu, or waiting in target mode): reported, not a failure.
void outcome_idle_reset();

// The exit status for an end of the run (at q or at the end of the input):
// 0 when nothing failed, 1 otherwise. A command (or pass) still running is
// counted as one that ended.
int outcome_exit_status();

// Commands, failed commands and steps, automatic-test passes, bus resets seen
// while idle, for --stats.
void outcome_print(FILE *out);

// The status outcome_exit_status last gave, or the one a signal set;
// -1 before either.
int outcome_final_status();
// The run ends by signal `sig`: the command running is cut short.
void outcome_signal(int sig);
int outcome_signal_number(); // 0 when no signal ended the run
// The run ends with exit status `status` for a reason of the platform's
// (a shared bus damaged from outside, its memory gone): the command running
// is cut short by it, and `why` is what the reports say of it.
void outcome_abort(int status, const char *why);
// Why the run ended, when neither q nor the end of the input ended it (a
// signal, outcome_abort); empty otherwise.
const std::string &outcome_end_reason();

// For tests: forgets every count.
void outcome_reset();
