#!/usr/bin/env python3
"""The layer check fails on an include that points up, and only then."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py"


def run_check(files):
    """Writes `files` (path under src/ -> text) into a fresh tree and runs the check on it."""
    with tempfile.TemporaryDirectory() as root:
        for relative, text in files.items():
            path = pathlib.Path(root, "src", relative)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, str(CHECK), root], capture_output=True, text=True, timeout=60)


# Includes that only point down or sideways within one line of the layers.
SOUND_TREE = {
    "core/utils/a.h": '#include <string>\n#include "qiv/engine/plugins/x.h"\n',
    "data/sync/b.cpp": '#include "data/services/c.h"\n#include "data/database/d.h"\n',
    "data/services/c.h": '#include "data/sync/b.h"\n',
    "presentation/widgets/e.cpp": '#include "presentation/providers/f.h"\n#include "core/utils/a.h"\n',
    "app/g.cpp": '#include "presentation/screens/h.h"\n',
    "main.cpp": '#include "app/g.h"\n',
}


class CheckLayersTest(unittest.TestCase):
    def test_a_tree_whose_includes_point_down_passes(self):
        result = run_check(SOUND_TREE)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_an_include_of_a_higher_layer_fails_and_is_named(self):
        cases = [
            ("core/theme/x.cpp", "presentation/widgets/y.h", "core may not include presentation/widgets"),
            ("presentation/providers/x.cpp", "presentation/widgets/task_tree/y.h",
             "presentation/providers may not include presentation/widgets"),
            ("presentation/widgets/x.cpp", "app/y.h", "presentation/widgets may not include app"),
            ("presentation/widgets/status_bar.cpp", "presentation/screens/y.h",
             "presentation/widgets may not include presentation/screens"),
            ("domain/x.h", "data/database/y.h", "domain may not include data/database"),
        ]
        for source, included, why in cases:
            with self.subTest(source=source, included=included):
                tree = dict(SOUND_TREE)
                tree[source] = f'#include <vector>\n\n  #  include "{included}"\n'
                result = run_check(tree)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(f'src/{source}:3: includes "{included}": {why}', result.stdout)
                self.assertEqual(len(result.stdout.splitlines()), 1, result.stdout)


if __name__ == "__main__":
    unittest.main()
