#!/usr/bin/env python3
"""Draws the rounds of bench/http_bench.sh as an SVG chart.

    python3 bench/http_chart.py build/bench/http_bench.tsv [build/bench/http_bench.svg]

The input is the TSV that http_bench.sh writes, a row per run (lines starting with '#' are
remarks; the first other line names the columns). For every set of server cores, a pair of
panels: requests per second, and the server's CPU time per request, against the number of
connections (spaced by their logarithm). A line per server goes through the medians of its
rounds, a bar at each point spans their minimum and maximum. Standard library only.
"""

import csv
import math
import statistics
import sys
from html import escape

COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2",
           "#17becf", "#7f7f7f", "#bcbd22"]
PANEL_W, PANEL_H = 420, 260
MARGIN_L, MARGIN_R, MARGIN_T, MARGIN_B = 70, 20, 46, 48
LEGEND_W = 190
ROW_H = MARGIN_T + PANEL_H + MARGIN_B


def read_rows(path):
    with open(path, newline="") as f:
        lines = [line for line in f if line.strip() and not line.startswith("#")]
    return list(csv.DictReader(lines, delimiter="\t"))


def summarise(rows):
    """{cores: {server: {conns: (rps list, cpu us/req list)}}}, in the order of the input."""
    out = {}
    for row in rows:
        requests = int(row["requests"])
        rps = float(row["rps"])
        cpu = float(row["cpu_ns"]) / requests / 1000 if requests > 0 else 0.0
        per_server = out.setdefault(row["cores"], {}).setdefault(row["server"], {})
        rps_list, cpu_list = per_server.setdefault(int(row["conns"]), ([], []))
        rps_list.append(rps)
        cpu_list.append(cpu)
    return out


def core_count(cores):
    """The number of cores in a taskset list such as 0-1,4."""
    count = 0
    for part in cores.split(","):
        lo, _, hi = part.partition("-")
        count += int(hi or lo) - int(lo) + 1
    return count


def nice_step(span, ticks=5):
    raw = span / ticks
    power = 10 ** math.floor(math.log10(raw))
    for mult in (1, 2, 2.5, 5, 10):
        if raw <= mult * power:
            return mult * power
    return 10 * power


def fmt(value, unit):
    if unit == "req/s":
        if value >= 1e6:
            return f"{value / 1e6:g}M"
        if value >= 1e3:
            return f"{value / 1e3:g}k"
    return f"{value:g}"


