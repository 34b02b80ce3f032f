// The program's entry and its main menu: initialise once, then draw the menu,
// run one command, recover the controller after a failed bus sequence, and
// wait for a key when the command asked for it, until the operator quits.
#include "hw/v14.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/port.h"

static void draw_menu() {
    cprintf("\n\n DMA start address = %06lX", static_cast<unsigned long>(abs_adrs));
    cprintf("\n\n     ************************ V16 AT Board Test Menu ************************\n");
    cprintf("\n  b .................... display buffer memory");
    cprintf("\n  c .................... DMA CDB into FIFO");
    cprintf("\n  d .................... init buffer with decrementing pattern");
    cprintf("\n  e .................... execute an SCSI command");
    cprintf("\n  f .................... FIFO Test");
    cprintf("\n  i .................... init buffer with incrementing pattern");
    cprintf("\n  j .................... fill buffer with alternating 0C 0D");
    cprintf("\n  l .................... loop on read or write");
    cprintf("\n  o .................... odd-byte and misaligned boundry test");
    cprintf("\n  q .................... quit; exit this program");
    cprintf("\n  R .................... Reset SCSI bus");
    cprintf("\n  s .................... setup menu");
    cprintf("\n  t .................... target mode");
    cprintf("\n  x .................... Transfer Counter Test");
    cprintf("\n  4 .................... Automatic Test");
    cprintf("\n\n ? ");
}

static bool menu_key_valid(uint8_t key) {
    switch (key) {
    case 'b':
    case 'c':
    case 'd':
    case 'e':
    case 'f':
    case 'i':
    case 'j':
    case 'l':
    case 'o':
    case 'q':
    case 'R':
    case 's':
    case 't':
    case 'x':
    case '4': return true;
    default: return false;
    }
}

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

static void run_command() {
    switch (cmd) {
    case 'b': dumpbuf(); break;
    case 'c':
        ask_direction("\nread or write ? ");
        DMA_CDB(looprw);
        break;
    case 'd': fill_from_typed_start(); break;
    case 'e':
        scsi_menu();
        if (cmd_error) cprintf("\n   Unsupported Command !");
        break;
    case 'f':
        FIFO_Test();
        pause_flag = 1;
        break;
    case 'i':
        cprintf("\n Initialize memory buffer with an incrementing pattern");
        fill_from_typed_start();
        break;
    case 'j': fillbuff('j', 0); break;
    case 'l':
        cprintf("Loop inifitely on a read or write\n");
        ask_direction("\nenter read or write ? ");
        fill_rw_cdb();
        // A key still waiting when the loop stops is left for the pause.
        for (;;) {
            data_driver(looprw, 6, int16_t(parms.blksize));
            if (kbhit()) break;
            if (scsi_error) break;
        }
        break;
    case 'o':
        cprintf("\nOdd-byte and Misaligned Boundry test\n");
        ask_direction("\nread or write ? ");
        fill_rw_cdb();
        pause_flag = 1;
        odd_byte(looprw, 6);
        break;
    case 'q': break;
    case 'R':
        outportb(0x103, 0x03); // reset SCSI bus
        initV14();
        break;
    case 's': setup(); break;
    case 't':
        target_mode();
        if (scsi_error) {
            cprintf("\n\nhit any key to continue");
            getch();
        }
        break;
    case 'x': x_count_test(); break;
    case '4': test_driver(); break;
    }
}

int main(int argc, char **argv) {
    platform_start(argc, argv);
    init();
    for (;;) {
        clrscr();
        scsi_error = 0;
        draw_menu();
        read_menu_key();
        while (!menu_key_valid(cmd)) {
            cprintf("\n\nInvalid response.  Enter a case sensitive letter ");
            cprintf("from the menu.\n\n ? ");
            read_menu_key();
        }

        run_command();

        // A failed bus sequence leaves the bus and the controller in an
        // unknown state: reset the bus twice and reprogram the controller.
        if (scsi_error) {
            outportb(0x103, 0x03);
            outportb(0x103, 0x03);
            initV14();
        }
        if (pause_flag) {
            cprintf("\nhit any key to return to main menu");
            temp = uint8_t(getch());
            pause_flag = 0;
        }
        if (cmd == 'q') return 0;
    }
}
