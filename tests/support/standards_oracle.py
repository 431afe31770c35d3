#!/usr/bin/python3
"""Writes the golden tables of the package-standards tests.

Run with Debian's interpreter, whose python3-packaging answers every case:

    /usr/bin/python3 tests/support/standards_oracle.py tests/data/standards

The cases come from small grammars driven by a seeded random generator, plus
curated edge cases, so the tables are the same on every run of the same
oracle. The library is used as a black box only: inputs in, answers out.
"""

import json
import os
import platform
import random
import re
import sys
import sysconfig

from packaging import tags
from packaging.markers import InvalidMarker, Marker, UndefinedComparison, default_environment
from packaging.requirements import InvalidRequirement, Requirement
from packaging.specifiers import InvalidSpecifier, Specifier, SpecifierSet
from packaging.utils import canonicalize_name, canonicalize_version
from packaging.version import InvalidVersion, Version

SEED = 20261221
rng = random.Random(SEED)


def pick(*items):
    return rng.choice(items)


def maybe(p, text):
    return text if rng.random() < p else ""


def rand_case(s):
    return "".join(c.upper() if rng.random() < 0.3 else c for c in s)


def sep():
    return pick("", "", ".", "-", "_")


def number(big=False):
    r = rng.random()
    if big and r < 0.05:
        return str(rng.randrange(10**12, 10**15))
    if r < 0.1:
        return "0" + str(rng.randrange(0, 20))
    if r < 0.6:
        return str(rng.randrange(0, 10))
    return str(rng.randrange(0, 40))


# ---- versions ----

def gen_version(valid_bias=0.85):
    parts = []
    parts.append(maybe(0.05, pick("v", "V")))
    parts.append(maybe(0.08, number() + "!"))
    parts.append(".".join(number(big=True) for _ in range(pick(1, 1, 2, 2, 2, 3, 3, 4, 5, 6))))
    if rng.random() < 0.3:
        parts.append(sep() + rand_case(pick("a", "b", "c", "rc", "alpha", "beta", "pre", "preview"))
                     + sep() * (rng.random() < 0.5) + maybe(0.8, number()))
    if rng.random() < 0.2:
        if rng.random() < 0.3:
            parts.append("-" + number())
        else:
            parts.append(sep() + rand_case(pick("post", "rev", "r")) + maybe(0.8, number()))
    if rng.random() < 0.2:
        parts.append(sep() + rand_case("dev") + maybe(0.8, number()))
    if rng.random() < 0.15:
        segs = [pick("ubuntu", "local", "abc", "1", "07", "x", "Deb", "el7") for _ in range(pick(1, 2, 3))]
        parts.append("+" + "".join(s + pick(".", "-", "_") for s in segs[:-1]) + segs[-1])
    text = "".join(parts)
    if rng.random() < 0.05:
        text = pick(" ", "\t", "\n") + text + pick("", " ", "  ")
    if rng.random() > valid_bias:
        text = corrupt(text)
    return text


def corrupt(text):
    junk = pick("*", "..", "-", "+", "!", "x", "_", " ", "a", "dev", "@", "ß", "0")
    pos = rng.randrange(0, len(text) + 1)
    if rng.random() < 0.3 and text:
        return text[:pos] + text[pos + 1:]
    return text[:pos] + junk + text[pos:]


CURATED_VERSIONS = [
    "1.0", "1.0.0", "1", "0", "00", "1.0-1", "1.0_1", "1.0.post", "1.0post", "1.0-post1", "1.0.r",
    "1.0rev2", "1.0a", "1.0a.", "1.0a.-1", "1.0a--1", "1.0.dev", "1.0-dev", "1.0dev.", "1.0c1",
    "1.0pre1", "1.0preview", "1.0alpha", "1.0Beta2", "1.0RC1", "v1.0", "V1.0", " 1.0 ", "1.0\t",
    "1!1.0", "0!1.0", "1.0+ubuntu-1", "1.0+Ubuntu_01.x", "1.0+", "1.0+a..b", "1.0+a.", "1.0.",
    ".1", "1..0", "1.0-", "1.0.*", "1.0a1.post2.dev3+local.7", "1!2.0.post3.dev4+local.7",
    "2.0.0rc1", "1.2.3", "1.0a1b1", "1.0.dev1.post1", "1.0-r", "1.0-r1", "1.0.post.dev", "1.0prerelease",
    "1.0ab", "french toast", "", " ", "1.0\u00a0", "\u20091.0", "1.0.0.0.0.0.0", "2013.10.28",
    "20231231120000", "1.0a0", "1.0.0a0.post0.dev0", "1.01.001", "1.0+1.02.a", "dev", "a1", "1.0a-1",
    "1.0_a_1", "1.0.a.1", "1.0-a-1", "1.0post-1", "1.0.post-1", "1.0dev-1", "1.0+ab-cd_ef.gh",
    "1.0--1", "1.0+-", "v", "1.0 .post1", "1.0 +local",
]


