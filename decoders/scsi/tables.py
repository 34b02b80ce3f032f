##
## The SCSI decoder's tables: the bus lines and phases, the bus times, the
## operation codes of every SCSI-2 device type, the status codes and the
## messages, and the texts made from them.
##

LINES = ('DB0', 'DB1', 'DB2', 'DB3', 'DB4', 'DB5', 'DB6', 'DB7', 'DBP',
         'BSY', 'SEL', 'ATN', 'MSG', 'CD', 'IO', 'REQ', 'ACK', 'RST')
DBP, BSY, SEL, ATN, MSG, CD, IO, REQ, ACK, RST = range(8, 18)
LINE_DESC = {
    'DBP': 'Data parity', 'BSY': 'Busy', 'SEL': 'Select', 'ATN': 'Attention',
    'MSG': 'Message', 'CD': 'Control/data', 'IO': 'Input/output',
    'REQ': 'Request', 'ACK': 'Acknowledge', 'RST': 'Reset',
}

# Annotation classes, in the order of the decoder's annotations.
(A_FREE, A_ARB, A_SEL, A_RESEL, A_RESET, A_PHASE, A_BYTE, A_COMMAND,
 A_DATA, A_STATUS, A_MESSAGE, A_MODE, A_WARNING, A_TIMING, A_UNCHECKED,
 A_HINT) = range(16)

# Information transfer phases by MSG, C/D, I/O.
DATA_OUT, DATA_IN, COMMAND, STATUS, MSG_OUT, MSG_IN = 0, 1, 2, 3, 6, 7
PHASES = {
    0: 'DATA OUT', 1: 'DATA IN', 2: 'COMMAND', 3: 'STATUS',
    4: 'RESERVED (MSG, DATA OUT)', 5: 'RESERVED (MSG, DATA IN)',
    6: 'MESSAGE OUT', 7: 'MESSAGE IN',
}

# SCSI-2's bus times in ns. Each is a minimum unless said otherwise.
BUS_SETTLE = 400
BUS_FREE_DELAY = 800
ARBITRATION_DELAY = 2400
BUS_CLEAR = 800        # a maximum: how fast the losers let go of the bus
DESKEW = 45
DATA_RELEASE = 400     # a maximum: the initiator lets go of the data lines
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

# Peripheral device types (byte 0 of the INQUIRY data, bits 0-4), by the
# letters the command table uses.
DEVICE_TYPES = 'DTPRWCSOMK'
DEVICE_NAMES = {
    'D': 'direct-access', 'T': 'sequential-access', 'P': 'printer',
    'R': 'processor', 'W': 'write-once', 'C': 'CD-ROM', 'S': 'scanner',
    'O': 'optical memory', 'M': 'medium changer', 'K': 'communications',
}
ALL = DEVICE_TYPES

