#!/usr/bin/env python3
"""Sends the 2D view a set-view command (3000) and a few tactical objects, a route and a track by UDP.

    python3 tools/send-2d-commands.py --port 7021                  # Moscow, 25 km half-extent, with objects
    python3 tools/send-2d-commands.py --port 7021 --lat 59.94 --lon 30.31 --half-km 5 --no-objects

Every datagram is one command block: a big-endian int32 command code and its payload, written as Qt's data
stream writes it (big-endian; doubles 8 bytes; strings as a byte length and UTF-16BE). Command 3000 alone carries
a raw little-endian record: latitude and longitude (doubles, degrees) and the half-extent in km (a float).
"""
import argparse
import socket
import struct


def qstring(text):
    data = text.encode("utf-16-be")
    return struct.pack(">I", len(data)) + data


def set_view(lat, lon, half_km):
    return struct.pack(">i", 3000) + struct.pack("<ddf", lat, lon, half_km)


def objects(records):
    block = struct.pack(">ii", 3001, len(records))
    for r in records:
        block += qstring(r["id"]) + struct.pack(">ddd", r["lat"], r["lon"], r["heading"])
        block += qstring(r["symbol"]) + qstring(r["label"]) + struct.pack(">I", r["colour"])
        block += qstring(r["hint"])
        # figure kind, radius, pen, brush; lifetime, object time, pickable, magnetic, show label
        block += struct.pack(">bdIIbIbbb", r.get("figure", 0), r.get("radius_km", 0.0), r.get("pen", 0),
                             r.get("brush", 0), 0, 0, 1, 0, 1 if r.get("show_label") else 0)
    return block


def route(route_id, point_ids, colour, label, closed=False):
    block = struct.pack(">ii", 3003, 1) + qstring(route_id) + struct.pack(">I", len(point_ids))
    for p in point_ids:
        block += qstring(p)
    return block + struct.pack(">II", colour, 0) + qstring(label) + struct.pack(">?", closed)


def track(object_id, points, colour):
    block = struct.pack(">ii", 3005, 1) + qstring(object_id) + struct.pack(">i", len(points))
    for i, (lat, lon) in enumerate(points):
        block += struct.pack("<ddI", lat, lon, i * 1000)
    return block + struct.pack(">Ii", colour, 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=7021, help="the view's INPORTMAP2D")
    parser.add_argument("--lat", type=float, default=55.75)
    parser.add_argument("--lon", type=float, default=37.6)
    parser.add_argument("--half-km", type=float, default=25.0, help="half the shorter side of the view, in km")
    parser.add_argument("--no-objects", action="store_true", help="send the set-view command only")
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    target = (args.host, args.port)
    sock.sendto(set_view(args.lat, args.lon, args.half_km), target)
    if not args.no_objects:
        d = args.half_km / 111.0  # degrees of latitude per half-extent, roughly
        lat, lon = args.lat, args.lon
        # The view draws a figure's fill opaque (its alpha is ignored) and every object label in yellow, which the
        # pale map does not show: the fighter gets a small light range circle, the objects' names are in their
        # hints (a double-click shows them) and the route carries its label in its own colour.
        sock.sendto(objects([
            dict(id="F1", lat=lat + 0.4 * d, lon=lon - 0.5 * d, heading=45.0, symbol="fighter", label="Су-27",
                 colour=0xFF0000C0, hint="<b>F1</b><br>истребитель", figure=1, radius_km=args.half_km * 0.1,
                 pen=0xFF2040C0, brush=0xFFD8E0F4),
            dict(id="H1", lat=lat - 0.3 * d, lon=lon + 0.4 * d, heading=270.0, symbol="helicopter", label="Ми-8",
                 colour=0xFF008000, hint="<b>H1</b><br>вертолёт"),
            dict(id="P1", lat=lat - 0.5 * d, lon=lon - 0.6 * d, heading=0.0, symbol="routepoint", label="ППМ 1",
                 colour=0xFF404040, hint="ППМ 1"),
            dict(id="P2", lat=lat + 0.1 * d, lon=lon + 0.9 * d, heading=0.0, symbol="routepoint", label="ППМ 2",
                 colour=0xFF404040, hint="ППМ 2"),
        ]), target)
        sock.sendto(route("R1", ["P1", "H1", "P2"], 0xFFC00000, "Маршрут 1"), target)
        sock.sendto(track("F1", [(lat + 0.4 * d - 0.02 * i * d, lon - 0.5 * d - 0.03 * i * d) for i in range(20)],
                          0xFF0000C0), target)
    print(f"sent to {args.host}:{args.port}")


if __name__ == "__main__":
    main()