def version_entry(text):
    e = {"text": text}
    try:
        v = Version(text)
    except InvalidVersion as exc:
        e["valid"] = False
        e["error"] = str(exc)
        return e
    e.update(
        valid=True,
        str=str(v),
        public=v.public,
        base_version=v.base_version,
        epoch=v.epoch,
        release=list(v.release),
        pre=None if v.pre is None else [v.pre[0], v.pre[1]],
        post=v.post,
        dev=v.dev,
        local=v.local,
        is_prerelease=v.is_prerelease,
        is_postrelease=v.is_postrelease,
        is_devrelease=v.is_devrelease,
        major=v.major,
        minor=v.minor,
        micro=v.micro,
        canonical=canonicalize_version(text),
        canonical_keep_zeros=canonicalize_version(text, strip_trailing_zero=False),
    )
    return e


# Numbers at the top of the 64-bit range in every suffix.
MAX64 = str(2**64 - 1)
LIMIT_VERSIONS = [
    "1.0a" + MAX64, "1.0b2305843009213693951", "1.0rc2305843009213693952", "1.0c" + MAX64 + ".post" + MAX64,
    "1.0a" + MAX64 + ".post" + MAX64 + ".dev" + MAX64, "1.0.post" + MAX64,
    MAX64 + "!" + MAX64 + "rc" + MAX64,
]


def versions_table():
    texts = list(CURATED_VERSIONS)
    texts += [gen_version() for _ in range(4000)]
    texts += LIMIT_VERSIONS
    return [version_entry(t) for t in texts]


def order_table():
    pool = [t for t in (gen_version(1.0) for _ in range(3000)) if valid_version(t)]
    pool += [t for t in CURATED_VERSIONS if valid_version(t)]
    parsed = sorted(pool, key=Version)
    # Ranks: equal versions share a rank, so any stable sort of ours must agree.
    ranks = []
    rank = 0
    for i, t in enumerate(parsed):
        if i and Version(parsed[i - 1]) != Version(t):
            rank += 1
        ranks.append(rank)
    pairs = []
    for _ in range(3000):
        a, b = rng.choice(pool), rng.choice(pool)
        va, vb = Version(a), Version(b)
        pairs.append([a, b, (va > vb) - (va < vb), hash(va) == hash(vb) if va == vb else None])
    return {"sorted": parsed, "ranks": ranks, "pairs": pairs}


def valid_version(t):
    try:
        Version(t)
        return True
    except InvalidVersion:
        return False


# ---- specifiers ----

OPERATORS = ["~=", "==", "!=", "<=", ">=", "<", ">", "==="]


def gen_spec_version(op):
    if op in ("==", "!=") and rng.random() < 0.3:
        return ".".join(number() for _ in range(pick(1, 2, 3))) + ".*"
    if op == "===" and rng.random() < 0.3:
        return pick("foo", "1.0", "1.0.0", "1.0a", "1.0+local", "ANY")
    return gen_version(0.95)


def gen_specifier():
    op = pick(*OPERATORS)
    return maybe(0.05, " ") + op + maybe(0.1, " ") + gen_spec_version(op) + maybe(0.05, " ")


CURATED_SPECIFIERS = [
    "~=1.0", "~=1", "~=1.4.5", "~=1.4.5a4", "~=2.2.post3", "~=1.4.5.0", "~=v1.4.5", "~=1.4.c1.r2",
    "~=1.4.5.pre1", "~=1.4.preview1", "~=1!1.4.5", "~=01.04.5", "~=1.4.5-1", "~=1.0+local", "~=1.0.*",
    "==1.0", "==1.0.*", "==1.*", "==1.0a1.*", "==1.0+local", "==1.0+local.*", "!=1.0.*", "!=1.0+x",
    "<=1.0", "<=1.0+x", ">=1.0", ">=1.0.*", "<1.0", "<1.0rc1", ">1.0", ">1.0.post1", "===foo",
    "===1.0", "===", "== 1.0", "==  1.0.*", " >= 1.0 ", ">=", "=>1.0", "=1.0", "1.0", "", "==1.0 .*",
    "==1.0;", "===a b", "===a;b", "===a)b", "===a,b", ">=1.0a1", "<=2.0.dev0", "==1.0.0.*", "==1!1.*",
    "~=0.9", "<1!0", ">=1.0.0.0.0", "!=1.0.post1", ">1.0+local", "<1.0+local", "~=1.0.dev1",
]


