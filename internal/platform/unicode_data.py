"""The Unicode properties the table generators read, from the ICU library of
this machine (libicuuc, through ctypes): the general category and the East
Asian width of each code point, with the defaults Unicode gives unassigned
code points (wide in the CJK ideograph blocks, for instance). Debian 12's
ICU 72 carries Unicode 15.0.

Shared by unicode_printable_gen.py and unicode_width_gen.py.
"""

import ctypes
import ctypes.util

_GENERAL_CATEGORY = 0x1005  # UCHAR_GENERAL_CATEGORY
_EAST_ASIAN_WIDTH = 0x1004  # UCHAR_EAST_ASIAN_WIDTH
_SHORT_NAME = 0  # U_SHORT_PROPERTY_NAME


def _load():
    path = ctypes.util.find_library("icuuc")
    if path is None:
        raise SystemExit("libicuuc not found (Debian: apt-get install libicu72)")
    lib = ctypes.CDLL(path)
    # ICU's symbols carry its major version: u_charType_72.
    for major in range(200, 49, -1):
        if hasattr(lib, "u_charType_%d" % major):
            return lib, "_%d" % major
    if hasattr(lib, "u_charType"):
        return lib, ""
    raise SystemExit("%s has no u_charType" % path)


_lib, _suffix = _load()


def _function(name, restype, argtypes):
    f = getattr(_lib, name + _suffix)
    f.restype = restype
    f.argtypes = argtypes
    return f


_char_type = _function("u_charType", ctypes.c_int8, [ctypes.c_int32])
_int_property = _function("u_getIntPropertyValue", ctypes.c_int32, [ctypes.c_int32, ctypes.c_int])
_value_name = _function("u_getPropertyValueName", ctypes.c_char_p, [ctypes.c_int, ctypes.c_int32, ctypes.c_int])
_unicode_version = _function("u_getUnicodeVersion", None, [ctypes.c_uint8 * 4])


def _names(prop, count):
    return [(_value_name(prop, value, _SHORT_NAME) or b"").decode("ascii") for value in range(count)]


_CATEGORY_NAMES = _names(_GENERAL_CATEGORY, 30)
_WIDTH_NAMES = _names(_EAST_ASIAN_WIDTH, 6)


def version():
    """The Unicode version of the data, as "15.0.0"."""
    parts = (ctypes.c_uint8 * 4)()
    _unicode_version(parts)
    return "%d.%d.%d" % (parts[0], parts[1], parts[2])


def category(cp):
    """The general category's short name: "Lu", "Mn", "Cn" (unassigned)."""
    return _CATEGORY_NAMES[_char_type(cp)]


def east_asian_width(cp):
    """The East Asian width's short name: "W", "F", "Na", "H", "A" or "N"."""
    return _WIDTH_NAMES[_int_property(cp, _EAST_ASIAN_WIDTH)]


def rune_ranges(keep):
    """The inclusive ranges of the runes at or above U+0080 that keep() takes."""
    ranges = []
    for cp in range(0x80, 0x110000):
        if not keep(cp):
            continue
        if ranges and ranges[-1][1] == cp - 1:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp])
    return ranges
