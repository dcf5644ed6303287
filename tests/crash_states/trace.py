"""Reading strace's output (-f -y -xx: pids, fd paths, strings in hex)."""

import re
from dataclasses import dataclass


class ModelError(Exception):
    """The trace holds something the model cannot account for."""


AT_FDCWD = "AT_FDCWD"


@dataclass
class Call:
    line: int  # line number in the trace file
    pid: int
    name: str
    args: list
    result: str  # as written: "3</k/a.h>", "-1 ENOENT (...)", "?"
    value: object  # the result as a number, None for "?"
    text: str  # the whole call, for messages

    @property
    def failed(self):
        return self.value is not None and self.value < 0


_ESCAPES = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "a": 7, "b": 8, "\\": 92, '"': 34}


def unescape(text):
    """The bytes of a C-escaped string body, as strace writes them."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("utf-8", "surrogateescape")
            i += 1
        elif text[i + 1] == "x":
            out.append(int(text[i + 2 : i + 4], 16))
            i += 4
        elif text[i + 1] in "01234567":
            digits = re.match(r"[0-7]{1,3}", text[i + 1 :]).group()
            out.append(int(digits, 8))
            i += 1 + len(digits)
        else:
            out.append(_ESCAPES[text[i + 1]])
            i += 2
    return bytes(out)


def string_arg(arg):
    """The bytes of a quoted argument and whether strace cut it short."""
    if not arg.startswith('"'):
        raise ModelError(f"expected a string, found {arg[:40]!r}")
    i = 1
    while arg[i] != '"':
        i += 2 if arg[i] == "\\" else 1
    return unescape(arg[1:i]), arg[i + 1 :].startswith("...")


_FD = re.compile(r"^(AT_FDCWD|-?\d+)(?:<(.*)>)?(\(deleted\))?$", re.S)


def fd_arg(arg):
    """(fd or AT_FDCWD, the path strace noted for it or None)."""
    m = _FD.match(arg.strip())
    if not m:
        raise ModelError(f"expected a file descriptor, found {arg[:40]!r}")
    fd = m.group(1) if m.group(1) == AT_FDCWD else int(m.group(1))
    return fd, unescape(m.group(2)) if m.group(2) is not None else None


def flags_arg(arg):
    return set(re.findall(r"[A-Z_][A-Z0-9_]*", arg))


def readable(text, limit=160):
    """A call as a person reads it: printable bytes shown as themselves."""

    def char(m):
        c = int(m.group(1), 16)
        return chr(c) if 0x20 <= c < 0x7F and chr(c) not in '"\\<>' else m.group(0)

    text = re.sub(r"\\x([0-9a-f]{2})", char, text)
    return text if len(text) <= limit else text[: limit - 3] + "..."


def parse_call(text, line, pid):
    m = re.match(r"([A-Za-z_][A-Za-z0-9_]*)\(", text)
    if not m:
        raise ModelError(f"trace line {line}: cannot read {text[:80]!r}")
    args, depth, start, i = [], 0, m.end(), m.end()
    while True:
        if i >= len(text):
            raise ModelError(f"trace line {line}: unterminated call {text[:80]!r}")
        c = text[i]
        if c == '"':
            i += 1
            while text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif text.startswith("/*", i):
            i = text.index("*/", i) + 1
        elif text.startswith("=>", i) or text.startswith("->", i):
            i += 1
        elif c in "([{" or (c == "<" and text[i - 1].isalnum()):
            depth += 1
        elif c in ")]}>":
            if depth == 0:
                args.append(text[start:i].strip())
                break
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    if args == [""]:
        args = []
    m_result = re.match(r"\s*=\s*(.*)$", text[i + 1 :])
    result = m_result.group(1).strip() if m_result else "?"
    m_value = re.match(r"(-?\d+|0x[0-9a-fA-F]+)", result)
    value = int(m_value.group(1), 0) if m_value else None
    return Call(line, pid, m.group(1), args, result, value, text)


def parse_trace(text):
    """The calls of a trace, an interrupted call joined with its resumption."""
    calls, pending = [], {}
    for number, line in enumerate(text.splitlines(), 1):
        m = re.match(r"(\d+)\s+", line)
        pid = int(m.group(1)) if m else None
        line = line[m.end() :] if m else line
        if not line.strip() or line.startswith(("---", "+++")):
            continue  # signals and the process's exit
        if line.endswith("<unfinished ...>"):
            pending[pid] = line[: -len("<unfinished ...>")].rstrip()
            continue
        m = re.match(r"<\.\.\. (\w+) resumed>", line)
        if m:
            if pid not in pending:
                raise ModelError(f"trace line {number}: a resumption without its start")
            line = pending.pop(pid) + " " + line[m.end() :]
        calls.append(parse_call(line, number, pid))
    return calls
