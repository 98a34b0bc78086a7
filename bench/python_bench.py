"""The tesseravolta package against Python's own JSON on the same readings.

usage: python_bench.py LOG [COUNT]

Reads the first COUNT (default 100000) readings of LOG (JSON lines, as the
generated day), then times, best of five:
  json.dumps   each reading's object to its JSON text
  json.loads   each reading's JSON text to its object
  send_many    the readings to packets, one call, a fresh sender
  receive_many those packets back to readings, one call, a fresh receiver
and prints microseconds a reading and the package's ratios to json. The C
library comes from TESSERAVOLTA_LIBRARY or the checkout's build trees.
"""

from __future__ import annotations

import gc
import json
import sys
import time
from pathlib import Path
from typing import Any, Callable, List

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python" / "src"))

from tesseravolta import Compressor, Receiver, Sender, parse_reading  # noqa: E402

ROUNDS = 5


def best(fn: Callable[[], Any]) -> float:
    times = []
    for _ in range(ROUNDS):
        gc.collect()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> int:
    log = Path(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    lines: List[str] = []
    with log.open(encoding="utf-8") as f:
        for line in f:
            if line.strip():
                lines.append(line.rstrip("\n"))
            if len(lines) == count:
                break
    objects = [json.loads(line) for line in lines]
    readings = [parse_reading(line) for line in lines]
    n = len(readings)
    with Compressor() as c:
        packets = Sender(c).send_many(readings)
        assert Receiver(c).receive_many(packets)[-1].device == readings[-1].device
        rows = [
            ("json.dumps", best(lambda: [json.dumps(o) for o in objects])),
            ("json.loads", best(lambda: [json.loads(t) for t in lines])),
            ("send_many", best(lambda: Sender(c).send_many(readings))),
            ("receive_many", best(lambda: Receiver(c).receive_many(packets))),
        ]
    us = {name: t / n * 1e6 for name, t in rows}
    print(f"Python {sys.version.split()[0]}, {n} readings of {log.name}, best of {ROUNDS}")
    print(f"{'':14}{'us/reading':>11}{'ratio':>8}")
    for name, base in (("json.dumps", None), ("json.loads", None),
                       ("send_many", "json.dumps"), ("receive_many", "json.loads")):
        ratio = f"{us[name] / us[base]:8.2f}" if base else ""
        print(f"{name:14}{us[name]:11.2f}{ratio}")
    print(f"targets: send_many <= 1.5 x json.dumps, receive_many <= 1.5 x json.loads")
    return 0


if __name__ == "__main__":
    sys.exit(main())
