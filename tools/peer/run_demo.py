#!/usr/bin/env python3
"""Runs Zuvo's main job once, for real: a relay on loopback and two devices in fresh folders.

It starts zuvo-relay on 127.0.0.1, starts two zuvo-peer nodes ("Desk", a Mac, and "Pocket", a phone),
pairs them through the relay's pairing room, sends a sample folder from Desk to Pocket and prints what
happened and where the received files are. Every process it starts is stopped before it ends; the
folders stay so the files can be looked at.

    run_demo.py --build BUILD_DIR [--keep-dir DIR]
"""

import argparse
import filecmp
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zuvo_processes import Peer, ProcessError, Relay, pair, self_id  # noqa: E402


def make_sample(root):
    """A small folder tree: texts, a nested folder and one binary file of a few MiB."""
    folder = os.path.join(root, "holiday")
    os.makedirs(os.path.join(folder, "photos", "day 1"), exist_ok=True)
    with open(os.path.join(folder, "notes.txt"), "w") as f:
        f.write("Packing list\n- passport\n- charger\n- sunscreen\n")
    with open(os.path.join(folder, "photos", "README.md"), "w") as f:
        f.write("# Photos\nSorted by day.\n")
    rng = random.Random(7)
    for i in range(3):
        with open(os.path.join(folder, "photos", "day 1", f"IMG_{100 + i}.raw"), "wb") as f:
            f.write(rng.randbytes(1024 * 1024 * (i + 1)))
    open(os.path.join(folder, "empty.log"), "w").close()
    return folder


def files_below(folder):
    found = []
    for base, _, names in os.walk(folder):
        for name in names:
            found.append(os.path.relpath(os.path.join(base, name), folder))
    return sorted(found)


def size_text(n):
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n} {unit}" if unit == "bytes" else f"{n:.1f} {unit}"
        n /= 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True, help="the build folder (with tools/relay and tools/peer)")
    args = parser.parse_args()
    relay_program = os.path.join(args.build, "tools", "relay", "zuvo-relay")
    peer_program = os.path.join(args.build, "tools", "peer", "zuvo-peer")

    work = tempfile.mkdtemp(prefix="zuvo-run-")
    print(f"Working folder: {work}")
    relay = Relay(relay_program, os.path.join(work, "relay"))
    desk = pocket = None
    try:
        relay.start()
        print(f"Relay listening on {relay.url}")
        desk = Peer(peer_program, relay.url, os.path.join(work, "desk"), "Desk", "mac").start()
        pocket = Peer(peer_program, relay.url, os.path.join(work, "pocket"), "Pocket", "phone").start()
        print("Started two devices: Desk (mac) and Pocket (phone)")

        shown, scanned = pair(desk, pocket)
        print(f"Paired: Desk showed a join code, Pocket scanned it "
              f"(Desk: {shown['outcome']}, Pocket: {scanned['outcome']}"
              f"{', Pocket made the group' if scanned['created'] else ''})")
        desk_id, pocket_id = self_id(desk), self_id(pocket)
        desk.wait_peer_online(pocket_id)
        pocket.wait_peer_online(desk_id)
        print("Both devices are online in the group")

        sample = make_sample(os.path.join(work, "outbox"))
        names = files_below(sample)
        total = sum(os.path.getsize(os.path.join(sample, n)) for n in names)
        print(f"Sending {sample} ({len(names)} files, {size_text(total)}) from Desk to Pocket")

        reported = {}

        def show_progress(peer, event):
            if event["ev"] == "progress" and event["state"] not in reported.setdefault(peer.name, set()):
                reported[peer.name].add(event["state"])
                print(f"  {peer.name}: {event['state']} ({size_text(event['bytes'])} of "
                      f"{size_text(event['total'])} over {event['path']})")
            elif event["ev"] == "incoming":
                print(f"  {peer.name}: accepted {event['files']} files ({size_text(event['total'])})")

        desk.on_event = pocket.on_event = show_progress
        started = time.monotonic()
        mark_desk, mark_pocket = desk.mark(), pocket.mark()
        desk.send(cmd="send", peer=pocket_id, paths=[sample])
        sent = desk.wait_for(lambda e: e["ev"] in ("sent", "error"), 300, mark_desk)
        if sent["ev"] == "error":
            raise ProcessError(f"send: {sent['message']}")
        if not sent["ok"]:
            raise ProcessError(f"the transfer failed: {sent['reason']}")
        received = pocket.wait_for(lambda e: e["ev"] == "received", 60, mark_pocket)
        if not received["ok"]:
            raise ProcessError(f"Pocket could not receive: {received['reason']}")
        seconds = time.monotonic() - started
        print(f"Transfer {sent['transfer']} finished in {seconds:.2f} s")

        # The node moves a finished transfer into a folder named after the transfer.
        landed = os.path.join(pocket.state_dir, "incoming", received["transfer"], os.path.basename(sample))
        same = all(filecmp.cmp(os.path.join(sample, n), os.path.join(landed, n), shallow=False) for n in names)
        if files_below(landed) != names or not same:
            raise ProcessError("the received files differ from the ones sent")
        print(f"Pocket received {len(received['paths'])} files, byte for byte the same as sent, in:")
        print(f"  {landed}")
        for name in names:
            print(f"    {name}")
    except ProcessError as e:
        print(f"Failed: {e}", file=sys.stderr)
        return 1
    finally:
        for peer in (desk, pocket):
            if peer:
                peer.quit()
        relay.stop()
        print("Stopped the relay and both devices")
    print(f"The folders stay in {work} (remove it with: rm -rf {work})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
