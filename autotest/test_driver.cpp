// The automatic test: pass after pass of the controller self-tests and the
// initiator data tests, alternating selection with and without ATN.
#include "hw/v14.h"
#include "platform/console.h"
#include "platform/outcome.h"
#include "platform/port.h"

// Asks whether to go on after a failed test; other keys ask again.
// Returns false when the operator quits.
static bool continue_after_failure() {
    for (;;) {
        cprintf("\n\nspace bar to continue or q to quit");
        temp = uint8_t(getch());
        if (temp == ' ') return true;
        if (temp == 'q' || temp == 'Q') return false;
    }
}

// A failed bus sequence leaves the controller (and the target) in the middle
// of a connection; the next test starts from a reset bus and a freshly
// programmed controller, as a command of the main menu does.
static void recover() {
    reset_scsi_bus(2);
    scsi_error = 0;
}

void test_driver() {
    uint32_t pass_count = 0;
    test_error = 0;
    parms.detail = 'n';

    // The tests after which a failure lets the operator continue or quit,
    // with their names and what each compares, for the reports.
    struct Test {
        void (*run)();
        const char *name, *check;
    };
    static const Test prompted_tests[] = {
        {FIFO_Test, FIFO_TEST_NAME, FIFO_TEST_CHECK},
        {x_count_test, X_COUNT_TEST_NAME, X_COUNT_TEST_CHECK},
        {asynch_test, "asynchronous data test", "Data In not equal to Data Out"},
        {dma_cdb_test, "command block by DMA test", "Data In not equal to Data Out"},
        {odd_test, "odd-byte test", "Data In not equal to Data Out"},
    };
    static const char SYNCH_TEST_NAME[] = "synchronous data test";
    // Every test of a pass, in order, for the reports.
    static const char *const pass_tests[] = {prompted_tests[0].name, prompted_tests[1].name,
                                             prompted_tests[2].name, prompted_tests[3].name,
                                             prompted_tests[4].name, SYNCH_TEST_NAME};

    for (;;) {
        outcome_pass_begin(pass_tests, int(sizeof pass_tests / sizeof pass_tests[0]));
        clrscr();
        cprintf("\n\n*+*+*+*+*+*+*+*+*+*+*+*+*+*  70V16 Automatic Test "
                "*+*+*+*+*+*+*+*+*+*+*+*+*+*");
        cprintf("\n\npass count      = %12lu d", static_cast<unsigned long>(pass_count));
        cprintf("\nSelect with ATN = ");
        cprintf("%s", parms.atn == 'n' ? "No\n\n" : "Yes\n\n");
        // Identify with disconnect privilege: the target disconnects and
        // reselects around every read and write.
        parms.msg_byte = 0xC0;
        if (pass_count == 0 && !bus_idle_check()) return;

        for (const Test &test : prompted_tests) {
            outcome_test_begin(test.name);
            test.run();
            outcome_test_done(test_error != 0, test.name, test.check);
            if (!test_error) continue;
            if (!continue_after_failure()) {
                pause_flag = 0;
                return;
            }
            if (scsi_error) recover();
        }
        outcome_test_begin(SYNCH_TEST_NAME);
        synch_test(); // a failure here ends the run
        outcome_test_done(test_error != 0, SYNCH_TEST_NAME, "Data In not equal to Data Out");

        pass_count++;
        outcome_pass_done();
        parms.atn = parms.atn == 'y' ? 'n' : 'y';
        if (pass_count == 0 || test_error) {
            cprintf("\n\n\n All tests complete");
            pause_flag = 1;
            return;
        }
    }
}