def specifier_entry(text):
    e = {"text": text}
    try:
        s = Specifier(text)
    except InvalidSpecifier as exc:
        e.update(valid=False, error=str(exc))
        return e
    e.update(valid=True, str=str(s), operator=s.operator, version=s.version)
    try:
        e["prereleases"] = s.prereleases
    except InvalidVersion:
        e["prereleases"] = "error"
    return e


def version_pool():
    pool = [gen_version(1.0) for _ in range(120)]
    pool += ["1.0", "1.0.0", "1.0a1", "1.0rc1", "1.0.post1", "1.0+local", "1.0.dev0", "1.4.5",
             "1.4.6", "1.5", "2.0", "0.9", "1!1.0", "1.0.1", "1.0b2.post1", "2.0.dev1+x", "foo"]
    return [t for t in pool if valid_version(t)]


def contains_cases(make, texts, versions, count):
    out = []
    for _ in range(count):
        t = rng.choice(texts)
        v = rng.choice(versions)
        pre = pick(None, True, False)
        try:
            r = make(t).contains(v, prereleases=pre)
        except (InvalidVersion, InvalidSpecifier) as exc:
            r = "error: " + type(exc).__name__
        out.append([t, v, pre, r])
    return out


def specifiers_table():
    texts = list(CURATED_SPECIFIERS) + [gen_specifier() for _ in range(2500)]
    entries = [specifier_entry(t) for t in texts]
    valid = [e["text"] for e in entries if e["valid"]]
    pool = version_pool()
    targeted = []
    # Versions close to each clause's own version are where the rules bite.
    for t in valid[:600]:
        s = Specifier(t)
        base = s.version.rstrip("*").rstrip(".")
        for v in neighbours(base):
            for pre in (None, True, False):
                try:
                    targeted.append([t, v, pre, s.contains(v, prereleases=pre)])
                except InvalidVersion:
                    pass
    return {
        "specifiers": entries,
        "contains": contains_cases(Specifier, valid, pool, 6000) + targeted,
        "filter": filter_cases(Specifier, [e["text"] for e in entries if e["valid"] and e["prereleases"] != "error"], pool, 500),
    }


def neighbours(base):
    out = []
    if not valid_version(base):
        return out
    v = Version(base)
    rel = list(v.release)
    cands = [base, v.base_version, v.base_version + ".0", v.base_version + "a1", v.base_version + ".post1",
             v.base_version + ".dev0", v.base_version + "+local", str(v) + ".post1", str(v) + "+x"]
    bumped = rel[:-1] + [rel[-1] + 1]
    cands.append(".".join(map(str, bumped)))
    if len(rel) > 1:
        up = rel[:-2] + [rel[-2] + 1]
        cands.append(".".join(map(str, up)))
    if rel[-1] > 0:
        cands.append(".".join(map(str, rel[:-1] + [rel[-1] - 1])))
    return [c for c in cands if valid_version(c)]


def filter_cases(make, texts, pool, count):
    out = []
    for _ in range(count):
        t = rng.choice(texts)
        items = rng.sample(pool, pick(0, 1, 2, 3, 5, 8))
        pre = pick(None, True, False)
        try:
            r = list(make(t).filter(items, prereleases=pre))
        except (InvalidVersion, InvalidSpecifier) as exc:
            r = "error: " + type(exc).__name__
        out.append([t, items, pre, r])
    return out


def gen_set():
    n = pick(0, 1, 2, 2, 3, 3, 4)
    return pick(",", ", ", " ,").join(gen_specifier() for _ in range(n))


CURATED_SETS = ["", ",", ">=1.0,<2", ">=1.0, <2 ,!=1.5", "==1.0,==1.0.0", ">=1.0a1,<2", ">=1,", ",>=1",
                "~=1.0,!=1.0.5", "<2,>=1.0", ">=1.0,bogus", "===foo,>=1", ">=1.0 <2"]


def set_entry(text):
    e = {"text": text}
    try:
        s = SpecifierSet(text)
    except InvalidSpecifier as exc:
        e.update(valid=False, error=str(exc))
        return e
    e.update(valid=True, str=str(s), len=len(s))
    try:
        e["prereleases"] = s.prereleases
    except InvalidVersion:
        e["prereleases"] = "error"
    return e


def part_filter(text, items, pre):
    """The filter answer the installer's finder relies on: when nothing final
    passes and pre-releases were not refused, the pre-releases that pass stand in."""
    s = SpecifierSet(text)
    got = list(s.filter(items, prereleases=pre))
    explicit_no = pre is False
    if got or explicit_no or not len(s):
        return got, False
    fallback = [v for v in items if s.contains(v, prereleases=True)]
    return fallback, fallback != got


