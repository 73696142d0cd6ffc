#!/usr/bin/env bash
# Mutation testing of the .NET binding with dotnet-stryker 5.1.0, on both
# of its builds (net8.0, netstandard2.0). Each trait of the xunit tests
# needs its own driver on the search path, so stryker runs once per trait
# and target, and a mutant counts as killed when any run killed it. Needs
# the linux preset's tree (cmake --preset linux && cmake --build --preset
# linux); takes about ten minutes. Prints each target's score and the
# mutants that lived or that no test reached; the reports are under
# build/stryker/.
#   tests/bindings/dotnet/stryker.sh [TARGET...]
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
build="$root/build"
work="$build/stryker"
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then targets=(net8.0 netstandard2.0); fi
if [[ ! -d "$build/tests/bindings/dotnet-runtime" ]]; then
  echo "stryker.sh: build the linux preset first (cmake --build --preset linux)" >&2
  exit 1
fi
if [[ ! -x "$work/tool/dotnet-stryker" ]]; then
  dotnet tool install dotnet-stryker --version 5.1.0 --tool-path "$work/tool" >/dev/null
fi

# A copy of the binding and its tests, so that stryker's builds stay out
# of the tree.
rm -rf "$work/src" "$work/out"
mkdir -p "$work/src/bindings" "$work/src/tests/bindings" "$work/out"
cp -r "$root/bindings/dotnet" "$work/src/bindings/"
cp -r "$root/tests/bindings/dotnet" "$work/src/tests/bindings/"
cp "$root/CMakeLists.txt" "$root/LICENSE" "$work/src/"
rm -rf "$work/src/bindings/dotnet/bin" "$work/src/bindings/dotnet/obj"

# The same search paths and settings as dotnet_tests.cmake gives each trait.
library="$build/tests/bindings/dotnet-runtime"
simulator="$build/tools/simulator"
declare -A paths=(
  [Simulator]="$simulator:$library" [SimulatorWithoutDecoder]="$simulator:$library"
  [None]="$library" [WithoutLibrary]="$simulator"
  [Fakes]="$build/tests/fakes:$library" [FaultyLibrary]="$simulator:$build/tests/faulty"
)
for target in "${targets[@]}"; do
  for trait in "${!paths[@]}"; do
    echo "== $target, $trait"
    (
      cd "$work/src/tests/bindings/dotnet"
      export LD_LIBRARY_PATH="${paths[$trait]}" BindingTarget="$target" DOTNET_NOLOGO=1
      unset GPUSAMPLER_SIM_NO_DECODER FAULTY_GPUSAMPLER
      if [[ $trait == SimulatorWithoutDecoder ]]; then export GPUSAMPLER_SIM_NO_DECODER=0; fi
      "$work/tool/dotnet-stryker" --project GpuSampler.csproj --target-framework "$target" \
        --test-case-filter "Driver=$trait" --reporter json --reporter html -c 4 \
        -O "$work/out/$target-$trait" >"$work/out/$target-$trait.log" 2>&1 ||
        { tail -20 "$work/out/$target-$trait.log"; exit 1; }
    )
  done
done

python3 - "$work/out" "${targets[@]}" <<'PY'
import collections, glob, json, sys
out, targets = sys.argv[1], sys.argv[2:]
rank = {"Killed": 5, "Timeout": 5, "Survived": 3, "NoCoverage": 2,
        "CompileError": 1, "Ignored": 0, "Pending": 0}
for target in targets:
    best, source = {}, []
    for report in glob.glob(f"{out}/{target}-*/reports/mutation-report.json"):
        for data in json.load(open(report))["files"].values():
            source = data["source"].split("\n")
            for m in data["mutants"]:
                start = m["location"]["start"]
                key = (start["line"], start["column"], m["mutatorName"], m.get("replacement", ""))
                if rank[m["status"]] > rank[best.get(key, "Pending")]:
                    best[key] = m["status"]
    counts = collections.Counter(best.values())
    killed = counts["Killed"] + counts["Timeout"]
    tested = killed + counts["Survived"] + counts["NoCoverage"]
    print(f"== {target}: {killed} of {tested} killed ({100 * killed / max(tested, 1):.1f} %); {dict(counts)}")
    for key in sorted(best):
        if best[key] in ("Survived", "NoCoverage"):
            line, column, mutator, replacement = key
            print(f"  {best[key]:10} line {line}: {mutator}: {replacement[:60]!r}"
                  f"  | {source[line - 1].strip()[:70]}")
PY
