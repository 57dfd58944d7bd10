#!/usr/bin/env python3
"""Writes an engine-format model, as flatc JSON, in which every table of the
schema appears with every field set to a value other than its default.

The model holds one op per member of the op-parameter union. Fields are written
in declaration order and keyed attribute vectors in key order, so the buffer
that `flatc --binary` builds from this text is exactly the buffer the object
form's packers write for the same content.

usage: gen_coverage_json.py <root schema .fbs> <output .json>
"""
import json
import os
import re
import sys

DEPTH = 4  # nested-table budget below each op's parameter table


def parse_schema(root):
    """Returns (tables, enums, unions) of the schema and the files it includes."""
    tables, enums, unions = {}, {}, {}
    seen = set()

    def load(path):
        path = os.path.abspath(path)
        if path in seen:
            return
        seen.add(path)
        text = re.sub(r"//[^\n]*", "", open(path).read())
        for inc in re.findall(r'include\s+"([^"]+)"\s*;', text):
            load(os.path.join(os.path.dirname(path), inc))
        for kind, name, body in re.findall(
                r"\b(table|enum|union)\s+(\w+)\s*(?::\s*\w+\s*)?\{([^}]*)\}", text):
            if kind == "table":
                fields = []
                for decl in body.split(";"):
                    decl = re.sub(r"\([^)]*\)", "", decl).strip()
                    if not decl:
                        continue
                    m = re.match(r"(\w+)\s*:\s*(\[?\w+\]?)\s*(?:=\s*(\S+))?$", decl)
                    if not m:
                        raise SystemExit("cannot parse field '%s' of %s" % (decl, name))
                    fields.append((m.group(1), m.group(2), m.group(3)))
                tables[name] = fields
            elif kind == "enum":
                values, nxt = [], 0
                for item in body.split(","):
                    item = item.strip()
                    if not item:
                        continue
                    m = re.match(r"(\w+)\s*(?:=\s*(-?\d+))?$", item)
                    nxt = int(m.group(2)) if m.group(2) is not None else nxt
                    values.append((m.group(1), nxt))
                    nxt += 1
                enums[name] = values
            else:
                unions[name] = [i.strip() for i in body.split(",") if i.strip()]

    load(root)
    return tables, enums, unions


class Filler:
    def __init__(self, tables, enums, unions):
        self.tables, self.enums, self.unions = tables, enums, unions
        self.counter = 0
        self.written = set()

    def tick(self):
        self.counter += 1
        return self.counter

    def scalar(self, typ, default):
        k = self.tick()
        if typ == "bool":
            return not (default == "true")
        if typ in ("int", "long"):
            return int(default or 0) + 3 + k % 50
        if typ == "byte":
            d = int(default or 0)
            return d + 1 if d < 127 else d - 1
        if typ == "ubyte":
            d = int(default or 0)
            return d + 1 if d < 255 else d - 1
        if typ == "float":
            return float(default or 0) + 0.5 * (k % 7 + 1)
        if typ in self.enums:
            values = self.enums[typ]
            default_value = dict(values).get(default, 0) if default else 0
            choices = [n for n, v in values if v != default_value]
            return choices[k % len(choices)]
        raise SystemExit("unknown scalar type " + typ)

    def vector(self, elem, depth):
        k = self.tick()
        if elem == "int":
            return [k, -k - 1, 7]
        if elem == "long":
            return [k, -5000000000]
        if elem == "byte":
            return [-(k % 100) - 1, 5, 127]
        if elem == "ubyte":
            return [k % 200 + 1, 0, 255]
        if elem == "float":
            return [0.25 * (k % 9 + 1), -1.5]
        if elem == "bool":
            return [True, False, True]
        if elem == "string":
            return ["s%d" % k, "t%d" % k]
        if elem in self.tables:
            if depth <= 0:
                return None
            if elem == "AttrEntry":  # keyed: listed in key order
                return [self.table(elem, depth - 1, key="key%02d" % i) for i in range(2)]
            return [self.table(elem, depth - 1) for _ in range(2)]
        raise SystemExit("unknown vector element " + elem)

    def table(self, name, depth, key=None, member=None):
        self.written.add(name)
        out = {}
        for field, typ, default in self.tables[name]:
            if typ in self.unions:
                chosen = member or "MatMulParams"
                out[field + "_type"] = chosen
                out[field] = self.table(chosen, depth)
                continue
            if typ.startswith("["):
                value = self.vector(typ[1:-1], depth)
            elif typ == "string":
                value = key if (name == "AttrEntry" and field == "key" and key) else "%s_%s_%d" % (
                    name, field, self.tick())
            elif typ in self.tables:
                value = self.table(typ, depth - 1) if depth > 0 else None
            else:
                value = self.scalar(typ, default)
            if value is not None:
                out[field] = value
        return out


def main():
    root, output = sys.argv[1], sys.argv[2]
    tables, enums, unions = parse_schema(root)
    filler = Filler(tables, enums, unions)
    graph = filler.table("ModelGraph", 2)
    members = unions["OpParams"]
    ops = []
    for i, member in enumerate(members):
        op = filler.table("ModelOp", DEPTH, member=member)
        op["name"] = "op%d_%s" % (i + 1, member)
        ops.append(op)
    graph["oplist"] = ops
    missing = sorted(set(tables) - filler.written)
    if missing:
        raise SystemExit("tables left out of the coverage model: " + ", ".join(missing))
    ordered = {}
    for field, typ, _ in tables["ModelGraph"]:  # keep declaration order
        if field in graph:
            ordered[field] = graph[field]
    with open(output, "w") as f:
        json.dump(ordered, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
