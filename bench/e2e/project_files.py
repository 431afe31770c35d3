"""The files of a large project as the benchmarks' pages list them (the same
as index_bench's make_page()): ten per version, a source archive and wheels
for nine platforms, three of which this machine can install."""

PLATFORMS = ["cp311-cp311-manylinux_2_17_x86_64.manylinux2014_x86_64",
             "cp311-cp311-manylinux_2_17_aarch64.manylinux2014_aarch64",
             "cp311-cp311-musllinux_1_1_x86_64", "cp311-cp311-win_amd64",
             "cp311-cp311-macosx_10_9_x86_64",
             "cp310-cp310-manylinux_2_17_x86_64.manylinux2014_x86_64",
             "cp39-cp39-manylinux_2_17_x86_64.manylinux2014_x86_64", "cp38-cp38-win32",
             "py3-none-any"]


def file_names(project, count):
    """The first `count` file names, in page order."""
    for i in range(count):
        v = i // 10
        version = f"{v // 100}.{v % 100 // 10}.{v % 10}"
        yield (f"{project}-{version}.tar.gz" if i % 10 == 0
               else f"{project}-{version}-{PLATFORMS[i % 10 - 1]}.whl")
