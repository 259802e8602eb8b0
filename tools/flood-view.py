#!/usr/bin/env python3
"""Floods a view's UDP command port as a hostile host would, and measures what the flood leaves behind.

    python3 tools/flood-view.py --port PORT --kind video --seconds 10 --pid PID
    python3 tools/flood-view.py --port PORT --kind mixed --senders 4 --quit-every 0.5
    python3 tools/flood-view.py --view 2d --port PORT --kind objects2d --pid PID

3D kinds: video (1028, 120 x 120 frames, distinct ids), tracks (1017, 2000 points, distinct ids), heights (1101, 2000
a datagram), intersections (1102), labels (1016), events (1022), lines (1023), lidar (1026), animation (1014),
objects (1019, distinct ids), mutated (valid datagrams of the 29 command kinds with bytes changed at random) and
mixed (all of them in turn). 2D kinds (--view 2d): objects2d (3001, 100 new objects a datagram), routes2d (3003, new
ids), tracks2d (3005, 2000 points, new ids) and heights2d (3021). Each sender process sends as fast as its socket
lets it for --seconds.

With --pid the view's resident memory is printed before the flood, at its highest during it and --quiet seconds
after it. After a flood of the 3D view the readiness query 1100 is sent every 100 ms until it is answered, and the
time from the flood's end to the answer is printed. With --quit-every the flood's first sender also sends command 0
that often and the tool prints whether the view ended during the flood (--pid tells when).

Every datagram is written from the command streams' layouts: big-endian int32 codes and stream values, raw records
little-endian (the 2D stream writes its floats as 8-byte doubles).
"""
import argparse
import multiprocessing
import os
import random
import socket
import struct
import time

CODES = [1000, 1001, 1002, 1003, 1009, 1010, 1011, 1012, 1013, 1014, 1016, 1017, 1018, 1019, 1020, 1021, 1022,
         1023, 1024, 1025, 1026, 1028, 1030, 1100, 1101, 1102, 1103, 2001, 2002]


def be32(v):
    return struct.pack(">i", v)


def qstring(text):
    data = text.encode("utf-16-be")
    return struct.pack(">I", len(data)) + data


def qstringlist(lines):
    return struct.pack(">I", len(lines)) + b"".join(qstring(s) for s in lines)


def answer_address(port):
    return struct.pack(">HI", port, 0x7F000001)


def point(lat, lon, alt):
    return struct.pack("<ddf", lat, lon, alt)


def object_update(object_id, model_type=12, lat=43.9, lon=45.0):
    head = struct.pack("<IHHQI", 0, model_type, 1, object_id, 0)
    state = struct.pack("<ddffffIIIf", lat, lon, 500.0, 0.0, 0.0, 0.0, 0, 0, 0, 0.0)
    return head + state