def sets_table():
    texts = list(CURATED_SETS) + [gen_set() for _ in range(1500)]
    entries = [set_entry(t) for t in texts]
    valid = [e["text"] for e in entries if e["valid"]]
    # Sets whose "===" clause names no version make the oracle fail on pre-release questions.
    filterable = [e["text"] for e in entries if e["valid"] and e["prereleases"] != "error"]
    pool = version_pool()
    filters = []
    for _ in range(1500):
        t = rng.choice(filterable)
        items = rng.sample(pool, pick(0, 1, 2, 3, 5, 8))
        pre = pick(None, True, False)
        oracle = list(SpecifierSet(t).filter(items, prereleases=pre))
        expected, diverges = part_filter(t, items, pre)
        filters.append({"set": t, "items": items, "prereleases": pre, "oracle": oracle,
                        "expected": expected, "diverges": diverges})
    pairs = []
    for _ in range(300):
        a, b = rng.choice(valid), rng.choice(valid)
        pairs.append([a, b, str(SpecifierSet(a) & SpecifierSet(b)), SpecifierSet(a) == SpecifierSet(b)])
    return {
        "sets": entries,
        "contains": contains_cases(SpecifierSet, valid, pool, 5000),
        "filter": filters,
        "intersections": pairs,
    }


# ---- names ----

def gen_name():
    alphabet = "abcXYZ019._-"
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 12)))


UNICODE_NAMES = [
    "FOO-\u00c4", "\u0130stanbul", "\u039f\u0394\u039f\u03a3", "\u039f\u0394\u039f\u03a3-\u0391\u0392",
    "\u0391\u03a3'", "\u0391'\u03a3", "\u03a3", "\u0391\u03a3\u03a3", "\u0391\u03a3\u0345", "\u0391.\u03a3.\u0392",
    "\u01c5x", "\uff21\uff22", "\u1e9e", "\u2126", "\u212a", "\u212b", "\U00010400", "\U0001e900",
    "\u10a0", "\u13a0", "\u2160", "\u24b6", "\u0049\u0307", "\u1f88", "\u1ffc", "x\u00ad\u03a3",
]

# Letters that change case, the characters that decide the final sigma, and
# some that do neither, drawn from their own generator so that the tables
# above stay as they were.
UNICODE_POOL = ("AZaz09-_.'\u00c0\u00c4\u00de\u00df\u0100\u0130\u0131\u0178\u01c5\u0345\u0391\u03a3\u03c2"
                "\u0400\u0531\u10a0\u1e9e\u1f88\u2126\u212a\u2c00\ua640\uff21\u00ad\u200d\u0300"
                "\U00010400\U0001e900\u4e00")


def unicode_names():
    r = random.Random(SEED + 1)
    return ["".join(r.choice(UNICODE_POOL) for _ in range(r.randrange(1, 9))) for _ in range(600)]


def names_table():
    names = ["Foo_Bar", "foo.-_bar", "FOO", "a", "", "--", "Django", "zope.interface", "ruamel.yaml.clib",
             "my__pkg", "x-_-y", "Foo Bar", "naïve", "a.b-c_d"]
    names += [gen_name() for _ in range(1500)]
    names += UNICODE_NAMES + unicode_names()
    out = []
    for n in names:
        out.append({
            "text": n,
            "canonical": canonicalize_name(n),
            "safe_name": re.sub("[^A-Za-z0-9.]+", "-", n),
            "safe_extra": re.sub("[^A-Za-z0-9.-]+", "_", n).lower(),
        })
    return out


# ---- markers ----

VARIABLES = ["python_version", "python_full_version", "os_name", "os.name", "sys_platform", "sys.platform",
             "platform_release", "platform_system", "platform_version", "platform.version",
             "platform_machine", "platform.machine", "platform_python_implementation",
             "platform.python_implementation", "python_implementation", "implementation_name",
             "implementation_version", "extra"]
VALUES = {
    "python_version": ["3.11", "3.6", "2.7", "3", "3.10", "3.11.0", "4"],
    "python_full_version": ["3.11.2", "3.11", "3.11.2rc1", "3.12.0a1", "2.7.18"],
    "os_name": ["posix", "nt", "java"],
    "sys_platform": ["linux", "win32", "darwin", "lin"],
    "platform_release": ["6.18.44", "5.10", "6", "fc"],
    "platform_system": ["Linux", "Windows", "Darwin"],
    "platform_version": ["#1 SMP", "1.0", "SMP"],
    "platform_machine": ["x86_64", "aarch64", "AMD64", "x86"],
    "platform_python_implementation": ["CPython", "PyPy", "Jython"],
    "implementation_name": ["cpython", "pypy"],
    "implementation_version": ["3.11.2", "3.11", "7.3.1"],
    "extra": ["test", "Test_X", "test-x", "doc", "", "a.b"],
}


