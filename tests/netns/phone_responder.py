"""A phone on the test's own network: announces wireless-debugging services
the way Android devices do and listens on the ADB port.

Run inside a network namespace created by the test:
    phone_responder.py --ip 192.168.77.20 [--multicast-only] [--listen 5555]
                       [--pairing INSTANCE:PORT ...] [--printer-only]
With --pairing it announces only those pairing services, the way a phone
that has scanned a pairing QR code does, in place of its usual set; with
--printer-only it is no phone but a printer on the LAN (_ipp._tcp alone).
Prints "ready" once its services are registered, then runs until killed.
"""
import argparse
import asyncio
import socket

from zeroconf import IPVersion, ServiceInfo
from zeroconf.asyncio import AsyncZeroconf

parser = argparse.ArgumentParser()
parser.add_argument("--ip", required=True)
parser.add_argument("--listen", type=int, default=0)
parser.add_argument("--multicast-only", action="store_true",
                    help="answer every question by multicast, as newer Android advertisers do")
parser.add_argument("--pairing", action="append", default=[], metavar="INSTANCE:PORT",
                    help="announce only these pairing services (repeatable)")
parser.add_argument("--printer-only", action="store_true",
                    help="announce a printer and nothing else")
args = parser.parse_args()



def service(kind, instance, host, port, addresses=None, parsed=None):
    return ServiceInfo(
        f"_adb-tls-{kind}._tcp.local.",
        f"{instance}._adb-tls-{kind}._tcp.local.",
        addresses=addresses,
        parsed_addresses=parsed,
        port=port,
        properties={"v": "1"},
        server=host,
    )


async def main():
    if args.listen:
        async def close_at_once(reader, writer):
            writer.close()

        await asyncio.start_server(close_at_once, args.ip, args.listen)

    azc = AsyncZeroconf(interfaces=[args.ip], ip_version=IPVersion.V4Only)
    if args.multicast_only:
        multicast_send = azc.zeroconf.async_send

        def to_group(out, addr=None, port=5353, v6_flow_scope=(), transport=None):
            multicast_send(out)

        azc.zeroconf.async_send = to_group

    phone = socket.inet_aton(args.ip)
    if args.printer_only:
        infos = [printer(phone, "Printer-1.local.")]
    elif args.pairing:
        infos = []
        for entry in args.pairing:
            instance, port = entry.rsplit(":", 1)
            infos.append(service("pairing", instance, "Android-QR.local.", int(port),
                                 addresses=[phone]))
    else:
        infos = default_services(phone)
    # Probe all at once; each call returns the wait for its announcement.
    pending = [await azc.async_register_service(info, allow_name_change=False) for info in infos]
    await asyncio.gather(*pending)
    # Let the announcements pass, so that what follows answers questions only.
    await asyncio.sleep(1.2)
    print("ready", flush=True)
    await asyncio.Event().wait()


def default_services(phone):
    return [
        service("connect", "adb-R58M123ABC-abc123", "Android-2.local.", 37111, addresses=[phone]),
        service("pairing", "adb-R58M123ABC-xyz789", "Android-2.local.", 41234, addresses=[phone]),
        # Seen on the link but not listed: a public address, an IPv6 address only.
        service("connect", "adb-PUBLIC0001-aaa111", "Public-1.local.", 5555,
                addresses=[socket.inet_aton("203.0.113.7")]),
        service("connect", "adb-V6ONLY0001-bbb222", "V6-1.local.", 5555, parsed=["fd00::5"]),
        # Another kind of service altogether.
        printer(phone, "Android-2.local."),
    ]


def printer(address, host):
    return ServiceInfo("_ipp._tcp.local.", "printer._ipp._tcp.local.", addresses=[address],
                       port=631, properties={"rp": "ipp"}, server=host)


asyncio.run(main())
