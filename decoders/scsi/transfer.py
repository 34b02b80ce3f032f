##
## The information transfer phases of the SCSI decoder: REQ and ACK pulses
## read into bytes by the handshake, the phase's contents (command, data,
## status, messages), what the messages mean for the connection and the
## agreements, and the phase's timing.
##

from .tables import (BSY, ATN, MSG, CD, IO, REQ, ACK, DBP, PHASES, DATA_OUT, DATA_IN,
                     COMMAND, STATUS, MSG_OUT, MSG_IN, BUS_SETTLE, DATA_RELEASE, RATES,
                     FAST_BELOW, STATUS_CODES, ENDS_IN, ENDS_OUT, MESSAGE_REJECT,
                     BUS_DEVICE_RESET, DEVICE_TYPES, cdb_length, decode_command,
                     decode_message, message_length, is_sdtr, hexes, ns_text, shown,
                     A_PHASE, A_BYTE, A_COMMAND, A_DATA, A_STATUS, A_MESSAGE, A_MODE)

# A REQ or ACK pulse: [rise, fall, value, parity good, answered (ACK rose
# while this REQ was asserted; for an ACK: REQ was asserted at its rise),
# data changed early, set-up (None if not known), hold (None until seen),
# phase changed under it]
RISE, FALL, VALUE, PARITY, ANSWERED, EARLY, SETUP, HOLD, UNDER = range(9)

ENDING = {0x00: 'COMMAND COMPLETE', 0x04: 'DISCONNECT', 0x06: 'ABORT',
          0x0C: 'BUS DEVICE RESET', 0x0D: 'ABORT TAG', 0x0E: 'CLEAR QUEUE'}


