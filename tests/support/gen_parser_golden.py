"""Writes tests/data/cli/parser_golden.json: parsers declared as data, command
lines parsed and help texts formatted by the interpreter's own option parser
and text wrapper, run as a black box. Run with /usr/bin/python3 and COLUMNS=80:

    COLUMNS=80 /usr/bin/python3 tests/support/gen_parser_golden.py > tests/data/cli/parser_golden.json

The installer's help layout ("pretty") is declared here from its own rules on
top of the interpreter's indented formatter, so the base mechanics (help
column, wrapping, %default) come from the oracle.
"""
import copy
import io
import json
import optparse
import shutil
import sys
import textwrap

URL = "https://zanth.example/simple"

LONG_HELP = (
    "If a URL or path to an html file, then parse for links to archives such as sdist "
    "(.tar.gz) or wheel (.whl) files. If a local path or file:// URL that's a directory, "
    "then look for archives in the directory listing. Links to VCS project URLs are not "
    "supported."
)

GENERAL = [
    {"opts": ["-h", "--help"], "dest": "help", "action": "help", "help": "Show help."},
    {"opts": ["--isolated"], "dest": "isolated_mode", "action": "store_true", "default": False,
     "help": "Run skarn in an isolated mode, ignoring environment variables and user configuration."},
    {"opts": ["--require-virtualenv", "--require-venv"], "dest": "require_venv",
     "action": "store_true", "default": False, "help": optparse.SUPPRESS_HELP},
    {"opts": ["-v", "--verbose"], "dest": "verbose", "action": "count", "default": 0,
     "help": "Give more output. Option is additive, and can be used up to 3 times."},
    {"opts": ["-V", "--version"], "dest": "version", "action": "store_true",
     "help": "Show version and exit."},
    {"opts": ["-q", "--quiet"], "dest": "quiet", "action": "count", "default": 0,
     "help": "Give less output. Option is additive, and can be used up to 3 times "
             "(corresponding to WARNING, ERROR, and CRITICAL logging levels)."},
    {"opts": ["--log", "--log-file", "--local-log"], "dest": "log", "metavar": "path",
     "help": "Path to a verbose appending log."},
    {"opts": ["--retries"], "dest": "retries", "type": "int", "default": 5,
     "help": "Maximum number of retries each connection should attempt (default %default times)."},
    {"opts": ["--timeout", "--default-timeout"], "metavar": "sec", "dest": "timeout",
     "type": "float", "default": 15,
     "help": "Set the socket timeout (default %default seconds)."},
    {"opts": ["--ratio"], "dest": "ratio", "type": "float", "default": 0.5,
     "help": "A ratio (default %default)."},
    {"opts": ["--exists-action"], "dest": "exists_action", "type": "choice",
     "choices": ["s", "i", "w", "b", "a"], "default": [], "action": "append", "metavar": "action",
     "help": "Default action when a path already exists: (s)witch, (i)gnore, (w)ipe, (b)ackup, (a)bort."},
    {"opts": ["--no-cache-dir"], "dest": "cache_dir", "action": "callback",
     "callback": "no_cache_dir", "help": "Disable the cache."},
    {"opts": ["--cache-dir"], "dest": "cache_dir", "default": "/root/.cache/skarn",
     "metavar": "dir", "help": "Store the cache data in <dir>."},
    {"opts": ["--disable-skarn-version-check"], "dest": "disable_skarn_version_check",
     "action": "store_true", "default": False,
     "help": "Don't periodically check Zanth to determine whether a new version of skarn is "
             "available for download. Implied with --no-index."},
]

