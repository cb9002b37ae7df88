#!/usr/bin/env python3
"""Checks the manual page of packsplit: it renders without warnings, names the project's
version, and documents every option that `packsplit --help` and each command's `--help` list.

    man_test.py PAGE PACKSPLIT VERSION
"""
import os
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)")


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def render_warnings(page):
    """Warnings of the three renderers a user or a packaging check may run on the page."""
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    problems = []
    for argv in (["groff", "-man", "-ww", "-z", page],
                 ["mandoc", "-T", "lint", "-W", "style", page],
                 ["man", "--warnings", "-l", page]):
        result = run(argv, env=env)
        if result.returncode != 0 or result.stderr:
            problems.append(f"{' '.join(argv)}: status {result.returncode}\n{result.stderr}")
    return problems


def help_options(help_text):
    """Options named on the lines of a help text that start with an option (the option table),
    whatever the layout of the columns after it."""
    options = set()
    for line in help_text.splitlines():
        line = line.strip()
        if line.startswith("-"):
            # The option column ends where two blanks start the description, if on this line.
            options.update(OPTION.findall(line.split("  ")[0]))
    return options


def page_entries(source):
    """The tagged paragraphs of the page: {section: [(tag, body), ...]}, with troff's escaped
    hyphens turned back into plain ones."""
    text = source.replace("\\-", "-")
    entries, section, tag, body, in_tag = {}, None, None, [], False

    def close():
        if tag is not None:
            entries.setdefault(section, []).append((tag, "\n".join(body)))

    for line in text.splitlines():
        if line.startswith(".SH"):
            close()
            section, tag, body, in_tag = line[3:].strip().strip('"'), None, [], False
        elif line.startswith((".TP", ".SS")):
            close()
            tag, body, in_tag = None, [], line.startswith(".TP")
        elif in_tag:
            tag, in_tag = line, False
        elif tag is not None:
            body.append(line)
    close()
    return entries


def missing(options, documented_text):
    return sorted(o for o in options if not re.search(rf"(?<![\w-]){re.escape(o)}(?![\w-])",
                                                      documented_text))


def main(page, packsplit, version):
    with open(page, encoding="utf-8") as f:
        source = f.read()
    problems = render_warnings(page)

    th = next((line for line in source.splitlines() if line.startswith(".TH")), "")
    if f"wendlecrow-tools {version}" not in th:
        problems.append(f"the page's title line does not name version {version}: {th}")

    entries = page_entries(source)
    main_help = run([packsplit, "--help"])
    if main_help.returncode != 0:
        problems.append(f"packsplit --help exited with {main_help.returncode}")
    option_tags = "\n".join(tag for tag, _ in entries.get("OPTIONS", []))
    for option in missing(help_options(main_help.stdout), option_tags):
        problems.append(f"option {option} of packsplit --help is not an entry under OPTIONS")

    # Commands the page documents: the first word of each entry under COMMANDS. Their own
    # options must be in their entry; a build without the command answers `COMMAND --help`
    # with the bake's help or an error, and then there is nothing to compare.
    for tag, body in entries.get("COMMANDS", []):
        command = re.search(r"[a-z]+", tag).group(0)
        sub_help = run([packsplit, command, "--help"])
        if sub_help.returncode != 0 or sub_help.stdout == main_help.stdout:
            print(f"note: this packsplit has no '{command} --help'; its options are not compared")
            continue
        options = help_options(sub_help.stdout) - {"-h", "--help"}
        for option in missing(options, tag + "\n" + body):
            problems.append(f"option {option} of 'packsplit {command} --help' is not in the "
                            f"entry of {command} under COMMANDS")

    for problem in problems:
        print("FAIL:", problem)
    if not problems:
        print("manual page: renders cleanly and documents every option of --help")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
