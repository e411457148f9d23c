"""Extracts the complete programs of docs/*.md for the build.

A fenced block whose info string is exactly `c`, `cpp` or `python` is a
complete program: it is written to OUT/<page>_<n>.<c|cpp|py>, where <page> is
the Markdown file's stem and <n> the block's position among the page's
fenced blocks. When the next fenced block of the page is a `text output`
block, its content is what the program must print, written beside it as
<page>_<n>.expected. Blocks whose info string carries another word
(`c fragment`, `cpp fragment`, ...) are excerpts and are left alone; YAML
blocks are read by the docs tests themselves.

Files are rewritten only when their content changes, so an unchanged block
is not rebuilt, and files of blocks that no longer exist are removed.

    extract_blocks.py DOCS_DIR OUT_DIR
"""
import pathlib
import re
import sys

FENCE = re.compile(r"^```(.*)$")
SUFFIX = {"c": ".c", "cpp": ".cpp", "python": ".py"}


def blocks(text):
    """(info string, content) of every fenced block, in order."""
    out = []
    info = None
    lines = []
    for line in text.splitlines():
        m = FENCE.match(line)
        if info is None:
            if m:
                info = m.group(1).strip()
                lines = []
        elif line == "```":
            out.append((info, "\n".join(lines) + "\n"))
            info = None
        else:
            lines.append(line)
    if info is not None:
        sys.exit(f"unterminated code block ({info})")
    return out


def write_if_changed(path, content):
    if not path.exists() or path.read_text() != content:
        path.write_text(content)


def main():
    docs, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    wanted = set()
    for page in sorted(docs.glob("*.md")):
        found = blocks(page.read_text())
        for i, (info, content) in enumerate(found):
            if info not in SUFFIX:
                continue
            stem = f"{page.stem.replace('-', '_')}_{i:02d}"
            name = stem + SUFFIX[info]
            write_if_changed(out / name, content)
            wanted.add(name)
            if i + 1 < len(found) and found[i + 1][0] == "text output":
                write_if_changed(out / (stem + ".expected"), found[i + 1][1])
                wanted.add(stem + ".expected")
    for stale in out.iterdir():
        if stale.name not in wanted:
            stale.unlink()


if __name__ == "__main__":
    main()
