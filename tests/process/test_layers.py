"""The helper's folders, read from their includes: control/ sits on top, and the folder graph has no
cycle (the platform seam with its backends counts as one folder)."""
import os
import re
import unittest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..", "OrvoHelper")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    """The top folder of a path below OrvoHelper/ (or of an include written from there)."""
    top = path.split("/")[0]
    return "OrvoAudio" if top == "orvo" else top


def include_graph():
    edges = {}
    for dirpath, _, files in os.walk(ROOT):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            rel = os.path.relpath(os.path.join(dirpath, name), ROOT).replace(os.sep, "/")
            if "/" not in rel:
                continue
            src = folder_of(rel)
            with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                for inc in INCLUDE.findall(f.read()):
                    if "/" in inc:
                        dst = folder_of(inc)
                        if dst != src:
                            edges.setdefault(src, {}).setdefault(dst, []).append(f"{rel} -> {inc}")
    return edges


class Layers(unittest.TestCase):
    def test_nothing_below_control_includes_it(self):
        edges = include_graph()
        offenders = [line for src, dsts in edges.items() if src != "control" for line in dsts.get("control", [])]
        self.assertEqual(offenders, [])

    def test_no_cycle_between_folders(self):
        edges = include_graph()
        state = {}

        def visit(node, path):
            state[node] = "open"
            for nxt in edges.get(node, {}):
                if state.get(nxt) == "open":
                    cycle = path[path.index(nxt):] + [nxt]
                    steps = [edges[a][b][0] for a, b in zip(cycle, cycle[1:])]
                    self.fail("include cycle " + " -> ".join(cycle) + "\n" + "\n".join(steps))
                if nxt not in state:
                    visit(nxt, path + [nxt])
            state[node] = "done"

        for node in list(edges):
            if node not in state:
                visit(node, [node])


if __name__ == "__main__":
    unittest.main()
