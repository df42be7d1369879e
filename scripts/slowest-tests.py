#!/usr/bin/env python3
"""Prints the slowest tests of a CTest run from its JUnit report (ctest --output-junit FILE).

    python3 scripts/slowest-tests.py build/test/ctest-junit.xml [COUNT]
"""

import sys
import xml.etree.ElementTree as ElementTree


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    try:
        cases = ElementTree.parse(sys.argv[1]).getroot().iter("testcase")
    except (OSError, ElementTree.ParseError) as error:
        print(f"slowest-tests: no report to read ({error})", file=sys.stderr)
        return 1
    times = sorted(((float(c.get("time", 0)), c.get("name", "?"), c.get("status", "")) for c in cases),
                   reverse=True)
    print(f"The {min(count, len(times))} slowest of {len(times)} tests:")
    for seconds, name, status in times[:count]:
        mark = "" if status in ("run", "") else f"  [{status}]"
        print(f"{seconds:8.2f} s  {name}{mark}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
