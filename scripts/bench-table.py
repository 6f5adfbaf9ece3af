#!/usr/bin/env python3
"""The table of `make bench`: every ratio a benchmark printed, against its goal.

  bench-table.py summary LOG SUMMARY.md [--failed "names"]
      reads the lines "BENCH-RATIO<TAB>id<TAB>value<TAB>goal<TAB>what[<TAB>key=value...]" of
      LOG (the benchmarks' output), prints the table and writes it to SUMMARY.md; a value above
      its goal is "short". The optional fields: cpu (the CPU-time ratio beside the wall ratio),
      load ("before-after" the pair), pinned (both sides on one processor), repeats (attempts
      beyond the first because the rounds disagreed), drift (largest move of the peer's own
      time from its median; above 0.5 a met goal shows "noisy": the machine, not the code,
      may have made the figure).
  bench-table.py readme SUMMARY.md README.md
      replaces the README's performance table (between the markers below) with the table of
      SUMMARY.md; the README's table is never typed by hand.

`what` may hold " | "-separated parts: the description, our figure and the peer's figure.
"""
import datetime
import os
import re
import sys

NOISY_DRIFT = 0.5
LOW_LOAD = 2.0
FIELD = re.compile(r"^([a-z]+)=(.*)$")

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
            fields = {}
            rest = []
            for p in parts[5:]:
                m = FIELD.match(p)
                if m:
                    fields[m.group(1)] = m.group(2)
                else:
                    rest.append(p)
            what = "\t".join([what] + rest)
            pieces = what.split(" | ")
            if len(pieces) >= 3:
                desc, ours, peer = pieces[0], pieces[1], " | ".join(pieces[2:])
            else:
                desc, ours, peer = what, "", ""
            v, g = number(value), number(goal)
            drift = number(fields.get("drift", ""))
            noisy = drift is not None and drift > NOISY_DRIFT
            if g is None:
                status = "noisy" if noisy else ""
            elif v is None:
                status = "**no figure**"
            elif v <= g:
                status = "noisy" if noisy else "met"
            else:
                status = "**short** (noisy)" if noisy else "**short**"
            rows.append(dict(id=ident, value=value, goal=goal if g is not None else "-",
                             desc=desc, ours=ours, peer=peer, status=status,
                             cpu=fields.get("cpu", ""), load=fields.get("load", ""),
                             pinned=fields.get("pinned", "") == "1",
                             repeats=fields.get("repeats", "")))
    return rows


def loads(rows):
    """Every load figure the pairs reported (before and after)."""
    out = []
    for r in rows:
        for x in r["load"].split("-"):
            v = number(x)
            if v is not None and v >= 0:
                out.append(v)
    return out


def table(rows):
    out = ["| what | ours | peer | ratio | CPU ratio | load | goal | status |",
           "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        notes = []
        if r["pinned"]:
            notes.append("one processor")
        if r["repeats"]:
            notes.append("repeated %s x" % r["repeats"])
        load = r["load"].replace("-", " to ") if r["load"] else ""
        if notes:
            load = (load + "; " if load else "") + ", ".join(notes)
        out.append("| %s (`%s`) | %s | %s | %s | %s | %s | %s | %s |" % (
            cell(r["desc"]), r["id"], cell(r["ours"]), cell(r["peer"]), r["value"],
            r["cpu"] or "-", cell(load) or "-",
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
    short = [r for r in rows if r["status"].startswith("**short**")]
    goals = [r for r in rows if r["goal"] != "-"]
    noisy = [r for r in rows if "noisy" in r["status"]]
    seen = loads(rows)
    span = ("load %.2f to %.2f over the pairs" % (min(seen), max(seen))) if seen else "load unknown"
    low = ("below %g throughout" % LOW_LOAD) if seen and max(seen) < LOW_LOAD else \
        ("NOT below %g throughout: take the README's figures from a quieter run" % LOW_LOAD)
    head = ["From `make bench` (Release) of %s on %d processors, %s (%s), load %s at its end; ratios "
            "are ours over the peer's median of interleaved runs (ours, peer, ours, ...) unless the "
            "goal is absolute, wall time beside CPU time; single-threaded pairs ran on one "
            "processor; a pair whose rounds disagreed by more than 20 %% was repeated, and a row "
            "whose peer moved by more than %d %% from its own median is \"noisy\", not \"met\". "
            "%d ratios, %d with a goal, %d short of it, %d noisy." % (
                datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                os.cpu_count() or 0, span, low, load, int(NOISY_DRIFT * 100), len(rows), len(goals),
                len(short), len(noisy))]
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
