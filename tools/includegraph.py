#!/usr/bin/python3
"""Print the include graph of src/ and report its cycles.

A unit is a header and its source file taken together (src/serverDB/transport.h
and transport.cpp are the unit serverDB/transport), since including a header
means depending on the code behind it. The graph is printed per unit and per
folder; every strongly connected group of more than one member is a cycle.

Usage: tools/includegraph.py [SRC_DIR] [--folders-only | --units-only]
Exit status: 0 with no unit cycle, 1 when the units form a cycle.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_graph(src):
    units = {}
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(('.h', '.hpp', '.cpp', '.c')):
                continue
            path = os.path.join(root, name)
            unit = os.path.splitext(os.path.relpath(path, src))[0]
            deps = units.setdefault(unit, set())
            with open(path, encoding='utf-8', errors='replace') as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if m:
                        dep = os.path.splitext(m.group(1))[0]
                        if dep != unit:
                            deps.add(dep)
    return units


def folder_of(unit):
    return unit.split('/')[0] if '/' in unit else '.'


def folders(units):
    graph = {}
    for unit, deps in units.items():
        mine = graph.setdefault(folder_of(unit), set())
        for dep in deps:
            if folder_of(dep) != folder_of(unit):
                mine.add(folder_of(dep))
    return graph


def cycles(graph):
    """Strongly connected groups of more than one member (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in graph:
                continue
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                out.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return sorted(out)


def show(title, graph):
    print(f'== {title}')
    for v in sorted(graph):
        print(f'{v} -> {", ".join(sorted(graph[v])) or "-"}')
    found = cycles(graph)
    if found:
        for group in found:
            print(f'CYCLE ({len(group)}): {" ".join(group)}')
    else:
        print('no cycle')
    return found


def main(argv):
    args = [a for a in argv if not a.startswith('--')]
    src = args[0] if args else os.path.join(os.path.dirname(__file__), '..', 'src')
    units = read_graph(src)
    unit_cycles = []
    if '--folders-only' not in argv:
        unit_cycles = show('units', units)
    if '--units-only' not in argv:
        show('folders', folders(units))
    return 1 if unit_cycles else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