def panel(x0, y0, title, unit, series, conns, colours):
    """SVG of one panel at (x0, y0): series is {server: {conns: values}}."""
    out = []
    plot_x, plot_y = x0 + MARGIN_L, y0 + MARGIN_T
    top = max((max(v) for s in series.values() for v in s.values() if v), default=1.0) or 1.0
    step = nice_step(top * 1.05)
    y_max = step * math.ceil(top * 1.05 / step)

    def y_of(v):
        return plot_y + PANEL_H - v / y_max * PANEL_H

    logs = [math.log2(c) for c in conns]
    lo, hi = min(logs), max(logs)
    pad = 0.5 if hi > lo else 1.0

    def x_of(c):
        return plot_x + (math.log2(c) - lo + pad) / (hi - lo + 2 * pad) * PANEL_W

    out.append(f'<text x="{plot_x + PANEL_W / 2}" y="{y0 + 28}" text-anchor="middle" '
               f'font-weight="bold">{escape(title)}</text>')
    out.append(f'<rect x="{plot_x}" y="{plot_y}" width="{PANEL_W}" height="{PANEL_H}" '
               'fill="none" stroke="#444"/>')
    tick = 0.0
    while tick <= y_max + step / 1000:
        y = y_of(tick)
        out.append(f'<line x1="{plot_x}" y1="{y:.1f}" x2="{plot_x + PANEL_W}" y2="{y:.1f}" '
                   'stroke="#ddd"/>')
        out.append(f'<text x="{plot_x - 6}" y="{y + 4:.1f}" text-anchor="end">'
                   f'{fmt(round(tick, 6), unit)}</text>')
        tick += step
    for c in conns:
        x = x_of(c)
        out.append(f'<line x1="{x:.1f}" y1="{plot_y + PANEL_H}" x2="{x:.1f}" '
                   f'y2="{plot_y + PANEL_H + 5}" stroke="#444"/>')
        out.append(f'<text x="{x:.1f}" y="{plot_y + PANEL_H + 18}" text-anchor="middle">{c}</text>')
    out.append(f'<text x="{plot_x + PANEL_W / 2}" y="{plot_y + PANEL_H + 38}" '
               'text-anchor="middle">connections</text>')
    out.append(f'<text transform="translate({x0 + 16},{plot_y + PANEL_H / 2}) rotate(-90)" '
               f'text-anchor="middle">{escape(unit)}</text>')
    # Servers side by side at each point, so that their bars do not hide one another.
    names = list(series)
    dodge = 6
    for index, name in enumerate(names):
        colour = colours[name]
        shift = (index - (len(names) - 1) / 2) * dodge
        points = []
        for c in conns:
            values = series[name].get(c)
            if not values:
                continue
            x = x_of(c) + shift
            median = statistics.median(values)
            points.append(f"{x:.1f},{y_of(median):.1f}")
            y_lo, y_hi = y_of(min(values)), y_of(max(values))
            out.append(f'<line x1="{x:.1f}" y1="{y_lo:.1f}" x2="{x:.1f}" y2="{y_hi:.1f}" '
                       f'stroke="{colour}" stroke-width="2"/>')
            for y in (y_lo, y_hi):
                out.append(f'<line x1="{x - 3:.1f}" y1="{y:.1f}" x2="{x + 3:.1f}" y2="{y:.1f}" '
                           f'stroke="{colour}" stroke-width="1.5"/>')
            out.append(f'<circle cx="{x:.1f}" cy="{y_of(median):.1f}" r="3.5" fill="{colour}">'
                       f'<title>{escape(name)} at {c}: median {median:.4g} {escape(unit)}, '
                       f'{min(values):.4g}-{max(values):.4g} over {len(values)} rounds</title>'
                       '</circle>')
        if len(points) > 1:
            out.append(f'<polyline points="{" ".join(points)}" fill="none" stroke="{colour}" '
                       'stroke-width="1.5"/>')
    return out


def chart(summary):
    servers = []
    for per_cores in summary.values():
        for name in per_cores:
            if name not in servers:
                servers.append(name)
    colours = {name: COLOURS[i % len(COLOURS)] for i, name in enumerate(servers)}
    width = 2 * (MARGIN_L + PANEL_W + MARGIN_R) + LEGEND_W
    height = ROW_H * len(summary) + 10
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>']
    for row, (cores, per_cores) in enumerate(summary.items()):
        conns = sorted({c for s in per_cores.values() for c in s})
        y0 = row * ROW_H
        where = f"server cores {cores} ({core_count(cores)})"
        rps = {name: {c: v[0] for c, v in s.items()} for name, s in per_cores.items()}
        cpu = {name: {c: v[1] for c, v in s.items()} for name, s in per_cores.items()}
        out += panel(0, y0, f"requests per second, {where}", "req/s", rps, conns,
                     colours)
        out += panel(MARGIN_L + PANEL_W + MARGIN_R, y0,
                     f"server CPU time per request, {where}", "us/req", cpu, conns,
                     colours)
    legend_x = width - LEGEND_W + 10
    out.append(f'<text x="{legend_x}" y="{MARGIN_T + 4}" font-weight="bold">server</text>')
    for i, name in enumerate(servers):
        y = MARGIN_T + 24 + i * 20
        out.append(f'<line x1="{legend_x}" y1="{y}" x2="{legend_x + 24}" y2="{y}" '
                   f'stroke="{colours[name]}" stroke-width="2"/>')
        out.append(f'<circle cx="{legend_x + 12}" cy="{y}" r="3.5" fill="{colours[name]}"/>')
        out.append(f'<text x="{legend_x + 32}" y="{y + 4}">{escape(name)}</text>')
    y = MARGIN_T + 24 + len(servers) * 20 + 10
    out.append(f'<text x="{legend_x}" y="{y}" fill="#444">line: median of the rounds</text>')
    out.append(f'<text x="{legend_x}" y="{y + 16}" fill="#444">bar: their min-max</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    source = argv[1]
    target = argv[2] if len(argv) == 3 else source.rsplit(".", 1)[0] + ".svg"
    summary = summarise(read_rows(source))
    if not summary:
        print(f"http_chart: no rounds in {source}", file=sys.stderr)
        return 1
    with open(target, "w") as f:
        f.write(chart(summary))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
