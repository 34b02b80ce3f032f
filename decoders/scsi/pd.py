##
## A protocol decoder for the parallel SCSI bus (SCSI-2 rules), for
## libsigrokdecode (API version 3).
##
## Python output, for decoders stacked on this one: each item is
## [kind, payload] with these kinds:
##   'RESET'       None
##   'BUS FREE'    None
##   'ARBITRATION' {'ids': [ID, ...], 'winner': ID}
##   'SELECTION', 'RESELECTION'
##                 {'initiator': ID or None, 'target': ID or None, 'atn': bool}
##   'SELECTION TIMEOUT'  the same, for a selection nobody answered
##   'PHASE'       phase name ('COMMAND', 'DATA IN', ...), at its end
##   'BYTE'        (phase name, value, parity good)
##   'COMMAND'     [bytes of the command descriptor block]
##   'DATA'        (phase name, [bytes])
##   'STATUS'      status byte
##   'MESSAGE'     ('IN' or 'OUT', [bytes of one message])
##   'WARNING'     text of a protocol warning
##   'TIMING'      text of a timing warning (one per kind, with the number of
##                 times, given when the capture ends)
##

import sigrokdecode as srd

LINES = ('DB0', 'DB1', 'DB2', 'DB3', 'DB4', 'DB5', 'DB6', 'DB7', 'DBP',
         'BSY', 'SEL', 'ATN', 'MSG', 'CD', 'IO', 'REQ', 'ACK', 'RST')
DBP, BSY, SEL, ATN, MSG, CD, IO, REQ, ACK, RST = range(8, 18)
LINE_DESC = {
    'DBP': 'Data parity', 'BSY': 'Busy', 'SEL': 'Select', 'ATN': 'Attention',
    'MSG': 'Message', 'CD': 'Control/data', 'IO': 'Input/output',
    'REQ': 'Request', 'ACK': 'Acknowledge', 'RST': 'Reset',
}

# Information transfer phases by MSG, C/D, I/O.
PHASES = {
    0: 'DATA OUT', 1: 'DATA IN', 2: 'COMMAND', 3: 'STATUS',
    4: 'RESERVED (MSG, DATA OUT)', 5: 'RESERVED (MSG, DATA IN)',
    6: 'MESSAGE OUT', 7: 'MESSAGE IN',
}

# Operation codes: name and how the fields after the operation code read.
# 'rw' = logical block address and transfer length in the group's places,
# 'seek' = address only, 'alloc' = allocation or parameter list length.
COMMANDS = {
    0x00: ('TEST UNIT READY', None), 0x01: ('REZERO UNIT', None),
    0x03: ('REQUEST SENSE', 'alloc'), 0x04: ('FORMAT UNIT', None),
    0x07: ('REASSIGN BLOCKS', None), 0x08: ('READ(6)', 'rw'),
    0x0A: ('WRITE(6)', 'rw'), 0x0B: ('SEEK(6)', 'seek'),
    0x12: ('INQUIRY', 'alloc'), 0x15: ('MODE SELECT(6)', 'alloc'),
    0x16: ('RESERVE', None), 0x17: ('RELEASE', None), 0x18: ('COPY', None),
    0x1A: ('MODE SENSE(6)', 'alloc'), 0x1B: ('START STOP UNIT', None),
    0x1C: ('RECEIVE DIAGNOSTIC RESULTS', None), 0x1D: ('SEND DIAGNOSTIC', None),
    0x1E: ('PREVENT ALLOW MEDIUM REMOVAL', None),
    0x25: ('READ CAPACITY', None), 0x28: ('READ(10)', 'rw'),
    0x2A: ('WRITE(10)', 'rw'), 0x2B: ('SEEK(10)', 'seek'),
    0x2E: ('WRITE AND VERIFY(10)', 'rw'), 0x2F: ('VERIFY(10)', 'rw'),
    0x34: ('PRE-FETCH', 'rw'), 0x35: ('SYNCHRONIZE CACHE', 'rw'),
    0x37: ('READ DEFECT DATA(10)', None), 0x3B: ('WRITE BUFFER', None),
    0x3C: ('READ BUFFER', None), 0x3E: ('READ LONG', 'rw'),
    0x3F: ('WRITE LONG', 'rw'), 0x41: ('WRITE SAME', 'rw'),
    0x4C: ('LOG SELECT', None), 0x4D: ('LOG SENSE', None),
    0x55: ('MODE SELECT(10)', 'alloc'), 0x5A: ('MODE SENSE(10)', 'alloc'),
    0xA8: ('READ(12)', 'rw'), 0xAA: ('WRITE(12)', 'rw'),
    0xAE: ('WRITE AND VERIFY(12)', 'rw'), 0xAF: ('VERIFY(12)', 'rw'),
}

STATUS = {
    0x00: 'GOOD', 0x02: 'CHECK CONDITION', 0x04: 'CONDITION MET',
    0x08: 'BUSY', 0x10: 'INTERMEDIATE', 0x14: 'INTERMEDIATE-CONDITION MET',
    0x18: 'RESERVATION CONFLICT', 0x22: 'COMMAND TERMINATED',
    0x28: 'QUEUE FULL',
}

MESSAGES = {
    0x00: 'COMMAND COMPLETE', 0x02: 'SAVE DATA POINTERS',
    0x03: 'RESTORE POINTERS', 0x04: 'DISCONNECT',
    0x05: 'INITIATOR DETECTED ERROR', 0x06: 'ABORT', 0x07: 'MESSAGE REJECT',
    0x08: 'NO OPERATION', 0x09: 'MESSAGE PARITY ERROR',
    0x0A: 'LINKED COMMAND COMPLETE',
    0x0B: 'LINKED COMMAND COMPLETE (WITH FLAG)', 0x0C: 'BUS DEVICE RESET',
    0x0D: 'ABORT TAG', 0x0E: 'CLEAR QUEUE', 0x0F: 'INITIATE RECOVERY',
    0x10: 'RELEASE RECOVERY', 0x11: 'TERMINATE I/O PROCESS',
}
TWO_BYTE = {
    0x20: 'SIMPLE QUEUE TAG', 0x21: 'HEAD OF QUEUE TAG',
    0x22: 'ORDERED QUEUE TAG', 0x23: 'IGNORE WIDE RESIDUE',
}
# Messages after which the target goes to bus free.
ENDS_IN = (0x00, 0x04)
ENDS_OUT = (0x06, 0x0C, 0x0D, 0x0E)

