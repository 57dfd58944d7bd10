"""Shared pieces of the VVC table generators: the H.266 data-file reader, C array
formatting, and writing or checking the generated files.

The data files hold tables as `table NAME D1xD2x... <values> end`, `#` starting a
comment; see h266/README.md.
"""

import os
import sys


def load_tables(path):
    """Returns {name: (dims, values)} from one data file."""
    tables = {}
    with open(path, encoding="utf-8") as f:
        tokens = []
        for line in f:
            line = line.split("#", 1)[0]
            tokens.extend(line.split())
    i = 0
    while i < len(tokens):
        if tokens[i] != "table":
            raise ValueError(f"{path}: expected 'table', got {tokens[i]!r}")
        name = tokens[i + 1]
        dims = [int(d) for d in tokens[i + 2].split("x")]
        i += 3
        values = []
        while tokens[i] != "end":
            values.append(int(tokens[i]))
            i += 1
        i += 1
        count = 1
        for d in dims:
            count *= d
        if len(values) != count:
            raise ValueError(f"{path}: table {name} has {len(values)} values, expected {count}")
        if name in tables:
            raise ValueError(f"{path}: table {name} defined twice")
        tables[name] = (dims, values)
    return tables


def load_all(data_dir):
    """Returns {name: (dims, values)} from every .txt data file of the folder."""
    tables = {}
    for name in sorted(os.listdir(data_dir)):
        if name.endswith(".txt"):
            for key, value in load_tables(os.path.join(data_dir, name)).items():
                if key in tables:
                    raise ValueError(f"{name}: table {key} defined in two files")
                tables[key] = value
    return tables


def c_array(values, per_line=16, indent="    "):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append(indent + ", ".join(str(v) for v in values[i:i + per_line]) + ",")
    return "\n".join(lines)


def write_or_check(files, out=None, check=None):
    """Writes {file name: text} into `out`, or returns 1 unless `check` holds exactly
    those texts (naming each stale file on stderr); 0 otherwise."""
    if out:
        for name, text in files.items():
            with open(os.path.join(out, name), "w", encoding="utf-8") as f:
                f.write(text)
        return 0
    stale = []
    for name, text in files.items():
        path = os.path.join(check, name)
        try:
            with open(path, encoding="utf-8") as f:
                current = f.read()
        except OSError:
            current = None
        if current != text:
            stale.append(path)
    for path in stale:
        print(f"stale generated file: {path}", file=sys.stderr)
    return 1 if stale else 0
