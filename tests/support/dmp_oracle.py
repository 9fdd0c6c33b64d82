#!/usr/bin/python3
"""Answers questions about patch texts with the Python diff-match-patch module.

Reads one JSON document on stdin: {"cases": [case, ...]}, where a case is
  {"op": "apply", "patch": text, "text": text}
      -> {"text": result, "applied": [bool, ...]} or {"error": message}
  {"op": "make", "old": text, "new": text}
      -> {"patch": patch_toText(patch_make(old, new))}
  {"op": "make_from_diff", "old": text, "new": text}
      -> {"patch": patch_toText(patch_make(old, diff_main(old, new)))}
  {"op": "diff", "old": text, "new": text, "checklines": bool,
   "cleanup": "none" | "semantic" | "lossless" | "efficiency" | "merge"}
      -> {"diffs": [[op, text], ...]} with op -1, 0 or 1
and prints {"results": [result, ...]} in the same order.
"""
import json
import sys

from diff_match_patch import diff_match_patch


def answer(dmp, case):
    op = case["op"]
    if op == "apply":
        try:
            patches = dmp.patch_fromText(case["patch"])
        except ValueError as error:
            return {"error": str(error)}
        text, applied = dmp.patch_apply(patches, case["text"])
        return {"text": text, "applied": applied}
    if op == "make":
        return {"patch": dmp.patch_toText(dmp.patch_make(case["old"], case["new"]))}
    if op == "make_from_diff":
        diffs = dmp.diff_main(case["old"], case["new"])
        return {"patch": dmp.patch_toText(dmp.patch_make(case["old"], diffs))}
    if op == "diff":
        diffs = dmp.diff_main(case["old"], case["new"], case.get("checklines", True))
        cleanup = case.get("cleanup", "none")
        if cleanup == "semantic":
            dmp.diff_cleanupSemantic(diffs)
        elif cleanup == "lossless":
            dmp.diff_cleanupSemanticLossless(diffs)
        elif cleanup == "efficiency":
            dmp.diff_cleanupEfficiency(diffs)
        elif cleanup == "merge":
            dmp.diff_cleanupMerge(diffs)
        return {"diffs": [[d[0], d[1]] for d in diffs]}
    return {"error": "unknown op " + op}


def main():
    request = json.load(sys.stdin)
    dmp = diff_match_patch()
    # A time budget keeps the half-match shortcut on, as in the engine under
    # test; a generous one keeps the answers independent of machine load.
    dmp.Diff_Timeout = 600
    results = [answer(dmp, case) for case in request["cases"]]
    json.dump({"results": results}, sys.stdout)


if __name__ == "__main__":
    main()