INDEX = [
    {"opts": ["-i", "--index-url", "--zanth-url"], "dest": "index_url", "metavar": "URL",
     "default": URL,
     "help": "Base URL of the Zanth (default %default). This should point to a repository "
             "compliant with PEP 503 (the simple repository API) or a local directory laid out "
             "in the same format."},
    {"opts": ["--extra-index-url"], "dest": "extra_index_urls", "metavar": "URL",
     "action": "append", "default": [],
     "help": "Extra URLs of package indexes to use in addition to --index-url. Should follow "
             "the same rules as --index-url."},
    {"opts": ["--no-index"], "dest": "no_index", "action": "store_true", "default": False,
     "help": "Ignore package index (only looking at --find-links URLs instead)."},
    {"opts": ["-f", "--find-links"], "dest": "find_links", "action": "append", "default": [],
     "metavar": "url", "help": LONG_HELP},
]

INSTALL = [
    {"opts": ["-r", "--requirement"], "dest": "requirements", "action": "append", "default": [],
     "metavar": "file", "help": "Install from the given requirements file. This option can be used multiple times."},
    {"opts": ["--no-deps", "--no-dependencies"], "dest": "ignore_dependencies",
     "action": "store_true", "default": False, "help": "Don't install package dependencies."},
    {"opts": ["-e", "--editable"], "dest": "editables", "action": "append", "default": [],
     "metavar": "path/url",
     "help": "Install a project in editable mode (i.e. setuptools \"develop mode\") from a local project path or a VCS url."},
    {"opts": ["-t", "--target"], "dest": "target_dir", "metavar": "dir", "default": None,
     "help": "Install packages into <dir>. By default this will not replace existing files/folders in <dir>. Use --upgrade to replace existing packages in <dir> with new versions."},
    {"opts": ["--python-version"], "dest": "python_version", "metavar": "python_version",
     "action": "callback", "callback": "set_other", "type": "str", "default": None,
     "help": "The Python interpreter version to use for wheel and \"Requires-Python\" compatibility checks."},
    {"opts": ["--user"], "dest": "use_user_site", "action": "store_true",
     "help": "Install to the Python user install directory for your platform. Typically ~/.local/, or %APPDATA%\\Python on Windows."},
    {"opts": ["--no-user"], "dest": "use_user_site", "action": "store_false",
     "help": optparse.SUPPRESS_HELP},
    {"opts": ["-U", "--upgrade"], "dest": "upgrade", "action": "store_true",
     "help": "Upgrade all specified packages to the newest available version. The handling of dependencies depends on the upgrade-strategy used."},
    {"opts": ["--upgrade-strategy"], "dest": "upgrade_strategy", "default": "only-if-needed",
     "choices": ["only-if-needed", "eager"],
     "help": "Determines how dependency upgrading should be handled [default: %default]. \"eager\" - dependencies are upgraded regardless of whether the currently installed version satisfies the requirements of the upgraded package(s). \"only-if-needed\" -  are upgraded only when they do not satisfy the requirements of the upgraded package(s)."},
    {"opts": ["--no-build-isolation"], "dest": "build_isolation", "action": "store_false",
     "default": True,
     "help": "Disable isolation when building a modern source distribution. Build dependencies specified by PEP 518 must be already installed if this option is used."},
    {"opts": ["--compile"], "dest": "compile", "action": "store_true", "default": True,
     "help": "Compile Python source files to bytecode"},
    {"opts": ["--no-compile"], "dest": "compile", "action": "store_false",
     "help": "Do not compile Python source files to bytecode"},
    {"opts": ["--const"], "dest": "mode", "action": "store_const", "const": "fast",
     "help": "Store a constant."},
    {"opts": ["--progress-bar"], "dest": "progress_bar", "default": "on",
     "choices": ["off", "on", "ascii", "pretty", "emoji"],
     "help": "Specify type of progress to be displayed [off|on|ascii|pretty|emoji] (default: %default)"},
    {"opts": ["--a-very-long-option-name-that-overflows"], "dest": "overflow", "metavar": "value",
     "help": "Help that starts on its own line because the option strings are too wide."},
    {"opts": ["--no-help-text"], "dest": "nohelp", "action": "store_true"},
]

