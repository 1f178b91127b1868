#!/usr/bin/env python3
"""Kills a receiving zuvo-peer again and again in the middle of transfers and checks every delivery.

    tools/peer/test/kill_loop.py --build BUILD_DIR [--lan-kills 60] [--relay-kills 20] [--files 480]
                                 [--size 307200] [--work DIR] [--seed N]

Two devices are paired through a zuvo-relay; a folder of many small random files goes from one to the
other, and each time the receiver reports an incoming transfer it is killed with SIGKILL a random
0-0.35 s later and started again on the same state, so that the sender's retry resumes on what the
killed process left. A folder is sent again once it has been delivered, until the wanted number of
kills has landed in the middle of a transfer (the receiver had not reported that transfer received).
Every delivered file is compared byte for byte with the one sent. First over a local-network link (both
devices and the relay in a network namespace of their own with a veth pair: needs root and iproute2),
then through the relay alone over loopback. Prints the kills, the deliveries and the damaged files of
each; exits 1 when any file arrived damaged or missing. Not part of the tests (it takes minutes).
"""

import argparse
import filecmp
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from zuvo_processes import Namespace, Peer, ProcessError, Relay, pair, self_id  # noqa: E402


def make_folder(root, files, size, rng):
    os.makedirs(root, exist_ok=True)
    for i in range(files):
        with open(os.path.join(root, f"f{i:04d}.bin"), "wb") as f:
            f.write(rng.randbytes(size))
    return root


def damaged_files(sent_root, paths):
    """The files of `sent_root` that are missing from `paths` (the delivered ones) or differ."""
    delivered = {os.path.basename(p): p for p in paths}
    bad = []
    for name in sorted(os.listdir(sent_root)):
        got = delivered.get(name)
        if got is None or not filecmp.cmp(os.path.join(sent_root, name), got, shallow=False):
            bad.append(name)
    return bad


def run_mode(label, build, work, kills_wanted, files, size, rng, lan):
    relay_program = os.path.join(build, "tools/relay/zuvo-relay")
    peer_program = os.path.join(build, "tools/peer/zuvo-peer")
    mode_dir = os.path.join(work, label)
    shutil.rmtree(mode_dir, ignore_errors=True)
    os.makedirs(mode_dir)
    folder = make_folder(os.path.join(mode_dir, "out", "folder"), files, size, rng)

    ns = Namespace(f"zuvo-kill-{os.getpid()}").start() if lan else None
    try:
        wrapper = ns.wrapper() if ns else []
        host = "10.78.0.1" if lan else "127.0.0.1"
        extra = ["--short-waits"] + (["--direct", "lan"] if lan else [])
        relay = Relay(relay_program, os.path.join(mode_dir, "relay"), host=host, wrapper=wrapper).start()
        sender = Peer(peer_program, relay.url, os.path.join(mode_dir, "sender"), "Sender", wrapper=wrapper,
                      extra_args=extra).start()
        receiver = Peer(peer_program, relay.url, os.path.join(mode_dir, "receiver"), "Receiver",
                        wrapper=wrapper, extra_args=extra).start()
        kills = deliveries = damaged = 0
        try:
            pair(sender, receiver)
            receiver_id = self_id(receiver)
            sender.wait_peer_online(receiver_id)
            while kills < kills_wanted:
                sender_mark = sender.mark()
                sender.send(cmd="send", peer=receiver_id, paths=[folder])
                # Kill the receiver after each of its incoming transfers, at most three times per send
                # (the sender's retries keep coming), then let the send finish.
                received = None
                for _ in range(3):
                    mark = receiver.mark()
                    event = receiver.wait_for(
                        lambda e: e["ev"] == "incoming" or (e["ev"] == "received" and e["ok"]), 300, mark)
                    if event["ev"] == "received":
                        received = event
                        break
                    time.sleep(rng.uniform(0, 0.35))
                    receiver.kill()
                    receiver._reader.join(10)
                    landed = any(e["ev"] == "received" and e["transfer"] == event["transfer"] and e["ok"]
                                 for e in receiver.events)
                    if landed:
                        received = next(e for e in receiver.events
                                        if e["ev"] == "received" and e["transfer"] == event["transfer"])
                    else:
                        kills += 1
                    receiver.start()
                    receiver.send(cmd="connect")
                    if landed:
                        break
                if received is None:
                    received = receiver.wait_for(lambda e: e["ev"] == "received" and e["ok"], 600)
                sent = sender.wait_for(lambda e: e["ev"] == "sent", 600, sender_mark)
                if not sent["ok"]:
                    raise ProcessError(f"the send failed: {sent}")
                deliveries += 1
                bad = damaged_files(folder, received["paths"])
                damaged += len(bad)
                if bad:
                    print(f"  {label}: delivery {deliveries} has {len(bad)} damaged file(s): {bad[:5]}",
                          flush=True)
                # The delivered copy goes, so the disk does not fill up.
                shutil.rmtree(os.path.dirname(received["paths"][0]), ignore_errors=True)
                print(f"  {label}: {kills} kills mid-transfer, {deliveries} deliveries, {damaged} damaged",
                      flush=True)
        finally:
            for peer in (sender, receiver):
                peer.quit()
            relay.kill()
    finally:
        if ns:
            ns.stop()
    return kills, deliveries, damaged


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--lan-kills", type=int, default=60)
    parser.add_argument("--relay-kills", type=int, default=20)
    parser.add_argument("--files", type=int, default=480)
    parser.add_argument("--size", type=int, default=300 * 1024)
    parser.add_argument("--work")
    parser.add_argument("--seed", type=int, default=82)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    rng = random.Random(args.seed)
    work = args.work or tempfile.mkdtemp(prefix="zuvo-kill-loop-")
    results = []
    try:
        if args.lan_kills > 0:
            results.append(("lan", *run_mode("lan", build, work, args.lan_kills, args.files, args.size, rng, True)))
        if args.relay_kills > 0:
            results.append(("relay", *run_mode("relay", build, work, args.relay_kills, args.files, args.size, rng,
                                               False)))
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    total = 0
    for label, kills, deliveries, damaged in results:
        print(f"{label}: {kills} kills mid-transfer, {deliveries} deliveries, damaged files: {damaged}")
        total += damaged
    print(f"damaged files: {total}")
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
