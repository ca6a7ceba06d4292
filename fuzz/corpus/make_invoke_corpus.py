#!/usr/bin/env python3
"""Writes the initial corpus of invoke_fuzzer: well-formed Invoke calls of the
methods with the right argument types, and a few with wrong counts, wrong
types and nested containers.

The target reads its input through FuzzedDataProvider: numbers are taken from
the end of the input (most significant byte first), strings from the front.
Each file is built as the two streams and joined: front + reversed(tail)."""
import os

DISPIDS = [1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 7, 0, -1, 15]
TYPES = "ynqiuxtsbdogvaer"


class Input:
    def __init__(self, with_state=False):
        self.front = bytearray()
        self.tail = bytearray()
        self.byte(1 if with_state else 0)

    def byte(self, b):
        self.tail.append(b & 0xFF)

    def signed(self, value, size):
        # ConsumeIntegral<intN_t>: the minimum plus the bytes read.
        v = value + (1 << (8 * size - 1))
        self.tail.extend(v.to_bytes(size, "big"))

    def text(self, s):
        data = s.encode("utf-8").replace(b"\\", b"\\\\")
        self.front.extend(data + b"\\x")

    def calls(self, n):
        self.byte(n - 1)

    def call(self, dispid, args):
        self.byte(1)
        self.byte(DISPIDS.index(dispid))
        self.byte(len(args))
        for kind, value in args:
            self.byte(TYPES.index(kind))
            if kind == "s":
                self.text(value)
            elif kind == "i":
                self.signed(value, 4)
            elif kind == "n":
                self.signed(value, 2)
            elif kind == "y":
                self.byte(value)
            elif kind == "x":
                self.signed(value, 8)
            elif kind == "a":  # an array of strings
                self.byte(1)
                self.byte(len(value))
                for s in value:
                    self.text(s)
            elif kind == "v":  # a variant holding a string
                self.byte(TYPES.index("s"))
                self.text(value)
            elif kind == "e":  # a{sv} of one entry holding an int
                self.byte(1)
                self.text(value)
                self.byte(TYPES.index("i"))
                self.signed(7, 4)
        return self

    def wide(self, s):
        data = s.encode("utf-16-be").replace(b"\\", b"\\\\")
        self.front.extend(data + b"\\x")

    def state(self, port, modem, numbers, profiles, ports):
        self.wide(port)
        self.wide(modem)
        self.wide(port)  # DevicePath
        for v in numbers:
            self.signed(v, 4)
        self.byte(1)  # IsINIFileLoad
        self.byte(len(profiles))
        for name, init, cr in profiles:
            self.byte(0)
            self.wide(name)
            self.wide(init)
            self.signed(cr, 4)
        self.byte(0)  # no modems
        self.byte(len(ports))
        for p in ports:
            self.byte(1)
            self.wide(p)
        return self

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.tail))


def n(v):
    return ("n", v)


SETTINGS3 = [("s", "Tarvel TS-1"), ("s", "/dev/ttyUSB0"), ("i", 115200), n(8), n(0), n(0), n(1),
             n(0), n(1), ("s", 'AT+CPIN="1234";AT+CMEE=1'), n(2)]

files = {}
i = Input()
i.calls(2)
i.call(13, SETTINGS3)
i.call(14, [])
files["set-then-get-settings3"] = i

i = Input()
i.calls(2)
i.call(2, [("s", "ttyS1"), ("i", 9600), n(7), n(2), n(1), n(2), n(100), n(0)])
i.call(3, [])
files["set-then-get-settings"] = i

i = Input()
i.calls(3)
i.call(1, [("s", "+49 170 1234567"), ("s", "Hello \u00e4\u20ac"), ("i", 5)])
i.call(4, [("s", "491701234567"), ("s", "abc")])
i.call(6, [("s", "123"), ("s", "")])
files["three-sends-before-init"] = i

i = Input()
i.calls(3)
i.call(8, [])
i.call(5, [])
i.call(12, [])
files["ports-status-settings2"] = i

i = Input()
i.calls(4)
i.call(8, [("s", "extra")])                       # one argument too many
i.call(2, [("x", 70000)] * 8)                     # a number where a string goes
i.call(11, [("y", 255)] + [("s", "x")] * 8)       # a byte for a string
i.call(7, [])                                     # DISPID 7 belongs to no method
files["wrong-count-type-and-dispid"] = i

i = Input()
i.calls(1)
i.call(1, [("a", ["a", "b"]), ("v", "nested"), ("e", "key")])
files["containers-as-arguments"] = i

i = Input(with_state=True)
i.state("/dev/ttyUSB0", "M\u00fcller", [70000, -1, 5, 9, 2, -40000, 1],
        [("M\u00fcller", "AT;;AT+CPIN=\"1\"", 3), ("\U0001F600", "", 0)], ["/dev/ttyS0", "\u20ac"])
i.calls(3)
i.call(12, [])
i.call(14, [])
i.call(8, [])
files["state-from-a-settings-file"] = i

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "invoke")
os.makedirs(here, exist_ok=True)
for name, data in files.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data.bytes())