def canon_var(v):
    v = v.replace(".", "_")
    return "platform_python_implementation" if v == "python_implementation" else v


def quote(s):
    return '"' + s + '"' if rng.random() < 0.5 else "'" + s + "'"


def gen_item():
    var = pick(*VARIABLES)
    value = rng.choice(VALUES[canon_var(var)])
    op = pick("==", "!=", "<", "<=", ">", ">=", "~=", "===", "in", "not in")
    ws = lambda: pick("", " ", " ", "  ", "\t")
    if rng.random() < 0.15:
        return ("item", quote(value) + ws() + op + ws() + var, (False, value, op, canon_var(var)))
    return ("item", var + ws() + op + ws() + quote(value), (True, canon_var(var), op, value))


def gen_marker(depth=0):
    n = pick(1, 1, 2, 3) if depth < 2 else 1
    nodes = []
    for i in range(n):
        if i:
            nodes.append(("op", pick("and", "or")))
        if depth < 2 and rng.random() < 0.25:
            nodes.append(("group", gen_marker(depth + 1)))
        else:
            nodes.append(gen_item())
    return nodes


def marker_text(nodes):
    parts = []
    for n in nodes:
        if n[0] == "op":
            parts.append(" " + n[1] + " ")
        elif n[0] == "group":
            parts.append(pick("(", "( ") + marker_text(n[1]) + pick(")", " )"))
        else:
            parts.append(n[1])
    return "".join(parts)


def eval_nodes(nodes, env):
    groups = [[]]
    for n in nodes:
        if n[0] == "op":
            if n[1] == "or":
                groups.append([])
        elif n[0] == "group":
            groups[-1].append(eval_nodes(n[1], env))
        else:
            groups[-1].append(eval_single(n[2], env))
    return any(all(g) for g in groups)


def eval_single(item, env):
    lhs_is_var, a, op, b = item
    text = f'{a} {op} "{b}"' if lhs_is_var else f'"{a}" {op} {b}'
    try:
        return Marker(text).evaluate(env)
    except InvalidVersion:
        key = a if lhs_is_var else b
        lhs = env[key] if lhs_is_var else a
        rhs = b if lhs_is_var else env[key]
        if key == "extra":
            lhs, rhs = canonicalize_name(lhs), canonicalize_name(rhs)
        if op == "===":
            return lhs.lower() == rhs.lower()
        return False


ENVIRONMENTS = [
    dict(default_environment(), extra=""),
    {
        "implementation_name": "pypy", "implementation_version": "7.3.1", "os_name": "nt",
        "platform_machine": "AMD64", "platform_release": "10", "platform_system": "Windows",
        "platform_version": "10.0.19041", "python_full_version": "3.6.9",
        "platform_python_implementation": "PyPy", "python_version": "3.6", "sys_platform": "win32",
        "extra": "test",
    },
    {
        "implementation_name": "cpython", "implementation_version": "3.12.0a1", "os_name": "posix",
        "platform_machine": "arm64", "platform_release": "22.1.0", "platform_system": "Darwin",
        "platform_version": "Darwin Kernel Version 22.1.0", "python_full_version": "3.12.0a1",
        "platform_python_implementation": "CPython", "python_version": "3.12", "sys_platform": "darwin",
        "extra": "Test_X",
    },
]

CURATED_MARKERS = [
    'python_version >= "3.6"', "python_version>'3.6'and(os_name=='nt' or 'x' in sys_platform)",
    'os.name == "posix"', 'python_implementation == "CPython"', 'extra == "Test_X"', '"Test_X" == extra',
    'extra == extra', 'os_name == "a" and extra == "Test_X"', '(os_name == "a")', '((os_name == "a"))',
    'os_name == "a" and (os_name == "b")', '(os_name == "a")and(os_name=="b")',
    'os_name=="a"or os_name=="b"and os_name=="c"', 'os_name in "posix"', 'os_name not in "nt"',
    'os_name not  in "nt"', 'os_name notin "nt"', 'os_name not"nt"', 'os_name ~= "a"',
    'python_version ~= "3.1"', 'python_full_version === "3.11.2"', "os_name == 'a\\x41'",
    "os_name == '\\u00e9'", 'os_name\t==\t"a"', ' os_name == "a" ', 'os_name == "a";', 'os_name ==',
    '(os_name == "a"', 'os_name == "a" )', 'a_x == "1"', '', 'os_name', 'os_name == "a" and',
    'os_name == "a" xor', 'extras == "a"', 'platform_release >= "5"', 'python_version < "3.11.0"',
    'python_version == "3.11.*"', 'python_version != "3.*"', 'python_version >= " 3.6"',
    '"3.6" <= python_version', 'sys_platform == "linux" or sys_platform == "darwin"',
    'os_name == "a" or (os_name == "posix" and python_version >= "3")', 'os_name = "a"',
    'os_name == "posix" garbage', 'implementation_version >= "3.11"',
    "os_name == 'a\rb'", "os_name == 'a\r\nb'", "os_name == 'pos\\\rix'", "os_name == 'pos\\\r\nix'",
    "os_name == 'a\\\r\rb'", "os_name == 'a\\\n\rb'", "os_name == '\\\r\\\r'", "os_name == \"po\\\r\\\nsix\"",
]


