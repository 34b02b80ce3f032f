##
## A protocol decoder for the parallel SCSI bus (SCSI-2 rules), for
## libsigrokdecode (API version 3). This file holds the decoder and the bus
## phases (bus free, bus reset, the connection's end) with the stepping
## through the capture; selection.py arbitration, selection and
## reselection; transfer.py the information transfer phases; tables.py the
## codes and bus times.
##
## Python output, for decoders stacked on this one: each item is
## [kind, payload] with these kinds:
##   'RESET'       None
##   'BUS FREE'    None
##   'ARBITRATION' {'ids': [ID, ...], 'winner': ID}
##   'SELECTION', 'RESELECTION'
##                 {'initiator': ID or None, 'target': ID or None, 'atn': bool,
##                  'ids': [the IDs on the data lines]}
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
from .tables import (LINES, LINE_DESC, DBP, BSY, SEL, ATN, MSG, CD, IO, REQ, ACK, RST,
                     BUS_SETTLE, BUS_FREE_DELAY, RESET_HOLD, ns_text, times,
                     A_FREE, A_ARB, A_SEL, A_RESEL, A_RESET, A_PHASE, A_BYTE, A_COMMAND,
                     A_DATA, A_STATUS, A_MESSAGE, A_MODE, A_WARNING, A_TIMING, A_UNCHECKED,
                     A_HINT)
from .selection import Selection
from .transfer import Transfer

# A line that the capture does not give reads as this in the pins.
MISSING = 0xFF
NEEDED = (BSY, SEL, MSG, CD, IO, REQ, ACK)


class ChannelError(Exception):
    pass


