#!/usr/bin/python3
"""Print the include graph of src/ and report its cycles.

A unit is a header and its source files taken together (src/serverDB/transport.h
and transport.cpp are the unit serverDB/transport), since including a header
means depending on the code behind it. A source file without a header of its
own name belongs to the unit of the header it includes first when that header
sits in its folder (the header it implements). The graph is printed per unit and per
folder; every strongly connected group of more than one member is a cycle.

Usage: tools/includegraph.py [SRC_DIR] [--folders-only | --units-only]
Exit status: 0 with no cycle, 1 when the units or the folders form a cycle
(of the graphs printed).
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_graph(src):
    files = {}
    for root, _, names in os.walk(src):
        for name in sorted(names):
            if name.endswith(('.h', '.hpp', '.cpp', '.c')):
                path = os.path.join(root, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    incs = [m.group(1) for m in map(INCLUDE.match, f) if m]
                files[os.path.relpath(path, src)] = incs
    stems = {os.path.splitext(p)[0] for p in files if p.endswith(('.h', '.hpp'))}
    units = {}
    for path, incs in sorted(files.items()):
        unit = os.path.splitext(path)[0]
        if (unit not in stems and path.endswith(('.cpp', '.c')) and incs
                and os.path.dirname(incs[0]) == os.path.dirname(path)):
            unit = os.path.splitext(incs[0])[0]
        deps = units.setdefault(unit, set())
        for inc in incs:
            dep = os.path.splitext(inc)[0]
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
    found = []
    if '--folders-only' not in argv:
        found += show('units', units)
    if '--units-only' not in argv:
        found += show('folders', folders(units))
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
