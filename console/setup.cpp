// The setup menu: shows the test parameters, changes one at a time and
// writes each change to the controller at once.
#include "hw/v14.h"
#include "platform/console.h"
#include "platform/port.h"

// A yes/no field holds whatever key was typed; a key without a printable
// character (Enter, for one) is shown as '?' so that it cannot upset the menu.
static int shown(uint16_t key) {
    return key >= 0x20 && key < 0x7F ? int(key) : '?';
}

// The answer to a yes/no item that stores its key: Y and N count as y and n,
// so that the menu never shows Y for a setting that is off; any other key is
// stored as typed.
static uint16_t yes_no_key() {
    uint8_t key = uint8_t(getche());
    if (key == 'Y') return 'y';
    if (key == 'N') return 'n';
    return key;
}

// Reads a decimal number into a field; a negative entry becomes its 16-bit
// two's complement. Text that is not a number leaves the field as it was
// (the console discards the rest of the line).
// Reads a decimal number and returns it whole, so that a bound is judged on
// what was typed, not on its low 16 bits (65546 is not 10); text that is not
// a number leaves the field's value.
static long read_decimal(uint16_t field) {
    long value = field;
    char after = char(temp);
    int n = cscanf("%ld%c", &value, &after);
    if (n >= 2) temp = uint8_t(after);
    return n >= 1 ? value : long(field);
}

static void read_hex(uint16_t &field) {
    unsigned value = field;
    char after = char(temp);
    int n = cscanf("%x%c", &value, &after);
    if (n >= 1) field = uint16_t(value);
    if (n >= 2) temp = uint8_t(after);
}

// Asks for a decimal value until the number typed lies within lo..hi;
// the second and later questions may use a prompt of their own.
static void read_bounded(uint16_t &field, uint16_t lo, uint16_t hi, const char *prompt,
                         const char *again) {
    cprintf("%s", prompt);
    long value = read_decimal(field);
    while (value < lo || value > hi) {
        cprintf("%s", again);
        value = read_decimal(field);
    }
    field = uint16_t(value);
}

static void write_config1() {
    outportb(0x108, uint8_t(parms.mid | (parms.parity == 'y' ? 0x10 : 0x00)));
}

static void draw_setup() {
    clrscr();
    cprintf("\n\n     **************************** Set-Up Menu ****************************\n");
    cprintf("\n  a - select with ATN ....................    %c", shown(parms.atn));
    cprintf("\n  b - block size ......................... %04X", unsigned(parms.blksize));
    cprintf("\n  c - Check Parity .......................    %c", shown(parms.parity));
    cprintf("\n  d - Detailed Messages to CRT ...........    %c", shown(parms.detail));
    cprintf("\n  i - ID message byte ....................   %02X", unsigned(parms.msg_byte));
    cprintf("\n  m - My ID ..............................   %02X", unsigned(parms.mid));
    cprintf("\n  o - synchronous offset .................   %2d", int(parms.sync_offset));
    cprintf("\n  p - synchronous transfer period ........   %2d", int(parms.sync_period));
    cprintf("\n  q - Exit this menu");
    cprintf("\n  r - Timeout register value..............   %3d", int(parms.timeout));
    cprintf("\n  t - Target ID ..........................    %d", int(parms.tid));
    cprintf("\n  8 - DMA Burst mode......................    %c", shown(parms.burst));
    cprintf("\n\n ? ");
}

static bool setup_key_valid(uint8_t key) {
    switch (key) {
    case 'a':
    case 'b':
    case 'c':
    case 'd':
    case 'i':
    case 'm':
    case 'o':
    case 'p':
    case 'q':
    case 'r':
    case 't':
    case '8': return true;
    default: return false;
    }
}