class Decoder(Selection, Transfer, srd.Decoder):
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
        ('hint', 'Hint on reading the capture'),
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
        ('hints', 'Hints', (A_HINT,)),
    )

    def __init__(self):
        self.reset()

    def reset(self):
        self.samplerate = None
        self.state = 'free'
        self.free_ss = 0
        self.free_known = False   # the bus free began inside the capture
        self.free_shown = True
        self.free_cand = None     # BSY and SEL false in a connection since
        self.timer = None         # when on_timer is due, if at all
        self.agreed = {}          # pair -> (offset, period, why)
        self.target_default = {}  # target -> the same, after BUS DEVICE RESET
        self.reset_default = None  # the same for everyone after a bus reset
        self.roles = {}           # IDs of a pair -> (initiator, target), once seen
        self.devices = {}         # target -> device type letter, from INQUIRY data
        self.timings = {}         # kind -> [count, worst, ss, es, pick, text maker]
        self.limits = {}          # a time in ns -> in samples
        self.kinds = []           # in the order first met
        self.connections = 0      # selections answered, for the hint at the end
        self.misreads = 0         # what a wrongly mapped capture gives
        self.last_conn = None     # (initiator, target, pair) of the last connection
        self.clear_connection()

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
        '''Counts a time from ss to es shorter than limit_ns (a minimum), and
        says whether it was. A sampled time is only known to a sample, so one
        sample is allowed.'''
        if not self.check_timing:
            return False
        got = es - ss
        limit = self.limits.get(limit_ns)
        if limit is None:
            limit = self.limits[limit_ns] = self.samples(limit_ns)
        if got + 1 >= limit:
            return False
        self.count_timing(kind, ss, es, got, min, lambda worst, n: (
            '%s %s, below the %s minimum (%s)%s' % (
                what, self.duration(worst), ns_text(limit_ns), why, times(n))))
        return True

    def too_long(self, kind, ss, es, limit_ns, what, why):
        if not self.check_timing:
            return
        got = es - ss
        if got <= self.samples(limit_ns) + 1:
            return
        self.count_timing(kind, ss, es, got, max, lambda worst, n: (
            '%s %s, above the %s maximum (%s)%s' % (
                what, self.duration(worst), ns_text(limit_ns), why, times(n))))

    def count_event(self, kind, ss, es, text):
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

    def glitch(self, name, ss, es):
        if not self.check_timing:
            return
        self.count_timing(('glitch', name), ss, es, 0, max, lambda worst, n: (
            '%s on %s shorter than the %s glitch filter, ignored' % (
                'a pulse' if n == 1 else '%d pulses' % n, name,
                ns_text(self.options['glitch']))))

    # ----- Levels -----

    def on(self, p, k):
        return p[k] == self.high

    def data_of(self, p):
        v = p[0] | p[1] << 1 | p[2] << 2 | p[3] << 3 | p[4] << 4 | p[5] << 5 | \
            p[6] << 6 | p[7] << 7
        return v ^ self.flip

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
        self.timer = None
        if self.state == 'conn' and self.free_cand is not None:
            self.bus_free_in_connection(self.free_cand)
            self.timer = None
            self.show_free(t)
        elif self.state == 'free':
            self.show_free(t)

    def bus_step(self, n, p, q):
        '''BSY, SEL and RST, as qualified, in any state. Says whether the
        wake is taken (the rest of it is not for the state's own step).'''
        on = self.on
        if on(p, RST):
            if not on(q, RST) or self.state != 'reset':
                if self.state == 'sel' and not on(p, SEL):
                    self.selection_step(n, p, q)
                if self.state == 'conn':
                    self.end_phase(self.free_cand if self.free_cand is not None else n)
                self.show_free(n)
                self.state = 'reset'
                self.timer = None
                self.reset_ss = n
                self.reset_known = True  # its beginning is in the capture
            return True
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
        return False

    def free_step(self, n, p, q):
        bsy, sel = self.on(p, BSY), self.on(p, SEL)
        if not (bsy or sel):
            return
        self.show_free(n)
        self.timer = None
        if self.free_known:
            self.too_short('free', self.free_ss, n, BUS_SETTLE + BUS_FREE_DELAY,
                           'bus free to arbitration', 'bus settle delay plus bus free delay')
        data = self.data_of(p)
        if sel and not bsy:
            self.begin_selection(n, p, None)  # without arbitration
        else:
            self.state = 'arb'
            self.arb_ss, self.arb_ids = n, data
            if sel:
                self.end_arbitration(n, p)

    def bus_free_in_connection(self, n):
        phase = self.phase
        atn = self.free_atn
        self.end_phase(n)
        if not self.end_ok:
            where = self.phase_name(phase) if phase is not None else 'no'
            self.warn(n, n, 'Unexpected bus free: the target released BSY in the %s phase'
                      % where)
        elif self.atn_since is not None and atn:
            self.warn(n, n, 'ATN asserted since the %s phase and never answered with a '
                      'message out phase' % self.phase_name(self.atn_since))
        self.go_free(n)

    def conn_bus(self, n, p, q):
        '''BSY and SEL in a connection: a bus free once both stay false for
        a bus settle delay; shorter, the connection goes on.'''
        on = self.on
        if not on(p, BSY) and not on(p, SEL):
            if self.free_cand is None:
                self.free_cand = n
                self.free_atn = on(q, ATN)
                self.timer = n + self.settle
        elif self.free_cand is not None:
            self.warn(self.free_cand, n, 'BSY and SEL false for %s in the connection, '
                      'less than a bus settle delay: not a bus free'
                      % self.duration(n - self.free_cand))
            self.free_cand = None
            self.timer = None

    def start_state(self, n, p):
        '''A capture that starts with the bus busy starts inside a connection
        (or a selection) whose beginning it did not see.'''
        on = self.on
        if on(p, RST):
            self.state, self.reset_ss = 'reset', n
        elif on(p, SEL):
            self.begin_selection(n, p, None, None)
            self.selection_step(n, p, p)
        elif on(p, BSY):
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

    def hint(self, es):
        '''What a capture whose channels reach the decoder in the wrong order
        (or at the wrong polarity) looks like: no connection at all, but
        arbitrations without a winner and selections nobody answers.'''
        if self.connections or self.misreads < 2:
            return
        text = ('No connection read, %d arbitrations or selections that came to '
                'nothing: are the channels mapped by name? sigrok-cli gives them by '
                'position (the cable\'s order DB0-DB7, DBP, BSY, SEL, ATN, MSG, CD, IO, '
                'REQ, ACK, RST) unless each is named, as in -P scsi:db0=D0:...:bsy=D9; '
                'and a capture of the cable\'s own levels needs polarity=active-low'
                % self.misreads)
        self.ann(0, es, A_HINT, ['Hint: ' + text, 'Channels mapped?', 'H'])

    # ----- Stepping through the capture -----

    def decode(self):
        self.check_timing = self.options['timing'] == 'yes' and bool(self.samplerate)
        self.settle = 1
        glitch = 0
        if self.samplerate:
            self.settle = max(1, self.samples(BUS_SETTLE))
            glitch = max(0, self.samples(float(self.options['glitch'])))
        self.g = glitch
        invert = self.options['polarity'] == 'active-low'
        self.high = 0 if invert else 1
        self.flip = 0xFF if invert else 0
        self.reset_known = False
        self.last = 0
        try:
            self.run()
        except BaseException:
            # The end of the capture (wait() gives up) or a fault: the timing
            # warnings count what was seen.
            self.end_of_capture()
            raise

    def end_of_capture(self):
        if not hasattr(self, 'have'):
            return
        self.report_timing()
        self.hint(self.last)

    def run(self):
        # The library's has_channel() drops a reference to the True or False
        # it returns (libsigrokdecode 0.5.3), which ends the process in a
        # fatal error once enough are gone: the lines the capture lacks are
        # found from the first sample instead, where they read as 0xFF.
        p = self.wait()
        self.have = [v != MISSING for v in p]
        for k in NEEDED:
            if not self.have[k]:
                raise ChannelError('The channel %s is needed.' % LINES[k])
        self.unchecked()
        n = self.samplenum
        self.last = n
        self.t_ids = n
        self.raw = p
        self.start_state(n, p)
        self.q = p
        self.pend = []          # wakes held while a BSY, SEL or RST change is young
        self.cond_cache = {}
        steps = {'free': self.free_step, 'arb': self.arb_step, 'sel': self.selection_step,
                 'conn': self.conn_step, 'reset': None}
        self.steps = steps
        g = self.g
        while True:
            conds = self.conditions()
            p = self.wait(conds)
            n = self.samplenum
            self.last = n
            self.raw = p
            if not self.pend:
                q = self.q
                if g and (p[BSY] != q[BSY] or p[SEL] != q[SEL] or p[RST] != q[RST]):
                    self.pend.append((n, p))
                    continue
                if self.timer is not None and n >= self.timer:
                    self.on_timer(self.timer)
                    if p == q:
                        continue  # the timer's own wake
                self.step(n, p)
            else:
                self.pend.append((n, p))
                self.resolve(n)

    def step(self, n, p):
        q = self.q
        if p[BSY] != q[BSY] or p[SEL] != q[SEL] or p[RST] != q[RST]:
            if self.bus_step(n, p, q):
                self.q = p
                return
            if self.state == 'conn':
                dip = self.free_cand
                self.conn_bus(n, p, q)
                if self.free_cand is not None:
                    if dip is None:
                        self.dip_q = q  # the lines when BSY let go
                    self.q = p
                    return
                if dip is not None:
                    q = self.dip_q  # BSY back: what changed over the dip
        elif self.state == 'conn' and self.free_cand is not None:
            self.q = p
            return
        step = self.steps[self.state]
        if step is not None:
            step(n, p, q)
        self.q = p

    def resolve(self, now):
        '''Delivers the held wakes whose BSY, SEL and RST changes have kept
        their level for the glitch filter's time (a shorter pulse is
        ignored), in order, and the timer due before them.'''
        g = self.g
        pend = self.pend
        while pend:
            t0, p0 = pend[0]
            q = self.q
            lines = [k for k in (BSY, SEL, RST) if p0[k] != q[k]]
            if lines:
                if now < t0 + g:
                    return
                for k in lines:
                    back = None
                    for i in range(1, len(pend)):
                        t, p = pend[i]
                        if t >= t0 + g:
                            break
                        if p[k] == q[k]:
                            back = i
                            break
                    if back is not None:
                        # A pulse shorter than the filter: as if it never was.
                        self.glitch(LINES[k], t0, pend[back][0])
                        for i in range(back):
                            t, p = pend[i]
                            p = list(p)
                            p[k] = q[k]
                            pend[i] = (t, tuple(p))
                t0, p0 = pend[0]
            pend.pop(0)
            if self.timer is not None and t0 >= self.timer:
                self.on_timer(self.timer)
            if p0 != self.q:
                self.step(t0, p0)

    def conditions(self):
        '''What to wake for: the edges that matter in the state, and the
        timer or the end of the glitch filter's time if one is due.'''
        state = self.state
        key = state
        if state == 'sel' and self.sel_released and self.sel_answer_t is None:
            # Waiting for the answer (a quarter of a second when none comes):
            # BSY, SEL, RST, ATN's release and the IDs' release.
            raw = self.raw
            key = ('wait', self.data_of(raw) != 0, self.on(raw, ATN))
        elif state == 'conn' and self.free_cand is not None:
            key = 'dip'
        conds = self.cond_cache.get(key)
        if conds is None:
            conds = self.make_conditions(key)
            self.cond_cache[key] = conds
        due = None
        if self.pend:
            due = self.pend[0][0] + self.g
        if self.timer is not None:
            due = self.timer if due is None else min(due, self.timer)
        if due is not None:
            conds = conds + [{'skip': max(1, due - self.samplenum)}]
        return conds

    def make_conditions(self, key):
        have = self.have
        edges = lambda lines: [{k: 'e'} for k in lines if have[k]]
        bus = (BSY, SEL, RST)
        data = tuple(range(8)) + (DBP,)
        if key in ('free', 'reset'):
            return edges(bus)
        if key == 'arb':
            return edges(bus + (REQ,) + tuple(range(8)))
        if key == 'sel':
            return edges(bus + (ATN, IO) + data)
        if isinstance(key, tuple):  # a selection waiting for its answer
            conds = edges(bus)
            if key[1]:
                conds.append({k: 'l' if self.high else 'h' for k in range(8)})
            if key[2]:
                conds += edges((ATN,))
            return conds
        if key == 'dip':
            return edges(bus)
        # In a connection the bytes need REQ and ACK; the phase lines tell
        # the phase's beginning; the data lines are only for the timing.
        return edges(bus + (REQ, ACK, MSG, CD, IO) + (data if self.check_timing else ()))