COMMANDS = "\n".join(["", "install                     Install packages.",
                      "download                    Download packages."])

PARSERS = {
    # The main parser: interspersed arguments off, pretty layout.
    "main": {"usage": "\n%prog <command> [options]", "prog": "skarn", "add_help": False,
             "interspersed": False, "formatter": "pretty", "main": True,
             "description": COMMANDS, "set_version": "skarn 21.3.1",
             "options": [], "groups": [{"title": "General Options", "options": GENERAL}]},
    # A command parser: interspersed on, three groups, pretty layout.
    "install": {"usage": "\n      %prog [options] <requirement specifier> [package-index-options] ...\n      %prog [options] -r <requirements file> [package-index-options] ...",
                "prog": "skarn install", "add_help": False, "interspersed": True,
                "formatter": "pretty",
                "description": "\n    Install packages from:\n\n    - Zanth (and other indexes) using requirement specifiers.\n    - Local project directories.\n",
                "options": [],
                "groups": [{"title": "Install Options", "options": INSTALL},
                           {"title": "Package Index Options", "options": INDEX},
                           {"title": "General Options", "options": GENERAL}]},
    # The interpreter's own layout with its own help option and version.
    "plain": {"usage": None, "prog": "tool", "add_help": True, "interspersed": True,
              "formatter": "indented", "version": "%prog 1.0",
              "description": "A tool that does things with several options and a description long enough to wrap.",
              "epilog": "That is all, folks: the epilog is wrapped as well as the description is.",
              "options": GENERAL[1:4] + GENERAL[5:] + INDEX,
              "groups": [{"title": "Extra", "description": "Options that are extra-ordinary, grouped-together and described.",
                          "options": INSTALL}]},
    # A narrow explicit width.
    "narrow": {"usage": "usage: %prog [opts] arg", "prog": "narrow", "add_help": True,
               "interspersed": True, "formatter": "indented", "width": 40,
               "options": INDEX + INSTALL[:6], "groups": []},
    # A hidden option still counts when the help column is placed.
    "hidden": {"usage": "%prog", "prog": "hidden", "add_help": False, "interspersed": True,
               "formatter": "indented",
               "options": [{"opts": ["--hidden-but-wide-option"], "action": "store_true",
                            "help": optparse.SUPPRESS_HELP},
                           {"opts": ["-x"], "action": "store_true", "help": "Shown."}],
               "groups": [{"title": "Empty", "options": []},
                          {"title": "Described", "description": "Only a description.",
                           "options": []}]},
    "narrow_pretty": {"usage": "%prog [opts]", "prog": "np", "add_help": False,
                      "interspersed": True, "formatter": "pretty", "width": 50,
                      "options": INDEX, "groups": [{"title": "Options", "options": INSTALL[:4]}]},
}


def no_cache_dir(option, opt, value, parser):
    parser.values.cache_dir = False


def set_other(option, opt, value, parser):
    setattr(parser.values, option.dest, "cb:" + str(value))
    parser.values.other = opt


CALLBACKS = {"no_cache_dir": no_cache_dir, "set_other": set_other}


def indent_lines(text, indent):
    return "\n".join(indent + line for line in text.split("\n"))


class PrettyHelpFormatter(optparse.IndentedHelpFormatter):
    def __init__(self, width=None):
        if width is None:
            width = shutil.get_terminal_size()[0] - 2
        super().__init__(indent_increment=1, max_help_position=30, width=width)

    def format_option_strings(self, option):
        opts = []
        if option._short_opts:
            opts.append(option._short_opts[0])
        if option._long_opts:
            opts.append(option._long_opts[0])
        if len(opts) > 1:
            opts.insert(1, ", ")
        if option.takes_value():
            metavar = option.metavar or option.dest.lower()
            opts.append(" <{}>".format(metavar.lower()))
        return "".join(opts)

    def format_heading(self, heading):
        if heading == "Options":
            return ""
        return heading + ":\n"

    def format_usage(self, usage):
        return "\nUsage: {}\n".format(indent_lines(textwrap.dedent(usage), "  "))

    def format_description(self, description):
        if not description:
            return ""
        label = "Commands" if getattr(self.parser, "main", False) else "Description"
        description = description.lstrip("\n").rstrip()
        description = indent_lines(textwrap.dedent(description), "  ")
        return f"{label}:\n{description}\n"

    def format_epilog(self, epilog):
        return epilog or ""


