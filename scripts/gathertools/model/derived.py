"""Profiles derived from calibrated ones, for the model report's questions:

    python3 -m gathertools.model.derived messages-only PROFILE OUT
        the profile with copies and additions free: the model's time of the messages alone
    python3 -m gathertools.model.derived layout-what-if LINKS HOST OUT
        a profile of two levels: between nodes LINKS' network, inside a node HOST's
        network and compute (the layout check's what-if of many processes per node)
"""
import argparse
import json
import sys

KERNELS = ("copy_ns_per_element", "add_ns_per_element")


def messages_only(profile: dict) -> dict:
    """The profile with every copy and addition rate 0."""
    found = dict(profile, compute=dict(profile["compute"]))
    for kernel in KERNELS:
        found["compute"][kernel] = {key: 0 for key in profile["compute"][kernel]}
    return found


def layout_what_if(links: dict, host: dict) -> dict:
    """Nodes joined by links' network, each holding host's network and compute inside."""
    profile = dict(links, host={"network": host["network"]}, compute=host["compute"])
    # measured.processes stays the links' (the assumed barrier's rounds between nodes).
    profile["measured"] = dict(links["measured"],
                               link=links["measured"]["link"].replace(
                                   "one process per host", "64 processes per node") +
                               "; inside a node the shared memory of " + host["measured"]["date"])
    profile["levels"] = {"network": "between nodes: assumed", "host.network": "inside a node: "
                         "this machine's shared memory, 8 processes", "compute": "8 processes"}
    return profile


def read(path: str) -> dict:
    with open(path) as f:
        return json.load(f)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m gathertools.model.derived",
                                     description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    one = commands.add_parser("messages-only", help="copies and additions free")
    one.add_argument("profile")
    one.add_argument("out")
    two = commands.add_parser("layout-what-if", help="links between nodes, a host inside")
    two.add_argument("links")
    two.add_argument("host")
    two.add_argument("out")
    args = parser.parse_args(argv)
    try:
        if args.command == "messages-only":
            with open(args.out, "w") as f:
                json.dump(messages_only(read(args.profile)), f)
        else:
            with open(args.out, "w") as f:
                json.dump(layout_what_if(read(args.links), read(args.host)), f, indent=2)
    except (OSError, ValueError, KeyError, AttributeError) as error:
        print(f"derived: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