class Transfer:

    def clear_connection(self):
        self.init_id = None
        self.targ_id = None
        self.pair = None
        self.phase = None
        self.end_ok = False
        self.disconnect_ok = None  # the initiator's disconnect privilege, if known
        self.sdtr_pending = None   # the side whose SDTR waits for an answer
        self.sdtr_answer = None    # the side that answered an SDTR just now
        self.conn_kind = None      # 'selection', 'reselection' or None (not seen)
        self.command_seen = False
        self.expect_identify = None  # 'out' or 'in' until the IDENTIFY is seen
        self.atn_since = None      # the phase in which ATN was seen, unanswered
        self.free_atn = False
        self.io_rise = None        # when I/O rose after an output phase
        self.drive_at = None       # when a data line was then first asserted
        self.data_last = None      # the last data change: (when, levels before, undo)
        self.leave = None          # the message after which the target goes to bus free
        self.last_op = None
        self.t_data = None         # when the data lines last changed
        self.t_phase = None        # when the phase lines last changed
        self.lines_ss = 0
        self.start_phase(None, 0)

    def phase_name(self, phase):
        return PHASES[phase].lower()

    def start_phase(self, phase, ss):
        self.phase = phase
        self.ph_ss = ss
        self.ph_es = ss
        self.reqs = []           # REQ pulses of the phase
        self.acks = []           # ACK pulses
        self.req_on = None       # the REQ pulse asserted now
        self.ack_on = None
        self.hold_open = None    # the strobe whose data hold time is running
        self.lines_ss = ss

    def agreement(self):
        if self.pair in self.agreed:
            return self.agreed[self.pair]
        if self.targ_id in self.target_default:
            return self.target_default[self.targ_id]
        return self.reset_default

    # ----- Line changes in a connection -----

    def conn_step(self, n, p, q):
        if p[:9] != q[:9]:
            self.data_changed(n, p, q)
        if p[MSG] != q[MSG] or p[CD] != q[CD] or p[IO] != q[IO]:
            self.phase_lines(n, p, q)
        if p[REQ] != q[REQ]:
            if p[REQ] == self.high:
                self.req_rise(n, p)
            elif self.req_on is not None:
                self.req_on[FALL] = n
                self.req_on = None
        if p[ACK] != q[ACK]:
            if p[ACK] == self.high:
                self.ack_rise(n, p)
            else:
                self.ph_es = n
                if self.ack_on is not None:
                    self.ack_on[FALL] = n
                    self.ack_on = None

    def data_changed(self, n, p, q):
        last = self.data_last
        if last is not None and n - last[0] < self.g and p[:9] == last[1]:
            self.data_glitch(last, n, p)
            return
        undo = [self.t_data, None, None, self.drive_at]
        self.data_last = (n, q[:9], undo)
        self.t_data = n
        if self.phase is None:
            return
        if self.hold_open is not None:
            self.hold_open[HOLD] = n - self.hold_open[RISE]
            undo[1] = self.hold_open
            self.hold_open = None
        if self.phase & 1:
            r = self.req_on
            if r is not None and not r[ANSWERED] and not r[EARLY]:
                r[EARLY] = True  # before the ACK that takes it
                undo[2] = r
        elif self.ack_on is not None and self.req_on is not None and not self.ack_on[EARLY]:
            self.ack_on[EARLY] = True  # before REQ let go
            undo[2] = self.ack_on
        if self.io_rise is not None and self.drive_at is None and \
                self.data_of(p) & ~self.data_of(q):
            # A data line asserted after I/O rose: the target drives them
            # (the initiator letting go of them is no fault).
            self.drive_at = n

    def data_glitch(self, last, n, p):
        """The data lines back at their levels of before a change shorter
        than the glitch filter: as if neither happened."""
        t, levels, undo = last
        self.t_data, hold, early, self.drive_at = undo
        if hold is not None:
            hold[HOLD] = None
            self.hold_open = hold
        if early is not None:
            early[EARLY] = False
        for r in self.reqs + self.acks:  # strobes taken inside the pulse
            if t <= r[RISE] < n:
                r[SETUP] = None if self.t_data is None else r[RISE] - self.t_data
        self.data_last = None
        self.glitch('the data lines', t, n)

    def phase_lines(self, n, p, q):
        if self.req_on is not None:
            self.warn(n, n, 'Phase changed while REQ asserted')
            self.req_on[UNDER] = True  # its REQ is not counted again
        if p[IO] == self.high and q[IO] != self.high and self.phase is not None:
            self.io_rise = n  # from an output phase to an input one
            self.drive_at = None
        self.lines_ss = n
        self.t_phase = n

    def lines_of(self, p):
        h = self.high
        return (p[MSG] == h) << 2 | (p[CD] == h) << 1 | (p[IO] == h)

    def req_rise(self, n, p):
        h = self.high
        if p[BSY] != h:
            self.warn(n, n, 'REQ without BSY')
        lines = self.lines_of(p)
        atn = p[ATN] == h
        if atn and self.atn_since is None:
            self.atn_since = self.phase if self.phase is not None else lines
        elif not atn:
            self.atn_since = None
        if self.phase != lines:
            self.end_phase(self.lines_ss, True)
            self.start_phase(lines, self.lines_ss)
            self.phase_begins(lines, n, atn)
        setup = None if self.t_data is None else n - self.t_data
        rec = [n, None, 0, True, False, False, setup, None, False]
        if lines & 1:
            rec[VALUE], rec[PARITY] = self.data_and_parity(p)
            self.hold_open = rec
        self.reqs.append(rec)
        self.req_on = rec

    def ack_rise(self, n, p):
        r = self.req_on
        if len(self.acks) >= len(self.reqs):
            self.warn(n, n, 'ACK without REQ')
            return
        setup = None if self.t_data is None else n - self.t_data
        rec = [n, None, 0, True, r is not None, False, setup, None, False]
        if r is not None:
            r[ANSWERED] = True
        if self.phase is not None and not self.phase & 1:
            rec[VALUE], rec[PARITY] = self.data_and_parity(p)  # the target takes it at ACK
            self.hold_open = rec
        self.acks.append(rec)
        self.ack_on = rec

    def data_and_parity(self, p):
        v = self.data_of(p)
        if self.options['parity'] == 'no' or not self.have[DBP]:
            return v, True
        dbp = p[DBP] == self.high
        return v, (bin(v).count('1') + dbp) % 2 == 1

    # ----- A phase's beginning and end -----

    def phase_begins(self, phase, n, atn):
        '''Checks made when the first REQ of a phase comes.'''
        name = PHASES[phase]
        if self.leave is not None:
            if not (phase == MSG_OUT and atn):
                self.warn(n, n, 'The target stayed on the bus after %s: the %s phase '
                          'followed instead of a bus free' % (self.leave, name.lower()))
            self.leave = None
            self.end_ok = False
        if phase in (4, 5):
            self.warn(n, n, 'Reserved phase: MSG asserted with C/D negated (%s)'
                      % ('I/O asserted' if phase & 1 else 'I/O negated'))
        if self.expect_identify == 'out' and phase != MSG_OUT:
            self.warn(n, n, 'No IDENTIFY after the selection with ATN: the target '
                      'went to the %s phase' % name.lower())
            self.expect_identify = None
        if self.expect_identify == 'in' and phase != MSG_IN:
            self.warn(n, n, 'No IDENTIFY after the reselection: the target went to '
                      'the %s phase' % name.lower())
            self.expect_identify = None
        if phase == COMMAND:
            self.command_seen = True
        if phase in (DATA_OUT, DATA_IN) and self.conn_kind == 'selection' and \
                not self.command_seen:
            self.warn(n, n, '%s phase before any command phase' % name.capitalize())
            self.command_seen = True  # said once
        if phase == MSG_OUT:
            self.atn_since = None  # the target answered ATN
        turned = False
        if phase & 1 and self.io_rise is not None and self.drive_at is not None:
            self.too_short('drive', self.io_rise, self.drive_at, DATA_RELEASE + BUS_SETTLE,
                           'I/O asserted to the data lines driven',
                           'data release delay plus bus settle delay')
        self.drive_at = None
        if phase & 1 and self.io_rise is not None:
            # The data lines turn round: the initiator lets go of them within
            # a data release delay, the target drives them no sooner than a
            # bus settle delay later, and its REQ comes after its data.
            turned = self.too_short('turnaround', self.io_rise, n,
                                    DATA_RELEASE + BUS_SETTLE, 'I/O asserted to the first REQ',
                                    'data release delay plus bus settle delay')
        self.io_rise = None
        if not turned and self.t_phase is not None:
            self.too_short('settle', self.t_phase, n, BUS_SETTLE, 'phase lines to REQ',
                           'bus settle delay')

    def sync_agreed(self):
        agreed = self.agreement()
        return self.phase in (DATA_OUT, DATA_IN) and bool(agreed and agreed[0])

    def filtered(self, pulses, name, keep):
        '''The pulses as the glitch filter reads them: one shorter than the
        filter is ignored, two parted by a shorter gap are one. In a
        synchronous phase every pulse counts (keep), whatever its width: the
        timing check judges it.'''
        g = self.g
        if keep or not g or not pulses:
            return pulses
        out = []
        for r in pulses:
            if r[FALL] is not None and r[FALL] - r[RISE] < g:
                self.glitch(name, r[RISE], r[FALL])
                continue
            if out and out[-1][FALL] is not None and r[RISE] - out[-1][FALL] < g:
                self.glitch(name, out[-1][FALL], r[RISE])
                last = out[-1]
                last[FALL] = r[FALL]
                last[ANSWERED] = last[ANSWERED] or r[ANSWERED]
                continue
            out.append(r)
        return out

    def pair_pulses(self):
        '''The bytes of the phase: REQ and ACK pulses paired in order. An
        interlocked handshake takes a byte only when ACK answers REQ: a REQ
        that falls before any ACK is no byte.'''
        sync = self.sync_agreed()
        reqs = self.filtered(self.reqs, 'REQ', sync)
        acks = self.filtered(self.acks, 'ACK', sync)
        if len(acks) < len(reqs) and not sync:
            answered = [r for r in reqs if r[ANSWERED]]
            if len(answered) == len(acks) and all(a[ANSWERED] for a in acks):
                dropped = [r for r in reqs if not r[ANSWERED] and r[FALL] is not None and
                           not r[UNDER]]
                if dropped:
                    self.warn(dropped[0][RISE], dropped[-1][FALL],
                              'REQ negated before its ACK in the %s phase, %d time%s: not '
                              'a byte' % (self.phase_name(self.phase), len(dropped),
                                          '' if len(dropped) == 1 else 's'))
                reqs = answered
        return reqs, acks

    def unacknowledged(self, reqs, acks, es):
        left = len(reqs) - len(acks)
        if left > 0 and not any(r[UNDER] for r in reqs[len(acks):]):
            self.warn(es, es, '%s phase ended with %d REQ%s unacknowledged' % (
                PHASES[self.phase].capitalize(), left, '' if left == 1 else 's'))

    def end_phase(self, es, changed=False):
        if self.phase is None:
            return
        phase = self.phase
        name = PHASES[phase]
        ss = self.ph_ss
        es = max(es, self.ph_es)
        reqs, acks = self.pair_pulses()
        inp = phase & 1
        self.msg = []
        values = []
        for r, a in zip(reqs, acks):
            src = r if inp else a
            values.append(src[VALUE])
            self.byte_done(r[RISE], a[RISE], src[VALUE], src[PARITY])
        if self.msg:
            first, last = self.msg[0][0], self.msg[-1][1]
            text = 'incomplete message [%s]' % hexes([m[2] for m in self.msg])
            self.ann(first, last, A_MESSAGE, [text, 'Message?'])
            self.warn(first, last, 'Message phase ended in the middle of a message')
        if phase == COMMAND and values:
            self.show_command(values, reqs[0][RISE], acks[len(values) - 1][RISE])
        elif phase in (DATA_OUT, DATA_IN):
            self.show_data(name, values, ss, es, reqs, acks)
        elif phase == STATUS and len(values) > 1:
            self.warn(ss, es, 'Status phase with %d bytes' % len(values))
        if changed:
            self.unacknowledged(reqs, acks, es)
        if self.check_timing:
            self.phase_timing(reqs, acks)
        # The phase itself after what it carried, so that a listing reads
        # each item before the phase that it ended.
        n = len(values)
        self.ann(ss, es, A_PHASE, ['%s phase, %d byte%s' % (name.capitalize(), n,
                                                            '' if n == 1 else 's'),
                                   name.capitalize(), name[:3]])
        self.py(ss, es, 'PHASE', name)
        self.phase = None

    # ----- What the bytes say -----

    def byte_done(self, ss, es, value, parity_ok):
        name = PHASES[self.phase]
        self.ann(ss, es, A_BYTE, ['%02X' % value])
        self.py(ss, es, 'BYTE', (name, value, parity_ok))
        if not parity_ok:
            self.warn(ss, es, 'Parity error on byte %02Xh in the %s phase'
                      % (value, name.lower()))
        if self.phase == STATUS:
            text = STATUS_CODES.get(value & 0x3E, 'reserved status %02Xh' % (value & 0x3E))
            self.ann(ss, es, A_STATUS, ['Status: ' + text, text])
            self.py(ss, es, 'STATUS', value)
            if value & 0xC1:
                bits = [str(b) for b in (0, 6, 7) if value & (1 << b)]
                self.warn(ss, es, 'Status byte %02Xh with reserved bit%s %s set' % (
                    value, '' if len(bits) == 1 else 's', ' and '.join(bits)))
        elif self.phase in (MSG_OUT, MSG_IN):
            self.message_byte(ss, es, value)

    def show_command(self, cdb, ss, es):
        long, short = decode_command(cdb, self.devices.get(self.targ_id))
        self.ann(ss, es, A_COMMAND, ['Command ' + long, short])
        self.py(ss, es, 'COMMAND', cdb)
        self.last_op = cdb[0]
        length = cdb_length(cdb[0])
        if length is not None and len(cdb) != length:
            self.warn(ss, es, 'Command of %d bytes, its group code takes %d' % (len(cdb), length))

    def message_byte(self, ss, es, value):
        self.msg.append((ss, es, value))
        values = [m[2] for m in self.msg]
        need = message_length(values)
        if need is None or len(values) < need:
            return
        first = self.msg[0][0]
        self.msg_ss, self.msg_es = first, es
        self.msg = []
        out = self.phase == MSG_OUT
        if self.leave is not None and not out:
            self.warn(first, es, 'The target stayed on the bus after %s: another message '
                      'followed instead of a bus free' % self.leave)
            self.leave = None
            self.end_ok = False
        text = decode_message(values, out)
        where = 'Message out' if out else 'Message in'
        self.ann(first, es, A_MESSAGE, ['%s: %s' % (where, text), text])
        self.py(first, es, 'MESSAGE', ('OUT' if out else 'IN', values))
        self.message_meaning(values, out)

    def message_meaning(self, msg, out):
        b = msg[0]
        ss, es = self.msg_ss, self.msg_es
        if self.expect_identify == ('out' if out else 'in'):
            if not b & 0x80 and not (out and b in (0x06, BUS_DEVICE_RESET)):
                self.warn(ss, es, 'No IDENTIFY after the %s: the first message is %s' % (
                    'selection with ATN' if out else 'reselection', decode_message(msg, out)))
            self.expect_identify = None
        if b & 0x80:
            if out:
                self.disconnect_ok = bool(b & 0x40)
            elif b & 0x40:
                self.warn(ss, es, 'IDENTIFY from the target with the reserved bit 6 set')
        if not out and b == 0x04 and self.disconnect_ok is False:
            self.warn(ss, es, 'Target disconnected without the disconnect privilege')
        if b in (ENDS_OUT if out else ENDS_IN):
            self.end_ok = True
            self.leave = ENDING[b]
        if out and b == BUS_DEVICE_RESET:
            # Every initiator's agreement with this target ends.
            for p in [p for p in self.agreed if self.targ_id is not None and
                      p[-1] == self.targ_id or p == self.pair]:
                del self.agreed[p]
            why = (0, None, 'BUS DEVICE RESET ended the agreement')
            if self.targ_id is not None:
                self.target_default[self.targ_id] = why
            else:
                self.agreed[self.pair] = why
        answer, self.sdtr_answer = self.sdtr_answer, None
        if is_sdtr(msg):
            if self.sdtr_pending is not None and self.sdtr_pending != out:
                period, offset = msg[3] * 4, msg[4]
                if offset:
                    self.agreed[self.pair] = (offset, period, None)
                else:
                    self.agreed[self.pair] = (0, None, 'the SDTR answer gave offset 0')
                self.sdtr_pending = None
                self.sdtr_answer = out
            else:
                self.sdtr_pending = out
        elif b == MESSAGE_REJECT and self.sdtr_pending is not None and \
                self.sdtr_pending != out:
            self.agreed[self.pair] = (0, None, 'the target rejected the SDTR' if not out else
                                      "the initiator rejected the target's SDTR")
            self.sdtr_pending = None
        elif b == MESSAGE_REJECT and answer is not None and answer != out:
            # The other side rejected the SDTR that answered its own.
            self.agreed[self.pair] = (0, None, "the %s rejected the %s's SDTR answer" % (
                ('initiator', 'target') if out else ('target', 'initiator')))
        elif answer is not None and answer == out:
            self.sdtr_answer = answer  # the answering side goes on: a reject may still come

    # ----- Data phases -----

    def outstanding(self, reqs, acks):
        '''The most REQs outstanding at once.'''
        most, k = 0, 0
        for i, r in enumerate(reqs):
            while k < len(acks) and acks[k][RISE] < r[RISE]:
                k += 1
            most = max(most, i + 1 - k)
        return most

    def is_sync(self, reqs, acks):
        '''A data phase is synchronous by the agreement in force, or when it
        shows it: REQ withdrawn before its ACK, or more than one REQ
        outstanding. (A quick initiator makes a synchronous transfer look
        interlocked, so the look alone cannot tell.)'''
        if self.phase not in (DATA_OUT, DATA_IN):
            return False
        if self.sync_agreed():
            return True
        for r, a in zip(reqs, acks):
            if r[FALL] is not None and r[FALL] <= a[RISE]:
                return True
        return self.outstanding(reqs, acks) > 1

    def rate(self, reqs):
        '''Whether the phase ran at a fast rate, by the agreement if there is
        one, else by the shortest REQ period measured.'''
        agreed = self.agreement()
        if agreed and agreed[0] and agreed[1]:
            return agreed[1] < FAST_BELOW
        periods = [b[RISE] - a[RISE] for a, b in zip(reqs, reqs[1:])]
        return bool(periods) and self.ns(min(periods)) + 1 < FAST_BELOW

    def periods(self, pulses):
        return [b[RISE] - a[RISE] for a, b in zip(pulses, pulses[1:])]

    def show_data(self, name, values, ss, es, reqs, acks):
        n = len(values)
        first = hexes(values[:8]) + (' ...' if n > 8 else '')
        long = '%s: %d byte%s%s' % (name.capitalize(), n, '' if n == 1 else 's',
                                    ': ' + first if n else '')
        self.ann(ss, es, A_DATA, [long, '%s %d' % (name, n)])
        self.py(ss, es, 'DATA', (name, values))
        if self.phase == DATA_IN and self.last_op == 0x12 and values and \
                self.targ_id is not None:
            kind = values[0] & 0x1F
            if values[0] >> 5 == 0 and kind < len(DEVICE_TYPES):
                self.devices[self.targ_id] = DEVICE_TYPES[kind]  # INQUIRY data
        if not reqs:
            return
        if not self.is_sync(reqs, acks):
            self.ann(ss, es, A_MODE, ['Asynchronous', 'Async', 'A'])
            return
        most = self.outstanding(reqs, acks)
        period = ''
        for line, pulses in (('REQ', reqs), ('ACK', acks)):
            p = self.periods(pulses)
            if p:
                period += ', %s period %s' % (line, self.duration(round(sum(p) / len(p))))
        mode = 'Synchronous%s, at most %d REQ%s outstanding' % (
            period, most, '' if most == 1 else 's')
        self.ann(ss, es, A_MODE, [mode, 'Synchronous', 'S'])
        agreed = self.agreement()
        if agreed is None:
            return
        offset, agreed_period, why = agreed
        if offset == 0:
            self.warn(ss, es, 'Synchronous transfer where asynchronous was agreed: %s' % why)
            return
        if most > offset:
            self.warn(ss, es, 'Synchronous offset %d above the negotiated %d' % (most, offset))
        if agreed_period and self.samplerate:
            # Compared as shown: a period that reads as the agreed one is not
            # below it (1000 ns against an agreed 1020 both read 1.0 us).
            limit = shown(agreed_period)
            for line, pulses in (('REQ', reqs), ('ACK', acks)):
                short = [p for p in self.periods(pulses) if shown(self.ns(p + 1)) < limit]
                if short:
                    self.warn(ss, es, 'Synchronous %s period %s, below the agreed %s, '
                              'on %d byte%s' % (line, self.duration(min(short)),
                                                ns_text(agreed_period), len(short),
                                                '' if len(short) == 1 else 's'))

    def phase_timing(self, reqs, acks):
        sync = self.is_sync(reqs, acks)
        fast = sync and self.rate(reqs)
        r = RATES[fast]
        inp = bool(self.phase & 1)
        strobe = 'REQ' if inp else 'ACK'
        setup = r['deskew'] + r['skew']
        f = 'fast ' if fast else ''
        for s in (reqs if inp else acks):
            t = s[RISE]
            if s[SETUP] is not None:
                self.too_short(('setup', strobe, fast), t - s[SETUP], t, setup,
                               'data set-up before %s' % strobe,
                               '%sdeskew delay plus cable skew delay' % f)
            if sync and s[HOLD] is not None:
                self.too_short(('hold', strobe, fast), t, t + s[HOLD], setup + r['hold'],
                               'data held after %s' % strobe,
                               '%sdeskew delay, cable skew delay and hold time' % f)
            if s[EARLY] and not sync:
                self.count_event(('early', inp), t, t,
                                 'data in changed before its ACK' if inp else
                                 'data out changed before REQ was negated')
        if not sync:
            return
        for line, pulses in (('REQ', reqs), ('ACK', acks)):
            for a in pulses:
                if a[FALL] is not None:
                    self.too_short(('assert', line, fast), a[RISE], a[FALL], r['assert'],
                                   '%s asserted' % line, '%sassertion period' % f)
            for a, b in zip(pulses, pulses[1:]):
                if a[FALL] is not None:
                    self.too_short(('negate', line, fast), a[FALL], b[RISE], r['negate'],
                                   '%s negated' % line, '%snegation period' % f)
