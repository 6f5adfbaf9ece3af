#!/usr/bin/env python3
"""The table of `make bench`: every ratio a benchmark printed, against its goal.

  bench-table.py summary LOG SUMMARY.md [--failed "names"]
      reads the lines "BENCH-RATIO<TAB>id<TAB>value<TAB>goal<TAB>what" of LOG (the benchmarks'
      output), prints the table and writes it to SUMMARY.md; a value above its goal is "short".
  bench-table.py readme SUMMARY.md README.md
      replaces the README's performance table (between the markers below) with the table of
      SUMMARY.md; the README's table is never typed by hand.

`what` may hold " | "-separated parts: the description, our figure and the peer's figure.
"""
import datetime
import os
import sys

BEGIN = "<!-- bench-table:begin (scripts/bench-table.py readme; do not edit by hand) -->"
END = "<!-- bench-table:end -->"


def cell(text):
    return text.replace("|", "\\|").strip()


def number(text):
    try:
        return float(text)
    except ValueError:
        return None


def parse(log):
    rows = []
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.startswith("BENCH-RATIO\t"):
                continue
            parts = line.split("\t")
            if len(parts) < 5:
                continue
            _, ident, value, goal, what = parts[:5]
            what = "\t".join([what] + parts[5:])
            pieces = what.split(" | ")
            if len(pieces) >= 3:
                desc, ours, peer = pieces[0], pieces[1], " | ".join(pieces[2:])
            else:
                desc, ours, peer = what, "", ""
            v, g = number(value), number(goal)
            if g is None:
                status = ""
            elif v is None:
                status = "**no figure**"
            else:
                status = "met" if v <= g else "**short**"
            rows.append(dict(id=ident, value=value, goal=goal if g is not None else "-",
                             desc=desc, ours=ours, peer=peer, status=status))
    return rows


def table(rows):
    out = ["| what | ours | peer | ratio | goal | status |", "|---|---|---|---|---|---|"]
    for r in rows:
        out.append("| %s (`%s`) | %s | %s | %s | %s | %s |" % (
            cell(r["desc"]), r["id"], cell(r["ours"]), cell(r["peer"]), r["value"],
            "at most " + r["goal"] if r["goal"] != "-" else "-", r["status"]))
    return out


def errors(log):
    """Benchmarks that skipped with an error (their ratios are missing from the table)."""
    found = []
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            if "ERROR OCCURRED" in line:
                found.append(line.split()[0] + " (" + line.split("ERROR OCCURRED:", 1)[-1].strip() + ")")
    return found


def summary(log, path, failed):
    rows = parse(log)
    try:
        load = open("/proc/loadavg").read().split()[0]
    except OSError:
        load = "?"
    short = [r for r in rows if r["status"] == "**short**"]
    goals = [r for r in rows if r["goal"] != "-"]
    head = ["From `make bench` (Release) of %s on %d processors, load %s at its end; ratios are "
            "ours over the peer's median of interleaved runs (ours, peer, ours, ...) unless the "
            "goal is absolute. %d ratios, %d with a goal, %d short of it." % (
                datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                os.cpu_count() or 0, load, len(rows), len(goals), len(short))]
    if failed.strip():
        head.append("")
        head.append("Benchmarks that failed (their lines may be missing): %s." % ", ".join(failed.split()))
    skipped = errors(log)
    if skipped:
        head.append("")
        head.append("Benchmarks that reported an error: %s." % "; ".join(skipped))
    lines = head + ["", BEGIN] + table(rows) + [END, ""]
    text = "\n".join(lines)
    print(text)
    if short:
        print("Short of their goals: " + ", ".join(r["id"] for r in short))
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def readme(summary_path, readme_path):
    text = open(summary_path, encoding="utf-8").read()
    if BEGIN not in text or END not in text:
        sys.exit("%s holds no table" % summary_path)
    head = text[:text.index(BEGIN)].strip()
    block = text[text.index(BEGIN):text.index(END) + len(END)]
    doc = open(readme_path, encoding="utf-8").read()
    if BEGIN not in doc or END not in doc:
        sys.exit("%s has no markers %s ... %s" % (readme_path, BEGIN, END))
    first = head.splitlines()[0] if head else ""
    block = block.replace(BEGIN, BEGIN + "\n" + first + "\n", 1)
    new = doc[:doc.index(BEGIN)] + block + doc[doc.index(END) + len(END):]
    with open(readme_path, "w", encoding="utf-8") as f:
        f.write(new)
    print("%s: performance table replaced from %s" % (readme_path, summary_path))


def main(argv):
    if len(argv) >= 4 and argv[1] == "summary":
        failed = argv[argv.index("--failed") + 1] if "--failed" in argv else ""
        summary(argv[2], argv[3], failed)
    elif len(argv) == 4 and argv[1] == "readme":
        readme(argv[2], argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