def make_option(decl):
    # Fresh defaults per option: the parser appends to a default list in place.
    kwargs = copy.deepcopy({k: v for k, v in decl.items() if k not in ("opts", "callback")})
    if "callback" in decl:
        kwargs["callback"] = CALLBACKS[decl["callback"]]
    return optparse.Option(*decl["opts"], **kwargs)


def make_parser(decl):
    if decl["formatter"] == "pretty":
        formatter = PrettyHelpFormatter(decl.get("width"))
    else:
        formatter = optparse.IndentedHelpFormatter(width=decl.get("width"))
    parser = optparse.OptionParser(usage=decl["usage"], prog=decl["prog"],
                                   add_help_option=decl["add_help"], formatter=formatter,
                                   description=decl.get("description"),
                                   epilog=decl.get("epilog"), version=decl.get("version"))
    if decl.get("main"):
        parser.main = True
    if decl.get("set_version"):
        parser.version = decl["set_version"]
    if not decl["interspersed"]:
        parser.disable_interspersed_args()
    for o in decl["options"]:
        parser.add_option(make_option(o))
    for g in decl["groups"]:
        group = optparse.OptionGroup(parser, g["title"], g.get("description"))
        for o in g["options"]:
            group.add_option(make_option(o))
        parser.add_option_group(group)
    return parser


def encode(value):
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return {"int": value}
    if isinstance(value, float):
        return {"float": repr(value)}
    if isinstance(value, list):
        return [encode(v) for v in value]
    raise TypeError(value)


def run(parser_name, args):
    parser = make_parser(PARSERS[parser_name])
    out, err = io.StringIO(), io.StringIO()
    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = out, err
    try:
        values, rest = parser.parse_args(list(args))
        result = {"values": {k: encode(v) for k, v in sorted(vars(values).items())}, "args": rest}
    except SystemExit as e:
        result = {"exit": e.code or 0}
    finally:
        sys.stdout, sys.stderr = saved
    result["stdout"] = out.getvalue()
    result["stderr"] = err.getvalue()
    return result


# Integers with the parser's radix prefixes, and floats, good and bad.
INT_TEXTS = ["0x1F", "0b101", "0b", "08", "-5", " 12 ", "1_000", "0x", "abc", "+7", "0o17", "-0x10", "00", "0_7", "0x_1f", ""]
FLOAT_TEXTS = ["1e5", "1e16", "1e15", "1e-5", "0.0001", "1.5e300", "-2.5e-10", "0.1", "1_000.000_1", "1e+05", "+inf", "-Infinity", "in f", "1..2", "_1", "1_", "inf", " 2.5 ", "1_0.5", "-0", ".5", "5.", "1e400", "0x1p3", "1e", "NaN", "1e-7", "12345678901234567", "x"]