class Kinds:
    """One datagram of a kind for a running number i (ids and points follow i)."""

    def __init__(self, answer_port):
        self.answer = answer_address(answer_port)
        self.frame = bytes([0x7F]) * (120 * 120 * 4)
        self.text = "x" * 60

    def video(self, i):
        return (be32(1028) + struct.pack(">Q", i) + struct.pack(">I", len(self.frame)) + self.frame
                + struct.pack("<II", 0x00FF00, (120 << 1) | (120 << 11)))

    def tracks(self, i):
        pts = b"".join(point(43.9 + p * 1e-5, 45.0, 500.0) + struct.pack("<fI", 0.0, p * 100) for p in range(2000))
        return be32(1017) + struct.pack(">Q", i) + be32(2000) + pts + struct.pack("<IIf", 0, 1 << 1, 2.5)

    def heights(self, i):
        one = b"".join(be32(1101) + struct.pack("<Idd", 200000 + i * 2000 + k, -60.0 + k * 1e-5, -120.0)
                       + self.answer for k in range(2000))
        return one

    def intersections(self, i):
        return (be32(1102) + struct.pack("<Iddfff", 100000 + i, 43.9, 45.0, 1000.0, 0.0, -30.0) + self.answer)

    def labels(self, i):
        return (be32(1016) + struct.pack(">Q", i) + qstringlist([self.text] * 3)
                + struct.pack("<III", 0, 0xFF00FF, 0))

    def events(self, i):
        return (be32(1022) + point(43.9 + i * 1e-7, 45.0, 300.0) + struct.pack(">I", 0xFFFFFF00)
                + qstringlist([self.text] * 2))

    def lines(self, i):
        figures = b"".join(be32(2) + point(43.9 + i * 1e-6, 45.0, 300.0) + point(43.9, 45.01, 300.0)
                           + struct.pack(">I", 0xFFFF0000) + qstring(self.text) for _ in range(4))
        return be32(1023) + be32(4) + figures

    def lidar(self, i):
        return be32(1026) + struct.pack(">Q", i) + struct.pack("<IIIff", 0xFF0000, 0x00FF00, 2 | (4 << 3), 0.0, 90.0)

    def animation(self, i):
        return be32(1014) + struct.pack("<IHHQI", 0, 3, 1, i, 0) + be32(256) + bytes(256)

    def objects(self, i):
        return be32(1019) + be32(100) + b"".join(object_update(i * 100 + k) for k in range(100))

    def valid(self, code, i):
        """One well-formed command of a code (the base of the mutated kind)."""
        a = self.answer
        if code == 1000:
            return be32(1000) + struct.pack("<ddfffffff", 43.9, 45.0, 6000.0, 0, -12, 0, 0, 0, 0) + be32(1) \
                + object_update(i)
        if code == 1001:
            return be32(1001) + struct.pack("<fffffI", -30, 30, 20, -20, 0, 0)
        if code == 1002:
            return be32(1002) + struct.pack("<HBBBBf", 2024, 6, 21, 8, 30, 0.0)
        if code == 1003:
            return be32(1003) + struct.pack("<ffB", 300.0, 45.0, 0)
        if code == 1009:
            return be32(1009) + be32(2) + struct.pack("<fffII", 0, 5, 90, 0, 0) * 2
        if code == 1010:
            return be32(1010) + be32(1) + struct.pack("<ddfIfI", 43.9, 45.0, 2000.0, 0, 5.0, 3)
        if code == 1011:
            return be32(1011) + be32(1) + struct.pack("<ddIII", 43.9, 45.0, 0, 0, 0)
        if code in (1012, 1013):
            return be32(code) + struct.pack("<ddfHH", 43.9, 45.0, 5.0, 12, 1)
        if code == 1014:
            return self.animation(i)
        if code == 1016:
            return self.labels(i)
        if code == 1017:
            pts = b"".join(point(43.9, 45.0, 500.0) + struct.pack("<fI", 0.0, p) for p in range(8))
            return be32(1017) + struct.pack(">Q", i) + be32(8) + pts + struct.pack("<IIf", 0, 2, 2.5)
        if code == 1018:
            return be32(1018) + struct.pack("<ddfddf12x", 43.9, 45.0, 6000.0, 44.0, 45.0, 0.0) + be32(0)
        if code == 1019:
            return be32(1019) + be32(1) + object_update(i)
        if code == 1020:
            return be32(1020) + struct.pack("<fff", 0, 0, 0)
        if code == 1021:
            return be32(1021) + struct.pack("<IQ", 0, 0)
        if code == 1022:
            return self.events(i)
        if code in (1023, 1024, 1025):
            ring = point(43.9, 45.0, 300) + point(43.91, 45.0, 300) + point(43.91, 45.01, 300)
            return be32(code) + be32(1) + be32(3) + ring + struct.pack(">I", 0xFF00FF00) + qstring("area")
        if code == 1026:
            return self.lidar(i)
        if code == 1028:
            return (be32(1028) + struct.pack(">Q", i) + struct.pack(">I", 64) + bytes(64)
                    + struct.pack("<II", 0, (4 << 1) | (4 << 11)))
        if code == 1030:
            return be32(1030) + struct.pack("<IQ", 0, 0)
        if code in (1100, 1103, 2001):
            return be32(code) + a
        if code == 1101:
            return be32(1101) + struct.pack("<Idd", 300000 + i, 43.9, 45.0) + a
        if code == 1102:
            return self.intersections(i)
        if code == 2002:
            return be32(2002) + struct.pack(">H", 1) + bytes(116)
        raise ValueError(code)

    # ---- the 2D stream
    def objects2d(self, i):
        one = []
        for k in range(100):
            one.append(qstring("o%d-%d" % (i, k)) + struct.pack(">ddd", 55.75 + k * 1e-4, 37.6, 0.0) + qstring("ship")
                       + qstring("label") + struct.pack(">I", 0xFF0000) + qstring("hint")
                       + struct.pack(">bdIIbIbbb", 1, 1.0, 0xFF, 0xFF00, 0, 0, 1, 0, 1))
        return be32(3001) + be32(len(one)) + b"".join(one)

    def routes2d(self, i):
        return (be32(3003) + be32(1) + qstring("r%d" % i) + struct.pack(">I", 2) + qstring("o0-0") + qstring("o0-1")
                + struct.pack(">II", 0xFF0000, 0) + qstring("route %d" % i) + struct.pack(">?", False))

    def tracks2d(self, i):
        if not hasattr(self, "points2d"):
            self.points2d = b"".join(struct.pack("<ddI", 55.75 + p * 1e-5, 37.6, p) for p in range(2000))
        pts = self.points2d
        return be32(3005) + be32(1) + qstring("t%d" % i) + be32(2000) + pts + struct.pack(">Ii", 0xFF0000, 0)

    def heights2d(self, i):
        return be32(3021) + qstring("h%d" % i) + struct.pack(">dd", 0.97, 0.65)

    def mutated(self, i, rng=random.Random(77)):
        d = bytearray(self.valid(CODES[i % len(CODES)], i))
        for _ in range(1 + rng.randrange(4)):
            at = rng.randrange(4, len(d)) if len(d) > 4 else 0
            d[at] = rng.randrange(256)
        return bytes(d)


