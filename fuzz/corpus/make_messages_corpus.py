#!/usr/bin/env python3
"""Writes the initial corpora of encoder_fuzzer and status_report_fuzzer.

encoder: octet 0 the options (bits 0-1 encoding 0 auto, 1 gsm7, 2 ucs2; bit 2
status report; bit 3 validity present), octets 1-4 validity minutes
(little-endian), octet 5 max_parts, octet 6 the concatenation reference, then
the number, 0x00 and the text as UTF-8.

status_report: octet 0 bit 0 clear: the rest are the PDU's octets (the target
writes them as hex); set: the rest is the line as the modem sent it."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    os.makedirs(os.path.join(here, target), exist_ok=True)
    with open(os.path.join(here, target, name), "wb") as f:
        f.write(data)


def submit(name, number, text, encoding=0, report=False, validity=None, max_parts=10, ref=7):
    flags = encoding | (4 if report else 0) | (8 if validity is not None else 0)
    head = bytes([flags]) + struct.pack("<I", validity or 0) + bytes([max_parts, ref])
    write("encoder", name, head + number.encode() + b"\0" + text.encode("utf-8"))


submit("ascii-report-validity", "+49 170 1234567", "Hello, world!", report=True, validity=1440)
submit("every-extension", "0170-123", "\f^{}\\[~]|\u20ac", encoding=1)
submit("escape-on-boundary", "+4412", "a" * 152 + "\u20ac" + "tail")
submit("cyrillic-three-parts", "+7123", "\u0416" * 135)
submit("emoji-on-boundary", "+1555", "\u0416" * 66 + "\U0001F600" + "x" * 10)
submit("gsm7-refuses-cjk", "123", "ok \u4f60", encoding=1)
submit("too-many-parts", "123", "b" * 400, max_parts=2)
submit("forced-ucs2", "(030) 12.34/56", "abc", encoding=2)
write("encoder", "invalid-utf8", bytes([0, 0, 0, 0, 0, 10, 1]) + b"1\0ab\xc3\x28\xed\xa0\x80")

reports = {
    # FrontlineSMS smslib CStatusReportMessageTest (broken zone E1, +3 h).
    "smslib-kenya": "079152742205000006070A817020957711112112113391E11121121133912100",
    # The same suite: no service centre, international recipient.
    "smslib-netherlands": "0006D60B911326880736F4111011719551401110117195714000",
    # fkgi/sms statusreport_test.go: type 0x80, zone +9 h.
    "fkgi": "0006000480214311302241520463113022415204630000",
    # Built after 3GPP TS 23.040: alphanumeric recipient, zone -2:30, TP-PI.
    "alphanumeric-negative-zone": "0006FF07D049B7F90D4220923295950942209232959500410100",
}
for name, pdu in reports.items():
    write("status_report", name, b"\0" + bytes.fromhex(pdu))
write("status_report", "line-lower-case-crlf",
      b"\x01 0006d60b911326880736f4111011719551401110117195714000\r\n")
write("status_report", "line-not-hex", b"\x01" + b"0006D60B9113268807ZZ")
# smslib's testConstruction0: the bare TPDU (no service-centre field), as some
# modems send it after "+CDS: <length>".
write("status_report", "smslib-bare-tpdu",
      b"\0" + bytes.fromhex("06130C91527420121670110172111332E11101721113322100"))
# A text-mode report (AT+CMGF=1), after 3GPP TS 27.005 3.4.1.
write("status_report", "line-text-mode",
      b'\x01 6,12,"+447700900123",145,"24/01/02,10:00:00+04","24/01/02,10:00:05-08",0')
