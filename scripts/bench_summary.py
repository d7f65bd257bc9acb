#!/usr/bin/env python3
"""Summarise benchmark figures.

Reads every Google Benchmark JSON file in a directory (one per benchmark
program), prints one table of figures and writes them to a JSON file.

A figure is a benchmark with the counters `value`, `baseline` and `ratio`
and a label of `key=value;...` pairs (`unit`, `baseline`); any counter X
with a counter X_goal_max or X_goal_min is checked against it (see
bench/support/figures.h). A figure measured in paired rounds also has the
counters ratio_p25, ratio_p75, ratio_min and ratio_max: the spread of its
rounds' ratios, shown beside the ratio; any checked quantity X with
X_p25, X_p75, X_min and X_max has its rounds' spread shown beside it, and
an unchecked one with a spread is shown too, as reported only. Benchmarks
without these counters are ignored, so a program may report other numbers
freely.

Exit status: 1 if a benchmark reported an error or no figure was found;
with --check, also 1 if a goal was not met; else 0.
"""

import argparse
import json
import math
import pathlib
import sys

GOAL_SUFFIXES = {"_goal_max": "<=", "_goal_min": ">="}


def parse_label(label):
    fields = {}
    for part in (label or "").split(";"):
        key, sep, value = part.partition("=")
        if sep:
            fields[key.strip()] = value.strip()
    return fields


def checks_of(bench):
    checks = []
    for key, limit in bench.items():
        for suffix, op in GOAL_SUFFIXES.items():
            if key.endswith(suffix):
                quantity = key[: -len(suffix)]
                value = bench.get(quantity)
                met = None
                if isinstance(value, (int, float)) and not math.isnan(value):
                    met = value <= limit + 1e-12 if op == "<=" else value >= limit - 1e-12
                checks.append({"quantity": quantity, "value": value, "op": op,
                               "goal": limit, "met": met,
                               "spread": spread_of(bench, quantity)})
    checks.sort(key=lambda c: (c["quantity"] != "ratio", c["quantity"]))
    return checks


def reported_of(bench, checks):
    """The quantities other than the ratio with a spread and no goal."""
    checked = {c["quantity"] for c in checks} | {"ratio"}
    reported = []
    for key in sorted(bench):
        if not key.endswith("_p25"):
            continue
        quantity = key[: -len("_p25")]
        spread = spread_of(bench, quantity)
        if quantity in checked or spread is None:
            continue
        reported.append({"quantity": quantity, "value": bench.get(quantity), "spread": spread})
    return reported


def spread_of(bench, quantity="ratio"):
    keys = [f"{quantity}_{k}" for k in ("p25", "p75", "min", "max")]
    if not all(isinstance(bench.get(k), (int, float)) for k in keys):
        return None
    spread = {k[len(quantity) + 1:]: bench[k] for k in keys}
    spread["rounds"] = bench.get("rounds")
    return spread


def spread_text(spread):
    """The middle half of the rounds, and all of them in brackets."""
    if spread is None:
        return "-"
    return (f"{spread['p25']:.3f}-{spread['p75']:.3f} "
            f"({spread['min']:.3f}-{spread['max']:.3f})")


def read_figures(directory):
    figures, errors = [], []
    files = sorted(pathlib.Path(directory).glob("*.json"))
    for path in files:
        try:
            data = json.loads(path.read_text())
        except (OSError, ValueError) as e:
            errors.append({"program": path.stem, "benchmark": "-", "error": f"unreadable: {e}"})
            continue
        for bench in data.get("benchmarks", []):
            if bench.get("run_type") == "aggregate":
                continue
            name = bench.get("name", "?")
            if bench.get("error_occurred"):
                errors.append({"program": path.stem, "benchmark": name,
                               "error": bench.get("error_message", "error")})
                continue
            if not all(k in bench for k in ("value", "baseline", "ratio")):
                continue
            label = parse_label(bench.get("label"))
            figures.append({
                "program": path.stem,
                "benchmark": name,
                "unit": label.get("unit", ""),
                "baseline_name": label.get("baseline", ""),
                "value": bench["value"],
                "baseline": bench["baseline"],
                "ratio": bench["ratio"],
                "spread": spread_of(bench),
                "checks": checks_of(bench),
            })
            figures[-1]["reported"] = reported_of(bench, figures[-1]["checks"])
    return files, figures, errors


def with_unit(value, unit):
    """Nanoseconds of 1000 and more are shown in microseconds."""
    if unit.startswith("ns") and abs(value) >= 1000:
        return f"{value / 1000:.2f} us{unit[2:]}"
    if isinstance(value, float) and not value.is_integer():
        return f"{value:.3g} {unit}".strip()
    return f"{value:g} {unit}".strip()


def verdict(check):
    return "n/a" if check["met"] is None else ("yes" if check["met"] else "NO")


def table(figures, errors):
    rows = [("Figure", "Value", "Baseline", "Baseline value", "Ratio",
             "Spread: middle half (all)", "Goal", "Met")]
    for f in figures:
        ratio_check = next((c for c in f["checks"] if c["quantity"] == "ratio"), None)
        goal = f"ratio {ratio_check['op']} {ratio_check['goal']:g}" if ratio_check else "report only"
        rows.append((f["benchmark"], with_unit(f["value"], f["unit"]), f["baseline_name"],
                     with_unit(f["baseline"], f["unit"]), f"{f['ratio']:.3f}",
                     spread_text(f.get("spread")), goal,
                     verdict(ratio_check) if ratio_check else "-"))
        for c in f["checks"]:
            if c["quantity"] == "ratio":
                continue
            value = c["value"] if c["value"] is not None else "missing"
            rows.append((f"  {c['quantity']}", f"{value:g}" if isinstance(value, float) else str(value),
                         "", "", "", spread_text(c.get("spread")) if c.get("spread") else "",
                         f"{c['quantity']} {c['op']} {c['goal']:g}", verdict(c)))
        for r in f.get("reported", []):
            value = r["value"]
            rows.append((f"  {r['quantity']}",
                         f"{value:g}" if isinstance(value, (int, float)) else "missing", "", "", "",
                         spread_text(r["spread"]), "report only", "-"))
    for e in errors:
        rows.append((f"{e['program']}/{e['benchmark']}", "ERROR", e["error"], "", "", "", "", "NO"))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    lines = ["| " + " | ".join(cell.ljust(w) for cell, w in zip(r, widths)) + " |" for r in rows]
    lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory", help="directory of Google Benchmark JSON outputs")
    parser.add_argument("output", help="machine-readable summary to write")
    parser.add_argument("--short", action="store_true", help="mark the figures as a short run")
    parser.add_argument("--check", action="store_true", help="fail when a goal is not met")
    args = parser.parse_args()

    files, figures, errors = read_figures(args.directory)
    print(table(figures, errors))
    checks = [c for f in figures for c in f["checks"]]
    unmet = [c for c in checks if c["met"] is not True]
    print(f"\n{len(figures)} figures from {len(files)} programs; "
          f"{len(checks) - len(unmet)} of {len(checks)} goals met"
          + (" (short run: figures are rough)" if args.short else ""))

    summary = {"short_run": args.short, "figures": figures, "errors": errors}
    pathlib.Path(args.output).write_text(json.dumps(summary, indent=2) + "\n")
    print(f"written: {args.output}")

    if errors or not figures:
        return 1
    return 1 if args.check and unmet else 0


if __name__ == "__main__":
    sys.exit(main())
