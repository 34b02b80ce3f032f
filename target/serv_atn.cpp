// Target side of a synchronous transfer request: receives the initiator's
// message-out bytes, checks the request, programs the synchronous registers
// and answers with the request unchanged.
#include <cstdio>
#include <cstring>

#include "hw/v14.h"
#include "platform/console.h"
#include "platform/outcome.h"
#include "platform/port.h"

namespace {

// Period in nanoseconds (factor x 4) to Synchronous Transfer Period register
// value. Each entry covers the periods above the previous bound up to its own
// bound; bands are 40 ns wide except 724-800 ns, which is 80 ns wide.
struct PeriodBand {
    int max_ns;
    uint16_t reg;
};
const PeriodBand period_table[] = {
    {240, 5},  {280, 6},  {320, 7},  {360, 8},  {400, 9},   {440, 10}, {480, 11},
    {520, 12}, {560, 13}, {600, 14}, {640, 15}, {680, 16},  {720, 17}, {800, 18},
    {840, 19}, {880, 20}, {920, 21}, {960, 22}, {1000, 23},
};

// Period range that the table covers and the largest offset the board takes.
constexpr int PERIOD_MIN_NS = 200;
constexpr int PERIOD_MAX_NS = 1000;
constexpr int OFFSET_MAX = 16;

uint16_t period_register(int period_ns) {
    for (const PeriodBand &b : period_table)
        if (period_ns <= b.max_ns) return b.reg;
    return period_table[sizeof period_table / sizeof period_table[0] - 1].reg;
}

} // namespace

void serv_ATN() {
    if (parms.detail == 'y') cprintf("\nMessage Out ... ");
    do {
        outportb(0x103, 0x28); // receive message
        isr(57);
    } while (!scsi_error && (intstat & 0x10));
    if (scsi_error) return;
    if (parms.detail == 'y') cprintf("complete");

    // Bus ID, identify, then the message itself from position 2.
    fifo_flags = inportb(0x107) & 0x1F;
    uint16_t n = fifo_flags > 16 ? 16 : fifo_flags;
    for (uint16_t k = 0; k < n; k++)
        SDTR_in[k] = inportb(0x102);

    if (SDTR_in[2] != 0x01 || SDTR_in[3] != 0x03 || SDTR_in[4] != 0x01) {
        cprintf("\n  ERROR! Unsuported Message ");
        char why[80] = "Unsupported Message";
        for (uint16_t k = 0; k < n; k++) {
            cprintf("%02X ", SDTR_in[k]);
            size_t at = strlen(why);
            snprintf(why + at, sizeof why - at, " %02X", SDTR_in[k]);
        }
        scsi_error = 1;
        outcome_check_failed(why);
        return;
    }

    int period = SDTR_in[5] * 4;
    int offset = SDTR_in[6];
    if (parms.detail == 'y') {
        cprintf("\n  SDTR Message received");
        for (int k = 2; k <= 6; k++)
            cprintf(" %02X", SDTR_in[k]);
        cprintf("\n  Period = %d  Offset = %d", period, offset);
    }
    if (period < PERIOD_MIN_NS || period > PERIOD_MAX_NS) {
        const char why[] = "Period out of range (200 ns minimum 1000 ns maximum)";
        cprintf("\n  ERROR! %s", why);
        scsi_error = 1;
        outcome_check_failed(why);
        return;
    }
    if (offset > OFFSET_MAX) {
        const char why[] = "Offset out of range (zero minimum 16 maximum)";
        cprintf("\n  ERROR! %s", why);
        scsi_error = 1;
        outcome_check_failed(why);
        return;
    }

    // Offset 0 means asynchronous: the period register keeps its setting.
    // The registers change before the answer goes out: an exchange cut short
    // after this ends in a failure, whose bus reset ends the agreement.
    parms.sync_offset = uint16_t(offset);
    if (offset != 0) parms.sync_period = period_register(period);
    set_agreement(parms.sync_period, parms.sync_offset);
    if (parms.detail == 'y') {
        cprintf("\n  Synchronous Transfer Period register set to %d", parms.sync_period);
        cprintf("\n  Synchronous Offset register set to %d", parms.sync_offset);
        cprintf("\nMessage In; SDTR message ... ");
    }

    // The answer repeats the request exactly.
    for (int k = 0; k < 5; k++)
        SDTR_out[k] = SDTR_in[k + 2];
    for (int k = 0; k < 5; k++)
        outportb(0x102, SDTR_out[k]); // FIFO: the answer
    outportb(0x103, 0x20);            // send message
    isr(55);
    if (scsi_error) return;

    if (parms.detail == 'y') cprintf("\nDisconnnect\n");
    outportb(0x103, 0x27); // disconnect
}
