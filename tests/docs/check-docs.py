#!/usr/bin/env python3
"""Checks that the README and the guides in docs/ hold together with the tree:

- every link between them (and every picture) leads to a file that exists, and to a heading of it when it
  names one;
- every path of the tree they name in backticks exists (a path with a * matches at least one file);
- the layout map of docs/developing.md names every source file of src/ and service/ (a header by itself or
  by its .cpp).

  tests/docs/check-docs.py SOURCE_DIR      exit status 1 and one line per fault when something does not hold
"""
import glob
import os
import re
import sys

TREE_FOLDERS = ("src/", "service/", "tests/", "bench/", "fuzz/", "data/", "man/", "packaging/", "scripts/",
                "desktop/", "docs/", ".ci/")
CODE_SUFFIXES = (".cpp", ".h", ".in", ".inc", ".py", ".sh")


def anchors_of(text):
    """The anchors GitHub gives the headings of a Markdown text."""
    anchors = set()
    seen = {}
    in_code = False
    for line in text.splitlines():
        if line.startswith("```"):
            in_code = not in_code
        if in_code:
            continue
        m = re.match(r"^#{1,6} (.*)$", line)
        if not m:
            continue
        slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        anchors.add(slug if n == 0 else f"{slug}-{n}")
    return anchors


def prose(text):
    """The text without its indented code blocks and fenced blocks (commands may name files to be made)."""
    out = []
    in_code = False
    for line in text.splitlines():
        if line.startswith("```"):
            in_code = not in_code
            continue
        if in_code or line.startswith("    "):
            continue
        out.append(line)
    return "\n".join(out)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    docs = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    faults = []
    texts = {d: open(d, encoding="utf-8").read() for d in docs}

    for doc, text in texts.items():
        where = os.path.relpath(doc, root)
        body = prose(text)
        for target in re.findall(r"\]\(([^)\s]+)\)", body):
            if re.match(r"^[a-z]+:", target):
                continue  # another site; the guides link none, and nothing here fetches it
            path, _, anchor = target.partition("#")
            file = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
            if not os.path.exists(file):
                faults.append(f"{where}: link to {target}: no such file")
                continue
            if anchor and file.endswith(".md") and anchor not in anchors_of(open(file, encoding="utf-8").read()):
                faults.append(f"{where}: link to {target}: no such heading")
        for name in re.findall(r"`([^`\s]+)`", body):
            name = name.rstrip(".,:;")
            if not name.startswith(TREE_FOLDERS) or "<" in name or name.startswith("docs/benchmarks"):
                continue
            if "*" in name:
                if not glob.glob(os.path.join(root, name)):
                    faults.append(f"{where}: `{name}` matches no file")
            elif not os.path.exists(os.path.join(root, name)):
                faults.append(f"{where}: `{name}`: no such file or folder")

    layout = texts.get(os.path.join(root, "docs", "developing.md"), "")
    for folder in ("src", "service"):
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for f in files:
                if not f.endswith(CODE_SUFFIXES):
                    continue
                stem = f[:-2] if f.endswith(".h") else None
                named = f"`{f}" in layout or f"/{f}`" in layout or f" {f}" in layout or (
                    stem is not None and (f"{stem}.cpp" in layout))
                if not named:
                    faults.append(f"docs/developing.md: the layout map does not name "
                                  f"{os.path.relpath(os.path.join(dirpath, f), root)}")

    for fault in faults:
        print(fault)
    print(f"check-docs: {len(docs)} documents, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