# Operation codes: how the fields after the operation code read, and the
# command's name for each device type that has it. Kinds: 'rw' = logical
# block address and transfer length in the group's places, 'seek' = address
# only, 'alloc' = allocation or parameter list length, 'tape' = a
# sequential-access transfer (fixed bit and a 24-bit length).
COMMANDS = {
    0x00: (None, {ALL: 'TEST UNIT READY'}),
    0x01: (None, {'DWCO': 'REZERO UNIT', 'T': 'REWIND'}),
    0x03: ('alloc', {ALL: 'REQUEST SENSE'}),
    0x04: (None, {'DO': 'FORMAT UNIT', 'P': 'FORMAT'}),
    0x05: (None, {'T': 'READ BLOCK LIMITS'}),
    0x07: (None, {'DWO': 'REASSIGN BLOCKS', 'M': 'INITIALIZE ELEMENT STATUS'}),
    0x08: ('rw', {'DWCO': 'READ(6)', 'T': 'READ(6)', 'R': 'RECEIVE',
                  'K': 'GET MESSAGE(6)'}),
    0x0A: ('rw', {'DWO': 'WRITE(6)', 'T': 'WRITE(6)', 'P': 'PRINT', 'R': 'SEND(6)',
                  'K': 'SEND MESSAGE(6)'}),
    0x0B: ('seek', {'DWCO': 'SEEK(6)', 'P': 'SLEW AND PRINT'}),
    0x0F: (None, {'T': 'READ REVERSE'}),
    0x10: (None, {'T': 'WRITE FILEMARKS', 'P': 'SYNCHRONIZE BUFFER'}),
    0x11: (None, {'T': 'SPACE'}),
    0x12: ('alloc', {ALL: 'INQUIRY'}),
    0x13: (None, {'T': 'VERIFY(6)'}),
    0x14: (None, {'TP': 'RECOVER BUFFERED DATA'}),
    0x15: ('alloc', {ALL: 'MODE SELECT(6)'}),
    0x16: (None, {'DWCOSM': 'RESERVE', 'TP': 'RESERVE UNIT'}),
    0x17: (None, {'DWCOSM': 'RELEASE', 'TP': 'RELEASE UNIT'}),
    0x18: (None, {ALL: 'COPY'}),
    0x19: (None, {'T': 'ERASE'}),
    0x1A: ('alloc', {ALL: 'MODE SENSE(6)'}),
    0x1B: (None, {'DWCO': 'START STOP UNIT', 'T': 'LOAD UNLOAD', 'P': 'STOP PRINT',
                  'S': 'SCAN'}),
    0x1C: (None, {ALL: 'RECEIVE DIAGNOSTIC RESULTS'}),
    0x1D: (None, {ALL: 'SEND DIAGNOSTIC'}),
    0x1E: (None, {'DTWCOM': 'PREVENT ALLOW MEDIUM REMOVAL'}),
    0x24: (None, {'S': 'SET WINDOW'}),
    0x25: (None, {'DWO': 'READ CAPACITY', 'C': 'READ CD-ROM CAPACITY'}),
    0x28: ('rw', {'DWCO': 'READ(10)', 'S': 'READ(10)', 'K': 'GET MESSAGE(10)'}),
    0x29: (None, {'O': 'READ GENERATION'}),
    0x2A: ('rw', {'DWO': 'WRITE(10)', 'S': 'SEND(10)', 'K': 'SEND MESSAGE(10)'}),
    0x2B: ('seek', {'DWCO': 'SEEK(10)', 'T': 'LOCATE', 'M': 'POSITION TO ELEMENT'}),
    0x2C: (None, {'O': 'ERASE(10)'}),
    0x2D: (None, {'O': 'READ UPDATED BLOCK'}),
    0x2E: ('rw', {'DWO': 'WRITE AND VERIFY(10)'}),
    0x2F: ('rw', {'DWCO': 'VERIFY(10)'}),
    0x30: (None, {'DWCO': 'SEARCH DATA HIGH(10)'}),
    0x31: (None, {'DWCO': 'SEARCH DATA EQUAL(10)', 'S': 'OBJECT POSITION'}),
    0x32: (None, {'DWCO': 'SEARCH DATA LOW(10)'}),
    0x33: (None, {'DWCO': 'SET LIMITS(10)'}),
    0x34: ('rw', {'DWCO': 'PRE-FETCH', 'T': 'READ POSITION',
                  'S': 'GET DATA BUFFER STATUS'}),
    0x35: ('rw', {'DWCO': 'SYNCHRONIZE CACHE'}),
    0x36: (None, {'DWCO': 'LOCK UNLOCK CACHE'}),
    0x37: (None, {'DO': 'READ DEFECT DATA(10)'}),
    0x38: (None, {'WO': 'MEDIUM SCAN'}),
    0x39: (None, {ALL: 'COMPARE'}),
    0x3A: (None, {ALL: 'COPY AND VERIFY'}),
    0x3B: (None, {ALL: 'WRITE BUFFER'}),
    0x3C: (None, {ALL: 'READ BUFFER'}),
    0x3D: (None, {'WO': 'UPDATE BLOCK'}),
    0x3E: ('rw', {'DWCO': 'READ LONG'}),
    0x3F: ('rw', {'DWO': 'WRITE LONG'}),
    0x40: (None, {ALL: 'CHANGE DEFINITION'}),
    0x41: ('rw', {'D': 'WRITE SAME'}),
    0x42: (None, {'C': 'READ SUB-CHANNEL'}),
    0x43: (None, {'C': 'READ TOC'}),
    0x44: (None, {'C': 'READ HEADER'}),
    0x45: (None, {'C': 'PLAY AUDIO(10)'}),
    0x47: (None, {'C': 'PLAY AUDIO MSF'}),
    0x48: (None, {'C': 'PLAY AUDIO TRACK INDEX'}),
    0x49: (None, {'C': 'PLAY TRACK RELATIVE(10)'}),
    0x4B: (None, {'C': 'PAUSE RESUME'}),
    0x4C: (None, {ALL: 'LOG SELECT'}),
    0x4D: (None, {ALL: 'LOG SENSE'}),
    0x55: ('alloc', {ALL: 'MODE SELECT(10)'}),
    0x5A: ('alloc', {ALL: 'MODE SENSE(10)'}),
    0xA5: (None, {'C': 'PLAY AUDIO(12)', 'M': 'MOVE MEDIUM'}),
    0xA6: (None, {'M': 'EXCHANGE MEDIUM'}),
    0xA8: ('rw', {'DWCO': 'READ(12)', 'K': 'GET MESSAGE(12)'}),
    0xA9: (None, {'C': 'PLAY TRACK RELATIVE(12)'}),
    0xAA: ('rw', {'DWO': 'WRITE(12)', 'K': 'SEND MESSAGE(12)'}),
    0xAC: (None, {'O': 'ERASE(12)'}),
    0xAE: ('rw', {'DWO': 'WRITE AND VERIFY(12)'}),
    0xAF: ('rw', {'DWCO': 'VERIFY(12)'}),
    0xB0: (None, {'DWCO': 'SEARCH DATA HIGH(12)'}),
    0xB1: (None, {'DWCO': 'SEARCH DATA EQUAL(12)'}),
    0xB2: (None, {'DWCO': 'SEARCH DATA LOW(12)'}),
    0xB3: (None, {'DWCO': 'SET LIMITS(12)'}),
    0xB5: (None, {'M': 'REQUEST VOLUME ELEMENT ADDRESS'}),
    0xB6: (None, {'M': 'SEND VOLUME TAG'}),
    0xB7: (None, {'O': 'READ DEFECT DATA(12)'}),
    0xB8: (None, {'M': 'READ ELEMENT STATUS'}),
}

