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
##   'WARNING'     text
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
 A_DATA, A_STATUS, A_MESSAGE, A_MODE, A_WARNING) = range(13)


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
    if length is not None and n != length:
        long += ' incomplete: %d of %d bytes' % (n, length)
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
    channels = tuple({'id': n.lower(), 'name': n,
                      'desc': LINE_DESC.get(n, 'Data bit %s' % n[2:])} for n in LINES)
    options = (
        {'id': 'polarity', 'desc': 'Asserted level', 'default': 'active-high',
         'values': ('active-high', 'active-low')},
        {'id': 'parity', 'desc': 'Check parity', 'default': 'yes',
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
        ('warning', 'Warning'),
    )
    annotation_rows = (
        ('bus', 'Bus', (A_FREE, A_ARB, A_SEL, A_RESEL, A_RESET)),
        ('phases', 'Phases', (A_PHASE,)),
        ('bytes', 'Bytes', (A_BYTE,)),
        ('info', 'Information', (A_COMMAND, A_DATA, A_STATUS, A_MESSAGE)),
        ('modes', 'Transfer modes', (A_MODE,)),
        ('warnings', 'Warnings', (A_WARNING,)),
    )

    def __init__(self):
        self.reset()

    def reset(self):
        self.samplerate = None
        self.old = (0,) * 18
        self.state = 'free'
        self.free_ss = 0
        self.free_shown = True
        self.agreed = {}      # (initiator, target) -> synchronous offset agreed
        self.sdtr_pending = None
        self.clear_connection()

    def clear_connection(self):
        self.init_id = None
        self.targ_id = None
        self.phase = None
        self.end_ok = False
        self.disconnect_ok = None  # the initiator's disconnect privilege, if known
        self.sdtr_pending = None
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

    def duration(self, samples):
        t = self.ns(samples)
        if t is None:
            return '%d samples' % samples
        if t >= 1e6:
            return '%.1f ms' % (t / 1e6)
        if t >= 1e3:
            return '%.1f us' % (t / 1e3)
        return '%d ns' % round(t)

    # ----- Information transfer phases -----

    def start_phase(self, phase, ss):
        self.phase = phase
        self.ph_ss = ss
        self.ph_es = ss
        self.reqs = []          # outstanding REQs: (sample, value, parity good)
        self.req_count = 0
        self.ack_count = 0
        self.max_out = 0
        self.first_req = None
        self.last_req = None
        self.sync = False
        self.bytes = []         # (ss, es, value)
        self.cdb_bytes = 0      # bytes of the command phase
        self.msg = []           # the message being received: (ss, es, value)
        self.lines_ss = ss

    def end_phase(self, es):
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
        # The phase itself after what it carried, so that a listing reads
        # each item before the phase that it ended.
        n = len(self.bytes) if self.phase != 2 else self.cdb_bytes
        self.ann(ss, es, A_PHASE, ['%s phase, %d byte%s' % (name.capitalize(), n,
                                                            '' if n == 1 else 's'),
                                   name.capitalize(), name[:3]])
        self.py(ss, es, 'PHASE', name)
        self.phase = None

    def show_command(self, cdb, ss, es):
        long, short = decode_command(cdb)
        self.ann(ss, es, A_COMMAND, ['Command ' + long, short])
        self.py(ss, es, 'COMMAND', cdb)
        length = cdb_length(cdb[0])
        if length is not None and len(cdb) != length:
            self.warn(ss, es, 'Command of %d bytes, its group code takes %d' % (len(cdb), length))

    def show_data(self, name, values, ss, es):
        n = len(values)
        first = hexes(values[:8]) + (' ...' if n > 8 else '')
        long = '%s: %d byte%s%s' % (name.capitalize(), n, '' if n == 1 else 's',
                                    ': ' + first if n else '')
        self.ann(ss, es, A_DATA, [long, '%s %d' % (name, n)])
        self.py(ss, es, 'DATA', (name, values))
        if not n:
            return
        if self.sync or self.max_out > 1:
            period = ''
            if self.req_count > 1:
                avg = (self.last_req - self.first_req) / (self.req_count - 1)
                period = ', period %s' % self.duration(round(avg))
            mode = 'Synchronous%s, at most %d REQ%s outstanding' % (
                period, self.max_out, '' if self.max_out == 1 else 's')
            self.ann(ss, es, A_MODE, [mode, 'Synchronous', 'S'])
            offset = self.agreed.get((self.init_id, self.targ_id))
            if offset == 0:
                self.warn(ss, es, 'Synchronous transfer where asynchronous was agreed')
            elif offset is not None and self.max_out > offset:
                self.warn(ss, es, 'Synchronous offset %d above the negotiated %d'
                          % (self.max_out, offset))
        else:
            self.ann(ss, es, A_MODE, ['Asynchronous', 'Async', 'A'])

    def byte_done(self, ss, es, value, parity_ok):
        name = PHASES[self.phase]
        self.ann(ss, es, A_BYTE, ['%02X' % value])
        self.py(ss, es, 'BYTE', (name, value, parity_ok))
        if not parity_ok:
            self.warn(ss, es, 'Parity error on byte %02Xh in the %s phase'
                      % (value, name.lower()))
        self.bytes.append((ss, es, value))
        if self.phase == 3:
            text = STATUS.get(value & 0x3E, 'reserved status %02Xh' % value)
            self.ann(ss, es, A_STATUS, ['Status: ' + text, text])
            self.py(ss, es, 'STATUS', value)
        elif self.phase in (6, 7):
            self.message_byte(ss, es, value)
        elif self.phase == 2:
            self.cdb_bytes += 1
            length = cdb_length(self.bytes[0][2])
            if len(self.bytes) == length:
                cdb = [b[2] for b in self.bytes]
                self.show_command(cdb, self.bytes[0][0], es)
                self.bytes = []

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
        if out and b & 0x80:
            self.disconnect_ok = bool(b & 0x40)
        if not out and b == 0x04 and self.disconnect_ok is False:
            self.warn(self.msg_ss, self.msg_es,
                      'Target disconnected without the disconnect privilege')
        if b in (ENDS_OUT if out else ENDS_IN):
            self.end_ok = True
        pair = (self.init_id, self.targ_id)
        if b == 0x01 and len(msg) == 5 and msg[2] == 0x01:
            offset = msg[4]
            if self.sdtr_pending is not None and self.sdtr_pending != out:
                self.agreed[pair] = offset  # the answer sets the agreement
                self.sdtr_pending = None
            else:
                self.sdtr_pending = out
        elif b == 0x07 and self.sdtr_pending is not None and self.sdtr_pending != out:
            self.agreed[pair] = 0  # rejected: asynchronous
            self.sdtr_pending = None

    def handshake(self, old, new, n):
        '''REQ and ACK edges while connected.'''
        lines = new[MSG] << 2 | new[CD] << 1 | new[IO]
        if (old[MSG], old[CD], old[IO]) != (new[MSG], new[CD], new[IO]):
            if old[REQ]:
                self.warn(n, n, 'Phase changed while REQ asserted')
            self.lines_ss = n
        data = sum(new[k] << k for k in range(8))
        parity_ok = self.options['parity'] == 'no' or \
            (bin(data).count('1') + new[DBP]) % 2 == 1
        if new[REQ] and not old[REQ]:
            if self.phase != lines:
                self.end_phase(self.lines_ss)
                self.start_phase(lines, self.lines_ss)
            self.req_count += 1
            if self.first_req is None:
                self.first_req = n
            self.last_req = n
            self.reqs.append((n, data, parity_ok))
            self.max_out = max(self.max_out, len(self.reqs))
        if not new[REQ] and old[REQ] and self.reqs and self.ack_count < self.req_count:
            if not new[ACK]:
                self.sync = True  # REQ withdrawn before its ACK: not interlocked
        if new[ACK] and not old[ACK]:
            if not self.reqs:
                self.warn(n, n, 'ACK without REQ')
            else:
                ss, value, ok = self.reqs.pop(0)
                self.ack_count += 1
                if self.phase is not None and not (self.phase & 1):
                    value, ok = data, parity_ok  # output: the target takes it at ACK
                self.byte_done(ss, n, value, ok)
        if not new[ACK] and old[ACK]:
            self.ph_es = n

    # ----- Bus phases -----

    def show_free(self, es):
        if not self.free_shown and es > self.free_ss:
            self.ann(self.free_ss, es, A_FREE, ['Bus free', 'Free', 'F'])
            self.py(self.free_ss, es, 'BUS FREE', None)
            self.free_shown = True

    def go_free(self, n):
        self.state = 'free'
        self.free_ss = n
        self.free_shown = False
        self.clear_connection()

    def step(self, new, n):
        old = self.old
        if new[RST]:
            if not old[RST] or self.state != 'reset':
                if self.state == 'sel' and not new[SEL]:
                    self.selection_step(old, new, n, sum(new[k] << k for k in range(8)))
                if self.state == 'conn':
                    self.end_phase(n)
                self.show_free(n)
                self.state = 'reset'
                self.reset_ss = n
            return
        if self.state == 'reset':
            self.ann(self.reset_ss, n, A_RESET, ['Bus reset', 'Reset', 'R'])
            self.py(self.reset_ss, n, 'RESET', None)
            self.agreed = {}  # a reset returns every device to asynchronous
            self.go_free(n)
        data = sum(new[k] << k for k in range(8))
        if self.state == 'free':
            if new[BSY] or new[SEL]:
                self.show_free(n)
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
                self.bus_free_in_connection(new, n)
            else:
                self.handshake(old, new, n)
                if new[REQ] and not new[BSY]:
                    self.warn(n, n, 'REQ without BSY')

    def end_arbitration(self, n):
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

    def begin_selection(self, n, winner):
        self.state = 'sel'
        self.sel_ss = n
        self.sel_winner = winner
        self.sel_ids = 0
        self.sel_io = 0
        self.sel_atn = 0
        self.sel_released = False  # the selecting device has let go of BSY
        self.sel_answered = False

    def selection_step(self, old, new, n, data):
        if not new[BSY] and not self.sel_released:
            self.sel_released = True
            self.sel_ids = data
            self.sel_io = new[IO]
            self.sel_atn = new[ATN]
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
            text = 'Selection: initiator %s, target %s, %s ATN' % (
                fmt(init), fmt(targ), 'with' if self.sel_atn else 'without')
            cls, kind, short = A_SEL, 'SELECTION', 'Sel'
        if self.sel_answered and new[BSY]:
            self.ann(self.sel_ss, n, cls, [text, '%s %s' % (short, fmt(other)), short[0]])
            self.py(self.sel_ss, n, kind, info)
            self.state = 'conn'
            self.init_id, self.targ_id = init, targ
            self.start_phase(None, n)
            if not resel and not self.sel_atn:
                self.disconnect_ok = False  # no IDENTIFY can grant it
        else:
            self.ann(self.sel_ss, n, cls, [text + ': no answer', short + '?', short[0]])
            self.py(self.sel_ss, n, 'SELECTION TIMEOUT', info)
            self.warn(self.sel_ss, n, '%s of ID %s timed out after %s' % (
                'Reselection' if resel else 'Selection', fmt(other),
                self.duration(n - self.sel_ss)))
            self.go_free(n)

    def bus_free_in_connection(self, new, n):
        phase = self.phase
        self.end_phase(n)
        if not self.end_ok:
            where = PHASES[phase].lower() if phase is not None else 'no'
            self.warn(n, n, 'Unexpected bus free: the target released BSY in the %s phase'
                      % where)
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
            self.step(new, n)

    def decode(self):
        invert = self.options['polarity'] == 'active-low'
        # The data lines are read at the edges of the control lines: the
        # arbitrating IDs at BSY and SEL, the selection IDs when the selecting
        # device releases BSY, the bytes at REQ and ACK. Each state waits for
        # the few edges that can end it, which keeps long idle stretches (a
        # selection time-out is a quarter of a second) quick to pass.
        def edge(line, e):
            if invert and e != 'e':
                e = 'f' if e == 'r' else 'r'  # asserting an active-low line is a fall
            return {line: e}
        waits = {
            'free': [edge(BSY, 'r'), edge(SEL, 'r'), edge(RST, 'r')],
            'arb': [edge(BSY, 'f'), edge(SEL, 'r'), edge(RST, 'r')],
            'sel': [edge(BSY, 'e'), edge(SEL, 'f'), edge(RST, 'r')],
            'answer': [edge(SEL, 'f'), edge(RST, 'r')],
            'reset': [edge(RST, 'f')],
            'conn': [edge(k, 'e') for k in (BSY, SEL, MSG, CD, IO, REQ, ACK, RST)],
        }
        settle = 1
        if self.samplerate:
            settle = max(1, int(self.samplerate * 400e-9))  # a bus settle delay
        pins = self.wait()
        first = True
        while True:
            new = tuple((1 - p) if invert else p for p in pins)
            if first:
                self.start_state(new)
                first = False
            else:
                self.step(new, self.samplenum)
            self.old = new
            state = self.state
            if state == 'sel' and self.sel_released:
                state = 'answer'  # BSY is read when SEL goes
            if state == 'free' and not self.free_shown:
                pins = self.wait(waits[state] + [{'skip': settle}])
                if self.matched[-1] and not any(self.matched[:-1]):
                    self.show_free(self.samplenum)
                    continue
            else:
                pins = self.wait(waits[state])
