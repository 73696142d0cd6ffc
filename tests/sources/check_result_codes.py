"""Every copy of the result codes' names (the README's table, the monitor's
status names, the .NET enum, the Python enum and its meanings) lists exactly
the codes that gpusampler.h defines, under the same values: a code added to
the header cannot be forgotten in one of them."""
import pathlib
import re
import sys


def camel(name):
    """UNKNOWN_CUDA_DEVICE -> UnknownCudaDevice, as the tool and .NET name it."""
    return "".join(word.capitalize() for word in name.split("_"))


def file_with(root, folder, marker):
    """The one source file under `folder` that holds `marker`."""
    found = [path for path in sorted((root / folder).rglob("*"))
             if path.is_file() and path.suffix in (".cs", ".py", ".cpp", ".h")
             and marker in path.read_text(encoding="utf-8")]
    if len(found) != 1:
        sys.exit(f"expected one file under {folder} with {marker!r}, found {found}")
    return found[0]


def block_after(text, start, end_pattern):
    """The text from `start` up to the first match of `end_pattern`."""
    at = text.index(start)
    end = re.compile(end_pattern).search(text, at + len(start))
    return text[at:end.start() if end else len(text)]


def copies(root):
    """(where, {value: name}) for every copy, in the names that copy uses."""
    readme = (root / "README.md").read_text(encoding="utf-8")
    yield "README.md's table", {int(v): n for v, n in re.findall(
        r"^\| (\d+) \| `SAMPLER_(\w+)` \|", readme, re.M)}

    tool = file_with(root, "tools/gpusampler-watch", "case SAMPLER_SUCCESS:")
    switch = block_after(tool.read_text(encoding="utf-8"), "case SAMPLER_SUCCESS:", r"default:")
    yield f"{tool.relative_to(root)}'s status names", {
        name: word for name, word in re.findall(
            r"case SAMPLER_(\w+):\s*return \"(\w+)\";", switch)}

    dotnet = file_with(root, "bindings/dotnet", "enum SamplerResult")
    enum = block_after(dotnet.read_text(encoding="utf-8"), "enum SamplerResult", r"\}")
    yield f"{dotnet.relative_to(root)}'s enum", {
        int(v): n for n, v in re.findall(r"(\w+) = (\d+),", enum)}

    python = file_with(root, "bindings/python", "class SamplerResult(")
    source = python.read_text(encoding="utf-8")
    members = block_after(source, "class SamplerResult(", r"\n(?=\S)")
    yield f"{python.relative_to(root)}'s enum", {
        int(v): n for n, v in re.findall(r"^    (\w+) = (\d+)$", members, re.M)}
    if "_MEANINGS" in source:
        meanings = block_after(source, "_MEANINGS", r"\n}")
        yield f"{python.relative_to(root)}'s meanings", {
            name: name for name in re.findall(r"SamplerResult\.(\w+):", meanings)}


def main(root):
    root = pathlib.Path(root)
    header = (root / "include/gpusampler.h").read_text(encoding="utf-8")
    codes = {int(v): n for n, v in re.findall(
        r"#define SAMPLER_(\w+) \(\(SamplerResult\)(\d+)\)", header)}
    if not codes:
        sys.exit("no result codes found in include/gpusampler.h")
    failures = []
    for where, copy in copies(root):
        if where.endswith("status names"):
            expected = {name: camel(name) for name in codes.values()}
        elif where.endswith("meanings"):
            # Every failure has a meaning; success needs none.
            expected = {name: name for value, name in codes.items() if value != 0}
        elif where.endswith(".cs's enum"):
            expected = {value: camel(name) for value, name in codes.items()}
        else:
            expected = dict(codes)
        if copy != expected:
            failures.append(f"{where}: {copy}\n  expected: {expected}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