STATUS_CODES = {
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
MESSAGE_REJECT = 0x07
BUS_DEVICE_RESET = 0x0C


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


def command_name(op, device):
    '''The operation's name and field kind for the device type letter, or
    (when the type is not known) the direct-access name, else every name the
    operation has.'''
    entry = COMMANDS.get(op)
    if entry is None:
        return 'operation %02Xh' % op, None
    kind, names = entry
    if device is not None:
        for types, name in names.items():
            if device in types:
                if device == 'T' and kind == 'rw':
                    kind = 'tape'
                return name, kind
        return 'operation %02Xh (not a %s command)' % (op, DEVICE_NAMES[device]), None
    for types, name in names.items():
        if 'D' in types:
            return name, kind
    found = []
    for name in names.values():
        if name not in found:
            found.append(name)
    return ' / '.join(found), (kind if len(found) == 1 else None)


def decode_command(cdb, device=None):
    '''Text for a command descriptor block (long and short).'''
    op = cdb[0]
    group = op >> 5
    length = cdb_length(op)
    name, kind = command_name(op, device)
    if length is None:
        grp = 'group %d (%s)' % (group, 'vendor specific' if group >= 6 else 'reserved')
    else:
        grp = 'group %d: %d bytes' % (group, length)
    fields = []
    n = len(cdb)
    whole = length is not None and n >= length
    if kind == 'tape' and whole and length == 6:
        fields.append('length %d%s' % (be(cdb[2:5]), ' blocks' if cdb[1] & 1 else ''))
    elif kind in ('rw', 'seek') and whole:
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
    elif kind == 'alloc' and whole:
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


def is_sdtr(msg):
    return len(msg) == 5 and msg[0] == 0x01 and msg[2] == 0x01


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


def ns_text(t):
    if t >= 1e6:
        return '%.1f ms' % (t / 1e6)
    if t >= 1e3:
        return '%.1f us' % (t / 1e3)
    return '%d ns' % round(t)


def shown(t):
    '''A time at the precision ns_text shows it, to compare two times as
    the reader sees them.'''
    if t >= 1e6:
        return round(t / 1e5) * 1e5
    if t >= 1e3:
        return round(t / 1e2) * 1e2
    return round(t)


def times(n):
    return ': %d time%s' % (n, '' if n == 1 else 's')
