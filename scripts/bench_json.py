#!/usr/bin/env python3
"""Reads and checks the JSON that the benchmark programs write.

The form is described in docs/benchmark-json.md.  The report's renderers
import this module; run on its own, it checks files:

    python3 scripts/bench_json.py FILE...

Each file must be of that form, and what the report takes from its program
must be in it.  Prints a line a file; exit status 1 when any is not.
"""

import json
import numbers
import sys

STATISTICS = ("median", "p99", "min", "max")
RESULT_KEYS = {"name", "unit", "labels", "value", "count"} | set(STATISTICS)


class BadResults(ValueError):
    """A file that is not of the documented form, or lacks a result."""


def _number(value, where, null=False):
    if (value is None and null) or (isinstance(value, numbers.Real)
                                    and not isinstance(value, bool)):
        return
    raise BadResults(f"{where}: {value!r} is not a number")


def _plain(value, where):
    """A parameter's or a label's value: a text, a number or a list of
    numbers."""
    if isinstance(value, str):
        return
    if isinstance(value, list):
        for item in value:
            _number(item, where)
        return
    _number(value, where)


def _object(doc, key, where):
    value = doc.get(key)
    if not isinstance(value, dict):
        raise BadResults(f"{where}: \"{key}\" is not an object")
    return value


def validate(doc, where="results"):
    """Raises BadResults unless doc is of the documented form."""
    if not isinstance(doc, dict):
        raise BadResults(f"{where}: not an object")
    if not isinstance(doc.get("program"), str):
        raise BadResults(f"{where}: \"program\" is not a text")
    if "not_measured" in doc:
        if not isinstance(doc["not_measured"], str):
            raise BadResults(f"{where}: \"not_measured\" is not a text")
        return
    for key in ("parameters", "context"):
        for name, value in _object(doc, key, where).items():
            _plain(value, f"{where}: {key}.{name}")
    results = doc.get("results")
    if not isinstance(results, list):
        raise BadResults(f"{where}: \"results\" is not a list")
    for i, result in enumerate(results):
        at = f"{where}: result {i}"
        if not isinstance(result, dict):
            raise BadResults(f"{at}: not an object")
        unknown = set(result) - RESULT_KEYS
        if unknown:
            raise BadResults(f"{at}: unknown {', '.join(sorted(unknown))}")
        for key in ("name", "unit"):
            if not isinstance(result.get(key), str):
                raise BadResults(f"{at}: \"{key}\" is not a text")
        for name, value in result.get("labels", {}).items():
            _plain(value, f"{at}: labels.{name}")
        if ("value" in result) == ("count" in result):
            raise BadResults(f"{at}: needs either \"value\" or \"count\"")
        if "value" in result:
            _number(result["value"], f"{at}: value", null=True)
            continue
        count = result["count"]
        if not isinstance(count, int) or isinstance(count, bool) or count < 0:
            raise BadResults(f"{at}: count {count!r} is not a whole number")
        for key in STATISTICS:
            if key in result:
                _number(result[key], f"{at}: {key}", null=True)


def load(path):
    """(document, None), or (None, reason) for a program that did not run.
    Raises BadResults when the file is not of the documented form."""
    try:
        with open(path) as f:
            doc = json.load(f)
    except (OSError, ValueError) as error:
        raise BadResults(f"{path}: {error}") from None
    validate(doc, path)
    if "not_measured" in doc:
        return None, doc["not_measured"]
    return doc, None


def find(doc, name, **labels):
    """The result called name with these labels (and no others)."""
    for result in doc["results"]:
        if result["name"] == name and result.get("labels", {}) == labels:
            return result
    where = ", ".join(f"{k} {v}" for k, v in labels.items())
    raise BadResults(f"{doc['program']}: no result {name}"
                     + (f" at {where}" if where else ""))


def value(doc, name, **labels):
    return find(doc, name, **labels)["value"]


def summary(doc, name, keys, **labels):
    """(count, then the statistics named in keys) of a series."""
    result = find(doc, name, **labels)
    missing = [key for key in keys if key not in result]
    if result["count"] > 0 and missing:
        raise BadResults(f"{doc['program']}: {name} has no {missing[0]}")
    return (result["count"],) + tuple(result.get(key) for key in keys)


# What the report takes from each program.

REAL_BAN_SERIES = ("bare_prepend", "bare_cut", "library_ban", "bare_delete",
                   "library_delete")
RULE_COUNT_SERIES = ("bare_prepend", "bare_cut", "library_ban", "bare_delete",
                     "library_lift")
RATIOS = ("ban_to_prepend", "ban_to_prepend_and_cut", "lift_to_delete")
# The burst on ufw came before the ten prepends were timed beside it.
BURST_FIGURES = {
    "ufw": ("rules_before", "rules_after", "burst_ms", "bans_per_second"),
    "nftables": ("start_ms", "single_ban_ms", "ten_prepends_ms", "burst_ms"),
}
FIRST_SWEEP_FIGURES = ("rules_at_start", "construct_ms", "first_lift_s",
                       "last_lift_s", "lifts_per_second", "ms_per_lift")


def real_ban(doc):
    """({series: (runs, median, min, max) in ms}, ratio of a ban to the bare
    commands)"""
    rows = {name: summary(doc, name, ("median", "min", "max"))
            for name in REAL_BAN_SERIES}
    return rows, value(doc, "ratio_ban_to_bare_commands")