void setup() {
    for (;;) {
        draw_setup();
        setup_cmd = uint8_t(getche());
        while (!setup_key_valid(setup_cmd)) {
            cprintf("Invalid response.  Enter a case sensitive letter ");
            cprintf("from the menu.\n ? ");
            setup_cmd = uint8_t(getche());
        }

        switch (setup_cmd) {
        case 'a':
            do {
                cprintf("\n Select with Attention  (y/n) ?");
                parms.atn = uint16_t(uint8_t(getche()));
            } while (parms.atn != 'y' && parms.atn != 'n');
            if (parms.atn == 'y') {
                cprintf("\n ID Message byte in hex ?");
                read_hex(parms.msg_byte);
            }
            break;
        case 'b':
            // Only sizes that every transfer, fill, dump and compare can use
            // (see BLKSIZE_MIN and BLKSIZE_MAX): even, within the bounds.
            cprintf("\n New Block Size in decimal ? ");
            for (long size = read_decimal(parms.blksize);; size = read_decimal(parms.blksize)) {
                if (size >= BLKSIZE_MIN && size <= BLKSIZE_MAX && !(size & 1)) {
                    parms.blksize = uint16_t(size);
                    break;
                }
                cprintf("\n New Block Size in decimal (%u-%u, even) ? ", unsigned(BLKSIZE_MIN),
                        unsigned(BLKSIZE_MAX));
            }
            outportb(0x100, uint8_t(parms.blksize & 0xFF));
            outportb(0x101, uint8_t(parms.blksize >> 8));
            break;
        case 'c':
            cprintf("\n Enable automatic Parity Checking ? ");
            parms.parity = yes_no_key();
            write_config1();
            break;
        case 'd':
            cprintf("\n Verbose mode during SCSI (y/n) ? ");
            temp = uint8_t(getche());
            if (temp == 'y' || temp == 'n')
                parms.detail = temp;
            else if (temp == 'Y')
                parms.detail = 'y';
            else if (temp == 'N')
                parms.detail = 'n';
            else
                cprintf("\n\nDetail setting not changed");
            break;
        case 'i':
            cprintf("\nnew ID Message Byte in hex ? ");
            read_hex(parms.msg_byte);
            break;
        case 'm':
            // Config 1 holds the ID in its low three bits; a larger number
            // would set the bits beside it.
            read_bounded(parms.mid, 0, 7, "\n New ID of this machine in decimal ? ",
                         "\n New ID of this machine in decimal (0-7) ? ");
            write_config1();
            break;
        case 'o': {
            const char *prompt = "\nnew synchronous offset in decimal (0-15) ? ";
            read_bounded(parms.sync_offset, 0, 15, prompt, prompt);
            // The operator forces the mode: in force at once, until the next
            // bus reset or negotiation.
            agreement.sync_offset = parms.sync_offset;
            outportb(0x107, uint8_t(agreement.sync_offset));
            name_agreement();
            break;
        }
        case 'p': {
            const char *prompt = "\n new Synchronous Period in decimal (4-35) ? ";
            read_bounded(parms.sync_period, 4, 35, prompt, prompt);
            agreement.sync_period = parms.sync_period;
            outportb(0x106, uint8_t(agreement.sync_period));
            name_agreement();
            break;
        }
        case 'q': return;
        case 'r':
            // The register takes one byte: a larger value would be shown as
            // typed while the register got its low byte.
            read_bounded(parms.timeout, 0, 255,
                         "\nNew decimal value to be loaded into Timeout register ?",
                         "\nNew decimal value to be loaded into Timeout register (0-255) ?");
            outportb(0x105, uint8_t(parms.timeout));
            break;
        case 't': {
            const char *prompt = "\nnew Target ID in decimal (0-7) ? ";
            read_bounded(parms.tid, 0, 7, prompt, prompt);
            outportb(0x104, uint8_t(parms.tid));
            // An agreement holds with the device it was made with: the
            // one made with the new ID (asynchronous if none) is in force.
            use_agreement_with_tid();
            break;
        }
        case '8': {
            cprintf("\nEnable DMA Burst Mode ? ");
            parms.burst = yes_no_key();
            write_burst_bits();
            break;
        }
        }
    }
}
