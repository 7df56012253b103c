#!/usr/bin/env python3
"""Writes the reference-station catalogue (cors_epn.json) from the SITE/ID
block of the SINEX station file Debian's rtklib ships: the European stations
(latitude 34..72, longitude -32..45), code -> [latitude, longitude] in degrees.

    tools/cors_catalog/make_cors_epn.py /usr/share/rtklib/igs20P2131_wocov.snx app/assets/cors_epn.json
"""
import json
import sys


def angle(deg, minutes, seconds):
    sign = -1 if deg.strip().startswith("-") else 1
    return sign * (abs(int(deg)) + int(minutes) / 60 + float(seconds) / 3600)


def main(src, dst):
    stations = {}
    inside = False
    with open(src, encoding="latin-1") as f:
        for line in f:
            if line.startswith("+SITE/ID"):
                inside = True
                continue
            if line.startswith("-SITE/ID"):
                break
            if not inside or line.startswith("*") or len(line) < 75:
                continue
            code = line[1:5].strip().upper()
            lon = angle(line[44:47], line[48:50], line[51:55])
            lat = angle(line[56:59], line[60:62], line[63:67])
            if lon > 180:
                lon -= 360
            if 34 <= lat <= 72 and -32 <= lon <= 45 and len(code) == 4:
                stations[code] = [round(lat, 5), round(lon, 5)]
    with open(dst, "w") as out:
        json.dump(dict(sorted(stations.items())), out, separators=(",", ":"))
        out.write("\n")
    print(f"{len(stations)} stations", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
