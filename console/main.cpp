// The program's entry and its main menu: initialise once, then draw the menu,
// run one command, recover the controller after a failed bus sequence, and
// wait for a key when the command asked for it, until the operator quits.
#include "hw/v14.h"
#include "platform/console.h"
#include "platform/outcome.h"
#include "platform/platform.h"
#include "platform/port.h"

// The menu key, read with echo. While the program waits here, an end of the
// input ends it normally.
static void read_menu_key() {
    con_at_main_prompt(true);
    cmd = uint8_t(getche());
    con_at_main_prompt(false);
}

// Asks until the key is 'r' or 'w' (lower case only).
static void ask_direction(const char *prompt) {
    do {
        cprintf("%s", prompt);
        looprw = uint8_t(getche());
    } while (looprw != 'r' && looprw != 'w');
}

// Read(6) or Write(6) of one block at logical block 256.
static void fill_rw_cdb() {
    cdb[0] = looprw == 'r' ? 0x08 : 0x0A;
    cdb[1] = 0x00;
    cdb[2] = 0x01;
    cdb[3] = 0x00;
    cdb[4] = 0x01;
    cdb[5] = 0x00;
}

// The start value of the d and i fills. Text that is not a hexadecimal number
// keeps the value typed last (0 before the first), whatever else has used j.
static int16_t fill_start;

static void fill_from_typed_start() {
    cprintf("\n Enter starting value in hex ? ");
    unsigned value = uint16_t(fill_start);
    char after = char(temp);
    int n = cscanf("%x%c", &value, &after);
    if (n >= 1) fill_start = int16_t(uint16_t(value));
    if (n >= 2) temp = uint8_t(after);
    j = fill_start;
    fillbuff(cmd, j);
}

// The main menu: one row per key, in the order drawn. Keys are case
// sensitive; q ends the program after its row's (empty) handler.
struct MenuItem {
    char key;
    const char *label;
    void (*run)();
};

static const MenuItem MENU[] = {
    {'b', "display buffer memory", dumpbuf},
    {'c', "DMA CDB into FIFO",
     [] {
         ask_direction("\nread or write ? ");
         if (bus_idle_check()) DMA_CDB(looprw);
     }},
    {'d', "init buffer with decrementing pattern", fill_from_typed_start},
    {'e', "execute an SCSI command",
     [] {
         scsi_menu();
         if (cmd_error) cprintf("\n   Unsupported Command !");
     }},
    {'f', "FIFO Test",
     [] {
         FIFO_Test();
         outcome_test_done(test_error != 0, FIFO_TEST_NAME, FIFO_TEST_CHECK);
         pause_flag = 1;
     }},
    {'i', "init buffer with incrementing pattern",
     [] {
         cprintf("\n Initialize memory buffer with an incrementing pattern");
         fill_from_typed_start();
     }},
    {'j', "fill buffer with alternating 0C 0D", [] { fillbuff('j', 0); }},
    {'l', "loop on read or write",
     [] {
         cprintf("Loop inifitely on a read or write\n");
         ask_direction("\nenter read or write ? ");
         fill_rw_cdb();
         if (!bus_idle_check()) return;
         // A key still waiting when the loop stops is left for the pause.
         // Scripted, the loop stops here, between two commands, and a
         // step's wait takes a key only when the step has stalled. A bus
         // reset held from between two commands is reported by the next
         // selection, and any other interrupt held then fails that command
         // before it reaches the bus (send_selection).
         con_loop(true);
         for (;;) {
             data_driver(looprw, 6, int16_t(parms.blksize));
             if (con_loop_kbhit()) break;
             if (scsi_error) break;
         }
         con_loop(false);
     }},
    {'o', "odd-byte and misaligned boundry test",
     [] {
         cprintf("\nOdd-byte and Misaligned Boundry test\n");
         ask_direction("\nread or write ? ");
         fill_rw_cdb();
         pause_flag = 1;
         if (bus_idle_check()) odd_byte(looprw, 6);
     }},
    {'q', "quit; exit this program", [] {}},
    {'R', "Reset SCSI bus", [] { reset_scsi_bus(1); }},
    {'s', "setup menu", setup},
    {'t', "target mode",
     [] {
         target_mode();
         if (scsi_error) {
             cprintf("\n\nhit any key to continue");
             getch();
         } else {
             // However target mode ended, the controller may still hold what
             // it was in the middle of: an armed selection, a served command's
             // count, the bytes of a selection it did not serve. A failure is
             // recovered below; otherwise start it afresh here.
             initV14();
         }
     }},
    {'x', "Transfer Counter Test",
     [] {
         x_count_test();
         outcome_test_done(test_error != 0, X_COUNT_TEST_NAME, X_COUNT_TEST_CHECK);
     }},
    {'4', "Automatic Test", test_driver},
};

// The setup as the reports show it.
static RunSetup setup_now() {
    return RunSetup{parms.mid,           parms.tid,           parms.atn == 'y',  parms.msg_byte,
                    parms.sync_offset,   parms.sync_period,   parms.blksize,     parms.timeout,
                    parms.parity == 'y', parms.detail == 'y', parms.burst == 'y'};
}

// What the command just run ran: its SCSI operation code and direction.
static CommandReport command_report(const RunSetup &before) {
    CommandReport r{scsi_error != 0, -1, 0, iocount, before, setup_now()};
    if (cmd == 'e' && !cmd_error) r.code = scsicmd;
    if (cmd == 'l' || cmd == 'c' || cmd == 'o') {
        r.direction = char(looprw);
        r.code = looprw == 'r' ? 0x08 : 0x0A;
    }
    return r;
}

static void draw_menu() {
    cprintf("\n\n DMA start address = %06lX", static_cast<unsigned long>(abs_adrs));
    cprintf("\n\n     ************************ V16 AT Board Test Menu ************************\n");
    for (const MenuItem &m : MENU)
        cprintf("\n  %c .................... %s", m.key, m.label);
    cprintf("\n\n ? ");
}

// The row of a menu key, null for a key the menu does not have.
static const MenuItem *menu_item(uint8_t key) {
    for (const MenuItem &m : MENU)
        if (uint8_t(m.key) == key) return &m;
    return nullptr;
}

int main(int argc, char **argv) {
    platform_start(argc, argv);
    init();
    for (;;) {
        clrscr();
        scsi_error = 0;
        draw_menu();
        read_menu_key();
        const MenuItem *item;
        while (!(item = menu_item(cmd))) {
            cprintf("\n\nInvalid response.  Enter a case sensitive letter ");
            cprintf("from the menu.\n\n ? ");
            read_menu_key();
        }

        const RunSetup before = setup_now();
        item->run();
        if (cmd != 'q') outcome_command_done(command_report(before));

        // A failed bus sequence leaves the bus and the controller in an
        // unknown state: reset the bus twice and reprogram the controller.
        if (scsi_error) reset_scsi_bus(2);
        if (pause_flag) {
            cprintf("\nhit any key to return to main menu");
            temp = uint8_t(getch());
            pause_flag = 0;
        }
        if (cmd == 'q') return outcome_exit_status();
    }
}
