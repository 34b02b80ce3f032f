'''
The parallel SCSI bus (SCSI-2, 8-bit, single-ended or differential as logic
levels): bus free, arbitration, selection and reselection (with or without
arbitration), bus reset, and the information transfer phases with their
bytes read by the REQ/ACK handshake and decoded as commands (of every SCSI-2
device type), data, status and messages, with the transfer mode of each data
phase and the protocol and timing faults a bus analyser flags.

Channels: the eighteen lines of the cable, DB0-DB7, DBP, BSY, SEL, ATN, MSG,
C/D, I/O, REQ, ACK, RST. By default a level of 1 means asserted (as the
v16test trace writes them); for a capture of a real bus, where the lines are
active low, set the option 'polarity' to 'active-low'.

The decoded bytes are also given as Python output for stacked decoders; see
the comment at the top of pd.py for its form.
'''

from .pd import Decoder