(A_FREE, A_ARB, A_SEL, A_RESEL, A_RESET, A_PHASE, A_BYTE, A_COMMAND,
 A_DATA, A_STATUS, A_MESSAGE, A_MODE, A_WARNING, A_TIMING, A_UNCHECKED) = range(15)

# SCSI-2's bus times in ns. Each is a minimum unless said otherwise.
BUS_SETTLE = 400
BUS_FREE_DELAY = 800
ARBITRATION_DELAY = 2400
BUS_CLEAR = 800        # a maximum: how fast the losers let go of the bus
DESKEW = 45
SELECTION_ABORT = 200000  # a maximum: how long a selected device takes to answer
RESET_HOLD = 25000
# Data transfer, at 5 MB/s and for fast synchronous transfers (a period
# below 200 ns): deskew delay, cable skew delay, hold time, assertion and
# negation periods of REQ and ACK.
RATES = {
    False: {'name': '5 MB/s', 'deskew': 45, 'skew': 10, 'hold': 45,
            'assert': 90, 'negate': 90},
    True: {'name': 'fast', 'deskew': 20, 'skew': 5, 'hold': 10,
           'assert': 30, 'negate': 30},
}
FAST_BELOW = 200  # a synchronous period below this is a fast transfer


def cdb_length(op):
    group = op >> 5
    return {0: 6, 1: 10, 2: 10, 5: 12}.get(group)


def hexes(values):
    return ' '.join('%02X' % v for v in values)


def ids_of(bits):
    return [n for n in range(8) if bits & (1 << n)]


def be(values):
    n = 0
    for v in values:
        n = n << 8 | v
    return n


def decode_command(cdb):
    '''Text for a command descriptor block (long and short).'''
    op = cdb[0]
    group = op >> 5
    length = cdb_length(op)
    name, kind = COMMANDS.get(op, ('operation %02Xh' % op, None))
    if length is None:
        grp = 'group %d (%s)' % (group, 'vendor specific' if group >= 6 else 'reserved')
    else:
        grp = 'group %d: %d bytes' % (group, length)
    fields = []
    n = len(cdb)
    if kind in ('rw', 'seek') and length is not None and n >= length:
        if length == 6:
            lba = (cdb[1] & 0x1F) << 16 | cdb[2] << 8 | cdb[3]
            count = cdb[4]
            if count == 0 and op in (0x08, 0x0A):
                count = 256
        elif length == 10:
            lba, count = be(cdb[2:6]), be(cdb[7:9])
        else:
            lba, count = be(cdb[2:6]), be(cdb[6:10])
        fields.append('LBA %d' % lba)
        if kind == 'rw':
            fields.append('length %d' % count)
    elif kind == 'alloc' and length is not None and n >= length:
        if length == 6:
            fields.append('length %d' % cdb[4])
        else:
            fields.append('length %d' % be(cdb[7:9]))
    if n >= 2 and (cdb[1] >> 5):
        fields.append('LUN %d' % (cdb[1] >> 5))
    text = name
    if fields:
        text += ', ' + ', '.join(fields)
    long = '%s [%s] (%s)' % (text, hexes(cdb), grp)
    if length is not None and n < length:
        long += ' incomplete: %d of %d bytes' % (n, length)
    elif length is not None and n > length:
        long += ' too long: %d bytes' % n
    return long, text


def message_length(msg):
    '''Bytes the message starting with msg[0] takes, or None until known.'''
    b = msg[0]
    if b == 0x01:
        if len(msg) < 2:
            return None
        return (msg[1] or 256) + 2
    if 0x20 <= b <= 0x2F:
        return 2
    return 1


def decode_message(msg, out):
    b = msg[0]
    if b & 0x80:
        text = 'IDENTIFY: LUN %d' % (b & 7)
        if out:
            text += ', disconnect allowed' if b & 0x40 else ', no disconnect'
        if b & 0x20:
            text += ', target routine'
        return text
    if b == 0x01:
        code = msg[2] if len(msg) > 2 else None
        args = msg[3:]
        if code == 0x01 and len(args) == 2:
            return 'SDTR: period %d ns (factor %d), offset %d' % (
                args[0] * 4, args[0], args[1])
        if code == 0x00 and len(args) == 4:
            arg = be(args)
            if arg >= 1 << 31:
                arg -= 1 << 32
            return 'MODIFY DATA POINTER: %d' % arg
        if code == 0x02 and len(args) == 1:
            return 'EXTENDED IDENTIFY: sub-unit %d' % args[0]
        if code == 0x03 and len(args) == 1:
            return 'WDTR: %d-bit' % (8 << args[0])
        return 'unknown extended message [%s]' % hexes(msg)
    if 0x20 <= b <= 0x2F:
        if b in TWO_BYTE and len(msg) == 2:
            return '%s %02Xh' % (TWO_BYTE[b], msg[1])
        return 'unknown message [%s]' % hexes(msg)
    if b in MESSAGES:
        return MESSAGES[b]
    return 'unknown message %02Xh' % b


class ChannelError(Exception):
    pass


