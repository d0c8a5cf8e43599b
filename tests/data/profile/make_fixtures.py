#!/usr/bin/env python3
"""Writes the synthetic profile fixtures of this folder and their expected ramps.

Each fixture is a made-up binary header (with a false start of the block's
first line in it) followed by a CGATS calibration block of 256 sets. The
.ramp files hold the expected 768 entries, red 0..255, green, blue, one per
line: floor(value * 65535 + 0.5).
"""
import math

HEADER = (b"\x00\x00\x0c\x48ADBE\x02\x10\x00\x00mntrRGB XYZ \x07\xd0\x00\x08\x00\x0b"
          b"acspMSFT\x00\x00\x00\x00\r\rNUMBER_OF_SETS 25\n\x00\x01NUMBER_OF_SETS\x0a256"
          + bytes(range(256)) + b"\r\n")

PREAMBLE = (b"CAL    \n\nDESCRIPTOR \"Device Calibration Curves\"\nORIGINATOR \"fixture\"\n"
            b"KEYWORD \"DEVICE_CLASS\"\nDEVICE_CLASS \"DISPLAY\"\nCOLOR_REP \"RGB\"\n\n"
            b"NUMBER_OF_FIELDS 4\nBEGIN_DATA_FORMAT\nRGB_I RGB_R RGB_G RGB_B\nEND_DATA_FORMAT\n\n")


def curves(i):
    x = i / 255.0
    special = {1: (5.07705e-06, 1.5e-05, 0.0), 51: (0.5, 0.3, 0.7), 52: (0.1, 0.9, 0.0039216), 255: (1.0, 0.98, 0.955)}
    if i in special:
        return special[i]
    return (x ** (1 / 1.1), 0.98 * x ** 1.05, 0.955 * x ** 0.97)


def write(name, fmt, index_fmt, eol, trailing, ramp_name=None):
    rows, ramp = [], [[], [], []]
    for i in range(256):
        texts = [fmt % v for v in curves(i)]
        rows.append((index_fmt % i) + " " + " ".join(texts) + trailing)
        for c, t in enumerate(texts):
            ramp[c].append(math.floor(float(t) * 65535.0 + 0.5))
    text = PREAMBLE + b"NUMBER_OF_SETS 256\nBEGIN_DATA\n" + "\n".join(rows).encode() + b"\nEND_DATA\n"
    with open(name, "wb") as f:
        f.write(HEADER + text.replace(b"\n", eol))
    if not ramp_name:
        return
    with open(ramp_name, "w") as f:
        f.write("\n".join(str(v) for channel in ramp for v in channel) + "\n")


write("fixed_lf.icm", "%.5f", "%d", b"\n", "", "fixed.ramp")
write("fixed_crlf.icm", "%.5f", "%d", b"\r\n", "")
# %g values ("1", "0", "5.07705e-06"), a fractional index and a blank before
# every line end, as calibration tools write them.
write("g_style.icc", "%g", "%.7g", b"\n", " ", "g_style.ramp")
