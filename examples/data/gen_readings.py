#!/usr/bin/env python3
"""Writes a seeded, realistic multi-device sensor log as JSON lines.

Each line is one reading in the form `tvz send` reads:

  {"device":"th-0007","state":"online","ts":1718236800000,
   "sensors":[{"id":"t","state":"ok","unit":"celsius","value":21.4}, ...],
   "geohash":"u4pruyd"}

Devices are fixed installations of a few kinds (climate, weather, power, air
quality), each with its own sensors. Values drift slowly as bounded random
walks around a daily cycle and are quantised the way real sensors report them
(0.1 degC, 0.1 hPa, 1 %RH, ...), so consecutive readings often repeat some
values. Now and then a device changes state (degraded, maintenance) or a
sensor reports "warn", and a few readings carry a short message.

The output depends only on the arguments: the same arguments always give the
same bytes (the generator uses its own seeded random.Random). The defaults
write a day, 432 000 readings and about 120 MB, so the day is generated where
it is needed (scripts/demo, scripts/bench) and only its first 20 minutes are
kept beside this script: readings.jsonl is `gen_readings.py --minutes 20`.
"""

import argparse
import json
import math
import random
import sys

START_MS = 1718236800000  # 2024-06-13 00:00:00 UTC

# kind: (share of devices, [(sensor id, unit, base, daily swing, step, quantum)])
KINDS = {
    "th": (0.45, [("t", "celsius", 21.0, 2.5, 0.03, 0.1),
                  ("h", "%", 45.0, 8.0, 0.3, 1.0),
                  ("p", "hPa", 1013.0, 0.0, 0.05, 0.1)]),
    "wx": (0.20, [("t", "celsius", 14.0, 6.0, 0.05, 0.1),
                  ("h", "%", 70.0, 15.0, 0.4, 1.0),
                  ("p", "hPa", 1009.0, 0.0, 0.08, 0.1),
                  ("w", "m/s", 3.0, 1.5, 0.4, 0.1),
                  ("r", "mm/h", 0.0, 0.0, 0.0, 0.1)]),
    "pm": (0.20, [("v", "V", 230.0, 1.5, 0.2, 0.1),
                  ("i", "A", 4.0, 2.5, 0.15, 0.01),
                  ("f", "Hz", 50.0, 0.0, 0.004, 0.01),
                  ("e", "kWh", 1200.0, 0.0, 0.0, 0.001)]),
    "aq": (0.15, [("pm25", "µg/m3", 9.0, 4.0, 0.5, 1.0),
                  ("pm10", "µg/m3", 16.0, 6.0, 0.7, 1.0),
                  ("co2", "ppm", 520.0, 180.0, 6.0, 1.0),
                  ("t", "celsius", 22.0, 1.5, 0.03, 0.1)]),
}

MESSAGES = ["door opened", "door closed", "battery low", "firmware 2.4.1 applied",
            "calibration done", "filter due", "rebooted after watchdog reset"]
BASE32 = "0123456789bcdefghjkmnpqrstuvwxyz"


def geohash(rng):
    # Central Europe: first characters u0..u3, then random.
    return "u" + rng.choice("0123") + "".join(rng.choice(BASE32) for _ in range(5))


def quantise(x, q):
    # Written with as many decimals as the quantum has; round() then repr()
    # gives the short text a sensor would send.
    decimals = max(0, -int(math.floor(math.log10(q) + 1e-9)))
    if decimals == 0:
        return int(round(x / q) * q)
    return round(round(x / q) * q, decimals)


def make_devices(rng, count):
    devices = []
    kinds = list(KINDS)
    weights = [KINDS[k][0] for k in kinds]
    for n in range(count):
        kind = rng.choices(kinds, weights)[0]
        sensors = []
        for sid, unit, base, swing, step, q in KINDS[kind][1]:
            sensors.append({"id": sid, "unit": unit, "q": q, "step": step, "swing": swing,
                            "base": base + rng.uniform(-0.02, 0.02) * max(abs(base), 10.0),
                            "walk": 0.0, "phase": rng.uniform(0, 2 * math.pi), "state": "ok"})
        devices.append({"id": "%s-%04d" % (kind, n), "kind": kind, "state": "online",
                        "geohash": geohash(rng) if rng.random() < 0.8 else None,
                        "url": ("https://fleet.example.net/d/%s-%04d" % (kind, n)
                                if rng.random() < 0.1 else None),
                        "offset_ms": rng.randrange(0, 60000, 250), "left": 0})
        devices[-1]["sensors"] = sensors
    return devices


def step_device(rng, dev, minute):
    day = 2 * math.pi * minute / 1440.0
    # Device state: long runs of "online", rare short excursions.
    if dev["left"] > 0:
        dev["left"] -= 1
        if dev["left"] == 0:
            dev["state"] = "online"
    elif rng.random() < 0.0015:
        dev["state"] = rng.choice(["degraded", "degraded", "maintenance"])
        dev["left"] = rng.randint(3, 40)
    out = []
    for s in dev["sensors"]:
        s["walk"] += rng.gauss(0.0, s["step"])
        s["walk"] *= 0.995  # pulls the walk back towards the daily curve
        x = s["base"] + s["swing"] * math.sin(day + s["phase"]) + s["walk"]
        if s["id"] == "r":  # rain: mostly dry, occasional showers
            x = max(0.0, s["walk"] * 4) if rng.random() < 0.3 else 0.0
        elif s["id"] == "e":  # energy meter only counts up
            s["base"] += max(0.0, rng.gauss(0.004, 0.002))
            x = s["base"]
        elif s["unit"] in ("%", "µg/m3", "ppm", "m/s", "A"):
            x = max(0.0, x)
        if s["state"] != "ok":
            if rng.random() < 0.1:
                s["state"] = "ok"
        elif rng.random() < 0.0008:
            s["state"] = "warn"
        out.append({"id": s["id"], "state": s["state"], "unit": s["unit"],
                    "value": quantise(x, s["q"])})
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--devices", type=int, default=300)
    ap.add_argument("--minutes", type=int, default=1440, help="one reading per device per minute")
    ap.add_argument("--seed", type=int, default=20240613)
    ap.add_argument("-o", "--output", default="-")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    devices = make_devices(rng, args.devices)
    out = sys.stdout if args.output == "-" else open(args.output, "w", encoding="utf-8", newline="\n")
    for minute in range(args.minutes):
        lines = []
        for dev in devices:
            reading = {"device": dev["id"], "state": dev["state"],
                       "ts": START_MS + minute * 60000 + dev["offset_ms"],
                       "sensors": step_device(rng, dev, minute)}
            if dev["geohash"]:
                reading["geohash"] = dev["geohash"]
            if dev["url"]:
                reading["url"] = dev["url"]
            if rng.random() < 0.002:
                reading["msg"] = rng.choice(MESSAGES)
            lines.append((reading["ts"], json.dumps(reading, ensure_ascii=False,
                                                    separators=(",", ":"))))
        lines.sort(key=lambda t: t[0])  # one log, in time order
        out.write("".join(line + "\n" for _, line in lines))
    if out is not sys.stdout:
        out.close()


if __name__ == "__main__":
    main()
