#!/usr/bin/env python3
"""Writes the initial corpus of exchange_fuzzer: whole dialogues a modem could
hold, so that the fuzzer starts from deep paths (PIN, roaming, both sends).

The target reads its input through FuzzedDataProvider: numbers are taken from
the end of the input, the bytes of each chunk the modem sends from the front.
Each file is built as the two streams and joined: front + reversed(tail)."""
import os

SILENT = 0xF0
UNPLUG = 0xFF


class Modem:
    def __init__(self):
        self.front = bytearray()
        self.tail = bytearray()  # in the order the target consumes it

    def num(self, value):
        self.tail.append(value)
        return self

    def quiet(self, polls=1):
        self.tail.extend([SILENT] * polls)
        return self

    def says(self, text):
        data = text.encode("latin-1")
        self.tail.append(len(data))
        self.front.extend(data)
        return self

    def exchange(self, reply, silent_after=0):
        # Two empty polls end the clearing; then the reply.
        self.quiet(2)
        if reply is not None:
            self.says(reply)
        return self.quiet(silent_after)

    def unplug(self):
        self.tail.append(UNPLUG)
        return self

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.tail))


OK = "\r\nOK\r\n"


def dispatch(charset, roaming=False, pin=True):
    # scenario 4, terminator "\r", no failing write, the character set.
    m = Modem().num(4).num(0).num(0).num(charset)
    m.exchange(OK)  # ATE0
    if pin:
        m.exchange("\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n", silent_after=5)  # AT+CPIN?
        m.exchange(OK)  # the PIN
    else:
        m.exchange("\r\n+CPIN: READY\r\n\r\nOK\r\n")
    m.exchange(OK)  # AT+CREG=1
    if roaming:
        m.exchange("\r\n+CREG: 1,5\r\n\r\nOK\r\n", silent_after=10)
        m.exchange("\r\n+CREG: 1,5\r\n\r\nOK\r\n")
    else:
        m.exchange("\r\n+CREG: 1,1\r\n\r\nOK\r\n")
    if charset == 2:
        return m
    m.exchange(OK).exchange(OK).exchange("\r\n> ")
    return m.exchange("\r\n+CMGS: 17\r\n\r\nOK\r\n")


def single(command, expected, wait, reply, seen_before=0):
    # scenario 0; expected from the list (ConsumeBool true, then its index).
    m = Modem().num(0).num(0).num(0).num(command).num(1).num(expected).num(wait).num(seen_before)
    return m.exchange(reply)


def dialogue(init_index, replies):
    m = Modem().num(1).num(2).num(0).num(1).num(init_index)
    for reply, silent_after in replies:
        m.exchange(reply, silent_after)
    return m


files = {
    "dispatch-text-pin-home": dispatch(0),
    "dispatch-pdu-pin-roaming": dispatch(1, roaming=True),
    "dispatch-no-send-ready-sim": dispatch(2, pin=False),
    "exchange-ok": single(0, 0, 3, OK),
    "exchange-error": single(1, 4, 4, "\r\n+CME ERROR: 10\r\n"),
    "exchange-other-reply": single(2, 3, 3, "\r\n+CPIN: SIM PUK\r\n", seen_before=1),
    "exchange-prompt-in-pieces": single(5, 1, 3, "\r\n").says("> "),
    "dialogue-silent-echo-off": dialogue(0, [(None, 5), ("\r\nOK\r\n", 0), (OK, 0), (OK, 0),
                                             ("\r\n+CREG: 1,2\r\n\r\nOK\r\n", 10),
                                             ("\r\n+CREG: 1,1\r\n\r\nOK\r\n", 0)]),
    "dialogue-unplugged": Modem().num(1).num(0).num(0).num(1).num(2).exchange(OK).quiet(1).unplug(),
    "send-text-cms-error": Modem().num(2).num(0).num(0).num(1).num(0).num(0)
    .exchange(OK).exchange(OK).exchange("\r\n> ").exchange("\r\n+CMS ERROR: 500\r\n"),
    "send-pdu-ok": Modem().num(3).num(2).num(0).num(1).num(1).num(0)
    .exchange(OK).exchange(OK).exchange("\r\n> ").exchange("\r\n+CMGS: 3\r\n\r\nOK\r\n"),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exchange")
os.makedirs(here, exist_ok=True)
for name, modem in files.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(modem.bytes())
