##
## Arbitration, selection and reselection for the SCSI decoder, with and
## without arbitration: who is on the data lines, who answers, and the bus
## times of each step.
##

from .tables import (BSY, SEL, ATN, IO, REQ, RST, A_ARB, A_SEL, A_RESEL, ARBITRATION_DELAY,
                     BUS_CLEAR, BUS_SETTLE, DESKEW, SELECTION_ABORT, ids_of)


class Selection:

    def arb_step(self, n, p, q):
        '''BSY without SEL after a bus free: arbitration, or a device that
        holds BSY (or goes on with a transfer) without selecting.'''
        on = self.on
        self.arb_ids |= self.data_of(p)
        if on(p, SEL):
            self.end_arbitration(n, p)
        elif not on(p, BSY):
            if self.arb_ids:
                self.warn(self.arb_ss, n, 'Arbitration ended without a winner')
            else:
                self.warn(self.arb_ss, n, 'BSY asserted for %s without SEL or an ID: not an '
                          'arbitration' % self.duration(n - self.arb_ss))
            self.misreads += 1
            self.go_free(n)
        elif on(p, REQ) and not on(q, REQ):
            # The target took the bus back without arbitration and selection
            # and goes on with an information transfer phase.
            self.warn(self.arb_ss, n, 'BSY asserted after the bus free without SEL, then '
                      'REQ: a transfer without a selection')
            self.state = 'conn'
            last = self.last_conn
            if last:
                self.init_id, self.targ_id, self.pair = last
            self.end_ok = True
            self.start_phase(None, n)
            self.conn_step(n, p, q)

    def end_arbitration(self, n, p):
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
        self.begin_selection(n, p, winner, True)
        self.sel_cleared = False  # the winner waits a bus clear and settle delay

    def begin_selection(self, n, p, winner, arbitrated=False):
        self.state = 'sel'
        self.sel_ss = n
        self.sel_winner = winner
        self.sel_arbitrated = arbitrated
        self.sel_cleared = True
        # Without arbitration nobody holds BSY: the IDs are on the bus with SEL.
        self.sel_released = not self.on(p, BSY)
        self.sel_release_t = n if self.sel_released else None
        self.sel_ids = 0 if arbitrated is True else self.data_of(p)
        self.sel_io = self.on(p, IO)
        self.sel_atn = self.on(p, ATN)
        self.sel_atn_let_go = None  # ATN released while SEL still asserted
        self.sel_answer_t = None
        self.ids_gone = None        # when the IDs were let go, unanswered

    def selection_step(self, n, p, q):
        on = self.on
        data = self.data_of(p)
        if p[:9] != q[:9] or p[ATN] != q[ATN] or p[IO] != q[IO]:
            self.t_ids = n  # the IDs, ATN and I/O last set
        if not self.sel_cleared:
            if (on(q, BSY) and not on(p, BSY)) or (data & ~self.data_of(q)):
                self.too_short('clear', self.sel_ss, n, BUS_CLEAR + BUS_SETTLE,
                               'SEL to the winner driving the bus',
                               'bus clear delay plus bus settle delay')
                self.sel_cleared = True
        if not on(p, BSY) and not self.sel_released:
            self.sel_released = True
            self.sel_release_t = n
            self.sel_ids = data
            self.sel_io = on(p, IO)
            self.sel_atn = on(p, ATN)
            self.too_short('deskew-ids', self.t_ids, n, 2 * DESKEW,
                           'selection IDs to BSY released', 'two deskew delays')
        elif self.sel_released and self.sel_answer_t is None:
            if on(p, BSY):
                self.sel_answer_t = n
                self.too_long('answer', self.sel_release_t, n, BUS_SETTLE + SELECTION_ABORT,
                              'selection answered after', 'bus settle delay plus selection '
                              'abort time')
            else:
                self.sel_ids |= data
                if not data and self.ids_gone is None and self.sel_ids:
                    self.ids_gone = n
                if self.sel_atn and not on(p, ATN) and on(p, SEL) and \
                        self.sel_atn_let_go is None:
                    self.sel_atn_let_go = n
            if not self.sel_arbitrated:
                self.sel_io = self.sel_io or on(p, IO)
                self.sel_atn = self.sel_atn or on(p, ATN)
        if on(p, SEL):
            return
        self.end_selection(n, p)

    def selection_names(self):
        '''Initiator, target and the text that names them, from the IDs on
        the data lines and the arbitration's winner.'''
        resel = self.sel_io
        ids = ids_of(self.sel_ids)
        own = self.sel_winner
        init = targ = None
        if own is not None:
            others = [i for i in ids if i != own]
            other = others[0] if len(others) == 1 else None
            init, targ = (other, own) if resel else (own, other)
        elif len(ids) == 1:
            # The selecting device's own ID is not on the bus: only the
            # selected one's.
            init, targ = (ids[0], None) if resel else (None, ids[0])
        elif len(ids) == 2 and frozenset(ids) in self.roles:
            init, targ = self.roles[frozenset(ids)]
        fmt = lambda v: '?' if v is None else str(v)
        # (Not known for a selection under way when the capture starts.)
        how = ' without arbitration' if self.sel_arbitrated is False else ''
        if init is None and targ is None and len(ids) == 2:
            names = 'IDs %d and %d' % tuple(ids)
        elif resel:
            names = 'target %s, initiator %s' % (fmt(targ), fmt(init))
        else:
            names = 'initiator %s, target %s' % (fmt(init), fmt(targ))
        text = '%s%s: %s' % ('Reselection' if resel else 'Selection', how, names)
        if not resel and self.have[ATN]:
            text += ', with ATN' if self.sel_atn else ', without ATN'
        called = targ if not resel else init
        if called is not None:
            called = 'ID %d' % called
        elif len(ids) == 2 and own is None:
            called = 'ID %d or %d' % tuple(ids)
        else:
            called = 'ID ?'
        return init, targ, ids, text, called

    def end_selection(self, n, p):
        resel = self.sel_io
        init, targ, ids, text, called = self.selection_names()
        info = {'initiator': init, 'target': targ, 'atn': bool(self.sel_atn), 'ids': ids}
        cls, kind, short = (A_RESEL, 'RESELECTION', 'Resel') if resel else \
            (A_SEL, 'SELECTION', 'Sel')
        if self.sel_released and self.on(p, BSY):
            if self.sel_answer_t is not None:
                self.too_short('deskew-answer', self.sel_answer_t, n, 2 * DESKEW,
                               'BSY answered to SEL released', 'two deskew delays')
            self.ann(self.sel_ss, n, cls, [text, short, short[0]])
            self.py(self.sel_ss, n, kind, info)
            if init is not None and targ is not None:
                self.roles[frozenset((init, targ))] = (init, targ)
            self.begin_connection(n, init, targ, ids, resel)
            return
        if called == 'ID ?':
            self.misreads += 1  # not a pair of IDs: a bus scan gives one
        self.ann(self.sel_ss, n, cls, [text + ': no answer', short + '?', short[0]])
        self.py(self.sel_ss, n, 'SELECTION TIMEOUT', info)
        self.warn(self.sel_ss, n, '%s of %s timed out after %s' % (
            'Reselection' if resel else 'Selection', called, self.duration(n - self.sel_ss)))
        if self.sel_atn_let_go is not None:
            self.warn(self.sel_atn_let_go, n, 'ATN released before SEL in a selection that '
                      'timed out')
        if self.sel_released and not self.on(p, RST):
            # The IDs let go, SEL held a selection abort time more.
            last = self.ids_gone if self.ids_gone is not None and not self.data_of(p) else n
            self.too_short('abort', last, n, SELECTION_ABORT + 2 * DESKEW,
                           'SEL held after the IDs were released',
                           'selection abort time plus two deskew delays')
        self.go_free(n)

    def begin_connection(self, n, init, targ, ids, resel):
        self.state = 'conn'
        self.connections += 1
        self.init_id, self.targ_id = init, targ
        self.pair = (init, targ) if init is not None and targ is not None else tuple(ids)
        self.last_conn = (init, targ, self.pair)
        self.start_phase(None, n)
        self.conn_kind = 'reselection' if resel else 'selection'
        if resel:
            self.expect_identify = 'in'
        elif self.sel_atn:
            self.expect_identify = 'out'
        if not resel and not self.sel_atn and self.have[ATN]:
            self.disconnect_ok = False  # no IDENTIFY can grant it