def marker_entry(text, tree=None):
    e = {"text": text}
    try:
        m = Marker(text)
    except InvalidMarker as exc:
        e.update(valid=False, error=str(exc))
        return e
    except SyntaxError as exc:
        e.update(valid=False, error="SyntaxError: " + str(exc))
        return e
    e.update(valid=True, str=str(m))
    results = []
    for env in ENVIRONMENTS:
        try:
            r = m.evaluate(env)
        except UndefinedComparison as exc:
            r = "error: UndefinedComparison: " + str(exc)
        except InvalidVersion:
            r = "error: InvalidVersion"
        except KeyError as exc:
            r = "error: KeyError " + str(exc)
        expected = r
        if tree is not None and r == "error: InvalidVersion":
            try:
                expected = eval_nodes(tree, env)
            except UndefinedComparison as exc:
                expected = "error: UndefinedComparison: " + str(exc)
        results.append({"oracle": r, "expected": expected})
    e["evaluations"] = results
    return e


def markers_table():
    entries = [marker_entry(t) for t in CURATED_MARKERS]
    for _ in range(2500):
        tree = gen_marker()
        entries.append(marker_entry(marker_text(tree), tree))
    return {"environments": ENVIRONMENTS, "markers": entries}


# ---- requirements ----

def gen_req():
    name = rng.choice(["foo", "Foo_Bar", "a", "zope.interface", "x-y", "pkg9", "A.B-C_D", "requests"])
    parts = [maybe(0.05, " "), name]
    if rng.random() < 0.3:
        extras = [rng.choice(["b", "a", "Test", "doc_x", "C.d"]) for _ in range(pick(0, 1, 2, 3))]
        parts.append(pick("", " ") + "[" + pick(",", ", ", " ,").join(extras) + "]")
    r = rng.random()
    if r < 0.15:
        parts.append(pick(" @ ", "@", " @") + rng.choice([
            "https://example.com/p.whl", "file:///tmp/p.tar.gz", "file:/tmp/x", "git+https://h/r.git@v1#egg=x",
            "/abs/path", "https://", "file://localhost/a", "http://h/p;x"]))
        if rng.random() < 0.3:
            parts.append(pick(" ; ", " ;", ";") + marker_text(gen_marker(1)))
    else:
        if rng.random() < 0.7:
            spec = pick(",", ", ").join(gen_specifier() for _ in range(pick(1, 1, 2, 3)))
            parts.append(pick("", " ") + (("(" + spec + ")") if rng.random() < 0.2 else spec))
        if rng.random() < 0.3:
            parts.append(pick(";", "; ", " ; ") + marker_text(gen_marker(1)))
    text = "".join(parts)
    if rng.random() < 0.1:
        text = corrupt(text)
    return text


CURATED_REQUIREMENTS = [
    "foo", "Foo_Bar [B,a] (>=1.0,<2) ; python_version<\"3\"", "foo@ http://x/y ; os_name==\"a\"",
    "foo==1.0[x]", "foo>=1 bar", "foo[", "foo (>=1", "foo[a b]", "foo[a,]", "", "  ", "-foo", "foo @",
    'foo @ http://x/y;os_name=="a"', "foo @ http://x/y bar", "foo @ http://x/y ; ", "foo; ", "foo ;os_name",
    "foo; os_name ==", 'foo; (os_name == "a"', 'foo; os_name not "a"', 'foo; os_name == "a" and',
    'foo; os_name == "a" xor', "foo>=1.0.*", "foo<=1.0+l", "foo @ file:/a", "foo @ /a/b", "foo @ https://",
    'Foo[Bar]; extra == "Test_X"', "foo~=1.0abc", "foo (~=1.0)bar", 'foo; "a" in "abc"', "foo-", "foo_",
    "foo.bar-baz", "foo>=1,", "foo>=1,,<2", "foo (>=1.0)", "foo()", "foo[]", "foo[ a , b ]", "foo==1.0.*",
    "foo===1.0,>=2", "foo===bar", "foo >= 1.0 , < 2.0", "foo==", "foo<", "foo==1.0abc", "foo~=1",
    "foo @ file:///tmp/x.whl", "foo @ FILE:///tmp/x", "foo @ file:///tmp/x#", "foo @ git+ssh://git@h/r.git",
    "name @ https://h/p.whl ; os_name=='a'", "pkg>=1.0; python_version<'3.8'", "pkg [x]>=1",
    "pkg[x] @ https://h/p", "pkg;", "pkg; os_name=='a' and", "1pkg", "pkg!", "pkg>=1.0,", "pkg > 1",
]


