#!/usr/bin/env python3
"""Builds app/generated/locale_subtags.json from the IANA Language Subtag Registry.

The table maps deprecated language subtags and region codes to their preferred values, as
the registry stood at the end of 2018: the entries of the 2017-03-03 edition, plus those that
the 2019-04-30 edition marks as deprecated during 2018. Both editions come from the npm
package "language-subtag-registry" (versions 0.3.18 and 0.3.19, data/json/registry.json).

Usage:
  scripts/convert-language-subtags.py [--old OLD_REGISTRY_JSON --new NEW_REGISTRY_JSON] [--out FILE]
Without --old/--new the two package versions are fetched with "npm pack" into a temporary folder.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

OLD_VERSION = "0.3.18"
NEW_VERSION = "0.3.19"
UNTIL = "2018-12-31"


def fetch(version, folder):
    npm = shutil.which("npm")
    if npm is None:
        sys.exit("npm not found; pass --old and --new")
    subprocess.run([npm, "pack", "--silent", f"language-subtag-registry@{version}"], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL)
    archive = os.path.join(folder, f"language-subtag-registry-{version}.tgz")
    target = os.path.join(folder, version)
    with tarfile.open(archive) as tar:
        member = tar.getmember("package/data/json/registry.json")
        tar.extract(member, target)
    return os.path.join(target, "package", "data", "json", "registry.json")


def preferred(registry, kind):
    out = {}
    for entry in registry:
        if entry.get("Type") == kind and "Preferred-Value" in entry:
            out[entry["Subtag"]] = (entry["Preferred-Value"], entry.get("Deprecated", ""))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old")
    parser.add_argument("--new")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "..", "app", "generated",
                                                      "locale_subtags.json"))
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        old_path = args.old or fetch(OLD_VERSION, tmp)
        new_path = args.new or fetch(NEW_VERSION, tmp)
        with open(old_path, encoding="utf-8") as f:
            old = json.load(f)
        with open(new_path, encoding="utf-8") as f:
            new = json.load(f)

    table = {}
    for kind in ("language", "region"):
        merged = {k: v for k, (v, _) in preferred(old, kind).items()}
        for subtag, (value, deprecated) in preferred(new, kind).items():
            if subtag not in merged and deprecated and deprecated <= UNTIL:
                merged[subtag] = value
        table[kind] = dict(sorted(merged.items()))

    doc = {
        "source": "IANA Language Subtag Registry via npm language-subtag-registry "
                  f"{OLD_VERSION} and {NEW_VERSION}, as of {UNTIL}",
        "language": table["language"],
        "region": table["region"],
    }
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2, ensure_ascii=False)
        f.write("\n")
    print(f"{len(table['language'])} language subtags, {len(table['region'])} region codes -> {args.out}")


if __name__ == "__main__":
    main()
