"""Per-request self cost of a callgrind dump: python3 callgrind_self.py FILE REQUESTS [TOP].

Prints instructions and malloc calls per request, then the TOP functions by self cost.
"""
import collections
import re
import sys

names, self_cost = {}, collections.Counter()
fn = cfn = None
mallocs, after_calls = 0, False
for line in open(sys.argv[1]):
    m = re.match(r"(c?)fn=\((\d+)\)(?: (.*))?", line)
    if m:
        if m.group(3):
            names[m.group(2)] = m.group(3).strip()
        if m.group(1):
            cfn = names.get(m.group(2))
        else:
            fn = names.get(m.group(2))
        continue
    m = re.match(r"calls=(\d+)", line)
    if m:
        if cfn == "malloc":
            mallocs += int(m.group(1))
        after_calls = True  # the next cost line is the call's inclusive cost
        continue
    if line[:1].isdigit() or line[:1] in "+-*":
        if after_calls:
            after_calls = False
            continue
        parts = line.split()
        if len(parts) >= 2:
            self_cost[fn] += int(parts[1])

n = int(sys.argv[2])
total = sum(self_cost.values())
print(f"{total / n / 1000:.1f} k instructions, {mallocs / n:.1f} malloc calls per request")
for f, c in self_cost.most_common(int(sys.argv[3]) if len(sys.argv) > 3 else 25):
    print(f"{c / n:8.0f} {100 * c / total:5.1f}%  {f[:150]}")
