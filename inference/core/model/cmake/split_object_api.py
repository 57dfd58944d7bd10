#!/usr/bin/env python3
"""Moves the object API's function bodies out of the generated model headers.

flatc writes every table's object form (TObject) together with its reader, and
defines the object form's functions (UnPack, UnPackTo, Pack, Create<T> from an
object, copies, comparisons) inline in the same header. Almost every source of
the engine includes that header for the readers alone, and parsing the object
bodies took about two thirds of such a source's compile time. The object
records stay declared in <stem>_generated.h; their function bodies move to
<stem>_object_api.h, which object_form.h includes for the sources that build or
compare objects. A source that uses an object function without it fails to
link, so nothing can quietly go missing.

Usage: split_object_api.py <directory with the final *_generated.h>
"""
import pathlib
import re
import sys

# The first line of a top-level definition that belongs to the object API.
OBJECT_API = re.compile(r"Object\b|UnPack|::Pack\(|OpParamsHolder")


def split(text):
    """Returns (reader text, object API definitions) of one generated header."""
    lines = text.split("\n")
    kept, moved = [], []
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("inline ") and OBJECT_API.search(line):
            end = i
            while lines[end] != "}":
                end += 1
            moved.extend(lines[i:end + 1])
            moved.append("")
            i = end + 1
            # The blank line that separated the definition from the next.
            if i < len(lines) and lines[i] == "":
                i += 1
            continue
        kept.append(line)
        i += 1
    return "\n".join(kept), "\n".join(moved)


def main():
    directory = pathlib.Path(sys.argv[1])
    headers = sorted(directory.glob("*_generated.h"))
    if not headers:
        sys.exit(f"split_object_api: no generated headers in {directory}")
    for header in headers:
        stem = header.name[: -len("_generated.h")]
        text = header.read_text()
        reader, bodies = split(text)
        if not bodies:
            sys.exit(f"split_object_api: {header.name} holds no object API definitions")
        guard = f"HNQ_MODEL_{stem.upper()}_OBJECT_API_H_"
        includes = [f'#include "{header.name}"']
        for dep in re.findall(r'#include "([a-z0-9_]+)_generated\.h"', reader):
            includes.append(f'#include "{dep}_object_api.h"')
        header.write_text(reader)
        (directory / f"{stem}_object_api.h").write_text(
            f"// Generated: the object API definitions of {header.name}.\n"
            f"#ifndef {guard}\n#define {guard}\n\n"
            + "\n".join(includes)
            + "\n\nnamespace hnq {\n\n"
            + bodies
            + f"\n}}  // namespace hnq\n\n#endif  // {guard}\n")


if __name__ == "__main__":
    main()