class Decoder(srd.Decoder):
    api_version = 3
    id = 'scsi'
    name = 'SCSI'
    longname = 'Small Computer System Interface (parallel)'
    desc = 'Parallel SCSI bus: phases, commands, data, status, messages.'
    license = 'mit'
    inputs = ['logic']
    outputs = ['scsi']
    tags = ['PC']
    # The data lines are required; the others are optional so that the
    # channels keep the cable's order (the order of a v16test trace, which
    # sigrok-cli maps by position). BSY, SEL, MSG, C/D, I/O, REQ and ACK are
    # needed all the same; DBP, ATN and RST may be missing.
    channels = tuple({'id': n.lower(), 'name': n, 'desc': 'Data bit %s' % n[2:]}
                     for n in LINES[:8])
    optional_channels = tuple({'id': n.lower(), 'name': n, 'desc': LINE_DESC[n]}
                              for n in LINES[8:])
    options = (
        {'id': 'polarity', 'desc': 'Asserted level', 'default': 'active-high',
         'values': ('active-high', 'active-low')},
        {'id': 'parity', 'desc': 'Check parity', 'default': 'yes',
         'values': ('yes', 'no')},
        {'id': 'glitch', 'desc': 'Glitch filter (ns): shorter pulses are ignored',
         'default': 20},
        {'id': 'timing', 'desc': "Check SCSI-2's bus times", 'default': 'yes',
         'values': ('yes', 'no')},
    )
    annotations = (
        ('bus-free', 'Bus free'),
        ('arbitration', 'Arbitration'),
        ('selection', 'Selection'),
        ('reselection', 'Reselection'),
        ('reset', 'Bus reset'),
        ('phase', 'Information transfer phase'),
        ('byte', 'Byte'),
        ('command', 'Command'),
        ('data', 'Data'),
        ('status', 'Status'),
        ('message', 'Message'),
        ('mode', 'Transfer mode'),
        ('warning', 'Protocol warning'),
        ('timing', 'Timing warning'),
        ('unchecked', 'Check not made'),
    )
    annotation_rows = (
        ('bus', 'Bus', (A_FREE, A_ARB, A_SEL, A_RESEL, A_RESET)),
        ('phases', 'Phases', (A_PHASE,)),
        ('bytes', 'Bytes', (A_BYTE,)),
        ('info', 'Information', (A_COMMAND, A_DATA, A_STATUS, A_MESSAGE)),
        ('modes', 'Transfer modes', (A_MODE,)),
        ('warnings', 'Protocol warnings', (A_WARNING,)),
        ('timing', 'Timing warnings', (A_TIMING,)),
        ('unchecked', 'Checks not made', (A_UNCHECKED,)),
    )

    def __init__(self):
        self.reset()

    def reset(self):
        self.samplerate = None
        self.old = (0,) * 18
        self.t_prev = [None] * 18  # when each line last changed
        self.state = 'free'
        self.free_ss = 0
        self.free_known = False   # the bus free began inside the capture
        self.free_shown = True
        self.free_cand = None     # BSY and SEL false in a connection since
        self.timer = None         # when on_timer is due, if at all
        self.agreed = {}          # (initiator, target) -> (offset, period, why)
        self.target_default = {}  # target -> the same, after BUS DEVICE RESET
        self.reset_default = None  # the same for everyone after a bus reset
        self.timings = {}         # kind -> [count, worst, ss, es, text maker]
        self.kinds = []           # in the order first met
        self.have = [True] * 18
        self.clear_connection()

    def clear_connection(self):
        self.init_id = None
        self.targ_id = None
        self.phase = None
        self.end_ok = False
        self.disconnect_ok = None  # the initiator's disconnect privilege, if known
        self.sdtr_pending = None
        self.conn_kind = None      # 'selection', 'reselection' or None (not seen)
        self.command_seen = False
        self.expect_identify = None  # 'out' or 'in' until the IDENTIFY is seen
        self.atn_since = None      # the phase in which ATN was raised, unanswered
        self.conn_old = None
        self.start_phase(None, 0)

    def metadata(self, key, value):
        if key == srd.SRD_CONF_SAMPLERATE:
            self.samplerate = value

    def start(self):
        self.out_ann = self.register(srd.OUTPUT_ANN)
        self.out_python = self.register(srd.OUTPUT_PYTHON)

    # ----- Output -----

    def ann(self, ss, es, cls, texts):
        self.put(ss, es, self.out_ann, [cls, texts])

    def py(self, ss, es, kind, payload):
        self.put(ss, es, self.out_python, [kind, payload])

    def warn(self, ss, es, text):
        self.ann(ss, es, A_WARNING, ['Warning: ' + text, text, 'W'])
        self.py(ss, es, 'WARNING', text)

    def ns(self, samples):
        if not self.samplerate:
            return None
        return samples * 1e9 / self.samplerate

    def samples(self, ns):
        return int(round(ns * self.samplerate / 1e9))

    def duration(self, samples):
        t = self.ns(samples)
        if t is None:
            return '%d samples' % samples
        return ns_text(t)

    # ----- Timing -----

    def too_short(self, kind, ss, es, limit_ns, what, why):
        '''Counts a time from ss to es shorter than limit_ns (a minimum). A
        sampled time is only known to a sample, so one sample is allowed.'''
        if not self.check_timing:
            return
        got = es - ss
        if got + 1 >= self.samples(limit_ns):
            return
        self.count_timing(kind, ss, es, got, min, lambda worst, n: (
            '%s %s, below the %s minimum (%s)%s' % (
                what, self.duration(worst), ns_text(limit_ns), why, times(n))))

    def too_long(self, kind, ss, es, limit_ns, what, why):
        if not self.check_timing:
            return
        got = es - ss
        if got - 1 <= self.samples(limit_ns):
            return
        self.count_timing(kind, ss, es, got, max, lambda worst, n: (
            '%s %s, above the %s maximum (%s)%s' % (
                what, self.duration(worst), ns_text(limit_ns), why, times(n))))

    def count_event(self, kind, ss, es, text):
        '''Counts a timing fault that has no length of its own.'''
        if not self.check_timing:
            return
        self.count_timing(kind, ss, es, 0, max, lambda worst, n: text + times(n))

    def count_timing(self, kind, ss, es, got, pick, text):
        entry = self.timings.get(kind)
        if entry is None:
            self.timings[kind] = [1, got, ss, es, pick, text]
            self.kinds.append(kind)
        else:
            entry[0] += 1
            entry[1] = pick(entry[1], got)
            entry[3] = max(entry[3], es)

    def report_timing(self):
        '''One warning per kind, over the stretch where it was met.'''
        for kind in self.kinds:
            n, worst, ss, es, pick, text = self.timings[kind]
            line = text(worst, n)
            self.ann(ss, es, A_TIMING, ['Timing: ' + line, line, 'T'])
            self.py(ss, es, 'TIMING', line)
        self.kinds = []

    def glitch(self, line, ss, es):
        if not self.check_timing:
            return
        self.count_timing(('glitch', line), ss, es, 0, max, lambda worst, n: (
            '%s on %s shorter than the %s glitch filter, ignored' % (
                'a pulse' if n == 1 else '%d pulses' % n, LINES[line],
                ns_text(self.options['glitch']))))

    # ----- Information transfer phases -----

    def start_phase(self, phase, ss):
        self.phase = phase
        self.ph_ss = ss
        self.ph_es = ss
        self.reqs = []          # outstanding REQs: (sample, value, parity good)
        self.req_count = 0
        self.ack_count = 0
        self.max_out = 0
        self.sync = False
        self.bytes = []         # (ss, es, value)
        self.msg = []           # the message being received: (ss, es, value)
        self.lines_ss = ss
        self.req_edges = []     # (rise, fall) of each REQ pulse
        self.ack_edges = []
        self.strobes = []       # per byte: [strobe sample, set-up, hold, changed early]
        self.open_hold = None   # the strobe whose hold time is still running
        self.changed_under_req = False

    def agreement(self):
        pair = (self.init_id, self.targ_id)
        if pair in self.agreed:
            return self.agreed[pair]
        if self.targ_id in self.target_default:
            return self.target_default[self.targ_id]
        return self.reset_default

    def phase_begins(self, phase, n):
        '''Checks made when the first REQ of a phase comes.'''
        name = PHASES[phase]
        if phase in (4, 5):
            self.warn(n, n, 'Reserved phase: MSG asserted with C/D negated (%s)'
                      % ('I/O asserted' if phase & 1 else 'I/O negated'))
        if self.expect_identify == 'out' and phase != 6:
            self.warn(n, n, 'No IDENTIFY after the selection with ATN: the target '
                      'went to the %s phase' % name.lower())
            self.expect_identify = None
        if self.expect_identify == 'in' and phase != 7:
            self.warn(n, n, 'No IDENTIFY after the reselection: the target went to '
                      'the %s phase' % name.lower())
            self.expect_identify = None
        if phase == 2:
            self.command_seen = True
        if phase in (0, 1) and self.conn_kind == 'selection' and not self.command_seen:
            self.warn(n, n, '%s phase before any command phase' % name.capitalize())
            self.command_seen = True  # said once
        if phase == 6:
            self.atn_since = None  # the target answered ATN
        t_phase = max(self.t_prev[k] or 0 for k in (MSG, CD, IO))
        if self.t_prev[MSG] is not None or self.t_prev[CD] is not None or \
                self.t_prev[IO] is not None:
            self.too_short('settle', t_phase, n, BUS_SETTLE, 'phase lines to REQ',
                           'bus settle delay')

    def end_phase(self, es, changed=False):
        if self.phase is None:
            return
        name = PHASES[self.phase]
        ss = self.ph_ss
        es = max(es, self.ph_es)
        values = [b[2] for b in self.bytes]
        if self.phase == 2 and values:
            self.show_command(values, self.bytes[0][0], self.bytes[-1][1])
        elif self.phase in (0, 1):
            self.show_data(name, values, ss, es)
        elif self.phase == 3 and len(values) > 1:
            self.warn(ss, es, 'Status phase with %d bytes' % len(values))
        if self.msg:
            first, last = self.msg[0][0], self.msg[-1][1]
            text = 'incomplete message [%s]' % hexes([m[2] for m in self.msg])
            self.ann(first, last, A_MESSAGE, [text, 'Message?'])
            self.warn(first, last, 'Message phase ended in the middle of a message')
        left = self.req_count - self.ack_count
        if changed and left > 0 and not self.changed_under_req:
            self.warn(es, es, '%s phase ended with %d REQ%s unacknowledged' % (
                name.capitalize(), left, '' if left == 1 else 's'))
        self.phase_timing(ss, es)
        # The phase itself after what it carried, so that a listing reads
        # each item before the phase that it ended.
        n = len(self.bytes)
        self.ann(ss, es, A_PHASE, ['%s phase, %d byte%s' % (name.capitalize(), n,
                                                            '' if n == 1 else 's'),
                                   name.capitalize(), name[:3]])
        self.py(ss, es, 'PHASE', name)
        self.phase = None

    def is_sync(self):
        '''A data phase is synchronous by the agreement in force, or when it
        shows it: REQ withdrawn before its ACK, or more than one REQ
        outstanding. (A quick initiator makes a synchronous transfer look
        interlocked, so the look alone cannot tell.)'''
        if self.phase not in (0, 1):
            return False
        agreed = self.agreement()
        return self.sync or self.max_out > 1 or bool(agreed and agreed[0])

    def rate(self):
        '''Whether the phase ran at a fast rate, by the agreement if there is
        one, else by the shortest REQ period measured.'''
        agreed = self.agreement()
        if agreed and agreed[0] and agreed[1]:
            return agreed[1] < FAST_BELOW
        periods = [b[0] - a[0] for a, b in zip(self.req_edges, self.req_edges[1:])]
        return bool(periods) and self.ns(min(periods)) + 1 < FAST_BELOW

    def phase_timing(self, ss, es):
        if not self.check_timing:
            return
        sync = self.is_sync()
        fast = sync and self.rate()
        r = RATES[fast]
        inp = bool(self.phase & 1)
        strobe = 'REQ' if inp else 'ACK'
        setup = r['deskew'] + r['skew']
        for t, s, hold, early in self.strobes:
            self.too_short(('setup', strobe, fast), t - s, t, setup,
                           'data set-up before %s' % strobe,
                           '%sdeskew delay plus cable skew delay'
                           % ('fast ' if fast else ''))
            if sync and hold is not None:
                self.too_short(('hold', strobe, fast), t, t + hold, setup + r['hold'],
                               'data held after %s' % strobe,
                               '%sdeskew delay, cable skew delay and hold time'
                               % ('fast ' if fast else ''))
            if early and not sync:
                self.count_event(('early', inp), t, t,
                                 'data in changed before its ACK' if inp else
                                 'data out changed before REQ was negated')
        if not sync:
            return
        for line, edges in (('REQ', self.req_edges), ('ACK', self.ack_edges)):
            for a, b in edges:
                if b is not None:
                    self.too_short(('assert', line, fast), a, b, r['assert'],
                                   '%s asserted' % line, '%sassertion period'
                                   % ('fast ' if fast else ''))
            for a, b in zip(edges, edges[1:]):
                if a[1] is not None:
                    self.too_short(('negate', line, fast), a[1], b[0], r['negate'],
                                   '%s negated' % line, '%snegation period'
                                   % ('fast ' if fast else ''))

    def show_command(self, cdb, ss, es):
        long, short = decode_command(cdb)
        self.ann(ss, es, A_COMMAND, ['Command ' + long, short])
        self.py(ss, es, 'COMMAND', cdb)
        length = cdb_length(cdb[0])
        if length is not None and len(cdb) != length:
            self.warn(ss, es, 'Command of %d bytes, its group code takes %d' % (len(cdb), length))

    def periods(self, edges):
        return [b[0] - a[0] for a, b in zip(edges, edges[1:])]

    def show_data(self, name, values, ss, es):
        n = len(values)
        first = hexes(values[:8]) + (' ...' if n > 8 else '')
        long = '%s: %d byte%s%s' % (name.capitalize(), n, '' if n == 1 else 's',
                                    ': ' + first if n else '')
        self.ann(ss, es, A_DATA, [long, '%s %d' % (name, n)])
        self.py(ss, es, 'DATA', (name, values))
        if not self.req_count:
            return
        if not self.is_sync():
            self.ann(ss, es, A_MODE, ['Asynchronous', 'Async', 'A'])
            return
        period = ''
        for line, edges in (('REQ', self.req_edges), ('ACK', self.ack_edges)):
            p = self.periods(edges)
            if p:
                period += ', %s period %s' % (line, self.duration(round(sum(p) / len(p))))
        mode = 'Synchronous%s, at most %d REQ%s outstanding' % (
            period, self.max_out, '' if self.max_out == 1 else 's')
        self.ann(ss, es, A_MODE, [mode, 'Synchronous', 'S'])
        agreed = self.agreement()
        if agreed is None:
            return
        offset, agreed_period, why = agreed
        if offset == 0:
            self.warn(ss, es, 'Synchronous transfer where asynchronous was agreed: %s' % why)
            return
        if self.max_out > offset:
            self.warn(ss, es, 'Synchronous offset %d above the negotiated %d'
                      % (self.max_out, offset))
        if agreed_period and self.samplerate:
            limit = self.samples(agreed_period)
            for line, edges in (('REQ', self.req_edges), ('ACK', self.ack_edges)):
                short = [p for p in self.periods(edges) if p + 1 < limit]
                if short:
                    self.warn(ss, es, 'Synchronous %s period %s, below the agreed %s, '
                              'on %d byte%s' % (line, self.duration(min(short)),
                                                ns_text(agreed_period), len(short),
                                                '' if len(short) == 1 else 's'))

    def byte_done(self, ss, es, value, parity_ok):
        name = PHASES[self.phase]
        self.ann(ss, es, A_BYTE, ['%02X' % value])
        self.py(ss, es, 'BYTE', (name, value, parity_ok))
        if not parity_ok:
            self.warn(ss, es, 'Parity error on byte %02Xh in the %s phase'
                      % (value, name.lower()))
        self.bytes.append((ss, es, value))
        if self.phase == 3:
            text = STATUS.get(value & 0x3E, 'reserved status %02Xh' % (value & 0x3E))
            self.ann(ss, es, A_STATUS, ['Status: ' + text, text])
            self.py(ss, es, 'STATUS', value)
            if value & 0xC1:
                bits = [str(b) for b in (0, 6, 7) if value & (1 << b)]
                self.warn(ss, es, 'Status byte %02Xh with reserved bit%s %s set' % (
                    value, '' if len(bits) == 1 else 's', ' and '.join(bits)))
        elif self.phase in (6, 7):
            self.message_byte(ss, es, value)

    def message_byte(self, ss, es, value):
        self.msg.append((ss, es, value))
        values = [m[2] for m in self.msg]
        need = message_length(values)
        if need is None or len(values) < need:
            return
        first = self.msg[0][0]
        self.msg_ss, self.msg_es = first, es
        self.msg = []
        out = self.phase == 6
        text = decode_message(values, out)
        where = 'Message out' if out else 'Message in'
        self.ann(first, es, A_MESSAGE, ['%s: %s' % (where, text), text])
        self.py(first, es, 'MESSAGE', ('OUT' if out else 'IN', values))
        self.message_meaning(values, out)

    def message_meaning(self, msg, out):
        b = msg[0]
        if self.expect_identify == ('out' if out else 'in'):
            if not b & 0x80 and not (out and b in (0x06, 0x0C)):
                self.warn(self.msg_ss, self.msg_es, 'No IDENTIFY after the %s: the first '
                          'message is %s' % ('selection with ATN' if out else 'reselection',
                                             decode_message(msg, out)))
            self.expect_identify = None
        if out and b & 0x80:
            self.disconnect_ok = bool(b & 0x40)
        if not out and b == 0x04 and self.disconnect_ok is False:
            self.warn(self.msg_ss, self.msg_es,
                      'Target disconnected without the disconnect privilege')
        if b in (ENDS_OUT if out else ENDS_IN):
            self.end_ok = True
        pair = (self.init_id, self.targ_id)
        if out and b == 0x0C:
            # Every initiator's agreement with this target ends.
            for p in [p for p in self.agreed if p[1] == self.targ_id]:
                del self.agreed[p]
            self.target_default[self.targ_id] = (0, None, 'BUS DEVICE RESET ended the agreement')
        if b == 0x01 and len(msg) == 5 and msg[2] == 0x01:
            if self.sdtr_pending is not None and self.sdtr_pending != out:
                period, offset = msg[3] * 4, msg[4]
                if offset:
                    self.agreed[pair] = (offset, period, None)
                else:
                    self.agreed[pair] = (0, None, 'the SDTR answer gave offset 0')
                self.sdtr_pending = None
            else:
                self.sdtr_pending = out
        elif b == 0x07 and self.sdtr_pending is not None and self.sdtr_pending != out:
            self.agreed[pair] = (0, None, 'the target rejected the SDTR' if not out else
                                 "the initiator rejected the target's SDTR")
            self.sdtr_pending = None

    def handshake(self, old, new, n):
        '''REQ, ACK and data line changes while connected.'''
        lines = new[MSG] << 2 | new[CD] << 1 | new[IO]
        if (old[MSG], old[CD], old[IO]) != (new[MSG], new[CD], new[IO]):
            if old[REQ]:
                self.warn(n, n, 'Phase changed while REQ asserted')
                self.changed_under_req = True  # its REQ is not counted again
            self.lines_ss = n
        if new[ATN] and not old[ATN] and self.atn_since is None:
            self.atn_since = self.phase if self.phase is not None else lines
        if not new[ATN]:
            self.atn_since = None
        data_moved = old[:9] != new[:9]
        data = sum(new[k] << k for k in range(8))
        parity_ok = self.options['parity'] == 'no' or not self.have[DBP] or \
            (bin(data).count('1') + new[DBP]) % 2 == 1
        if data_moved and self.phase is not None:
            if self.open_hold is not None:
                rec = self.strobes[self.open_hold]
                rec[2] = n - rec[0]
                self.open_hold = None
            if self.phase & 1:
                if old[REQ] and self.reqs and not old[ACK] and self.strobes:
                    self.strobes[-1][3] = True  # before the ACK that takes it
            elif old[ACK] and old[REQ] and self.strobes:
                self.strobes[-1][3] = True      # before REQ let go
        setup = 0 if data_moved else n - (self.t_data if self.t_data is not None else 0)
        if self.t_data is None and not data_moved:
            setup = n  # unknown: as long as the capture
        if new[REQ] and not old[REQ]:
            if not new[BSY]:
                self.warn(n, n, 'REQ without BSY')
            if self.phase != lines:
                self.end_phase(self.lines_ss, True)
                self.start_phase(lines, self.lines_ss)
                self.phase_begins(lines, n)
            self.req_count += 1
            self.reqs.append((n, data, parity_ok))
            self.max_out = max(self.max_out, len(self.reqs))
            self.req_edges.append([n, None])
            if lines & 1:
                self.strobes.append([n, setup, None, False])
                self.open_hold = len(self.strobes) - 1
        if not new[REQ] and old[REQ]:
            if self.req_edges and self.req_edges[-1][1] is None:
                self.req_edges[-1][1] = n
            if self.reqs and self.ack_count < self.req_count and not new[ACK]:
                self.sync = True  # REQ withdrawn before its ACK: not interlocked
        if new[ACK] and not old[ACK]:
            self.ack_edges.append([n, None])
            if not self.reqs:
                self.warn(n, n, 'ACK without REQ')
            else:
                ss, value, ok = self.reqs.pop(0)
                self.ack_count += 1
                if self.phase is not None and not (self.phase & 1):
                    value, ok = data, parity_ok  # output: the target takes it at ACK
                    self.strobes.append([n, setup, None, False])
                    self.open_hold = len(self.strobes) - 1
                self.byte_done(ss, n, value, ok)
        if not new[ACK] and old[ACK]:
            self.ph_es = n
            if self.ack_edges and self.ack_edges[-1][1] is None:
                self.ack_edges[-1][1] = n

    # ----- Bus phases -----

    def show_free(self, es):
        if not self.free_shown and es > self.free_ss:
            self.ann(self.free_ss, es, A_FREE, ['Bus free', 'Free', 'F'])
            self.py(self.free_ss, es, 'BUS FREE', None)
            self.free_shown = True

    def go_free(self, n, known=True):
        self.state = 'free'
        self.free_ss = n
        self.free_known = known
        self.free_shown = False
        self.free_cand = None
        self.clear_connection()
        self.timer = n + self.settle  # bus free once BSY and SEL stay false

    def on_timer(self, t):
        if self.state == 'conn' and self.free_cand is not None:
            self.bus_free_in_connection(self.free_cand)
            self.show_free(t)
        elif self.state == 'free':
            self.show_free(t)

    def step(self, new, n):
        old = self.old
        if new[RST]:
            if not old[RST] or self.state != 'reset':
                if self.state == 'sel' and not new[SEL]:
                    self.selection_step(old, new, n, sum(new[k] << k for k in range(8)))
                if self.state == 'conn':
                    self.end_phase(self.free_cand if self.free_cand is not None else n)
                self.show_free(n)
                self.state = 'reset'
                self.timer = None
                self.reset_ss = n
                self.reset_known = True  # its beginning is in the capture
            return
        if self.state == 'reset':
            self.ann(self.reset_ss, n, A_RESET, ['Bus reset', 'Reset', 'R'])
            self.py(self.reset_ss, n, 'RESET', None)
            if self.reset_known:
                self.too_short('reset', self.reset_ss, n, RESET_HOLD, 'RST held',
                               'reset hold time')
            # A reset returns every device to asynchronous transfers.
            self.agreed = {}
            self.target_default = {}
            self.reset_default = (0, None, 'a bus reset ended the agreement')
            self.go_free(n)
        data = sum(new[k] << k for k in range(8))
        if self.state == 'free':
            if new[BSY] or new[SEL]:
                self.show_free(n)
                self.timer = None
                if self.free_known:
                    self.too_short('free', self.free_ss, n, BUS_SETTLE + BUS_FREE_DELAY,
                                   'bus free to arbitration',
                                   'bus settle delay plus bus free delay')
                if new[SEL] and not new[BSY]:
                    self.begin_selection(n, None)  # without arbitration
                elif new[SEL]:
                    self.arb_ss, self.arb_ids = n, data
                    self.end_arbitration(n)
                else:
                    self.state = 'arb'
                    self.arb_ss, self.arb_ids = n, data
        elif self.state == 'arb':
            self.arb_ids |= data
            if new[SEL]:
                self.end_arbitration(n)
            elif not new[BSY]:
                self.warn(self.arb_ss, n, 'Arbitration ended without a winner')
                self.go_free(n)
        elif self.state == 'sel':
            self.selection_step(old, new, n, data)
        elif self.state == 'conn':
            if not new[BSY] and not new[SEL]:
                if self.free_cand is None:
                    self.free_cand = n
                    self.conn_old = old
                    self.timer = n + self.settle
            else:
                if self.free_cand is not None:
                    self.warn(self.free_cand, n, 'BSY and SEL false for %s in the connection, '
                              'less than a bus settle delay: not a bus free'
                              % self.duration(n - self.free_cand))
                    old = self.conn_old
                    self.free_cand = None
                    self.timer = None
                self.handshake(old, new, n)

    def end_arbitration(self, n):
        self.too_short('arbitration', self.arb_ss, n, ARBITRATION_DELAY,
                       'arbitration (BSY to SEL)', 'arbitration delay')
        ids = ids_of(self.arb_ids)
        winner = ids[-1] if ids else None
        if ids:
            if len(ids) > 1:
                text = 'Arbitration: IDs %s, ID %d wins' % (', '.join(map(str, ids)), winner)
            else:
                text = 'Arbitration: ID %d wins' % winner
            self.ann(self.arb_ss, n, A_ARB, [text, 'Arb %d' % winner, 'A'])
            self.py(self.arb_ss, n, 'ARBITRATION', {'ids': ids, 'winner': winner})
        self.begin_selection(n, winner)
        self.sel_cleared = False  # the winner waits a bus clear and settle delay

    def begin_selection(self, n, winner):
        self.state = 'sel'
        self.sel_ss = n
        self.sel_winner = winner
        self.sel_ids = 0
        self.sel_io = 0
        self.sel_atn = 0
        self.sel_released = False  # the selecting device has let go of BSY
        self.sel_release_t = None
        self.sel_answered = False
        self.sel_answer_t = None
        self.sel_cleared = True

    def selection_step(self, old, new, n, data):
        if not self.sel_cleared:
            old_data = sum(old[k] << k for k in range(8))
            if (old[BSY] and not new[BSY]) or (data & ~old_data):
                self.too_short('clear', self.sel_ss, n, BUS_CLEAR + BUS_SETTLE,
                               'SEL to the winner driving the bus',
                               'bus clear delay plus bus settle delay')
                self.sel_cleared = True
        if not new[BSY] and not self.sel_released:
            self.sel_released = True
            self.sel_release_t = n
            self.sel_ids = data
            self.sel_io = new[IO]
            self.sel_atn = new[ATN]
            moved = [self.t_prev[k] for k in list(range(8)) + [ATN, IO]
                     if self.t_prev[k] is not None and self.t_prev[k] >= self.sel_ss]
            if old[:8] != new[:8] or old[ATN] != new[ATN] or old[IO] != new[IO]:
                moved.append(n)
            if moved:
                self.too_short('deskew-ids', max(moved), n, 2 * DESKEW,
                               'selection IDs to BSY released', 'two deskew delays')
        elif self.sel_released and new[BSY] and not old[BSY] and self.sel_answer_t is None:
            self.sel_answer_t = n
            self.too_long('answer', self.sel_release_t, n, BUS_SETTLE + SELECTION_ABORT,
                          'selection answered after', 'bus settle delay plus selection '
                          'abort time')
        if new[SEL]:
            return
        self.sel_answered = self.sel_released and new[BSY]
        # SEL released: the selection is over.
        resel = bool(self.sel_io)
        ids = ids_of(self.sel_ids)
        own = self.sel_winner
        others = [i for i in ids if i != own]
        other = others[0] if len(others) == 1 else None
        if own is None and len(ids) == 1:
            own, other = None, ids[0]
        if resel:
            targ, init = own, other
        else:
            init, targ = own, other
        fmt = lambda v: '?' if v is None else str(v)
        info = {'initiator': init, 'target': targ, 'atn': bool(self.sel_atn)}
        if resel:
            text = 'Reselection: target %s, initiator %s' % (fmt(targ), fmt(init))
            cls, kind, short = A_RESEL, 'RESELECTION', 'Resel'
        else:
            text = 'Selection: initiator %s, target %s' % (fmt(init), fmt(targ))
            if self.have[ATN]:
                text += ', with ATN' if self.sel_atn else ', without ATN'
            cls, kind, short = A_SEL, 'SELECTION', 'Sel'
        if self.sel_answered and new[BSY]:
            if self.sel_answer_t is not None:
                self.too_short('deskew-answer', self.sel_answer_t, n, 2 * DESKEW,
                               'BSY answered to SEL released', 'two deskew delays')
            self.ann(self.sel_ss, n, cls, [text, '%s %s' % (short, fmt(other)), short[0]])
            self.py(self.sel_ss, n, kind, info)
            self.state = 'conn'
            self.init_id, self.targ_id = init, targ
            self.start_phase(None, n)
            self.conn_kind = 'reselection' if resel else 'selection'
            if resel:
                self.expect_identify = 'in'
            elif self.sel_atn:
                self.expect_identify = 'out'
            if not resel and not self.sel_atn and self.have[ATN]:
                self.disconnect_ok = False  # no IDENTIFY can grant it
        else:
            self.ann(self.sel_ss, n, cls, [text + ': no answer', short + '?', short[0]])
            self.py(self.sel_ss, n, 'SELECTION TIMEOUT', info)
            self.warn(self.sel_ss, n, '%s of ID %s timed out after %s' % (
                'Reselection' if resel else 'Selection', fmt(other),
                self.duration(n - self.sel_ss)))
            if self.sel_released and not new[RST]:
                # The IDs let go, SEL held a selection abort time more.
                last = max(self.t_prev[k] or 0 for k in range(8))
                if data or last < self.sel_release_t:
                    last = n
                self.too_short('abort', last, n, SELECTION_ABORT + 2 * DESKEW,
                               'SEL held after the IDs were released',
                               'selection abort time plus two deskew delays')
            self.go_free(n)

    def bus_free_in_connection(self, n):
        phase = self.phase
        old = self.conn_old or self.old
        self.end_phase(n)
        if not self.end_ok:
            where = PHASES[phase].lower() if phase is not None else 'no'
            self.warn(n, n, 'Unexpected bus free: the target released BSY in the %s phase'
                      % where)
        elif self.atn_since is not None and old[ATN]:
            self.warn(n, n, 'ATN asserted since the %s phase and never answered with a '
                      'message out phase' % PHASES[self.atn_since].lower())
        self.go_free(n)

    def start_state(self, new):
        '''A capture that starts with the bus busy starts inside a connection
        (or a selection) whose beginning it did not see.'''
        n = self.samplenum
        data = sum(new[k] << k for k in range(8))
        if new[RST]:
            self.state, self.reset_ss = 'reset', n
        elif new[SEL]:
            self.begin_selection(n, None)
            self.selection_step(self.old, new, n, data)
        elif new[BSY]:
            self.state = 'conn'
            self.end_ok = True  # the command's messages were not seen
            self.start_phase(None, n)
        else:
            self.go_free(n, False)
            self.free_shown = True  # its beginning was not seen

    def unchecked(self):
        missing = [k for k in (DBP, ATN, RST) if not self.have[k]]
        texts = {
            DBP: 'Without DBP: parity not checked',
            ATN: 'Without ATN: selections not told with or without ATN; IDENTIFY '
                 'after a selection, ATN left unanswered and the disconnect privilege '
                 'of a selection without ATN not checked',
            RST: 'Without RST: bus resets not seen (one reads as an unexpected bus '
                 'free); the reset hold time and the agreements a reset ends not checked',
        }
        for k in missing:
            self.ann(0, 0, A_UNCHECKED, [texts[k], 'No ' + LINES[k]])
        if not self.samplerate and self.options['timing'] == 'yes':
            self.ann(0, 0, A_UNCHECKED, ['Without a sample rate: timing not checked',
                                         'No timing'])

    def decode(self):
        for k in (BSY, SEL, MSG, CD, IO, REQ, ACK):
            if not self.has_channel(k):
                raise ChannelError('The channel %s is needed.' % LINES[k])
        self.have = [self.has_channel(k) for k in range(18)]
        invert = self.options['polarity'] == 'active-low'
        self.check_timing = self.options['timing'] == 'yes' and bool(self.samplerate)
        self.settle = 1
        glitch = 0
        if self.samplerate:
            self.settle = max(1, self.samples(BUS_SETTLE))
            glitch = max(0, self.samples(float(self.options['glitch'])))
        self.reset_known = False
        self.t_data = None
        self.unchecked()
        try:
            self.run(invert, glitch)
        except BaseException:
            # The end of the capture (wait() gives up) or a fault: the timing
            # warnings count what was seen.
            self.report_timing()
            raise

    def run(self, invert, g):
        # Every line is qualified by the glitch filter: a change counts, at the
        # sample where it happened, once the line has kept its new level for g
        # samples; a shorter pulse is ignored. The decoder steps through the
        # qualified changes in order.
        have = self.have
        present = [k for k in range(18) if have[k]]
        every = [{k: 'e'} for k in present]
        # Long stretches pass quicker with fewer conditions to test at each
        # sample: the bus free and a reset need only BSY, SEL and RST; a
        # selection waiting for its answer (a quarter of a second when none
        # comes) needs them and the moment the IDs are let go.
        quiet = [{k: 'e'} for k in (BSY, SEL, RST) if have[k]]
        released = {k: 'h' if invert else 'l' for k in range(9) if have[k]}

        def level(pins):
            return tuple(((1 - p) if invert else p) if have[k] else 0
                         for k, p in enumerate(pins))

        pins = self.wait()
        raw = level(pins)
        qual = list(raw)
        self.start_state(raw)
        self.old = raw
        cand = {}  # line -> sample of its unqualified change
        while True:
            state = self.state
            if state in ('free', 'reset'):
                conds = list(quiet)
            elif state == 'sel' and self.sel_released and self.sel_answer_t is None:
                conds = list(quiet)
                if any(raw[:9]):
                    conds.append(released)
            else:
                conds = list(every)
            nxt = min(cand.values()) + g if cand else None
            if self.timer is not None:
                t = self.timer + g
                nxt = t if nxt is None else min(nxt, t)
            if nxt is not None:
                conds.append({'skip': max(1, nxt - self.samplenum)})
            pins = self.wait(conds)
            n = self.samplenum
            new = level(pins)
            self.mature(cand, qual, raw, n - g)
            if new != raw:
                for k in present:
                    if new[k] != raw[k]:
                        if k in cand:
                            self.glitch(k, cand.pop(k), n)
                        else:
                            cand[k] = n
                raw = new
                if g == 0:
                    self.mature(cand, qual, raw, n)

    def mature(self, cand, qual, raw, upto):
        '''Delivers the changes and the timer due at or before upto.'''
        while True:
            due = [t for t in cand.values() if t <= upto]
            t = min(due) if due else None
            if self.timer is not None and self.timer <= upto and \
                    (t is None or self.timer <= t):
                timer, self.timer = self.timer, None
                self.on_timer(timer)
                continue
            if t is None:
                return
            for k in [k for k, c in cand.items() if c == t]:
                qual[k] = raw[k]
                del cand[k]
            self.event(tuple(qual), t)

    def event(self, new, t):
        old = self.old
        self.step(new, t)
        for k in range(18):
            if new[k] != old[k]:
                self.t_prev[k] = t
                if k <= DBP:
                    self.t_data = t
        self.old = new


def ns_text(t):
    if t >= 1e6:
        return '%.1f ms' % (t / 1e6)
    if t >= 1e3:
        return '%.1f us' % (t / 1e3)
    return '%d ns' % round(t)


def times(n):
    return ': %d time%s' % (n, '' if n == 1 else 's')
