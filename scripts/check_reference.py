#!/usr/bin/env python3
"""Holds docs/reference.md against the code.

Every setting, host configuration key, environment variable, metric and
resource route the code reads or registers must be in the reference, and
every one the reference lists must still be in the code. The code side is
read from the places where the code names them:

  data source settings  the settings readers (SETTINGS_READERS): the keys
                        they read from jsonData and from the secure map
  configuration and     string literals of src/ that name a host
  environment           configuration key or an environment variable
                        (VT_*, AWS_*, OTEL_*, PLUGIN_*, the proxy variables,
                        the handshake cookie), the secure SOCKS keys built
                        from their prefix, and names read through getenv
  metrics               names registered with the metric registry and the
                        process collector
  resource routes       the route tables

The reference side is the first column of the tables under the headings
named in SECTIONS (a `name` in backquotes; `<...>` stands for a suffix).

  check_reference.py [--list]   exit 1 and name every difference
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
REFERENCE = ROOT / "docs" / "reference.md"

SETTINGS_READERS = [
    "src/redshift/models/settings.cc",
    "src/awssupport/awsds/settings.cc",
    "src/sdk/httpclient/settings.cc",
    "src/sqlsource/result_cache.h",
]
# The stand-alone AWS settings loader reads "proxyPassword" too; the plugin
# loads its settings through the Redshift reader, which does not.
SETTINGS_NOT_READ = {"proxyPassword"}
ROUTE_FILES = ["src/redshift/routes/routes.cc", "src/sqlsource/health.cc"]

SECTIONS = {
    "jsonData": "Data source settings",
    "secure": "Secure settings",
    "config": "Host configuration",
    "env": "Environment variables",
    "metrics": "Metrics",
    "routes": "Resource routes",
}


def production_sources():
    for p in sorted(SRC.rglob("*")):
        if p.suffix not in (".cc", ".h") or p.name.endswith("_test.cc"):
            continue
        if "testing" in p.relative_to(SRC).parts:
            continue
        yield p


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def code_settings():
    json_keys, secure_keys = set(), set()
    reader = r"\b(?:String|Bool|Seconds|Int|ReadString|ReadBool)\(\s*[\w.]+,\s*(?:Sprintf\()?\"(\w+%?d?)\""
    for rel in SETTINGS_READERS:
        text = strip_comments((ROOT / rel).read_text())
        json_keys |= set(re.findall(reader, text))
        json_keys |= set(re.findall(r"\.Get\(\"(\w+)\"\)", text))
        json_keys |= set(re.findall(r"\{\"(\w+)\",\s*&\w+\}", text))
        json_keys |= set(re.findall(r"constexpr std::string_view k\w+Setting\s*=\s*\"(\w+)\"", text))
        secure_keys |= set(re.findall(r"SecretOr\([^,()]+,\s*\"(\w+)\"\)", text))
        secure_keys |= set(re.findall(r"\bsecret\(\"(\w+)\"\)", text))
        secure_keys |= set(re.findall(r"secure\.find\(Sprintf\(\"(\w+%d)\"", text))
    return json_keys, secure_keys - SETTINGS_NOT_READ


ENV_LITERAL = re.compile(
    r"\"((?:VT|AWS|OTEL|PLUGIN|AMAZON)_[A-Za-z0-9_]*|vantrel_plugin_type|(?:HTTPS?|NO)_PROXY)\"")


def code_names():
    names = set()
    for p in production_sources():
        text = strip_comments(p.read_text())
        names |= set(ENV_LITERAL.findall(text))
        names |= set(re.findall(r"getenv\(\"(\w+)\"\)", text))
        if p.name == "config.cc":
            for suffix in re.findall(r"\bkey\(\"([A-Z_]+)\"\)", text):
                names.add("VT_SECURE_SOCKS_DATASOURCE_PROXY_" + suffix)
    return names


def code_metrics():
    found = set()
    for p in production_sources():
        text = strip_comments(p.read_text())
        for m in re.finditer(
                r"New(?:Counter|Gauge|Histogram)(?:Vec)?\(\s*(?:metrics::FQName\(\s*\"(\w*)\",\s*\"(\w*)\",\s*\"(\w+)\"\)|\"(\w+)\")",
                text):
            if m.group(4):
                found.add(m.group(4))
            else:
                found.add("_".join(x for x in m.group(1, 2, 3) if x))
        if p.name == "process_collector.cc":
            found |= set(re.findall(r"Add\(out,\s*\"(\w+)\"", text))
    return found


def code_routes():
    found = set()
    for rel in ROUTE_FILES:
        found |= set(re.findall(r"\"(/[A-Za-z]+)\"", strip_comments((ROOT / rel).read_text())))
    return found


def reference_sections():
    sections = {k: set() for k in SECTIONS}
    current = None
    for line in REFERENCE.read_text().splitlines():
        if line.startswith("#"):
            title = line.lstrip("#").strip()
            current = next((k for k, v in SECTIONS.items() if title.startswith(v)), current)
            if not any(title.startswith(v) for v in SECTIONS.values()) and line.startswith("## "):
                current = None
            continue
        m = re.match(r"\|\s*`([^`]+)`", line)
        if m and current:
            name = m.group(1)
            if current == "routes":
                name = name.split()[-1]
            elif current == "jsonData":
                name = name.split(".")[-1]  # a member of an object setting
            sections[current].add(name)
    return sections


def matches(code_name, documented):
    """A code name is covered by a documented name, or by a `<...>` pattern."""
    if code_name in documented:
        return True
    for d in documented:
        if "<" in d and code_name.startswith(d.split("<")[0]):
            return True
        # A prefix the code builds names from is covered by its names.
        if code_name.endswith("_") and d.startswith(code_name):
            return True
    return False


def compare(what, code, documented):
    problems = []
    for name in sorted(code):
        if not matches(name, documented):
            problems.append(f"{what}: `{name}` is read by the code but missing from docs/reference.md")
    for name in sorted(documented):
        if "<" in name:
            stem = name.split("<")[0]
            if not any(c.startswith(stem) for c in code):
                problems.append(f"{what}: `{name}` is in docs/reference.md but no longer in the code")
        elif name not in code and not any(c.endswith("_") and name.startswith(c) for c in code):
            problems.append(f"{what}: `{name}` is in docs/reference.md but no longer in the code")
    return problems


def main():
    json_keys, secure_keys = code_settings()
    ref = reference_sections()
    names = code_names()
    if "--list" in sys.argv:
        for title, values in (("jsonData", json_keys), ("secure", secure_keys),
                              ("config+env", names), ("metrics", code_metrics()),
                              ("routes", code_routes())):
            print(title + ":", " ".join(sorted(values)))
        return 0
    problems = []
    problems += compare("data source setting", json_keys, ref["jsonData"])
    problems += compare("secure setting", secure_keys, ref["secure"])
    problems += compare("configuration key or environment variable", names,
                        ref["config"] | ref["env"])
    problems += compare("metric", code_metrics(), ref["metrics"])
    problems += compare("resource route", code_routes(), ref["routes"])
    for p in problems:
        print("check_reference:", p, file=sys.stderr)
    if problems:
        return 1
    print(f"check_reference: docs/reference.md matches the code "
          f"({len(json_keys)} settings, {len(secure_keys)} secure settings, {len(names)} "
          f"configuration keys and variables, {len(code_metrics())} metrics, "
          f"{len(code_routes())} routes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
