// What an operator does at the program's menus, for the end-to-end tests: the
// texts the program waits at, and the key sequences of the common chores. Each
// helper that takes `other` keeps reading that second program's output while
// it waits, so that a busy board never blocks on a full pipe.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "tests/support/session.h"

// The prompt of the main, setup and SCSI command menus.
inline constexpr char PROMPT[] = "\n\n ? ";
// The pause after a command or test, before the main menu comes back.
inline constexpr char PAUSE[] = "\nhit any key to return to main menu";
// The end of a command that completed with good status.
inline constexpr char GOOD_END[] = "\nStatus and Message ... good\nDisconnected\n";
// Target mode's screen as it starts waiting for selection.
inline constexpr char TARGET_MODE[] = "\n\n     Target Mode\nhit any key to Exit";
// The automatic test's prompt after a failed test, and its end.
inline constexpr char CONTINUE[] = "\n\nspace bar to continue or q to quit";
inline constexpr char ALL_DONE[] = "\n\n\n All tests complete";

// Waits for text from s while other (if any) is read too.
bool expect_draining(Session &s, Session *other, const std::string &text, int timeout_ms = 10000);

// Opens the setup menu at the main menu's prompt, answers each item's
// question (item key, answer keys), and leaves it.
void setup(Session &s, const std::vector<std::pair<std::string, std::string>> &items,
           Session *other = nullptr);

// Turns selection with ATN on with the given identify message (hex).
void select_with_atn(Session &s, const std::string &identify, Session *other = nullptr);

// Runs one code of the SCSI command menu and waits for the pause after it;
// the command's output is then the screen.
void scsi_command(Session &s, const std::string &code, Session *other = nullptr);

// Quits at the main menu's prompt and expects the exit status: 0 when nothing
// failed in the run, 1 after a failure.
void quit(Session &s, Session *other = nullptr, int status = 0);

// Removes the shared bus of that name, which the last board to leave would
// have removed; for a test whose boards were killed.
void remove_bus(const std::string &name);

// The counter line that target mode prints after each command it served.
std::string iocount_line(unsigned long n);

// The last count that target mode printed, 0 if none; its hexadecimal and
// decimal halves must agree.
unsigned long last_iocount(const Session &s);