def requirement_entry(text):
    e = {"text": text}
    try:
        r = Requirement(text)
    except InvalidRequirement as exc:
        e.update(valid=False, error=str(exc))
        return e
    except (InvalidSpecifier, InvalidMarker) as exc:
        e.update(valid=False, error=type(exc).__name__ + ": " + str(exc))
        return e
    except ValueError as exc:  # the interpreter's URL splitting refused the URL
        e.update(valid=False, error="ValueError: " + str(exc))
        return e
    e.update(
        valid=True, name=r.name, extras=sorted(r.extras), specifier=str(r.specifier), url=r.url,
        marker=None if r.marker is None else str(r.marker), str=str(r),
    )
    return e


CURATED_URLS = [
    "https://a\uff03b/", "https://[::1/x", "https://::1]/x", "https://[::1]/x", "https://[1.2.3.4]/x",
    "https://[v1.x]/x", "https://[vz.x]/x", "https://[fe80::1%eth0]/x", "https://u@[::1]:80/x",
    "file:///a\rb", "file:///a\nb", "file:///a\r\nb", "https://h/a\rb", "https://h/a\nb", "https:\n//h/a",
    "\x01https://h/x", "\x01file:///x", "file:///a\x01b", "https://a\u2100b/", "https://a\u00e9b/",
    "https://a\uff03b@c/", "https://[::1]x]/", "https://x[::1]/", "https://[::1]:x/", "https://[]/",
    "https://[::1%]/", "https://[::ffff:1.2.3.4]/", "https://[::01234]/", "https://[V1.x]/", "https://[v1.]/",
    "file://[/x", "https://[::1]@h/", "https://[::1]@v1.x/", "https://[::1]:80:x/", "https://[[::1]/",
    "https://[::1]\uff03/", "https://[v1.x\uff03]/", "https://x\uff03y?\u2100#\u2100", "https://x/\uff03",
    "https://a\ufe55b/", "https://a\u2a74/", "https://a\uff1fb/", "https://a\uff20b/", "https://a\uff0fb/",
    "https://[1:2:3:4:5:6:7::]/", "https://[1::2::3]/", "https://[:1::2]/", "https://[1:2:3:4:5:6:1.2.3.4]/",
    "https://[1:2:3:4:5:6:7:1.2.3.4]/", "https://[::]/", "https://[1:2:3:4:5:6:7:8]/", "https://[::1.2.3.04]/",
    "https://[::1%2%3]/", "https://[\u0661.1.1.1]/", "https://[::\u0661]/", "https://[v1.\u00e9]/",
    "https://[::1%\u00e9]/", "https://[1.2.3.4%x]/", "HTTPS://[::1]/", "git+https://[::1/r.git",
    "https://[::1]:\uff03/", "https://h?[", "https://h#]", "https://[a:b:c:d:e:f:0:1]:8/",
]

NETLOC_PIECES = ["[", "]", "::1", "::", "1:2", "v1.x", "vF.a", "@", ":", "u", "%", "%e", "1.2.3.4", "ff::1",
                 "0", "00000", "\uff03", "\u00e9", "\u2100", "h", ".", "v", "g", "1:2:3:4:5:6:7:8"]


HEXTETS = ["", "", "0", "1", "ab", "ffff", "FFFF", "12345", "g", "1.2.3.4", "01.2.3.4", "1.2.3", "0%x", "1%"]


def bracketed_host(r):
    if r.random() < 0.1:
        return "[v" + r.choice(["1", "a", "", "Z"]) + r.choice([".x", ".", "x", ".:~"]) + "]"
    address = ":".join(r.choice(HEXTETS) for _ in range(r.randrange(1, 10)))
    return r.choice(["", "", "u@", "u:p@", "x"]) + "[" + address + "]" + r.choice(["", "", ":80", ":", "x", "]"])


def nfkc_url_cases():
    """A host holding each character whose compatibility form holds one of the
    characters that end or split a network location."""
    import unicodedata
    out = []
    for cp in range(0x80, 0x110000):
        if 0xD800 <= cp < 0xE000:
            continue
        if any(c in unicodedata.normalize("NFKC", chr(cp)) for c in "/?#@:"):
            out.append("https://a" + chr(cp) + "b/")
    return out