SIMPLE = ["video", "tracks", "heights", "intersections", "labels", "events", "lines", "lidar", "animation",
          "objects", "mutated"]
KINDS_2D = ["objects2d", "routes2d", "tracks2d", "heights2d"]


def make(kinds, kind, i):
    if kind == "mixed":
        kind = SIMPLE[i % len(SIMPLE)]
    return getattr(kinds, kind)(i)


def sender(args, index, counter):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    kinds = Kinds(0)
    target = (args.host, args.port)
    # Datagrams are made ahead for a few hundred ids; the id of each is moved on as it is sent where the kind
    # carries it at a fixed place (video, tracks, labels, lidar: bytes 4-11), so that every id is new.
    pool = [make(kinds, args.kind, k) for k in range(256)]
    ids_at = {"video": 4, "tracks": 4, "labels": 4, "lidar": 4}
    id_at = ids_at.get(args.kind)
    if args.kind in KINDS_2D:
        pool = [make(kinds, args.kind, k) for k in range(4096)]  # ids as text: made ahead, and new for 4096 sends
    stop = time.monotonic() + args.seconds
    next_quit = time.monotonic() + args.quit_every if args.quit_every and index == 0 else None
    sent = quits = 0
    i = index << 40
    while True:
        now = time.monotonic()
        if now >= stop:
            break
        for _ in range(64):
            d = pool[i % len(pool)]
            if id_at is not None:
                d = d[:id_at] + struct.pack(">Q", i) + d[id_at + 8:]
            try:
                sock.sendto(d, target)
                sent += 1
            except OSError:
                pass
            i += 1
        if next_quit is not None and now >= next_quit:
            sock.sendto(be32(0), target)
            quits += 1
            next_quit += args.quit_every
    with counter.get_lock():
        counter.value += sent
    if index == 0 and args.quit_every:
        print("sender 0: %d quit commands sent" % quits, flush=True)


def resident_mib(pid):
    try:
        with open("/proc/%d/statm" % pid) as f:
            return int(f.read().split()[1]) * 4096 / (1 << 20)
    except OSError:
        return 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True, help="the view's INPORTMAP3D (or INPORTMAP2D)")
    parser.add_argument("--view", default="3d", choices=["3d", "2d"])
    parser.add_argument("--kind", default="mixed", choices=SIMPLE + ["mixed"] + KINDS_2D)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--senders", type=int, default=1, help="sender processes")
    parser.add_argument("--pid", type=int, default=0, help="the view's process id (resident memory)")
    parser.add_argument("--quiet", type=float, default=20.0, help="seconds after the flood to measure memory")
    parser.add_argument("--quit-every", type=float, default=0.0, help="also send command 0 every so many seconds")
    args = parser.parse_args()

    ask = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ask.bind(("127.0.0.1", 0))
    ask.settimeout(0.1)
    ready = be32(1100) + answer_address(ask.getsockname()[1])

    before = resident_mib(args.pid) if args.pid else 0.0
    counter = multiprocessing.Value("q", 0)
    procs = [multiprocessing.Process(target=sender, args=(args, k, counter)) for k in range(args.senders)]
    start = time.monotonic()
    for p in procs:
        p.start()
    highest = before
    ended = None
    while any(p.is_alive() for p in procs):
        time.sleep(0.1)
        if args.pid:
            rss = resident_mib(args.pid)
            highest = max(highest, rss)
            if ended is None and not os.path.exists("/proc/%d" % args.pid):
                ended = time.monotonic() - start
    for p in procs:
        p.join()
    flood_end = time.monotonic()
    print("%s: %d datagrams in %.1f s" % (args.kind, counter.value, flood_end - start), flush=True)
    if args.quit_every:
        print("view ended %s" % ("after %.1f s" % ended if ended is not None else "not during the flood"))
        return

    if args.view == "3d":
        answered = None
        while time.monotonic() - flood_end < 30.0:
            ask.sendto(ready, (args.host, args.port))
            try:
                while True:
                    d, _ = ask.recvfrom(64)
                    if d[:4] == be32(1100):
                        answered = time.monotonic() - flood_end
                        break
            except socket.timeout:
                pass
            if answered is not None:
                break
        print("1100 answered %s after the flood"
              % ("%.2f s" % answered if answered is not None else "not within 30 s"))
    if args.pid:
        during = highest
        rest = args.quiet - (time.monotonic() - flood_end)
        if rest > 0:
            time.sleep(rest)
        after = resident_mib(args.pid)
        print("resident MiB: before %.0f, highest during %.0f, %.0f s after %.0f (%+.0f)"
              % (before, during, args.quiet, after, after - before), flush=True)


if __name__ == "__main__":
    main()
