#!/usr/bin/env python3
"""The README and docs/ say what is true: their links resolve, their files and outputs are the
tree's, their commands run, and the new-component page builds as written.

    tests/docs_test.py SOURCE BUILD links|commands|new-component

A code block may be marked by an HTML comment on the line before it:
    <!-- file: PATH -->      the block is the file PATH (of the tree, or of the page's project)
    <!-- append: PATH -->    the block is appended to the tree's PATH
    <!-- output: COMMAND --> the block is what COMMAND prints, run from the root
    <!-- run: WHERE -->      the block's commands, run by the new-component test
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

BLOCK = re.compile(r"(?:<!-- (\w[\w-]*): (.*?) -->\n)?```(\w*)\n(.*?)^```", re.S | re.M)
LINK = re.compile(r"\]\(([^)\s]+)\)")


def pages(src):
    return [src / "README.md"] + sorted((src / "docs").glob("*.md"))


def blocks(page):
    """(mark, argument, language, text) of each fenced block of the page."""
    return [m.groups() for m in BLOCK.finditer(page.read_text())]


def fail(message):
    print(message)
    sys.exit(1)


def run(command, cwd, env=None):
    r = subprocess.run(["bash", "-euo", "pipefail", "-c", command], cwd=cwd, env=env,
                       capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        fail(f"in {cwd}: `{command}` exited {r.returncode}:\n{r.stdout}{r.stderr}")
    return r.stdout


def root_like(src, build, work):
    """A folder laid out as the root is, with the build in build/, so that commands written for
    the root run without writing into the tree."""
    for name in ("examples", "scripts"):
        os.symlink(src / name, work / name)
    os.symlink(build, work / "build")
    return work


def check_links(src, build):
    for page in pages(src):
        text = page.read_text()
        for target in LINK.findall(text):
            if re.match(r"[a-z]+:", target) or target.startswith("#"):
                continue
            path = target.split("#")[0]
            if not (page.parent / path).exists():
                fail(f"{page.relative_to(src)}: the link {target} leads nowhere")
        for mark, argument, _, body in blocks(page):
            if mark == "file" and page.name == "README.md":
                if (src / argument).read_text() != body:
                    fail(f"README.md: the block marked {argument} is not that file")
    with tempfile.TemporaryDirectory() as tmp:
        work = root_like(src, build, pathlib.Path(tmp))
        for mark, argument, _, body in blocks(src / "README.md"):
            if mark == "output":
                got = run(argument, work)
                if got != body:
                    fail(f"README.md: `{argument}` prints\n{got}\nnot what the README shows:\n{body}")


def check_commands(src, build):
    """Every command of a shell block of the README and of docs/ that runs from the root, as
    build/bin/..., does run, with exit 0. (The new-component page's run blocks are the
    new-component test's.)"""
    with tempfile.TemporaryDirectory() as tmp:
        work = root_like(src, build, pathlib.Path(tmp))
        ran = 0
        for page in pages(src):
            for mark, _, language, body in blocks(page):
                if language != "sh" or mark == "run":
                    continue
                for line in body.splitlines():
                    command = line.split("  #")[0].strip()
                    if command.startswith("build/bin/"):
                        run(command, work)
                        ran += 1
        if ran < 5:
            fail(f"only {ran} commands found to run: the pages' blocks were not read")


def check_new_component(src, build):
    page = src / "docs" / "new-component.md"
    marked = blocks(page)
    files = {a: body for m, a, _, body in marked if m == "file"}
    appends = {a: body for m, a, _, body in marked if m == "append"}
    runs = {}
    for m, a, _, body in marked:
        if m == "run":
            runs.setdefault(a, []).append(body)
    components = [f for f in files if f.endswith(".cpp")]
    if len(components) != 2 or set(runs) != {"in-tree", "out-of-tree"}:
        fail("docs/new-component.md: expected two component files and both kinds of run block")

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        # Out of tree: a project of its own against this build, installed.
        (tmp / "out").mkdir()
        project = root_like(src, build, tmp / "out")
        for name, body in files.items():
            path = project / (name if name.startswith("my_components/") else
                              "my_components/" + name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(body)
        env = dict(os.environ, HOME=str(tmp / "home"))
        out = "".join(run(body, project, env) for body in runs["out-of-tree"])
        if not re.search(r"end\.T\s+309\s", out):
            fail(f"out of tree: end.T is not 309:\n{out}")

        # In the tree: a copy of it with the files in place and the build's lines added,
        # configured without the tests and benchmarks so that it builds in a minute.
        tree = tmp / "tree"
        shutil.copytree(src, tree, symlinks=True,
                        ignore=shutil.ignore_patterns(".git", "build", "build-*"))
        for name in components:
            folder = "linear" if "mixer" in name else "heat_flow"
            path = tree / "plugins" / folder / name
            # Where the page has been followed in this tree already, its files are there.
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(files[name])
        (tree / "pipe.toml").write_text(files["pipe.toml"])
        for name, body in appends.items():
            with open(tree / name, "a") as f:
                f.write(body)
        run("cmake -S . -B build -G Ninja -DKOV_TESTS=OFF -DKOV_BENCH=OFF >/dev/null", tree)
        out = "".join(run(body, tree) for body in runs["in-tree"])
        if not re.search(r"end\.T\s+309\s", out):
            fail(f"in the tree: end.T is not 309:\n{out}")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        fail(__doc__)
    source, build_dir = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    {"links": check_links, "commands": check_commands,
     "new-component": check_new_component}[sys.argv[3]](source, build_dir)
    print("ok")