def url_cases():
    r = random.Random(SEED + 2)
    out = nfkc_url_cases()
    for _ in range(1500):
        if r.random() < 0.5:
            netloc = bracketed_host(r)
        else:
            netloc = "".join(r.choice(NETLOC_PIECES) for _ in range(r.randrange(1, 6)))
        out.append(r.choice(["https://", "file://", "git+ssh://"]) + netloc + r.choice(["/", "/p", "", "?q", "#f"]))
    return out


def requirements_table():
    texts = list(CURATED_REQUIREMENTS) + [gen_req() for _ in range(3000)]
    texts += ["a @ " + u for u in CURATED_URLS + url_cases()]
    return [requirement_entry(t) for t in texts]


# ---- tags ----

def tag_facts():
    libc, ver = platform.libc_ver()
    glibc = [int(x) for x in ver.split(".")[:2]] if libc == "glibc" else None
    return {
        "implementation_name": sys.implementation.name,
        "python_major": sys.version_info[0],
        "python_minor": sys.version_info[1],
        "py_version_nodot": str(sysconfig.get_config_var("py_version_nodot") or ""),
        "py_debug": None if sysconfig.get_config_var("Py_DEBUG") is None else bool(sysconfig.get_config_var("Py_DEBUG")),
        "has_gettotalrefcount": hasattr(sys, "gettotalrefcount"),
        "soabi": sysconfig.get_config_var("SOABI") or "",
        "platform_system": platform.system(),
        "sysconfig_platform": sysconfig.get_platform(),
        "is_32bit": sys.maxsize <= 2**32,
        "glibc_version": glibc,
        "musl_version": None,
    }


def tags_table():
    mac = []
    for version in [(10, 0), (10, 3), (10, 4), (10, 5), (10, 6), (10, 9), (10, 15), (10, 16), (11, 0), (11, 3),
                    (12, 0), (13, 4), (14, 0)]:
        for arch in ["x86_64", "arm64", "i386", "ppc", "ppc64", "intel", "universal2"]:
            mac.append({"version": list(version), "arch": arch,
                        "platforms": list(tags.mac_platforms(version, arch))})
    families = []
    for version in [(3,), (3, 7), (3, 9), (3, 11), (2, 7), (3, 2), (3, 1), (3, 12)]:
        for abis in [None, ["cp39", "abi3", "none"], []]:
            for platforms in [["linux_x86_64"], ["manylinux2014_x86_64", "any"]]:
                if abis is None and len(version) < 2:
                    continue
                entry = {"version": list(version), "abis": abis, "platforms": platforms}
                if abis is not None:
                    entry["cpython"] = [str(t) for t in tags.cpython_tags(version, abis, platforms)]
                entry["compatible"] = [str(t) for t in tags.compatible_tags(version, "cp" + "".join(map(str, version)), platforms)]
                entry["compatible_no_interpreter"] = [str(t) for t in tags.compatible_tags(version, None, platforms)]
                if abis is not None:
                    entry["generic"] = [str(t) for t in tags.generic_tags("pp73", abis, platforms)]
                families.append(entry)
    parse = []
    for t in ["py2.py3-none-any", "cp39-cp39-manylinux1_x86_64.manylinux2010_x86_64", "PY3-NONE-ANY",
              "py3-none", "a.b-c.d-e.f", "py3.py3-none-any", "CP311-ABI3-LINUX_\u00c4",
              "Py3-None-\u0130", "PY3-\u039f\u03a3-ANY", "py3-none-\u212a.\uff21"]:
        try:
            parse.append({"text": t, "tags": sorted(str(x) for x in tags.parse_tag(t))})
        except ValueError:
            parse.append({"text": t, "tags": None})
    return {
        "facts": tag_facts(),
        "sys_tags": [str(t) for t in tags.sys_tags()],
        "mac_platforms": mac,
        "families": families,
        "parse_tag": parse,
    }


def write(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False, indent=None, separators=(",", ":"))
        f.write("\n")


def main():
    # Set iteration order (and so some of the oracle's answers, and how many
    # random draws follow them) depends on string hashing: pin it.
    if os.environ.get("PYTHONHASHSEED") != "0":
        os.execve(sys.executable, [sys.executable] + sys.argv, {**os.environ, "PYTHONHASHSEED": "0"})
    folder = sys.argv[1] if len(sys.argv) > 1 else "tests/data/standards"
    os.makedirs(folder, exist_ok=True)
    import packaging
    write(folder, "oracle.json", {"packaging": packaging.__version__, "seed": SEED})
    write(folder, "versions.json", versions_table())
    write(folder, "version_order.json", order_table())
    write(folder, "specifiers.json", specifiers_table())
    write(folder, "specifier_sets.json", sets_table())
    write(folder, "names.json", names_table())
    write(folder, "markers.json", markers_table())
    write(folder, "requirements.json", requirements_table())
    write(folder, "tags.json", tags_table())


if __name__ == "__main__":
    main()