CASES = [
    ("main", []),
    ("main", ["-v", "install", "-v", "x"]),
    ("main", ["--verb", "--isol", "install"]),
    ("main", ["--re"]),
    ("main", ["--require"]),
    ("main", ["--require-v", "x"]),
    ("main", ["--ver"]),
    ("main", ["--version"]),
    ("main", ["-V", "help"]),
    *[("main", ["--retries", v]) for v in INT_TEXTS],
    ("main", ["--retries=017"]),
    ("main", ["--retries"]),
    *[("main", ["--timeout", v]) for v in FLOAT_TEXTS],
    ("main", ["--default-timeout=3", "--ratio", "0.1"]),
    ("main", ["--exists-action", "s", "--exists-action=w"]),
    ("main", ["--exists-action", "x"]),
    ("main", ["--no-cache-dir"]),
    ("main", ["--no-cache-dir", "--cache-dir", "/c"]),
    ("main", ["--no-cache-dir=yes"]),
    ("main", ["--isolated=1"]),
    ("main", ["-vvq", "-vx"]),
    ("main", ["-qv", "cmd", "-v"]),
    ("main", ["--log"]),
    ("main", ["--log", "--isolated"]),
    ("main", ["--log=", "x"]),
    ("main", ["--", "-v"]),
    ("main", ["-", "-v"]),
    ("main", [""]),
    ("main", ["--=x"]),
    ("main", ["---v"]),
    ("main", ["-h"]),
    ("install", ["-r", "a.txt", "pkg", "-rb.txt", "-e.", "--req", "c", "--", "-e"]),
    ("install", ["--no-deps", "x", "--no-d"]),
    ("install", ["--no"]),
    ("install", ["--no-b"]),
    ("install", ["--user", "--no-user"]),
    ("install", ["--no-compile", "--compile"]),
    ("install", ["--python-version", "3.7", "--const"]),
    ("install", ["--python-version"]),
    ("install", ["--upgrade-strategy", "eager", "-U"]),
    ("install", ["--upgrade-strategy", "lazy"]),
    ("install", ["-Ut", "/tmp/x"]),
    ("install", ["-tU"]),
    ("install", ["-t"]),
    ("install", ["-i", "-x", "-f", "--no-index"]),
    ("install", ["--progress-bar=emoji", "--progress"]),
    ("install", ["--no-help", "--no-help-text=3"]),
    ("install", ["-x"]),
    ("install", ["-vVq"]),
    ("plain", ["--help"]),
    ("plain", ["--version"]),
    ("plain", ["--nope"]),
    ("plain", ["-i"]),
]


def wrap_cases():
    texts = [
        LONG_HELP,
        "Extra URLs of package-indexes to use in addition to --index-url. Should follow the same rules.",
        "A well-known, hyphen-separated, self-contained sentence -- with dashes -- and a-b-c words.",
        "supercalifragilisticexpialidocious-and-antidisestablishmentarianism in one hyphenated word",
        "x" * 50 + " " + "y-" * 20 + " short",
        "--" * 30,
        "Tabs\there\tand\nnewlines\nin  the   text,   with  runs of   blanks.  ",
        "   leading blanks are kept on the first line only",
        "Ünïcödé wörds with ümlauts göt wrapped bÿ cöde-pöints nöt bÿtes, ëvën whën lông.",
        "--option-name=value and -x flags; e.g. 'quoted-words' and \"double-quoted\" ones.",
        "",
        "   ",
        "3.7-style numbers-like 1-2-3 and x-1 and 12-34 words",
        "end with hyphen- and hyphen -start and - alone",
    ]
    cases = []
    for text in texts:
        for width in (11, 20, 37, 70):
            cases.append({"text": text, "width": width, "lines": textwrap.wrap(text, width)})
    dedents = ["    a\n      b\n    c", "\ta\n\t\tb", "  a\n\n  b\n   \n", "  a\n b", "\t a\n \tb", "no indent\n  x"]
    return cases, [{"text": t, "dedented": textwrap.dedent(t)} for t in dedents]


def main():
    wraps, dedents = wrap_cases()
    golden = {
        "parsers": PARSERS,
        "cases": [{"parser": p, "args": a, "result": run(p, a)} for p, a in CASES],
        "help": [{"parser": name, "text": make_parser(PARSERS[name]).format_help()}
                 for name in PARSERS],
        "wrap": wraps,
        "dedent": dedents,
    }
    json.dump(golden, sys.stdout, indent=1, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
