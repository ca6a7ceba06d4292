"""Encodes texts with gammu's SMS encoder (python3-gammu) for the encoder cross-check.

    gammu_encode.py IN OUT

IN: JSON list of {"text": str, "unicode": bool}. OUT: JSON list, per text the
SMS-SUBMIT PDUs (hex) of its parts, concatenated with the 8-bit reference
header as gammu builds them. Exits 77 when python3-gammu is not installed.
"""
import binascii
import json
import sys

try:
    import gammu
except ImportError:
    print("python3-gammu is not installed (./scripts/deps installs it)", file=sys.stderr)
    sys.exit(77)


def encode(text, unicode):
    info = {
        "Class": -1,
        "Unicode": unicode,
        "Entries": [{"ID": "ConcatenatedTextLong", "Buffer": text}],
    }
    pdus = []
    for sms in gammu.EncodeSMS(info):
        sms["SMSC"] = {"Location": 0, "Number": ""}
        sms["Number"] = "+4912345"
        pdus.append(binascii.hexlify(gammu.EncodePDU(sms)).decode("ascii").upper())
    return pdus


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    result = [encode(c["text"], c["unicode"]) for c in cases]
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(result, f)


main()
