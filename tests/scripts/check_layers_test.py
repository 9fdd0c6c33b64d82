#!/usr/bin/env python3
"""The layer check fails on an include its rules forbid, and only then."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py"


def run_check(files, store_exceptions=()):
    """Writes `files` (path in the checkout -> text) into a fresh tree and runs the check on it."""
    with tempfile.TemporaryDirectory() as root:
        for relative, text in files.items():
            path = pathlib.Path(root, relative)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        command = [sys.executable, str(CHECK), "--store-exceptions=" + ",".join(store_exceptions), root]
        return subprocess.run(command, capture_output=True, text=True, timeout=60)


# Every folder the check reads and every include form, each include one its
# rules allow: quoted from the include path, beside the including file,
# relative with "../", and our own headers in angle brackets.
SOUND_TREE = {
    "src/core/utils/a.h": '#include <string>\n#include "qiv/engine/plugins/x.h"\n',
    "src/core/async/mutex.h": "#include <mutex>\n",
    "src/domain/entities/t.h": '#include "../../core/utils/a.h"\n',
    "src/platform/p.h": "#include <gtk/gtk.h>\n",
    "src/data/database/d.h": "#include <core/utils/a.h>\n",
    "src/data/services/c.h": '#include "data/database/d.h"\n',
    "src/data/services/audio/rec.cpp": '#include "tamboro/src/t.h"\n#include "murmel/src/m.h"\n',
    "src/data/sync/b.h": "",
    "src/data/sync/b.cpp": '#include "b.h"\n#include "data/services/c.h"\n#include "data/database/d.h"\n',
    "src/data/services/peer/p.cpp": '#include "data/sync/b.h"\n',
    "src/presentation/providers/f.h": '#include "data/services/c.h"\n#include "data/database/d.h"\n',
    "src/presentation/widgets/e.cpp": '#include "presentation/providers/f.h"\n#include <gtkmm/box.h>\n',
    "src/presentation/screens/h.h": '#include "presentation/widgets/e.h"\n',
    "src/app/g.cpp": '#include "presentation/screens/h.h"\n',
    "src/main.cpp": '#include "app/g.h"\n#include <gtkmm/main.h>\n',
    "tamboro/src/t.h": '#include "core/async/mutex.h"\n',
    "murmel/src/m.h": '#include "core/async/mutex.h"\n',
    "native/libx/x.h": "",
    "native/libx/x.cpp": '#include "x.h"\n#include "core/async/mutex.h"\n',
    "engine/include/qiv/engine/plugins/x.h": "#include <gtk/gtk.h>\n",
    "engine/src/v.h": "",
    "engine/src/v.cpp": '#include "v.h"\n#include "qiv/engine/plugins/x.h"\n',
    "linux/runner/main.cpp": '#include "qiv/engine/plugins/x.h"\n#include "platform/p.h"\n#include <gdk/gdkx.h>\n',
}


def broken(source, line):
    """The sound tree with `source` holding `line` as its third line."""
    tree = dict(SOUND_TREE)
    tree[source] = f"#include <vector>\n\n{line}\n"
    return tree


class CheckLayersTest(unittest.TestCase):
    def assertCaughtOnce(self, result, message):
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(message, result.stdout)
        self.assertEqual(len(result.stdout.splitlines()), 1, result.stdout)

    def test_a_tree_that_keeps_every_rule_passes(self):
        result = run_check(SOUND_TREE)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_an_include_of_a_higher_layer_fails_and_is_named(self):
        cases = [
            ("src/core/theme/x.cpp", "presentation/widgets/y.h", "core may not include presentation/widgets"),
            ("src/presentation/providers/x.cpp", "presentation/widgets/task_tree/y.h",
             "presentation/providers may not include presentation/widgets"),
            ("src/presentation/widgets/x.cpp", "app/y.h", "presentation/widgets may not include app"),
            ("src/presentation/widgets/status_bar.cpp", "presentation/screens/y.h",
             "presentation/widgets may not include presentation/screens"),
            ("src/domain/x.h", "data/database/y.h", "domain may not include data/database"),
        ]
        for source, included, why in cases:
            with self.subTest(source=source, included=included):
                result = run_check(broken(source, f'  #  include "{included}"'))
                self.assertCaughtOnce(result, f'{source}:3: includes "{included}": {why}')

    def test_each_rule_catches_its_break_in_every_include_form(self):
        cases = [
            # Layers, by a relative path and by angle brackets as by the include path.
            ("src/core/utils/z.cpp", '#include "../../data/services/c.h"', "core may not include data/services"),
            ("src/domain/entities/z.h", "#include <presentation/providers/f.h>",
             "domain may not include presentation/providers"),
            ("src/domain/entities/z.h", '#include "platform/p.h"', "domain and platform are independent"),
            # The store services sit below the sync engine.
            ("src/data/services/z.h", '#include "data/sync/b.h"', "data/services may not include data/sync"),
            # The bindings only through the audio services.
            ("src/presentation/providers/z.cpp", '#include "tamboro/src/t.h"',
             "tamboro is reached through data/services/audio"),
            ("src/data/services/z.cpp", '#include "murmel/src/m.h"', "murmel is reached through data/services/audio"),
            # The toolkit.
            ("src/core/theme/z.cpp", "#include <gtk/gtk.h>", "the toolkit is for presentation and platform, not core"),
            ("src/data/services/z.cpp", "#include <gdkmm/pixbuf.h>",
             "the toolkit is for presentation and platform, not data/services"),
            ("tamboro/src/z.cpp", "#include <gtkmm.h>", "the toolkit is for presentation and platform, not tamboro"),
            # Widgets and screens and the store.
            ("src/presentation/widgets/task_tree/z.cpp", '#include "data/database/d.h"',
             "widgets and screens read through providers and write through services, not the store"),
            ("src/presentation/screens/z.h", '#include "../../data/database/d.h"',
             "widgets and screens read through providers and write through services, not the store"),
            # The folders beside src/.
            ("engine/src/z.cpp", '#include "core/utils/a.h"', "engine may not include core"),
            ("native/libx/z.cpp", '#include "data/database/d.h"', "native may not include data/database"),
            ("linux/runner/z.cpp", '#include "data/database/d.h"', "linux may not include data/database"),
            ("src/app/z.cpp", '#include "../../engine/src/v.h"', "app may not include engine"),
        ]
        for source, line, why in cases:
            with self.subTest(source=source, line=line):
                included = line.split(None, 1)[1][1:-1]
                result = run_check(broken(source, line))
                self.assertCaughtOnce(result, f'{source}:3: includes "{included}": {why}')

    def test_the_list_of_files_that_still_include_the_store_only_shrinks(self):
        old = "src/presentation/widgets/old_panel.cpp"
        tree = broken(old, '#include "data/database/d.h"')
        self.assertEqual(run_check(tree, [old]).returncode, 0)
        # Once the file reads through a provider its entry must go.
        tree[old] = '#include "presentation/providers/f.h"\n'
        self.assertCaughtOnce(run_check(tree, [old]), f"{old}: includes no store header any more")
        # A file gone from the tree too.
        del tree[old]
        self.assertCaughtOnce(run_check(tree, [old]), f"{old}: includes no store header any more")


if __name__ == "__main__":
    unittest.main()
