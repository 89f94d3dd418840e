#!/usr/bin/python3
"""A cgminer API client that speaks as fleet tools do, against a running unit.

Usage: cgminer_client.py PORT

Fleet tools write one JSON object with no line feed, keep their side open and
read to end of stream; the reply may end with a NUL, which they strip. This
client does the same for the classic reads, then sends the plain forms
`summary|` and `summary+pools` with a line feed, and, when the host has a
non-loopback address and the unit listens on every interface, checks that a
LAN peer may read but not stop the daemon. Exits 0 when every check passed.
"""

import asyncio
import json
import socket
import sys
import time

HOST = "127.0.0.1"
READ_LIMIT_S = 10.0
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL:", text, flush=True)


async def raw_exchange(payload, host=HOST, port=0):
    """Sends `payload` without closing our side and reads to end of stream."""
    reader, writer = await asyncio.open_connection(host, port)
    writer.write(payload)
    await writer.drain()
    started = time.monotonic()
    data = await asyncio.wait_for(reader.read(), READ_LIMIT_S)
    elapsed = time.monotonic() - started
    writer.close()
    return data, elapsed


def decode(data):
    if data.endswith(b"\x00"):
        data = data[:-1]
    return json.loads(data.decode("utf-8"))


async def command(port, name, host=HOST):
    data, elapsed = await raw_exchange(json.dumps({"command": name}).encode(), host, port)
    return decode(data), elapsed


def status(reply):
    return reply["STATUS"][0]


def check_status(reply, name, code, msg):
    st = status(reply)
    check(st["STATUS"] == "S", f"{name}: status letter {st['STATUS']}")
    check(st["Code"] == code, f"{name}: code {st['Code']} != {code}")
    check(st["Msg"] == msg, f"{name}: msg {st['Msg']!r}")
    check(st["Description"] == "brovand/0.9.0", f"{name}: description {st['Description']!r}")
    check(reply.get("id") == 1, f"{name}: id")


SUMMARY_KEYS = {
    "Accepted", "Best Share", "Device Hardware%", "Device Rejected%", "Difficulty Accepted", "Difficulty Rejected",
    "Difficulty Stale", "Discarded", "Elapsed", "Found Blocks", "Get Failures", "Getworks", "Hardware Errors",
    "Last getwork", "Local Work", "MHS 15m", "MHS 1m", "MHS 5m", "MHS 5s", "MHS av", "Network Blocks",
    "Pool Rejected%", "Pool Stale%", "Rejected", "Remote Failures", "Stale", "Total MH", "Utility", "Work Utility",
    "_BROVAFieldSources", "_BROVAUnsupported",
}
DEVS_KEYS = {
    "ASC", "Accepted", "Device Elapsed", "Device Hardware%", "Device Rejected%", "Diff1 Work", "Difficulty Accepted",
    "Difficulty Rejected", "Enabled", "Hardware Errors", "ID", "Last Share Difficulty", "Last Share Pool",
    "Last Share Time", "Last Valid Work", "MHS 15m", "MHS 1m", "MHS 5m", "MHS 5s", "MHS av", "Name", "Rejected",
    "Status", "Temperature", "Total MH", "Utility", "_BROVAFieldSources", "_BROVAUnsupported", "chain_acn",
    "frequency", "voltage",
}
VERSION_KEYS = {"API", "BMMiner", "BROVAOS", "CGMiner", "Description", "Firmware", "Miner", "Type", "_BROVANote"}


async def wait_for_chains(port):
    """The unit brings its boards up after the API starts: wait for them."""
    deadline = time.monotonic() + 90
    last = None
    while time.monotonic() < deadline:
        try:
            reply, _ = await command(port, "devs")
            last = reply
            if len(reply.get("DEVS", [])) >= 1 and any(d["Status"] == "Alive" for d in reply["DEVS"]):
                return reply
        except (OSError, ValueError, asyncio.TimeoutError) as error:
            last = error
        await asyncio.sleep(0.5)
    check(False, f"no alive chain within 90 s: {last!r}")
    return None