def rule_count(doc):
    """({rules: {series: (runs, median, min, max)}}, {rules: ratios of the
    medians}, {rules: medians of the rounds' ratios})"""
    rows, ratios, paired = {}, {}, {}
    for rules in doc["parameters"]["rules"]:
        n = int(rules)
        rows[n] = {name: summary(doc, name, ("median", "min", "max"),
                                 rules=rules)
                   for name in RULE_COUNT_SERIES}
        ratios[n] = {k: value(doc, f"ratio_{k}", rules=rules) for k in RATIOS}
        paired[n] = {k: value(doc, f"paired_{k}", rules=rules)
                     for k in RATIOS}
    return rows, ratios, paired


def burst(doc):
    """({figure: number}, {(phase, call): (calls, median, p99, max)}): every
    result of one number, of which those that the report needs for the
    backend must be there."""
    backend = doc["parameters"]["backend"]
    if backend not in BURST_FIGURES:
        raise BadResults(f"gatewarden-burst: unknown backend {backend!r}")
    for name in BURST_FIGURES[backend]:
        value(doc, name)
    figures = {r["name"]: r["value"] for r in doc["results"] if "value" in r}
    latency = {(phase, call): summary(doc, call, ("median", "p99", "max"),
                                      phase=phase)
               for phase in ("quiet", "burst")
               for call in ("fail", "unfail", "is_banned")}
    return figures, latency


def first_sweep(doc):
    """{figure: number}"""
    return {name: value(doc, name) for name in FIRST_SWEEP_FIGURES}


def fail_table(doc):
    """{"fill": [(from, to, ns per new fail)], "bytes": per record,
    "repeat_ns", "keep_ms", "drop_ms"}"""
    fill = [(int(r["labels"]["from"]), int(r["labels"]["to"]), r["value"])
            for r in doc["results"] if r["name"] == "ns_per_new_fail"]
    if not fill:
        raise BadResults(f"{doc['program']}: no result ns_per_new_fail")
    return {"fill": fill, "bytes": value(doc, "bytes_per_record"),
            "repeat_ns": value(doc, "ns_per_repeated_fail"),
            "keep_ms": value(doc, "sweep_keep_hold_ms"),
            "drop_ms": value(doc, "sweep_drop_hold_ms")}


BULK_LIFT_FIGURES = ("construct_ms", "first_ban_ms", "first_ban_appended",
                     "lift_ratio", "sweep_ms", "sweep_ratio",
                     "ban_wait_ratio_median", "ban_wait_ratio_max",
                     "fail_p99_ratio")
BULK_LIFT_SERIES = ("rewrite_ms", "later_ban_ms", "bare_lift_ms", "lift_ms",
                    "ban_before_sweep_ms", "ban_during_sweep_ms",
                    "fail_before_sweep_ms", "fail_during_sweep_ms")


def bulk_lift(doc):
    """{figure: number, series: (count, median, p99, max)}"""
    figures = {name: value(doc, name) for name in BULK_LIFT_FIGURES}
    for name in BULK_LIFT_SERIES:
        figures[name] = summary(doc, name, ("median", "p99", "max"))
    return figures


def _optional(doc, name, **labels):
    try:
        return value(doc, name, **labels)
    except BadResults:
        return None


def serial_ban(doc):
    """{"bare": (rounds, median, min, max) of one bare add element,
    "single": the same of a single ban, "ratio": of their medians,
    "runs": {addresses: {figure: number or None}}}: a run whose bans did not
    all come has no all_done."""
    keys = ("median", "min", "max")
    runs = {}
    for count in doc["parameters"]["counts"]:
        n = int(count)
        run = {name: _optional(doc, name, addresses=count)
               for name in ("in_kernel", "connections_cut", "all_done",
                            "all_done_per_five_bare")}
        for name in ("five_bare_add_elements", "calls_returned", "banned"):
            run[name] = value(doc, name, addresses=count)
        for phase in ("quiet", "burst"):
            run[f"legit_{phase}"] = summary(doc, "legit_fail",
                                            ("median", "p99", "max"),
                                            addresses=count, phase=phase)
        runs[n] = run
    return {"bare": summary(doc, "bare_add_element", keys),
            "single": summary(doc, "single_ban", keys),
            "ratio": value(doc, "single_ban_per_bare_add"), "runs": runs}


def peer_burst(doc):
    """{"banned": addresses, "all_banned": ms, None when not all were,
    "last_refused": ms, None but for http}"""
    return {"banned": value(doc, "banned"),
            "all_banned": _optional(doc, "all_banned"),
            "last_refused": _optional(doc, "last_refused")}


READERS = {
    "gatewarden-serial-ban": serial_ban,
    "gatewarden-peer-burst": peer_burst,
    "gatewarden-real-ban": real_ban,
    "gatewarden-rule-count": rule_count,
    "gatewarden-burst": burst,
    "gatewarden-first-sweep": first_sweep,
    "gatewarden-fail-table": fail_table,
    "gatewarden-bulk-lift": bulk_lift,
}


def check(path):
    """A line on the file: what it holds, or raises BadResults."""
    doc, reason = load(path)
    if doc is None:
        return f"{path}: not measured: {reason}"
    reader = READERS.get(doc["program"])
    if reader is None:
        raise BadResults(f"{path}: unknown program {doc['program']}")
    try:
        reader(doc)
    except (KeyError, TypeError, ValueError) as error:
        raise BadResults(f"{path}: {error}") from None
    return f"{path}: {doc['program']}, {len(doc['results'])} results"


def main(paths):
    if not paths:
        print("usage: bench_json.py FILE...", file=sys.stderr)
        return 2
    status = 0
    for path in paths:
        try:
            print(check(path))
        except BadResults as error:
            print(f"bench_json: {error}", file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