def lan_address():
    """This host's own non-loopback IPv4 address, if it has one."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        # A UDP connect only picks the route's source address; nothing is sent.
        probe.connect(("192.0.2.1", 9))
        address = probe.getsockname()[0]
    except OSError:
        return None
    finally:
        probe.close()
    return None if address.startswith("127.") else address


async def main(port):
    devs = await wait_for_chains(port)
    if devs is None:
        return
    check_status(devs, "devs", 9, "Devs")
    for entry in devs["DEVS"]:
        check(set(entry) == DEVS_KEYS, f"devs members: {sorted(set(entry) ^ DEVS_KEYS)}")

    # The reply arrives at once although no line feed was sent and the
    # socket stays open.
    summary, elapsed = await command(port, "summary")
    check(elapsed < 1.0, f"summary without line feed took {elapsed:.2f} s")
    check_status(summary, "summary", 11, "Summary")
    check(list(summary) == ["STATUS", "SUMMARY", "id"], f"summary sections {list(summary)}")
    check(set(summary["SUMMARY"][0]) == SUMMARY_KEYS,
          f"summary members: {sorted(set(summary['SUMMARY'][0]) ^ SUMMARY_KEYS)}")

    stats, _ = await command(port, "stats")
    check_status(stats, "stats", 70, "Stats")
    flat = stats["STATS"][0]
    chains = flat["miner_count"]
    check(chains == len(devs["DEVS"]), f"stats miner_count {chains}")
    check(len(stats["STATS"]) == chains + 1, "stats per-chain entries")
    for n in range(1, chains + 1):
        for key in ("chain_acn", "chain_rate", "freq", "temp", "temp2_", "temp_chip", "chain_xtime"):
            check(f"{key}{n}" in flat, f"stats {key}{n}")
    check(flat["ID"] == "BMMiner0" and flat["Type"] == "BROVAos", "stats identity")

    pools, _ = await command(port, "pools")
    check_status(pools, "pools", 7, "Pools")
    check(len(pools["POOLS"]) == 1, f"pools count {len(pools['POOLS'])}")
    pool = pools["POOLS"][0]
    check(pool["URL"].startswith("stratum+tcp://127.0.0.1:"), f"pool url {pool['URL']}")
    check(pool["User"] == "sim.worker", f"pool user {pool['User']}")
    check(pool["Priority"] == 0 and pool["POOL"] == 0, "pool position")

    details, _ = await command(port, "devdetails")
    check_status(details, "devdetails", 69, "Device Details")
    check(len(details["DEVDETAILS"]) == chains, "devdetails entries")
    check(all(d["Driver"] == "bitmain" for d in details["DEVDETAILS"]), "devdetails driver")

    version, _ = await command(port, "version")
    check_status(version, "version", 22, "Version")
    check(set(version["VERSION"][0]) == VERSION_KEYS, "version members")
    check(version["VERSION"][0]["Type"].startswith("Antminer"), f"version type {version['VERSION'][0]['Type']}")

    plain, _ = await raw_exchange(b"summary|\n", HOST, port)
    check(decode(plain)["SUMMARY"][0].keys() == SUMMARY_KEYS, "summary| members")
    batch, _ = await raw_exchange(b"summary+pools\n", HOST, port)
    merged = decode(batch)
    check(list(merged) == ["POOLS", "STATUS", "SUMMARY", "id"], f"batch sections {list(merged)}")
    check(status(merged)["Code"] == 22 and status(merged)["Msg"] == "Batch", "batch status")

    lan = lan_address()
    if lan is None:
        print("SKIP: no non-loopback address for the LAN gate", flush=True)
        return
    try:
        read, _ = await command(port, "summary", lan)
    except OSError as error:
        print(f"SKIP: cannot reach {lan}: {error}", flush=True)
        return
    check(status(read)["Code"] == 11, "LAN peer reads summary")
    refused, _ = await command(port, "quit", lan)
    check(status(refused)["Code"] == 45 and status(refused)["Msg"].startswith("access denied: LAN writes disabled"),
          f"LAN quit: {status(refused)}")
    killed, _ = await command(port, "kill", lan)
    check(status(killed)["Code"] == 45, "LAN kill refused")
    print("LAN gate checked from", lan, flush=True)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        sys.exit(1)
    print("ok", flush=True)
